// The initial RAM disk: from a boot loader's EFI_LOAD_FILE2_PROTOCOL on the
// RAM disk's vendor media path, or from the files "initrd=" options name,
// concatenated; installed as the velto_efi_initrd configuration table.
#pragma once

#include <stdint.h>

#include "boot/efistub/efi_file_types.h"
#include "boot/efistub/efi_types.h"

// The vendor media path a boot loader publishes the RAM disk on.
extern const initrd_media_device_path initrd_media_path;

// The device-path-from-text interface: located on first use and kept (0
// until then, or when the firmware has none).
extern uint64_t dp_from_text_protocol;

// Chunk in which files are read unless "efi=nochunk" was given.
constexpr uint64_t file_read_chunk = 0x100000;
// Name buffer: a name of at most 255 units and its terminator.
constexpr uint32_t file_name_units = 256;
// Room for EFI_FILE_INFO.
constexpr uint32_t file_info_bytes = 0x250;

// Loads the RAM disk, installs its velto_efi_initrd table and hands the
// table's address back in `table`; `table` is written only when a RAM disk
// was installed. `loaded_image` is 0 on the handover roads, where only the
// media path is tried. The loader's media path ignores `preferred_limit`.
// Every failure prints "Failed to load initrd" with the status.
[[nodiscard]] efi_status ramdisk_fetch(uint64_t loaded_image, uint64_t preferred_limit,
                                       uint64_t hard_limit, uint64_t *table);

// Loads and concatenates every file named by the option `name` (`name_bytes`
// bytes of UCS-2, no terminator) in the image's load options into pages
// below `preferred_limit` (or, when none is free there, below `hard_limit`).
// EFI_NOT_READY: no file, or only empty ones. On failure everything taken
// is given back.
[[nodiscard]] efi_status load_option_files(uint64_t loaded_image, const char16_t *name,
                                           uint32_t name_bytes, uint64_t preferred_limit,
                                           uint64_t hard_limit, uint64_t *base, uint64_t *total);
