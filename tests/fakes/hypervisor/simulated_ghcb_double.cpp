// The simulated hypervisor's side of the exits made over the GHCB page. It
// reads the page by the GHCB protocol's field table (offsets below, not the
// guest's header): a field is taken only with its valid bit set, and the
// answer marks exactly the fields it returns.
#include <cstring>
#include <string>

#include "boot/base/phys.h"
#include "tests/fakes/hypervisor/simulated_hypervisor.h"

namespace {

// Save-area offsets; the valid bit of a field is its offset / 8.
constexpr uint32_t off_rax = 0x1f8;
constexpr uint32_t off_rcx = 0x308;
constexpr uint32_t off_rdx = 0x310;
constexpr uint32_t off_rbx = 0x318;
constexpr uint32_t off_exit_code = 0x390;
constexpr uint32_t off_info1 = 0x398;
constexpr uint32_t off_info2 = 0x3a0;
constexpr uint32_t off_scratch = 0x3a8;
constexpr uint32_t off_xcr0 = 0x3e8;
// Sixteen bytes hold 128 valid bits, one per 8-byte field, and so cover offsets below 0x400. The
// shared buffer, version and usage lie beyond them.
constexpr uint32_t off_valid = 0x3f0;
constexpr uint32_t off_buffer = 0x800;
// Exclusive end: the shared buffer runs from 0x800 to 0xfef, 2032 bytes.
constexpr uint32_t buffer_end = 0xff0;
constexpr uint32_t off_version = 0xffa;
constexpr uint32_t off_usage = 0xffc;

// Holds the page under two addresses: `base` is the pointer used to access it, `address` the
// physical one that sw_scratch is compared with.
struct page_view {
    uint8_t *base;
    uint64_t address;
    uint64_t get(uint32_t offset) const {
        uint64_t v;
        std::memcpy(&v, base + offset, 8);
        return v;
    }
    void put(uint32_t offset, uint64_t v) { std::memcpy(base + offset, &v, 8); }
    // For sw_exit_code at 0x390 the bit number is 0x390 / 8 = 114, which is bit 2 of bitmap byte
    // 14.
    bool valid(uint32_t offset) const {
        return (base[off_valid + offset / 64] >> (offset / 8 % 8)) & 1;
    }
    void mark(uint32_t offset, bool on) {
        uint8_t &byte = base[off_valid + offset / 64];
        const uint8_t bit = static_cast<uint8_t>(1u << (offset / 8 % 8));
        byte = on ? byte | bit : byte & ~bit;
    }
};

// Result codes of sw_exit_info_1: 0 done, 2 the request was malformed.
constexpr uint64_t result_done = 0;
constexpr uint64_t result_bad_request = 2;

// Takes one scripted value per element. An unknown or drained port gives all ones, which the
// callers cut to the access width, so a 1-byte read sees 0xff.
uint32_t next_input(simulated_hypervisor &hv, uint16_t port) {
    auto it = hv.port_input.find(port);
    if (it == hv.port_input.end() || it->second.empty())
        return 0xffffffff;
    const uint32_t v = it->second.front();
    it->second.pop_front();
    return v;
}

// Port exit: the information word by the IOIO table [APM vol2 §15.10.2].
uint64_t serve_ioio(simulated_hypervisor &hv, page_view &page, std::vector<uint32_t> &answered) {
    // Bit 0 is the direction, bit 2 marks a string access, bits 4 to 6 give the size and bits 16
    // to 31 the port. So 0x03f80011 is a 1-byte input from port 0x3f8.
    const uint64_t info = page.get(off_info1);
    const bool input = info & 1;
    const bool string = info & 4;
    const uint32_t sizes = (info >> 4) & 7;
    // Exactly one size bit may be set; 0 or 3, for instance, is malformed.
    if (sizes != 1 && sizes != 2 && sizes != 4)
        return result_bad_request;
    const uint32_t bytes = sizes;  // bit 4: 1 byte, bit 5: 2, bit 6: 4
    const uint16_t port = static_cast<uint16_t>(info >> 16);
    // The shift is done in 64 bits because a 4-byte access shifts by 32.
    const uint64_t mask = (1ull << (8 * bytes)) - 1;
    if (!string) {
        if (input) {
            // The whole 8-byte field is written, so the bits above the access width become zero.
            page.put(off_rax, next_input(hv, port) & mask);
            answered.push_back(off_rax);
            hv.port_log.push_back({port, bytes, static_cast<uint32_t>(page.get(off_rax)), true});
        } else {
            // Output needs a value from the guest but returns none, so nothing is added to
            // `answered`.
            if (!page.valid(off_rax))
                return result_bad_request;
            hv.port_log.push_back(
                {port, bytes, static_cast<uint32_t>(page.get(off_rax) & mask), false});
        }
        return result_done;
    }
    // String: info 2 elements at sw_scratch, which must lie in the page's
    // shared buffer.
    if (!page.valid(off_scratch))
        return result_bad_request;
    const uint64_t scratch = page.get(off_scratch);
    const uint64_t count = page.get(off_info2);
    // The start is checked against both bounds first, so the subtraction cannot wrap. With 0x100
    // bytes left before the end, 64 elements of 4 bytes fit and 65 do not.
    if (scratch < page.address + off_buffer || scratch > page.address + buffer_end ||
        count * bytes > page.address + buffer_end - scratch) {
        return result_bad_request;
    }
    uint8_t *data = static_cast<uint8_t *>(phys_to_ptr(scratch));
    for (uint64_t i = 0; i < count; i++) {
        // Starts at zero because an output of 1 or 2 bytes fills only the low part.
        uint32_t v = 0;
        if (input) {
            v = static_cast<uint32_t>(next_input(hv, port) & mask);
            std::memcpy(data + i * bytes, &v, bytes);
        } else {
            std::memcpy(&v, data + i * bytes, bytes);
        }
        hv.port_log.push_back({port, bytes, v, input});
    }
    return result_done;
}

}  // namespace

