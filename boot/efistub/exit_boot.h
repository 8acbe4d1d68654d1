// Leaving boot services: the final memory map, the firmware information in
// the page, ExitBootServices with one retry, and the E820 table built from
// the final map. Also the lookup of firmware configuration tables.
#pragma once

#include <stdint.h>

#include "boot/common/boot_params.h"
#include "boot/common/setup_data.h"
#include "boot/efistub/efi_types.h"

// Set just before the first ExitBootServices call. From then on the firmware
// may already have shut its services down [UEFI 2.10 §7.4.6]: nothing may
// print or call Exit any more, so a failure past this point halts silently.
extern uint8_t boot_services_exit_begun;

// What the exit callback is handed on each call: the page and its efi_info,
// and the E820 extension record allocated for the final map (0 if none)
// with its size in bytes.
struct exit_callback_data {
    boot_params *page;
    efi_info *info;
    uint64_t e820_extension;
    uint64_t e820_extension_bytes;
};

// Runs with the final map (`holder`, a memmap_holder) while boot services
// are still up, before each ExitBootServices call; a failure stops the exit.
using exit_callback = efi_status (*)(uint64_t holder, const exit_callback_data *data);

// First map snapshot, the E820 extension and the unaccepted-memory table,
// then finish_with_firmware and the E820 table. A failure returned here
// leaves boot services running; once ExitBootServices has been called, a
// failure halts the processor instead of returning.
[[nodiscard]] efi_status exit_boot(boot_params *page, uint64_t image_handle);

// Optional bus-master stop, final map (installed as the memory-map
// configuration table), callback, ExitBootServices; when that refuses the
// key because the map changed, the map is read again into the same block,
// the callback runs again and the second ExitBootServices is final.
[[nodiscard]] efi_status finish_with_firmware(uint64_t image_handle, const exit_callback_data *data,
                                              exit_callback callback);

// Records the firmware and its final map in the page's efi_info. Never fails.
efi_status write_efi_info(uint64_t holder, const exit_callback_data *data);

// Fails with EFI_BUFFER_TOO_SMALL when the E820 table of the map in
// `holder` would not fit into the page and the extension, and with
// EFI_INVALID_PARAMETER when an extension would be needed but the page's
// record chain has no tail to link it to; then writes efi_info. Run before
// ExitBootServices, it makes such failures fail while the firmware can
// still report them.
efi_status exit_boot_callback(uint64_t holder, const exit_callback_data *data);

// ---------------------------------------------------------------------------
// The E820 table.

// The E820 type of a firmware memory descriptor, or e820_no_entry for types
// that give no entry (above EfiUnacceptedMemoryType).
constexpr uint32_t e820_no_entry = 0;
[[nodiscard]] uint32_t e820_type_of(uint32_t efi_type, uint64_t attribute);

enum class e820_pass : uint8_t {
    count,  // check only: nothing is written or recorded
    write,  // fill the page (and the extension), record unaccepted ranges
};

// Converts `map_bytes` of descriptors at `map` (stride `slot_bytes`, at
// least a descriptor's size) into the page's E820 table: adjacent ranges of
// one type merge; entries past the 128th go into the payload of the record
// at `extension` (room for `extension_bytes` - 16 bytes of entries; 0 when
// there is none), which is chained to the page. Sets e820_entries.
// EFI_BUFFER_TOO_SMALL: the 129th entry is due while the extension cannot
// take one entry for every descriptor still to come. EFI_INVALID_PARAMETER:
// a stride below a descriptor's size, or an extension is needed and the
// page's chain has no tail. The count pass answers what the write pass
// will.
[[nodiscard]] efi_status e820_from_memory_map(boot_params *page, uint64_t map, uint64_t map_bytes,
                                              uint64_t slot_bytes, uint64_t extension,
                                              uint64_t extension_bytes, e820_pass pass);

// The extension record's size for a first snapshot of `descriptors`: with
// the 128 entries of the page it holds 32 entries more than that count, as
// the map may still grow before the exit; none below 97 descriptors.
[[nodiscard]] constexpr uint64_t e820_extension_bytes_for(uint64_t descriptors) {
    return descriptors >= 97 ? setup_data_header_size + (descriptors - 96) * sizeof(boot_e820_entry)
                             : 0;
}
static_assert(e820_extension_bytes_for(96) == 0);
static_assert(e820_extension_bytes_for(97) == 36);

// ---------------------------------------------------------------------------
// Configuration tables.

// The VendorTable of the first configuration-table entry with this GUID, or
// 0; entries are 24 bytes on 64-bit firmware and 20 on 32-bit firmware.
[[nodiscard]] uint64_t systab_table_by_guid(const efi_guid &guid);
