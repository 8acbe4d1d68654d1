/*
 * Settles on one secure_boot_* value from firmware variables read one at a time into a single
 * byte. The first answer that decides the matter ends the search, so the shim's variable is
 * consulted only once the firmware's own variables say that Secure Boot is on. Both the one-byte
 * reads and outside callers go through firmware_variable_get.
 */
#include "boot/efistub/stub_secure_boot.h"

#include "boot/common/boot_params.h"
#include "boot/efistub/fw_call.h"
#include "boot/efistub/stub_console.h"

namespace {

constexpr uint32_t variable_non_volatile = 1u << 0;

// Each variable is read into one byte: a longer one fails with
// EFI_BUFFER_TOO_SMALL.
efi_status read_byte_variable(const char16_t *name, const efi_guid &vendor, uint32_t *attributes,
                              uint8_t *value) {
    uint64_t size = 1;
    return firmware_variable_get(name, vendor, attributes, &size, value);
}

}  // namespace

efi_status firmware_variable_get(const char16_t *name, const efi_guid &vendor, uint32_t *attributes,
                                 uint64_t *size, void *data) {
    return fw_get_variable(name, &vendor, attributes, size, data);
}

uint8_t secure_boot_mode_read() {
    uint8_t secure_boot = 0;
    const efi_status status =
        read_byte_variable(u"SecureBoot", global_variable_guid, nullptr, &secure_boot);
    if (status == EFI_NOT_FOUND) {
        return secure_boot_disabled;
    }
    // Only a missing variable means disabled; any other failure, such as a two-byte value, leaves
    // the state unknown.
    if (status != EFI_SUCCESS) {
        stub_log_message(STUB_ERROR "Could not determine UEFI Secure Boot status.\n");
        return secure_boot_unknown;
    }
    uint8_t setup_mode = 0;
    if (read_byte_variable(u"SetupMode", global_variable_guid, nullptr, &setup_mode) !=
        EFI_SUCCESS) {
        // An unreadable SetupMode counts as 0, so that failure alone does not report disabled.
        setup_mode = 0;
    }
    if (secure_boot == 0 || setup_mode == 1) {
        return secure_boot_disabled;
    }
    // The shim turns validation off with a volatile "MokSBStateRT" of 1; a
    // stored one proves nothing.
    uint32_t attributes = 0;
    // A failed read, or attributes of 7 (bit 0 set), falls through to enabled.
    uint8_t mok_state = 0;
    if (read_byte_variable(u"MokSBStateRT", shim_lock_guid, &attributes, &mok_state) ==
            EFI_SUCCESS &&
        (attributes & variable_non_volatile) == 0 && mok_state == 1) {
        return secure_boot_disabled;
    }
    stub_log_message(STUB_INFO "UEFI Secure Boot is enabled.\n");
    return secure_boot_enabled;
}
