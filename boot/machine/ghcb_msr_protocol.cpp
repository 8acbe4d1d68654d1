// The GHCB MSR protocol: a request written into the GHCB MSR, VMGEXIT, the
// answer read back from the same MSR. The one channel before a GHCB page
// exists, and the one termination requests always take.
#include "boot/base/cpu_ops.h"
#include "boot/machine/sev_guest.h"

namespace {

// The answer replaces the request in the MSR, so callers must check its code bits before using the
// rest. ghcb_exchange writes its page address anew each time and does not depend on what is left
// here.
uint64_t msr_exchange(uint64_t request) {
    cpu_write_msr(msr_ghcb, request);
    cpu_vmgexit();
    return cpu_read_msr(msr_ghcb);
}

// Leaves whose answer depends on the subleaf, which the protocol cannot
// carry.
constexpr uint32_t subleaf_leaves[] = {0x4,  0x7,  0xb,  0xd,  0xf,  0x10, 0x12,      0x14,
                                       0x17, 0x18, 0x1d, 0x1e, 0x1f, 0x24, 0x8000001d};

// For leaves outside the list the subleaf is simply not sent, whatever its value.
bool answer_depends_on_subleaf(uint32_t leaf) {
    for (uint32_t l : subleaf_leaves) {
        if (l == leaf)
            return true;
    }
    return false;
}

constexpr uint32_t our_lowest_version = 1;
constexpr uint32_t our_highest_version = 2;

}  // namespace

// The halt after VMGEXIT keeps the guest from running on if the hypervisor resumes it, so callers
// need no path for a return.
void ghcb_msr_terminate(uint32_t set, uint32_t code) {
    cpu_write_msr(msr_ghcb, ghcb_msr_terminate_value(set, code));
    cpu_vmgexit();
    cpu_halt_forever();
}

// Returns 0, -22 for a subleaf the request cannot name, or -5 when an answer has the wrong code.
// After -5 the registers fetched before the failure have already been overwritten in the leaf.
int cpuid_msr_protocol(cpuid_leaf *leaf) {
    if (answer_depends_on_subleaf(leaf->fn) && leaf->subfn != 0) {
        return -22;
    }
    uint32_t *registers[] = {&leaf->eax, &leaf->ebx, &leaf->ecx, &leaf->edx};
    // One exchange fetches one register. The leaf goes in bits 63:32 and the register number in
    // bits 31:30, in the order of the array: r = 2 asks for ECX with 0x80000000 in the low half.
    for (uint64_t r = 0; r < 4; r++) {
        const uint64_t answer = msr_exchange((static_cast<uint64_t>(leaf->fn) << 32) | (r << 30) |
                                             ghcb_msr_cpuid_request);
        if ((answer & ghcb_msr_code_mask) != ghcb_msr_cpuid_answer) {
            return -5;
        }
        *registers[r] = static_cast<uint32_t>(answer >> 32);
    }
    return 0;
}

void cpuid_msr_or_terminate(void *, cpuid_leaf *leaf) {
    if (cpuid_msr_protocol(leaf) != 0) {
        ghcb_msr_terminate(sev_reason_set_loader, sev_term_cpuid_hypervisor);
    }
}

// Masking loses nothing for a page-aligned address. The answer must carry both the right code and
// the same frame; a different frame counts as a refusal and ends the guest.
void ghcb_address_announce(uint64_t page) {
    const uint64_t frame = page & ~ghcb_msr_code_mask;
    const uint64_t answer = msr_exchange(frame | ghcb_msr_register_request);
    if ((answer & ghcb_msr_code_mask) != ghcb_msr_register_answer ||
        (answer & ~ghcb_msr_code_mask) != frame) {
        ghcb_msr_terminate(sev_reason_set_loader, sev_term_ghcb_register);
    }
}

// The hypervisor's range must overlap versions 1 to 2. Highest 3 and lowest 1 settles on 2;
// highest 1 gives 1; lowest 3 fails. On failure ghcb_protocol_level is left as it was.
bool ghcb_protocol_handshake() {
    const uint64_t answer = msr_exchange(ghcb_msr_sev_info_request);
    if ((answer & ghcb_msr_code_mask) != ghcb_msr_sev_info_answer) {
        return false;
    }
    const uint32_t highest = static_cast<uint32_t>(answer >> 48);
    const uint32_t lowest = static_cast<uint32_t>((answer >> 32) & 0xffff);
    if (highest < our_lowest_version || lowest > our_highest_version) {
        return false;
    }
    ghcb_protocol_level =
        static_cast<uint16_t>(highest < our_highest_version ? highest : our_highest_version);
    return true;
}

// Needs the handshake first, since the level it stores decides whether the request is made. A
// result of 0 may mean no features, a level below 2 or an unexpected answer.
uint64_t hypervisor_feature_bits() {
    if (ghcb_protocol_level < 2) {
        return 0;
    }
    const uint64_t answer = msr_exchange(ghcb_msr_features_request);
    if ((answer & ghcb_msr_code_mask) != ghcb_msr_features_answer) {
        return 0;
    }
    return answer >> 12;
}
