// Firmware information kept in the boot parameter page.
//
// When UEFI firmware ran before the loader, the page's efi_info names its
// system table and its width. After boot services are gone, the ACPI lookup,
// the unaccepted-memory lookup and SEV support still need the firmware's
// configuration tables; these routines find them by GUID for either width.
// Addresses are physical and read directly (the loader runs identity-mapped).
#pragma once

#include <stdint.h>

#include "boot/common/boot_params.h"
#include "boot/common/setup_data.h"

// efi_info_fw_kind results.
constexpr int32_t efi_fw_kind_64bit = 0;
constexpr int32_t efi_fw_kind_32bit = 1;
constexpr int32_t efi_fw_kind_none = 2;

// The fields of the system table read here [UEFI 2.10 §4.3].
constexpr uint64_t efi_systab64_table_count_offset = 0x68;
constexpr uint64_t efi_systab64_tables_offset = 0x70;
constexpr uint64_t efi_systab32_table_count_offset = 0x40;
constexpr uint64_t efi_systab32_tables_offset = 0x44;

// Configuration-table entries [UEFI 2.10 §4.6].
struct VELTO_PACKED efi_config_table_64 {
    efi_guid guid;
    uint64_t table;
};
static_assert(sizeof(efi_config_table_64) == 24);
VELTO_PIN_FIELD(efi_config_table_64, guid, 0x00, 16);
VELTO_PIN_FIELD(efi_config_table_64, table, 0x10, 8);

struct VELTO_PACKED efi_config_table_32 {
    efi_guid guid;
    uint32_t table;
};
static_assert(sizeof(efi_config_table_32) == 20);
VELTO_PIN_FIELD(efi_config_table_32, guid, 0x00, 16);
VELTO_PIN_FIELD(efi_config_table_32, table, 0x10, 4);

// Set to 1 by the stub's option parser when "efi" holds "nosoftreserve";
// never set on the direct road.
extern uint8_t nosoftreserve_seen;

// 0 for "EL64", 1 for "EL32", 2 when the page names no firmware.
[[nodiscard]] int32_t efi_info_fw_kind(const boot_params *page);

// (efi_systab_hi << 32) | efi_systab.
[[nodiscard]] uint64_t efi_info_systab_addr(const boot_params *page);

// The configuration-table array and its entry count. On 64-bit firmware an
// XREC_FW_TABLES record with a non-zero `tables` replaces the system table's
// array (the count stays the system table's). Returns 0, or -22 when an out
// pointer is null, the system table address is 0 or the page names no
// firmware; the outs are then untouched.
[[nodiscard]] int32_t efi_info_config_tables(const boot_params *page, uint64_t *array,
                                             uint32_t *count);

// Table address of the first of `count` entries at `array` whose GUID is
// `guid`, entries sized by the page's firmware width; 0 when none matches or
// the page names no firmware.
[[nodiscard]] uint64_t efi_info_table_find(const boot_params *page, uint64_t array, uint32_t count,
                                           efi_guid guid);

// Whether soft-reserved memory ranges are to be kept out of use: true unless
// "efi=nosoftreserve" was given to the stub.
[[nodiscard]] bool sp_ranges_guarded();
