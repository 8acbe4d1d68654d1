// The first #VC handler, before the GHCB page exists: CPUID only, answered
// from the SNP CPUID table or through the GHCB MSR protocol.
#include "boot/machine/exceptions.h"
#include "boot/machine/ghcb.h"
#include "boot/machine/sev.h"
#include "boot/machine/sev_cpuid.h"

namespace {

[[noreturn]] void early_terminate() {
    ghcb_msr_terminate(sev_reason_set_general, sev_term_general_request);
}

}  // namespace

extern "C" void vc_handler_early(pt_regs *regs, uint64_t exit_code) {
    const volatile uint8_t *ip = reinterpret_cast<const uint8_t *>(regs->ip);
    if (exit_code != svm_exit_cpuid || ip[0] != 0x0f || ip[1] != 0xa2) {
        early_terminate();
    }
    cpuid_leaf leaf = {
        static_cast<uint32_t>(regs->ax), static_cast<uint32_t>(regs->cx), 0, 0, 0, 0};
    const int status = cpuid_from_snp_table(cpuid_msr_or_terminate, nullptr, &leaf);
    if (status == -95) {
        if (cpuid_msr_protocol(&leaf) != 0) {
            early_terminate();
        }
    } else if (status != 0) {
        early_terminate();
    }
    regs->ax = leaf.eax;
    regs->bx = leaf.ebx;
    regs->cx = leaf.ecx;
    regs->dx = leaf.edx;
    // The loader cannot go on without the encryption leaf.
    if (leaf.fn == cpuid_extended_base && leaf.eax < cpuid_encryption_leaf) {
        early_terminate();
    }
    if (leaf.fn == cpuid_encryption_leaf && (leaf.eax & cpuid_sev_supported) == 0) {
        early_terminate();
    }
    regs->ip += 2;
}
