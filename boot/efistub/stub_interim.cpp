// FIXME: stand-ins for the stub steps whose code comes later. Each takes the
// path the real routine takes on firmware that offers nothing for it, and
// says which one. They are weak so that the real routines replace them.
#include "boot/efistub/stub_interim.h"

#include "boot/common/cpu_ops.h"
#include "boot/common/phys.h"

// FIXME: the RAM disk loaders (media device path, "initrd=" files) are not
// written yet. Without a loader's media path and without "initrd=" files
// there is no RAM disk, which is not a failure.
[[gnu::weak]] efi_status ramdisk_fetch(uint64_t, uint64_t, uint64_t, uint64_t *) {
    return EFI_SUCCESS;
}

// FIXME: measurement is not written yet. Without a TCG2 or confidential-
// computing measurement protocol nothing is measured, silently.
[[gnu::weak]] efi_status pcr_extend_tagged(uint64_t, uint64_t, uint32_t) {
    return EFI_UNSUPPORTED;
}

// FIXME: the event-log copy is not written yet. Without a measurement
// protocol there is no log and no table, silently.
[[gnu::weak]] void event_log_preserve() {}

// FIXME: EFI_RNG_PROTOCOL is not asked yet: the answer of LocateProtocol
// when the firmware has none. Placement then relies on the loader's own
// random value.
[[gnu::weak]] efi_status rng_protocol_read(uint64_t, void *) {
    return EFI_NOT_FOUND;
}

// FIXME: the seed table is not built yet. Without an RNG protocol and
// without a "RandomSeed" variable no table is installed, silently.
[[gnu::weak]] efi_status seed_table_publish() {
    return EFI_SUCCESS;
}

// FIXME: the Secure Boot variables are not read yet. Without a "SecureBoot"
// variable the state is "disabled".
[[gnu::weak]] uint8_t secure_boot_mode_read() {
    return secure_boot_disabled;
}

// FIXME: the unaccepted-memory table is not built yet: what happens for a
// memory map without EfiUnacceptedMemoryType entries (no table, success).
[[gnu::weak]] efi_status acceptance_map_build(uint32_t, uint64_t) {
    return EFI_SUCCESS;
}

// FIXME: unaccepted ranges are not recorded or accepted yet; outside a
// confidential-computing guest the firmware lists none.
[[gnu::weak]] void acceptance_map_record(uint64_t, uint64_t) {}

// FIXME: the memory-acceptance protocol is not called yet: what happens
// when the firmware has none (silence).
[[gnu::weak]] void announce_unaccepted_support() {}

// The SEV status MSR is read only where CPUID says SEV is supported (leaf
// 0x8000001F, EAX bit 1). FIXME: the touch-after-validate flag that SEV
// support derives from the same CPUID leaf is not kept yet.
constexpr uint32_t cpuid_extended_base = 0x80000000;
constexpr uint32_t cpuid_encryption_leaf = 0x8000001f;
constexpr uint32_t cpuid_sev_supported = 1u << 1;
constexpr uint32_t msr_sev_status = 0xc0010131;

[[gnu::weak]] uint64_t encryption_status_read() {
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
constexpr uint64_t sev_status_snp_active = 1ull << 2;

[[gnu::weak]] uint64_t sev_missing_features(uint64_t status) {
    if ((status & sev_status_snp_active) == 0) {
        return 0;
    }
    return status & sev_snp_unsupported_features;
}

// FIXME: SEV bring-up is not written yet: outside an SEV guest it only
// clears the page's blob address.
extern "C" [[gnu::weak]] void sev_bringup(uint64_t page) {
    if (page != 0) {
        phys_as<boot_params>(page)->cc_blob_address = 0;
    }
}
