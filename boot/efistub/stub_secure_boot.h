// Whether the firmware booted under UEFI Secure Boot, from the variables
// "SecureBoot", "SetupMode" and the shim's "MokSBStateRT".
#pragma once

#include <stdint.h>

#include "boot/efistub/efi_types.h"

// 605dab50-e046-4300-abb6-3dd810dd8b23: the shim's variables.
inline constexpr efi_guid shim_lock_guid = {
    0x605dab50, 0xe046, 0x4300, {0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23}};

// GetVariable through the call rule; `attributes` may be null, `size` is
// in/out.
[[nodiscard]] efi_status firmware_variable_get(const char16_t *name, const efi_guid &vendor,
                                               uint32_t *attributes, uint64_t *size, void *data);

// secure_boot_unknown, secure_boot_disabled or secure_boot_enabled.
[[nodiscard]] uint8_t secure_boot_mode_read();
