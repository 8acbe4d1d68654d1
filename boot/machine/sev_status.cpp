// The SEV status as the processor reports it, the SEV-SNP features this
// system cannot serve, the cached SEV-SNP answer of the acceptance
// dispatcher and the RDRAND requirement of an SEV-ES guest.
#include "boot/base/cpu_ops.h"
#include "boot/common/console.h"
#include "boot/common/cpu_features.h"
#include "boot/machine/sev.h"
#include "boot/machine/sev_cpuid.h"
#include "boot/machine/sev_guest.h"

bool sev_cpuid_offers_sev(uint32_t *encryption_ebx) {
    if (cpu_cpuid(cpuid_extended_base, 0).eax < cpuid_encryption_leaf) {
        return false;
    }
    const cpuid_regs r = cpu_cpuid(cpuid_encryption_leaf, 0);
    if ((r.eax & cpuid_sev_supported) == 0) {
        return false;
    }
    *encryption_ebx = r.ebx;
    return true;
}

void touch_after_validate_note(uint32_t encryption_ebx) {
    touch_after_validate = (encryption_ebx & cpuid_coherent_validation) == 0 ? 1 : 0;
}

uint64_t encryption_status_read() {
    uint32_t ebx;
    if (!sev_cpuid_offers_sev(&ebx)) {
        return 0;
    }
    touch_after_validate_note(ebx);
    return cpu_read_msr(msr_sev_status);
}

// Bits 3-6, 10, 12, 13, 15, 16, 19-22 and 24-63 of the SEV status are SEV-SNP
// features this system does not implement.
constexpr uint64_t sev_snp_unsupported_features = 0xFFFFFFFFFF79B478ull;

uint64_t sev_missing_features(uint64_t status) {
    if ((status & sev_status_snp) == 0) {
        return 0;
    }
    return status & sev_snp_unsupported_features;
}

bool snp_guest_check() {
    if (snp_seen != 0) {
        return true;
    }
    uint32_t ebx;
    if (!sev_cpuid_offers_sev(&ebx)) {
        return false;
    }
    touch_after_validate_note(ebx);
    if ((cpu_read_msr(msr_sev_status) & sev_status_snp) == 0) {
        return false;
    }
    snp_seen = 1;
    // Under an SVSM that sev_bringup did not meet, only its existence is
    // known: any non-zero level selects validation through it.
    if (guest_privilege_level == 0 &&
        (cpu_cpuid(cpuid_encryption_leaf, 0).eax & cpuid_svsm_present) != 0) {
        svsm_area_address = cpu_read_msr(msr_svsm_calling_area);
        guest_privilege_level = 0xff;
    }
    return true;
}

bool require_rdrand() {
    if (!cpuid_bit_present(cpu_feature_rdrand)) {
        fatal_halt(
            "RDRAND instruction not supported - no trusted source of randomness available\n");
    }
    return true;
}