// Works in a fixed order: record the request, serve it, rebuild the valid bitmap from the fields
// answered, then store the result, which a test may override.
void simulated_ghcb_exit(simulated_hypervisor &hv, uint64_t address) {
    page_view page{static_cast<uint8_t *>(phys_to_ptr(address)), address};
    simulated_hypervisor::ghcb_exit_seen seen = {};
    seen.exit_code = page.get(off_exit_code);
    seen.info1 = page.get(off_info1);
    seen.info2 = page.get(off_info2);
    seen.rax = page.get(off_rax);
    seen.rcx = page.get(off_rcx);
    seen.xcr0 = page.get(off_xcr0);
    seen.scratch = page.get(off_scratch);
    std::memcpy(&seen.protocol_version, page.base + off_version, 2);
    std::memcpy(&seen.usage, page.base + off_usage, 4);
    std::memcpy(seen.valid.data(), page.base + off_valid, 16);
    // Recorded before the page is changed or checked, so the log also holds malformed and
    // terminating exits as the guest sent them.
    hv.ghcb_exits.push_back(seen);

    std::vector<uint32_t> answered;
    uint64_t result = result_done;
    // Every exit, even a termination, needs these three fields marked valid; otherwise it is not
    // served.
    if (!page.valid(off_exit_code) || !page.valid(off_info1) || !page.valid(off_info2)) {
        result = result_bad_request;
    } else {
        switch (seen.exit_code) {
            case 0x72: {
                // CPUID: leaf in RAX, subleaf in RCX, XCR0 for leaf 0xD.
                const uint32_t leaf = static_cast<uint32_t>(seen.rax);
                const uint32_t subleaf = static_cast<uint32_t>(seen.rcx);
                // XCR0 is required for leaf 0xd alone, whose reported save-area size depends on
                // the enabled features.
                if (!page.valid(off_rax) || !page.valid(off_rcx) ||
                    (leaf == 0xd && !page.valid(off_xcr0))) {
                    result = result_bad_request;
                    break;
                }
                std::array<uint64_t, 4> regs = {};
                // An exact leaf and subleaf pair wins. The fallback table ignores the subleaf, and
                // a leaf in neither table answers zeros.
                if (auto it = hv.ghcb_cpuid.find({leaf, subleaf}); it != hv.ghcb_cpuid.end()) {
                    regs = it->second;
                } else if (auto by_leaf = hv.cpuid.find(leaf); by_leaf != hv.cpuid.end()) {
                    for (int i = 0; i < 4; i++)
                        regs[i] = by_leaf->second[i];
                }
                hv.events.push_back("ghcb cpuid " + std::to_string(leaf) + " " +
                                    std::to_string(subleaf));
                page.put(off_rax, regs[0]);
                page.put(off_rbx, regs[1]);
                page.put(off_rcx, regs[2]);
                page.put(off_rdx, regs[3]);
                answered = {off_rax, off_rbx, off_rcx, off_rdx};
                break;
            }
            case 0x6e:
            case 0x87:
                // The counter is split in halves: 0x123456789 gives RAX 0x23456789 and RDX 1. Exit
                // 0x87 also returns TSC_AUX in RCX.
                page.put(off_rax, hv.tsc & 0xffffffff);
                page.put(off_rdx, hv.tsc >> 32);
                answered = {off_rax, off_rdx};
                if (seen.exit_code == 0x87) {
                    page.put(off_rcx, hv.tsc_aux);
                    answered.push_back(off_rcx);
                }
                break;
            case 0x7b:
                result = serve_ioio(hv, page, answered);
                break;
            case 0x8000fffe: {
                // The set is the low four bits and the code the next eight, so info 1 of 0x21
                // means set 1, code 2.
                const guest_terminated t{static_cast<uint32_t>(seen.info1) & 0xf,
                                         static_cast<uint32_t>(seen.info1 >> 4) & 0xff};
                hv.terminated = t;
                hv.termination_info2 = seen.info2;
                // The throw skips the answer below, so the page stays as the guest left it; the
                // termination is already stored in `hv`.
                throw t;
            }
            default:
                result = result_bad_request;
                break;
        }
    }

    // Wiping the request's bits first keeps fields the guest had marked from passing as answers.
    std::memset(page.base + off_valid, 0, 16);
    for (uint32_t offset : answered)
        page.mark(offset, true);
    // These are bit numbers, so bit 63 times 8 is RAX at 0x1f8. Clearing after marking lets the
    // withheld bits win.
    for (uint32_t bit : hv.ghcb_withheld_bits)
        page.mark(bit * 8, false);
    page.put(off_info1, result);
    // Applied last, so the exit has been served and logged even when the test makes it report a
    // failure.
    if (hv.ghcb_result) {
        page.put(off_info1, hv.ghcb_result->first);
        page.put(off_info2, hv.ghcb_result->second);
    }
}
