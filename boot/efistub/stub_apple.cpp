/*
 * On Apple firmware, does two independent jobs in turn: it copies the firmware's device properties
 * into a pool block linked to the boot page's setup_data chain, then tells listed models which OS
 * is starting. An early return from the first job does not hold back the second. A protocol that
 * cannot be located ends its job without a message. The second job narrows down by word size,
 * SMBIOS product name and model list before it looks up the set-OS protocol.
 */
#include "boot/efistub/stub_apple.h"

#include "boot/base/phys.h"
#include "boot/common/option_string.h"
#include "boot/common/setup_data.h"
#include "boot/efistub/fw_call.h"
#include "boot/efistub/stub_console.h"

// Every name has 14 characters, so with its NUL it exactly fills a 15-byte slot; a longer one
// needs wider slots in the header.
const char apple_set_os_models[apple_set_os_model_count][15] = {
    "MacBookPro11,3", "MacBookPro11,5", "MacBookPro13,3", "MacBookPro14,3",
    "MacBookPro15,1", "MacBookPro15,3", "MacBookPro16,1", "MacBookPro16,4",
};

uint64_t smbios_find_structure(uint8_t type) {
    uint64_t protocol = 0;
    if (fw_locate_protocol(&smbios_protocol_guid, 0, &protocol) != EFI_SUCCESS || protocol == 0) {
        return 0;
    }
    uint16_t handle = smbios_handle_start;
    uint8_t filter = type;
    uint64_t record = 0;
    const fw_arg args[] = {fw_word(protocol), fw_ptr(&handle), fw_ptr(&filter),
                           fw_out_word(&record), fw_word(0)};
    if (fw_invoke(fw_read_field(protocol, efi_smbios_get_next), args, 5) != EFI_SUCCESS) {
        return 0;
    }
    return record;
}

uint64_t smbios_nth_text(uint64_t structure, uint64_t number) {
    const uint8_t n = *phys_as<const uint8_t>(number);
    // Byte 1 holds the length of the structure's fixed part, and the NUL-terminated strings start
    // right behind it. For n = 3 the loop steps over two strings. An empty string met on the way
    // marks the end of the set. The string finally landed on is not tested, so number 4 in a set
    // of three gives an empty text, not 0.
    const uint8_t *text = phys_as<const uint8_t>(structure) + phys_as<const uint8_t>(structure)[1];
    for (uint32_t i = 1; i < n; i++) {
        if (*text == 0) {
            return 0;
        }
        while (*text != 0) {
            text++;
        }
        text++;
    }
    return reinterpret_cast<uintptr_t>(text);
}

namespace {

bool vendor_is_apple() {
    const uint64_t vendor = fw_systab_read(efi_systab_firmware_vendor);
    if (vendor == 0) {
        return false;
    }
    const char16_t *text = phys_as<const char16_t>(vendor);
    const char16_t apple[] = u"Apple";
    // Six units include the terminator: "Apple Inc" fails at index 5, and "Appl" fails at index 4,
    // before anything behind its end is read.
    for (uint32_t i = 0; i < 6; i++) {
        if (text[i] != apple[i]) {
            return false;
        }
    }
    return true;
}

efi_status properties_get_all(uint64_t protocol, uint64_t buffer, uint32_t *size) {
    const uint64_t get_all =
        fw_read_word(protocol + uint64_t{apple_properties_get_all_slot} * fw_word_bytes());
    const fw_arg args[] = {fw_word(protocol), fw_word(buffer), fw_ptr(size)};
    return fw_invoke(get_all, args, 3);
}

void copy_device_properties(boot_params *page) {
    uint64_t protocol = 0;
    if (fw_locate_protocol(&apple_properties_protocol_guid, 0, &protocol) != EFI_SUCCESS ||
        protocol == 0) {
        return;
    }
    if (fw_read_word(protocol) != apple_properties_version) {
        stub_log_message(STUB_ERROR "Unsupported properties proto version\n");
        return;
    }
    // The null-buffer call is made for the size alone. Its status is dropped because a size still
    // 0 already means there is nothing to copy.
    uint32_t size = 0;
    (void)properties_get_all(protocol, 0, &size);
    if (size == 0) {
        return;
    }
    // A too-small answer leaves the new size in size, so the next round allocates to fit: 12 bytes
    // that grew by 20 are retried with 32.
    for (;;) {
        uint64_t record = 0;
        if (fw_allocate_pool(EFI_LOADER_DATA, uint64_t{size} + setup_data_header_size, &record) !=
            EFI_SUCCESS) {
            stub_log_message(STUB_ERROR "Failed to allocate memory for 'properties'\n");
            return;
        }
        const efi_status status =
            properties_get_all(protocol, record + setup_data_header_size, &size);
        if (status == EFI_BUFFER_TOO_SMALL) {
            // The properties grew since the size was asked for.
            (void)fw_free_pool(record);
            continue;
        }
        // Only properties the firmware actually copied are handed on.
        if (status != EFI_SUCCESS) {
            stub_log_message(STUB_ERROR "Failed to read device properties\n");
            (void)fw_free_pool(record);
            return;
        }
        setup_data *header = phys_as<setup_data>(record);
        header->next = 0;
        header->type = XREC_APPLE_DEVDATA;
        header->len = size;
        // Once linked, the block belongs to the page's chain and must stay allocated; it is freed
        // here when the append reports failure.
        if (setup_data_append(page, record) != 0) {
            (void)fw_free_pool(record);
        }
        return;
    }
}

// The setters take the text alone, so no protocol pointer is passed as first argument.
efi_status call_setter(uint64_t protocol, efi_field setter, const char *text) {
    const fw_arg args[] = {fw_ptr(text)};
    return fw_invoke(fw_read_field(protocol, setter), args, 1);
}

void announce_os() {
    if (fw_wordsize_64 == 0) {
        return;
    }
    const uint64_t system = smbios_find_structure(smbios_type_system_information);
    if (system == 0) {
        return;
    }
    const uint64_t product = smbios_nth_text(system, system + smbios_system_product_name);
    if (product == 0) {
        return;
    }
    bool listed = false;
    for (uint32_t i = 0; i < apple_set_os_model_count && !listed; i++) {
        listed = text_equal(phys_as<const char>(product), apple_set_os_models[i]);
    }
    if (!listed) {
        return;
    }
    uint64_t protocol = 0;
    if (fw_locate_protocol(&apple_set_os_protocol_guid, 0, &protocol) != EFI_SUCCESS ||
        protocol == 0) {
        return;
    }
    const uint64_t version = fw_read_field(protocol, apple_set_os_version_field);
    // Version 0 sets nothing, 1 sets the OS version, 2 and up set the vendor first and then the
    // version. A failed vendor call is logged and the version is still tried.
    if (version >= 2 &&
        call_setter(protocol, apple_set_os_set_vendor, "Apple Inc.") != EFI_SUCCESS) {
        stub_log_message(STUB_ERROR "Failed to set OS vendor via apple_set_os\n");
    }
    if (version >= 1 &&
        call_setter(protocol, apple_set_os_set_version, "Mac OS X 10.9") != EFI_SUCCESS) {
        stub_log_message(STUB_ERROR "Failed to set OS version via apple_set_os\n");
    }
}

}  // namespace

void apply_apple_quirks(boot_params *page) {
    if (!vendor_is_apple()) {
        return;
    }
    copy_device_properties(page);
    announce_os();
}
