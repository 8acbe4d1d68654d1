// The SEV status as the processor reports it, and the SEV-SNP features this
// system cannot serve.
#include "boot/base/cpu_ops.h"
#include "boot/machine/sev.h"

// The SEV status MSR is read only where CPUID says SEV is supported (leaf
// 0x8000001F, EAX bit 1). FIXME: the touch-after-validate flag that SEV
// support derives from the same CPUID leaf is not kept yet.
constexpr uint32_t cpuid_extended_base = 0x80000000;
constexpr uint32_t cpuid_encryption_leaf = 0x8000001f;
constexpr uint32_t cpuid_sev_supported = 1u << 1;
constexpr uint32_t msr_sev_status = 0xc0010131;

uint64_t encryption_status_read() {
    if (cpu_cpuid(cpuid_extended_base, 0).eax < cpuid_encryption_leaf) {
        return 0;
    }
    if ((cpu_cpuid(cpuid_encryption_leaf, 0).eax & cpuid_sev_supported) == 0) {
        return 0;
    }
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
