// The simulated hypervisor; see simulated_hypervisor.h. Written from the
// GHCB MSR protocol's request table, not from the guest code.
#include <array>
#include <cstdio>
#include <cstring>

#include "boot/base/phys.h"
#include "tests/fakes/cpu/fake_cpu.h"
#include "tests/fakes/hypervisor/simulated_hypervisor.h"

namespace {

// Plays the hypervisor's side of a guest's exits through callbacks placed in the fake CPU. On a
// VMGEXIT the request is taken from the GHCB MSR and logged; a page address goes to
// simulated_ghcb_exit, while a protocol request is answered in the same MSR. The
// simulated_hypervisor object both supplies the configured results and collects events, page
// states and validation. The callbacks hold it by reference, so it must outlive their use.
constexpr uint32_t ghcb_msr = 0xc0010130;

// Event texts carry this format: a 0x prefix and lower-case digits, except that zero prints as
// plain "0".
std::string hex(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "%#llx", static_cast<unsigned long long>(v));
    return text;
}

// The answer to one MSR-protocol request.
uint64_t answer_request(simulated_hypervisor &hv, uint64_t request) {
    const uint64_t code = request & 0xfff;
    switch (code) {
        case 0x002:
            hv.events.push_back("sev info");
            // Highest version 2 and lowest 1 answer 0x0002000100000001.
            return (uint64_t{hv.version_highest} << 48) | (uint64_t{hv.version_lowest} << 32) |
                   0x001;
        case 0x004: {
            const uint32_t leaf = static_cast<uint32_t>(request >> 32);
            // Bits 30-31 number the register from EAX = 0 to EDX = 3: request 0x8000001f40000004
            // asks for leaf 0x8000001f, EBX.
            const uint32_t reg = static_cast<uint32_t>(request >> 30) & 3;
            hv.events.push_back("cpuid " + hex(leaf) + " " + std::to_string(reg));
            auto it = hv.cpuid.find(leaf);
            // A leaf the test did not set reads as zero in all four registers.
            const uint32_t value = it == hv.cpuid.end() ? 0 : it->second[reg];
            return (uint64_t{value} << 32) | 0x005;
        }
        case 0x012: {
            const uint64_t frame = request >> 12;
            hv.events.push_back("register " + hex(frame << 12));
            // A configured frame replaces the requested one, so the guest can be shown an answer
            // that differs from what it asked.
            return (hv.register_answer_frame.value_or(frame) << 12) | 0x013;
        }
        case 0x014: {
            const uint64_t page = request & 0x000ffffffffff000ull;
            const uint64_t op = (request >> 52) & 0xf;
            const char *state = op == 1 ? "private" : op == 2 ? "shared" : "bad";
            hv.events.push_back("psc " + hex(page) + " " + state);
            // A configured error leaves the recorded state and validation untouched.
            if (hv.page_state_error == 0) {
                hv.page_state[page] = state;
                // The reverse map drops the validation with any state change.
                hv.validated[page] = false;
            }
            return (uint64_t{hv.page_state_error} << 32) | 0x015;
        }
        case 0x016: {
            fake_cpu_state &cpu = fake_cpu();
            const uint64_t call = cpu.svsm_regs.rax;
            // Recorded before the result overwrites RAX.
            hv.svsm_calls.push_back({call, cpu.svsm_regs.rcx, cpu.interrupts_enabled});
            if (call == 1) {
                // Core protocol, PVALIDATE: the request at RCX.
                const uint8_t *request_bytes =
                    static_cast<const uint8_t *>(phys_to_ptr(cpu.svsm_regs.rcx));
                // The entry count is the first 16 bits; the 8-byte entries start at byte 8.
                uint16_t entries;
                std::memcpy(&entries, request_bytes, 2);
                for (uint16_t i = 0; i < entries; i++) {
                    uint64_t entry;
                    std::memcpy(&entry, request_bytes + 8 + 8 * i, 8);
                    hv.events.push_back("svsm pvalidate " + hex(entry));
                }
            }
            uint64_t result = 0;
            // Each call uses up one scripted result; with none left, the call succeeds with 0.
            if (!hv.svsm_results.empty()) {
                result = hv.svsm_results.front();
                hv.svsm_results.pop_front();
            }
            if (result == 0 && call == 1) {
                const uint8_t *request_bytes =
                    static_cast<const uint8_t *>(phys_to_ptr(cpu.svsm_regs.rcx));
                uint64_t entry;
                std::memcpy(&entry, request_bytes + 8, 8);
                // Bit 2 of the entry asks for validation: 0x5004 marks page 0x5000 validated,
                // 0x5000 clears it.
                hv.validated[entry & ~0xfffull] = (entry & 4) != 0;
            }
            cpu.svsm_regs.rax = result;
            // Leaving the flag set lets a test present a call that was not taken up.
            if (!hv.svsm_leaves_pending && cpu.svsm_call_pending != nullptr) {
                *cpu.svsm_call_pending = 0;
            }
            return (uint64_t{hv.svsm_answer_error} << 32) | hv.svsm_answer_code;
        }
        case 0x080:
            hv.events.push_back("features");
            return (hv.features << 12) | 0x081;
        case 0x100: {
            // Request 0x21100 gives reason set 1 and reason code 2.
            const guest_terminated t{static_cast<uint32_t>(request >> 12) & 0xf,
                                     static_cast<uint32_t>(request >> 16) & 0xff};
            hv.terminated = t;
            // Termination must not return to the guest, so the exception unwinds out of the exit
            // and no answer is written.
            throw t;
        }
        default:
            hv.events.push_back("unknown " + hex(request));
            return request;
    }
}

}  // namespace

void simulated_hypervisor_install(simulated_hypervisor &hv) {
    fake_cpu_state &cpu = fake_cpu();
    cpu.on_vmgexit = [&hv] {
        fake_cpu_state &c = fake_cpu();
        const uint64_t request = c.msr[ghcb_msr];
        hv.requests.push_back(request);
        // --- exits over the GHCB page: the MSR holds the page's address.
        if (request != 0 && (request & 0xfff) == 0) {
            // Zero is no page address; it falls through and is logged as unknown.
            simulated_ghcb_exit(hv, request);
            return;
        }
        // --- end of the GHCB page's exits.
        uint64_t answer = answer_request(hv, request);
        // A raw answer replaces only the MSR value; the request's events and state changes have
        // already happened.
        if (!hv.raw_answers.empty()) {
            answer = hv.raw_answers.front();
            hv.raw_answers.pop_front();
        }
        c.msr[ghcb_msr] = answer;
    };
    cpu.on_pvalidate = [&hv](uint64_t va, uint32_t page_size, uint32_t validate, bool *no_update) {
        hv.events.push_back("pvalidate " + hex(va) + " " + std::to_string(validate));
        *no_update = hv.pvalidate_carry;
        // Validation changes only for a successful 4 KiB request without the carry that signals no
        // update.
        if (hv.pvalidate_result == 0 && !hv.pvalidate_carry && page_size == 0) {
            hv.validated[va & ~0xfffull] = validate != 0;
        }
        return hv.pvalidate_result;
    };
    cpu.on_rmpadjust = [&hv](uint64_t va, uint32_t, uint64_t attributes) {
        hv.events.push_back("rmpadjust " + hex(va) + " " + hex(attributes));
        return hv.rmpadjust_result;
    };
}
