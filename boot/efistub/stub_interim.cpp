// FIXME: stand-ins for the stub steps whose code comes later. Each takes the
// path the real routine takes on firmware that offers nothing for it, and
// says which one. They are weak so that the real routines replace them.
#include "boot/efistub/stub_interim.h"

#include "boot/common/cpu_ops.h"
#include "boot/common/phys.h"

// FIXME: the "efifb:" request parser is not written yet; nothing reads a
// request until the graphics set-up lands, so ignoring it changes nothing.
[[gnu::weak]] void efifb_spec_reader(const char *) {}

// FIXME: the graphics set-up is not written yet. Without a graphics output
// protocol the block stays cleared: the kernel core gets no framebuffer.
[[gnu::weak]] void screen_info_reset(boot_params *page) {
    uint8_t *bytes = reinterpret_cast<uint8_t *>(&page->screen_info);
    for (uint32_t i = 0; i < sizeof(page->screen_info); i++) {
        bytes[i] = 0;
    }
}

// FIXME: PCI option ROMs are not collected yet: as on firmware without
// PCI I/O handles, no record is chained.
[[gnu::weak]] void collect_pci_option_roms(boot_params *) {}

// FIXME: the bus-master stop is not written yet: as on firmware without PCI
// I/O handles, no device is touched.
[[gnu::weak]] void stop_pci_bus_mastering() {}

// FIXME: the Apple quirks are not written yet: what happens on firmware
// whose vendor is not "Apple".
[[gnu::weak]] void apply_apple_quirks(boot_params *) {}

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
