/*
 * Works out from the boot page's efi_info where the firmware's configuration tables are, then
 * searches such an array for a GUID. A caller takes the array and count from
 * efi_info_config_tables and hands them to efi_info_table_find with the same page, since both pick
 * their offsets or entry size from its loader signature. Nothing is cached: each call reads the
 * page and physical memory again. The soft-reserve query stands apart and depends on one flag
 * byte.
 */
#include "boot/common/firmware_info.h"

#include "boot/base/phys.h"
#include "boot/common/byte_loads.h"
#include "boot/common/memory.h"

uint8_t nosoftreserve_seen;

namespace {

// `tables` of the first XREC_FW_TABLES record, 0 when there is none (or the
// record is too short to hold the field).
uint64_t fw_tables_override(const boot_params *page) {
    const uint64_t record = setup_data_find(page, XREC_FW_TABLES);
    if (record == 0) {
        return 0;
    }
    // Measured to the end of `tables`, not to the end of the structure, so a record that stops
    // right after the field still counts.
    constexpr uint32_t needed = offsetof(efi_setup_data, tables) + sizeof(efi_setup_data::tables);
    const auto *payload = static_cast<const efi_setup_data *>(setup_data_payload(record, needed));
    return payload != nullptr ? payload->tables : 0;
}

// Both entry widths keep the table address right after the GUID.
static_assert(offsetof(efi_config_table_64, table) == offsetof(efi_config_table_32, table));

}  // namespace

int32_t efi_info_fw_kind(const boot_params *page) {
    const uint32_t signature = page->efi_info.efi_loader_signature;
    if (signature == efi_signature_el64) {
        return efi_fw_kind_64bit;
    }
    if (signature == efi_signature_el32) {
        return efi_fw_kind_32bit;
    }
    return efi_fw_kind_none;
}

uint64_t efi_info_systab_addr(const boot_params *page) {
    return page_systab_address(page);
}

int32_t efi_info_config_tables(const boot_params *page, uint64_t *array, uint32_t *count) {
    if (array == nullptr || count == nullptr) {
        return -22;
    }
    const uint64_t systab = efi_info_systab_addr(page);
    if (systab == 0) {
        return -22;
    }
    switch (efi_info_fw_kind(page)) {
        case efi_fw_kind_64bit: {
            // Zero stands for no record, a short record or a zero field, and all three fall back
            // to the system table. A replacement array must hold at least as many entries as the
            // system table counts.
            const uint64_t replacement = fw_tables_override(page);
            *array =
                replacement != 0 ? replacement : phys_load_u64(systab + efi_systab64_tables_offset);
            // Only the low half of the 64-bit NumberOfTableEntries is taken.
            *count = phys_load_u32(systab + efi_systab64_table_count_offset);
            return 0;
        }
        case efi_fw_kind_32bit:
            *array = phys_load_u32(systab + efi_systab32_tables_offset);
            *count = phys_load_u32(systab + efi_systab32_table_count_offset);
            return 0;
        default:
            return -22;
    }
}

uint64_t efi_info_table_find(const boot_params *page, uint64_t array, uint32_t count,
                             efi_guid guid) {
    const int32_t kind = efi_info_fw_kind(page);
    if (kind == efi_fw_kind_none) {
        return 0;
    }
    const uint64_t stride =
        kind == efi_fw_kind_64bit ? sizeof(efi_config_table_64) : sizeof(efi_config_table_32);
    for (uint32_t i = 0; i < count; i++) {
        // Entry 2 lies at array + 48 with 64-bit firmware and at array + 40 with 32-bit firmware.
        const uint64_t entry = array + i * stride;
        if (bytes_differ(phys_to_ptr(entry), &guid, sizeof guid) != 0) {
            continue;
        }
        const uint64_t table = entry + offsetof(efi_config_table_64, table);
        // A 32-bit address is zero-extended. A matching entry that holds address 0 gives the same
        // result as no match.
        return kind == efi_fw_kind_64bit ? phys_load_u64(table) : phys_load_u32(table);
    }
    return 0;
}

bool sp_ranges_guarded() {
    return nosoftreserve_seen == 0;
}
