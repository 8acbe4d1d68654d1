/*
 * Turns the load options of the stub's loaded image into a UTF-8 command line and reads the stub's
 * own switches from it. load_options_to_cmdline measures the raw options, strips an
 * EFI_LOAD_OPTION wrapper if one is there, finds where the text must end and converts it into a
 * new pool block, which the caller owns. read_stub_switches takes such a line, splits a private
 * copy into parameters and records what it finds in global flags, so it has to run before code
 * that depends on them.
 */
#include "boot/efistub/stub_options.h"

#include "boot/base/phys.h"
#include "boot/common/byte_loads.h"
#include "boot/common/firmware_info.h"
#include "boot/common/format.h"
#include "boot/common/option_string.h"
#include "boot/efistub/fw_call.h"
#include "boot/efistub/stub_console.h"
#include "boot/efistub/stub_graphics.h"
#include "boot/efistub/stub_measure.h"

uint8_t nokaslr_seen;
uint8_t noinitrd_seen;
uint8_t no5lvl_seen;
// 1 after mem_encrypt=on, -1 after mem_encrypt=off, and 0 while neither has been read.
int32_t mem_encrypt_choice;
uint8_t nochunk_seen;
uint8_t disable_early_pci_dma_seen;
// One flag for each of the two firmware warnings, so that each is printed once however often the
// fixup runs.
uint8_t loadopts_warned[2];

namespace {

// Attribute bits an EFI_LOAD_OPTION may carry: active, force-reconnect,
// hidden and the category bits [UEFI 2.10 §3.1.3].
constexpr uint32_t load_option_attribute_mask = 0x00001f09;
constexpr uint32_t load_option_head_bytes = 6;  // u32 Attributes, u16 FilePathListLength
constexpr uint32_t device_path_node_head = 4;

// UTF-8 bytes the options take up to where the command line must end: the
// whole text, or, when it would reach stub_cmdline_limit, the text up to the
// last unquoted blank before that point. The options may start at an odd
// address: units are read byte by byte.
uint32_t cmdline_cut(const uint8_t *units, uint32_t count) {
    // bytes is the UTF-8 length so far; cut is its value at the last unquoted blank, and stays 0
    // if there was none.
    uint32_t bytes = 0;
    uint32_t cut = 0;
    bool in_quotes = false;
    for (uint32_t i = 0; i < count; i++) {
        const uint16_t c = load_u16(units + 2 * i);
        if (c == 0 || c == 0x000a) {
            return bytes;
        }
        if (c == '"') {
            in_quotes = !in_quotes;
            bytes += 1;
        } else if (c < 0x80) {
            if (!in_quotes && is_option_space(static_cast<char>(c))) {
                // Taken before the blank is counted, so the blank is left out: "a=1 b=2" cut here
                // keeps the 3 bytes "a=1".
                cut = bytes;
            }
            bytes += 1;
        } else if (c < 0x800) {
            bytes += 2;
        } else if (is_high_surrogate(c) && i + 1 < count &&
                   is_low_surrogate(load_u16(units + 2 * (i + 1)))) {
            bytes += 4;
            // Steps over the low half, which is already part of the 4 bytes.
            i++;
        } else if (is_high_surrogate(c) && i + 1 == count) {
            // Half a pair at the very end: nothing of it goes out.
        } else {
            bytes += 3;
        }
        // Reaching the limit is already too long, which leaves a byte for the NUL. Without an
        // unquoted blank cut is 0 and the command line becomes empty, rather than ending inside a
        // parameter.
        if (bytes >= stub_cmdline_limit) {
            stub_log_message(STUB_ERROR "Command line is too long: truncated to %d bytes\n",
                             static_cast<int32_t>(cut));
            return cut;
        }
    }
    return bytes;
}

}  // namespace

// Changes the caller's values only after the whole descriptor has been checked; each early return
// leaves them as they were, so ordinary text passes through.
void loadopts_descriptor_fixup(uint64_t *options, uint32_t *size) {
    if (*options == 0 || *size < load_option_head_bytes) {
        return;
    }
    const uint8_t *b = phys_as<const uint8_t>(*options);
    const uint32_t n = *size;
    // Ordinary text fails here: "ro" in UCS-2 reads as 0x006f0072, which has bits outside the
    // mask.
    if ((load_u32(b) & ~load_option_attribute_mask) != 0) {
        return;
    }
    const uint32_t file_path_list_length = load_u16(b + 4);

    // The Description: NUL-terminated UCS-2 inside the buffer.
    uint32_t at = load_option_head_bytes;
    bool terminated = false;
    while (at + 2 <= n) {
        const uint16_t unit = load_u16(b + at);
        at += 2;
        if (unit == 0) {
            terminated = true;
            break;
        }
    }
    if (!terminated) {
        return;
    }

    // The device-path list up to its end node.
    const uint32_t list_start = at;
    bool ended = false;
    // at never exceeds n, so the subtraction cannot wrap.
    while (n - at >= device_path_node_head) {
        const uint8_t type = b[at];
        const uint8_t subtype = b[at + 1];
        const uint32_t length = load_u16(b + at + 2);
        // A length below 4 would not even cover the node's head, and 0 would keep the loop in
        // place forever.
        if (length < device_path_node_head || length > n - at) {
            return;
        }
        at += length;
        if ((type & 0x7f) == 0x7f && subtype == 0xff) {
            ended = true;
            break;
        }
    }
    // The nodes must add up to the stated length exactly. With the description "Linux" (12 bytes)
    // and a lone end node, at is 6 + 12 + 4 = 22; of 30 bytes, the last 8 are the real options.
    if (!ended || at - list_start != file_path_list_length) {
        return;
    }

    *size = n - at;
    *options = *size != 0 ? *options + at : 0;
    if (loadopts_warned[0] == 0) {
        loadopts_warned[0] = 1;
        stub_log_message(STUB_WARNING
                         "[Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\n");
    }
    if (loadopts_warned[1] == 0) {
        loadopts_warned[1] = 1;
        stub_log_message(STUB_WARNING "[Firmware Bug]: Using OptionalData as a workaround\n");
    }
}

