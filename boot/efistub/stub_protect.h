// Read-only, executable memory for code the stub placed itself: firmware
// that enforces memory protection may hand out pages that cannot be
// executed.
#pragma once

#include <stdint.h>

#include "boot/efistub/efi_types.h"

// Makes the pages covering [start, start + size) executable. With an
// EFI_MEMORY_ATTRIBUTE_PROTOCOL (memattr_protocol) they become read-only and
// executable, and a refusal is returned. Without it, through the DXE
// services table (dxe_services_table), system memory in the range that is
// read-only or non-executable goes back to plain write-back; a refusal is
// only warned about, once. With neither, nothing happens.
[[nodiscard]] efi_status make_range_readonly_exec(uint64_t start, uint64_t size);
