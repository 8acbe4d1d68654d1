// Finding the ACPI RSDP on the direct road [ACPI 6.5 §5.2.5].
#include "boot/base/phys.h"
#include "boot/common/boot_params.h"
#include "boot/common/console.h"
#include "boot/common/firmware_info.h"
#include "boot/common/memory.h"
#include "boot/direct/direct_boot.h"

namespace {

constexpr char rsdp_signature[8] = {'R', 'S', 'D', ' ', 'P', 'T', 'R', ' '};
constexpr uint32_t rsdp_revision_offset = 15;
constexpr uint32_t rsdp_v1_length = 20;        // covered by the first checksum
constexpr uint32_t rsdp_extended_length = 36;  // covered by the extended one
constexpr uint8_t rsdp_first_extended_revision = 2;
constexpr uint32_t rsdp_alignment = 16;

// The BIOS keeps the EBDA's segment at 0x40e; the RSDP may lie in its first
// KiB or in the read-only area 0xE0000-0xFFFFF.
constexpr uint64_t bios_ebda_segment_address = 0x40e;
constexpr uint64_t lowest_ebda_address = 0x400;
constexpr uint32_t ebda_scan_length = 1024;
constexpr uint64_t bios_rom_start = 0xe0000;
constexpr uint32_t bios_rom_length = 0x20000;

bool checksum_valid(const uint8_t *bytes, uint32_t length) {
    uint8_t sum = 0;
    for (uint32_t i = 0; i < length; i++) {
        sum = static_cast<uint8_t>(sum + bytes[i]);
    }
    return sum == 0;
}

}  // namespace

uint64_t rsdp_signature_sweep(uint64_t start, uint32_t length) {
    const uint64_t end = start + length;
    for (uint64_t p = start; p < end; p += rsdp_alignment) {
        const uint8_t *bytes = phys_as<uint8_t>(p);
        if (bytes_differ(bytes, rsdp_signature, sizeof rsdp_signature) != 0) {
            continue;
        }
        // The structure must lie inside the range that is swept: past its
        // end nothing is known to be memory at all.
        if (end - p < rsdp_v1_length || !checksum_valid(bytes, rsdp_v1_length)) {
            continue;
        }
        if (bytes[rsdp_revision_offset] < rsdp_first_extended_revision) {
            return p;
        }
        if (end - p < rsdp_extended_length || !checksum_valid(bytes, rsdp_extended_length)) {
            continue;
        }
        return p;
    }
    return 0;
}

uint64_t locate_rsdp() {
    const boot_params *page = phys_as<boot_params>(active_boot_params);
    if (page->acpi_rsdp_addr != 0) {
        return page->acpi_rsdp_addr;
    }
    if (efi_info_fw_kind(page) != efi_fw_kind_none) {
        if (efi_info_systab_addr(page) == 0) {
            fatal_halt("EFI support advertised, but unable to locate system table.");
        }
        uint64_t array = 0;
        uint32_t count = 0;
        if (efi_info_config_tables(page, &array, &count) != 0 || array == 0) {
            fatal_halt("EFI config table not found.");
        }
        uint64_t table = efi_info_table_find(page, array, count, acpi_20_table_guid);
        if (table == 0) {
            table = efi_info_table_find(page, array, count, acpi_10_table_guid);
        }
        if (table != 0) {
            return table;
        }
    }
    const uint64_t ebda = uint64_t{*phys_as<uint16_t>(bios_ebda_segment_address)} << 4;
    if (ebda > lowest_ebda_address) {
        uint64_t found = rsdp_signature_sweep(ebda, ebda_scan_length);
        if (found != 0) {
            return found;
        }
    }
    return rsdp_signature_sweep(bios_rom_start, bios_rom_length);
}