uint64_t load_options_to_cmdline(uint64_t loaded_image) {
    uint64_t options = fw_read_field(loaded_image, efi_loaded_image_load_options);
    uint32_t size =
        static_cast<uint32_t>(fw_read_field(loaded_image, efi_loaded_image_load_options_size));
    // Measured before the fixup, so the measurement covers the bytes as the firmware passed them,
    // wrapper included. A failed measurement does not stop the boot.
    if (size != 0) {
        (void)pcr_extend_tagged(options, size, measured_event_load_options);
    }
    loadopts_descriptor_fixup(&options, &size);

    // size / 2 drops an odd last byte.
    const uint32_t cut = options != 0 ? cmdline_cut(phys_as<const uint8_t>(options), size / 2) : 0;
    uint64_t buffer = 0;
    // The extra byte is for the NUL, so empty options still give a block, and 0 is returned only
    // when the allocation fails.
    if (fw_allocate_pool(EFI_LOADER_DATA, static_cast<uint64_t>(cut) + 1, &buffer) != EFI_SUCCESS) {
        return 0;
    }
    char *text = phys_as<char>(buffer);
    // options may be 0 here, so it must not reach the formatter.
    if (cut == 0) {
        text[0] = 0;
    } else {
        (void)format_text_into(text, static_cast<uint64_t>(cut) + 1, "%.*ls",
                               static_cast<int32_t>(cut), phys_as<const uint16_t>(options));
    }
    return buffer;
}

efi_status read_stub_switches(uint64_t cmdline) {
    if (cmdline == 0) {
        return EFI_SUCCESS;
    }
    const char *source = phys_as<const char>(cmdline);
    uint32_t length = 0;
    // Switches beyond the read limit are not seen, and one that straddles it is read cut short.
    while (length < stub_switches_read_limit && source[length] != 0) {
        length++;
    }
    uint64_t copy_address = 0;
    const efi_status status = fw_allocate_pool(EFI_LOADER_DATA, length + 1, &copy_address);
    if (status != EFI_SUCCESS) {
        return status;
    }
    char *copy = phys_as<char>(copy_address);
    for (uint32_t i = 0; i < length; i++) {
        copy[i] = source[i];
    }
    copy[length] = 0;

    char *next = pass_whitespace(copy);
    while (*next != 0) {
        char *name = nullptr;
        char *value = nullptr;
        next = split_param_token(next, &name, &value);
        if (value == nullptr && text_equal(name, "--")) {
            // Parameters after a bare "--" are not for the stub. Leaving by break still reaches
            // the release of the copy.
            break;
        }
        if (text_equal(name, "nokaslr")) {
            nokaslr_seen = 1;
        } else if (text_equal(name, "quiet")) {
            stub_verbosity = stub_verbosity_quiet;
        } else if (text_equal(name, "noinitrd")) {
            noinitrd_seen = 1;
        } else if (text_equal(name, "no5lvl")) {
            no5lvl_seen = 1;
        } else if (text_equal(name, "mem_encrypt") && value != nullptr) {
            // Any other value leaves the earlier choice in place.
            if (option_in_list(value, "on")) {
                mem_encrypt_choice = 1;
            } else if (option_in_list(value, "off")) {
                mem_encrypt_choice = -1;
            }
        } else if (text_equal(name, "efi") && value != nullptr) {
            // These two are set anew by each efi= parameter: "efi=nochunk efi=debug" ends with
            // nochunk_seen at 0. The DMA flag below changes only when one of its words appears,
            // and the "no_" form wins if both do.
            nochunk_seen = option_in_list(value, "nochunk") ? 1 : 0;
            nosoftreserve_seen = option_in_list(value, "nosoftreserve") ? 1 : 0;
            if (option_in_list(value, "disable_early_pci_dma")) {
                disable_early_pci_dma_seen = 1;
            }
            if (option_in_list(value, "no_disable_early_pci_dma")) {
                disable_early_pci_dma_seen = 0;
            }
            if (option_in_list(value, "debug")) {
                stub_verbosity = stub_verbosity_debug;
            }
        } else if (text_equal(name, "video") && value != nullptr &&
                   text_starts_with(value, "efifb:")) {
            efifb_spec_reader(value + 6);
        }
    }
    (void)fw_free_pool(copy_address);
    return EFI_SUCCESS;
}
