/*
 * Reads a graphics mode request from option text, picks a display through the firmware's Graphics
 * Output Protocol, sets the wanted mode and records the framebuffer's layout for the kernel. The
 * parser leaves its result in gop_request, which mode selection reads later, so the text has to be
 * parsed before gop_screen_configure runs. That function chooses a protocol instance, derives a
 * target mode, switches if it differs and describes whichever mode is then current. Modes are
 * enumerated by one search loop that takes a matcher callback, and a depth of 0 from
 * gop_mode_depth marks a mode as unusable.
 */
#include "boot/efistub/stub_graphics.h"

#include "boot/base/phys.h"
#include "boot/common/memory.h"
#include "boot/efistub/fw_call.h"
#include "boot/efistub/stub_console.h"

// Shared between the parser and the mode selection. The kind decides which fields count: mode is a
// mode number for gop_request_mode but the width in pixels for gop_request_resolution.
gop_request_record gop_request;

// ---------------------------------------------------------------------------
// The request.

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// `text` starts with `word` and the item ends right after it.
bool item_is(const char *text, const char *word) {
    uint32_t i = 0;
    for (; word[i] != '\0'; i++) {
        if (text[i] != word[i]) {
            return false;
        }
    }
    // The word alone is not enough: "automatic" matches all of "auto" but has 'm' here and is
    // refused. A text shorter than the word has already failed in the loop, because its terminator
    // differs from the word's letter.
    return text[i] == ',' || text[i] == '\0';
}

bool item_ends(const char *at) {
    return *at == ',' || *at == '\0';
}

// WIDTHxHEIGHT with an optional "-rgb", "-bgr" or "-DEPTH".
bool read_resolution(const char *text) {
    if (!is_digit(*text)) {
        return false;
    }
    const char *at = text;
    const uint64_t width = parse_ulong_auto(at, &at, 10);
    // The digit test on at[1] keeps an empty height such as "1024x" from being parsed. Reading
    // at[1] stays within the text because *at is known to be 'x' by then.
    if (*at != 'x' || !is_digit(at[1])) {
        return false;
    }
    const uint64_t height = parse_ulong_auto(at + 1, &at, 10);
    // -1 means any pixel format and a depth of 0 means any depth, so a plain "1024x768" constrains
    // only the size. "1024x768-32" yields format -1 and depth 32, while "1024x768-bgr" yields
    // format 1 and depth 0.
    int32_t format = -1;
    uint64_t depth = 0;
    if (*at == '-') {
        at++;
        // The comparisons short-circuit, so a text that ends early stops the test at its
        // terminator.
        if (at[0] == 'r' && at[1] == 'g' && at[2] == 'b') {
            format = 0;
            at += 3;
        } else if (at[0] == 'b' && at[1] == 'g' && at[2] == 'r') {
            format = 1;
            at += 3;
        } else if (is_digit(*at)) {
            depth = parse_ulong_auto(at, &at, 10);
        } else {
            return false;
        }
    }
    if (!item_ends(at)) {
        return false;
    }
    // The request is written only after the whole item has proved well formed, so a bad item such
    // as "800x600-rgbx" leaves an earlier request untouched.
    gop_request.kind = gop_request_resolution;
    gop_request.mode = static_cast<uint32_t>(width);
    gop_request.height = static_cast<uint32_t>(height);
    gop_request.format = format;
    gop_request.depth = static_cast<uint8_t>(depth);
    return true;
}

bool read_item(const char *text) {
    if (text[0] == 'm' && text[1] == 'o' && text[2] == 'd' && text[3] == 'e' && text[4] == '=') {
        const char *at = text + 5;
        const uint64_t mode = parse_ulong_auto(at, &at, 0);
        if (!item_ends(at)) {
            return false;
        }
        gop_request.kind = gop_request_mode;
        gop_request.mode = static_cast<uint32_t>(mode);
        return true;
    }
    if (read_resolution(text)) {
        return true;
    }
    if (item_is(text, "auto")) {
        gop_request.kind = gop_request_auto;
        return true;
    }
    if (item_is(text, "list")) {
        gop_request.kind = gop_request_list;
        return true;
    }
    return false;
}

}  // namespace

// Walks a comma-separated list in which a later valid item overrides an earlier one and unknown
// items are skipped. With "foo,mode=3,auto", "foo" changes nothing, "mode=3" sets the kind and
// number, and "auto" then replaces the kind.
void efifb_spec_reader(const char *text) {
    const char *item = text;
    while (*item != '\0') {
        (void)read_item(item);
        // Moves to the next comma whether or not the item was understood. Together with the step
        // over the comma below, this guarantees progress even for an empty item, as in ",,".
        while (*item != ',' && *item != '\0') {
            item++;
        }
        if (*item == ',') {
            item++;
        }
    }
}

// ---------------------------------------------------------------------------
// Modes.

namespace {

struct mask_span {
    uint8_t position;
    uint8_t size;
};

// Gives the lowest set bit and the distance to the highest one, inclusive. For 0x07e0 the low bit
// is 5 and the high bit is 10, so the result is position 5, size 6.
mask_span span_of(uint32_t mask) {
    // The ctz and clz builtins are undefined for 0, so an absent colour or reserved mask has to be
    // answered before them.
    if (mask == 0) {
        return mask_span{0, 0};
    }
    const uint32_t low = static_cast<uint32_t>(__builtin_ctz(mask));
    const uint32_t high = 31u - static_cast<uint32_t>(__builtin_clz(mask));
    return mask_span{static_cast<uint8_t>(low), static_cast<uint8_t>(high - low + 1)};
}

// A bit-mask mode whose colours share bits, or that has no bits at all,
// describes no pixel the kernel core could draw.
bool masks_consistent(const efi_pixel_bitmask &m) {
    // Collects every bit claimed by more than one mask. Red 0x00ff0000 with green 0x0001ff00 share
    // bit 16, which is enough to reject the mode.
    const uint32_t shared = (m.red_mask & m.green_mask) | (m.red_mask & m.blue_mask) |
                            (m.green_mask & m.blue_mask) |
                            ((m.red_mask | m.green_mask | m.blue_mask) & m.reserved_mask);
    const uint32_t all = m.red_mask | m.green_mask | m.blue_mask | m.reserved_mask;
    return shared == 0 && all != 0;
}

}  // namespace

// Returns bits per pixel, or 0 for a mode without a usable linear pixel layout. Selection, listing
// and the final check all rely on that 0. For bit masks the depth is the span of all masks
// together: 0xf800, 0x07e0 and 0x001f combine to 0xffff, giving 16.
uint32_t gop_mode_depth(const efi_gop_mode_information &info) {
    switch (info.pixel_format) {
        case pixel_red_green_blue_reserved_8bit:
        case pixel_blue_green_red_reserved_8bit:
            return 32;
        case pixel_bit_mask: {
            const efi_pixel_bitmask &m = info.pixel_information;
            if (!masks_consistent(m)) {
                return 0;
            }
            return span_of(m.red_mask | m.green_mask | m.blue_mask | m.reserved_mask).size;
        }
        default:
            return 0;
    }
}

namespace {

// On success the firmware has allocated the record that *info points to, and the caller must
// release it with fw_free_pool. The size is an output the call requires; nothing here reads it.
efi_status query_mode(uint64_t protocol, uint32_t mode, uint64_t *info) {
    uint64_t size = 0;
    const fw_arg args[] = {fw_word(protocol), fw_word(mode), fw_out_word(&size), fw_out_word(info)};
    return fw_invoke(fw_read_field(protocol, efi_gop_query_mode), args, 4);
}

efi_status set_mode(uint64_t protocol, uint32_t mode) {
    const fw_arg args[] = {fw_word(protocol), fw_word(mode)};
    return fw_invoke(fw_read_field(protocol, efi_gop_set_mode), args, 2);
}

uint64_t mode_record(uint64_t protocol) {
    return fw_read_field(protocol, efi_gop_mode);
}

uint32_t current_mode(uint64_t protocol) {
    return static_cast<uint32_t>(fw_read_field(mode_record(protocol), efi_gop_mode_mode));
}

// This is a count, so valid mode numbers run from 0 to one below it.
uint32_t max_mode(uint64_t protocol) {
    return static_cast<uint32_t>(fw_read_field(mode_record(protocol), efi_gop_mode_max_mode));
}

// The reference points into the firmware's own mode record, not at a copy. Each call follows the
// pointers afresh, so call it again after set_mode instead of keeping an earlier reference.
const efi_gop_mode_information &current_info(uint64_t protocol) {
    return *phys_as<const efi_gop_mode_information>(
        fw_read_field(mode_record(protocol), efi_gop_mode_info_address));
}

}  // namespace

// Offers each mode that can be queried to the matcher, in ascending order, and stops at the first
// one taken. The context serves two purposes: it is passed to the matcher, and its low 32 bits are
// the result when nothing matches. Callers that want a fallback therefore pass the current mode as
// context.
uint32_t gop_mode_search(uint64_t protocol, gop_mode_matcher matcher, uint64_t context) {
    const uint32_t modes = max_mode(protocol);
    for (uint32_t mode = 0; mode < modes; mode++) {
        uint64_t info = 0;
        if (query_mode(protocol, mode, &info) != EFI_SUCCESS) {
            continue;
        }
        // The record is freed right after this call, so a matcher must copy what it needs and not
        // keep the reference.
        const bool taken = matcher(*phys_as<const efi_gop_mode_information>(info), mode, context);
        (void)fw_free_pool(info);
        if (taken) {
            return mode;
        }
    }
    return static_cast<uint32_t>(context);
}

bool gop_fit_requested(const efi_gop_mode_information &info, uint32_t, uint64_t) {
    const uint32_t depth = gop_mode_depth(info);
    if (depth == 0) {
        return false;
    }
    if (info.horizontal_resolution != gop_request.mode ||
        info.vertical_resolution != gop_request.height) {
        return false;
    }
    // The parsed format is compared directly with the firmware's value, 0 for RGB and 1 for BGR. A
    // bit-mask mode thus fails an explicit "-rgb" or "-bgr", even if its masks describe the same
    // layout.
    if (gop_request.format != -1 &&
        static_cast<uint32_t>(gop_request.format) != info.pixel_format) {
        return false;
    }
    return gop_request.depth == 0 || depth == gop_request.depth;
}

// Never takes a mode, so the search visits them all while the best one accumulates in the record
// behind context. The larger area wins, then the greater depth: 1920x1080 (2073600 pixels) beats
// 1280x1024 (1310720) at any depth. On a full tie the lower mode number stays.
bool gop_fit_auto(const efi_gop_mode_information &info, uint32_t mode, uint64_t context) {
    auto_mode_best_record *best = reinterpret_cast<auto_mode_best_record *>(context);
    const uint32_t depth = gop_mode_depth(info);
    if (depth == 0) {
        return false;
    }
    const uint32_t area = info.horizontal_resolution * info.vertical_resolution;
    if (area > best->area || (area == best->area && depth > best->depth)) {
        best->mode = mode;
        best->area = area;
        best->depth = static_cast<uint8_t>(depth);
    }
    return false;
}

// Prints one line per mode and returns false so that the listing covers them all. Here context is
// the current mode's number, which gets the '*'.
bool gop_mode_listing(const efi_gop_mode_information &info, uint32_t mode, uint64_t context) {
    const char *name = "xxx";
    uint8_t depth = 0;
    switch (info.pixel_format) {
        case pixel_red_green_blue_reserved_8bit:
            name = "rgb";
            break;
        case pixel_blue_green_red_reserved_8bit:
            name = "bgr";
            break;
        case pixel_bit_mask:
            name = "";
            // Only bit-mask modes show a number in place of a name, so a 5-6-5 mode of 800x600
            // ends in "800x600-16".
            depth = static_cast<uint8_t>(gop_mode_depth(info));
            break;
        case pixel_blt_only:
            name = "blt";
            break;
        default:
            break;
    }
    const char current = mode == static_cast<uint32_t>(context) ? '*' : ' ';
    const char unusable = gop_mode_depth(info) == 0 ? '-' : ' ';
    stub_log_message("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", mode, current, unusable,
                     info.horizontal_resolution, info.vertical_resolution, name, depth);
    return false;
}

// ---------------------------------------------------------------------------
// Waiting for a key.

namespace {

constexpr uint32_t evt_timer = 0x80000000u;
constexpr uint32_t timer_relative = 2;

efi_status close_event(uint64_t event) {
    const fw_arg args[] = {fw_word(event)};
    return fw_invoke(fw_boot_service(efi_bs_close_event), args, 1);
}

}  // namespace

// Waits on two events, a key press and a one-shot timer, and reports EFI_TIMEOUT if the timer
// comes first. *key is handed to the firmware only when the key event fired. Once the timer event
// exists, every way out closes it.
efi_status pause_for_keystroke(uint64_t microseconds, efi_input_key *key) {
    const uint64_t con_in = fw_systab_read(efi_systab_con_in);
    if (con_in == 0) {
        return EFI_UNSUPPORTED;
    }
    uint64_t timer = 0;
    const fw_arg create[] = {fw_word(evt_timer), fw_word(0), fw_word(0), fw_word(0),
                             fw_out_word(&timer)};
    efi_status status = fw_invoke(fw_boot_service(efi_bs_create_event), create, 5);
    if (status != EFI_SUCCESS) {
        return status;
    }
    // The firmware counts timer periods in units of 100 ns, hence the factor 10: 10000000
    // microseconds become 100000000 units.
    const fw_arg arm[] = {fw_word(timer), fw_word(timer_relative), fw_wide(microseconds * 10)};
    status = fw_invoke(fw_boot_service(efi_bs_set_timer), arm, 3);
    if (status != EFI_SUCCESS) {
        (void)close_event(timer);
        return status;
    }
    // The event array holds events of the firmware's width.
    const uint64_t key_event = fw_read_field(con_in, efi_conin_wait_for_key);
    uint64_t events[2] = {};
    if (fw_word_bytes() == 8) {
        events[0] = key_event;
        events[1] = timer;
    } else {
        // 32-bit firmware reads an array of 4-byte events, so both go into one 64-bit slot with
        // the key event in the low half, which comes first in little-endian memory. Key 0x1000 and
        // timer 0x2000 give 0x0000200000001000.
        events[0] = (timer << 32) | (key_event & 0xffffffffu);
    }
    uint64_t index = 0;
    const fw_arg wait[] = {fw_word(2), fw_ptr(events), fw_out_word(&index)};
    status = fw_invoke(fw_boot_service(efi_bs_wait_for_event), wait, 3);
    if (status == EFI_SUCCESS) {
        // The index follows the order of the array above, 0 for the key and 1 for the timer.
        // Changing that order means changing this test as well.
        if (index == 0) {
            const fw_arg read[] = {fw_word(con_in), fw_ptr(key)};
            status = fw_invoke(fw_read_field(con_in, efi_conin_read_key_stroke), read, 2);
        } else {
            status = EFI_TIMEOUT;
        }
    }
    (void)close_event(timer);
    return status;
}

// ---------------------------------------------------------------------------
// The block.

namespace {

// The first handle that offers the protocol in a usable current mode and is
// the console's output device, else the first usable one; 0 for none.
uint64_t choose_protocol(uint64_t handles, uint64_t count) {
    uint64_t first = 0;
    for (uint64_t i = 0; i < count; i++) {
        // Handles are as wide as the firmware's words, so the step is 4 or 8 bytes.
        const uint64_t handle = fw_read_word(handles + i * fw_word_bytes());
        uint64_t protocol = 0;
        if (fw_handle_protocol(handle, &graphics_output_protocol_guid, &protocol) != EFI_SUCCESS ||
            protocol == 0) {
            continue;
        }
        if (gop_mode_depth(current_info(protocol)) == 0) {
            continue;
        }
        uint64_t marker = 0;
        // Only the status matters: the GUID's presence on the handle marks a console output
        // device. Without one, the first usable protocol remembered below is the result.
        if (fw_handle_protocol(handle, &console_out_device_guid, &marker) == EFI_SUCCESS) {
            return protocol;
        }
        if (first == 0) {
            first = protocol;
        }
    }
    return first;
}

uint32_t requested_mode(uint64_t protocol, uint32_t current) {
    // The current mode needs no query, since choose_protocol accepted this protocol only with a
    // usable current mode. The failures below fall back to it for the same reason.
    if (gop_request.mode == current) {
        return current;
    }
    if (gop_request.mode >= max_mode(protocol)) {
        stub_log_message(STUB_ERROR "Requested mode is invalid\n");
        return current;
    }
    uint64_t info = 0;
    if (query_mode(protocol, gop_request.mode, &info) != EFI_SUCCESS) {
        stub_log_message(STUB_ERROR "Couldn't get mode information\n");
        return current;
    }
    const bool usable = gop_mode_depth(*phys_as<const efi_gop_mode_information>(info)) != 0;
    (void)fw_free_pool(info);
    if (!usable) {
        stub_log_message(STUB_ERROR "Invalid PixelFormat\n");
        return current;
    }
    return gop_request.mode;
}

constexpr uint64_t list_wait_microseconds = 10000000;

void list_modes(uint64_t protocol, uint32_t current) {
    // These lines carry no level marker, so the list appears whatever the verbosity.
    stub_log_message("Available graphics modes are 0-%u\n", max_mode(protocol) - 1);
    conout_write_utf8("  * = current mode\n  - = unusable mode\n");
    (void)gop_mode_search(protocol, gop_mode_listing, current);
    conout_write_utf8("\nPress any key to continue (or wait 10 seconds)\n");
    efi_input_key key = {};
    const efi_status status = pause_for_keystroke(list_wait_microseconds, &key);
    // A timeout is the normal end of the wait. Other failures may return at once, so the stall
    // keeps the list readable for the same 10 seconds.
    if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
        stub_log_message(STUB_ERROR "Unable to read key, continuing in 10 seconds\n");
        (void)fw_stall(list_wait_microseconds);
    }
}

uint32_t target_mode(uint64_t protocol) {
    const uint32_t current = current_mode(protocol);
    switch (gop_request.kind) {
        case gop_request_mode:
            return requested_mode(protocol, current);
        case gop_request_resolution:
            // The current mode is tried first, which avoids a switch when it already fits, even if
            // a lower-numbered mode would fit too.
            if (gop_fit_requested(current_info(protocol), current, 0)) {
                return current;
            }
            return gop_mode_search(protocol, gop_fit_requested, current);
        case gop_request_auto: {
            auto_mode_best_record best = {};
            (void)gop_mode_search(protocol, gop_fit_auto, reinterpret_cast<uintptr_t>(&best));
            return best.mode;
        }
        case gop_request_list:
            list_modes(protocol, current);
            return current;
        default:
            return current;
    }
}

// Expects a usable current mode, because any format other than bit mask is laid out as 8-bit RGB
// or BGR. It also expects a cleared block, since capabilities are only ORed in.
void describe(screen_info *block, uint64_t protocol) {
    const efi_gop_mode_information &info = current_info(protocol);
    const uint64_t base = fw_read_field(mode_record(protocol), efi_gop_mode_frame_buffer_base);
    block->orig_video_isVGA = video_type_efi_fb;
    block->lfb_width = static_cast<uint16_t>(info.horizontal_resolution);
    block->lfb_height = static_cast<uint16_t>(info.vertical_resolution);
    // A 64-bit base is split in two: 0x4000000000 is stored as low part 0 and high part 0x40, and
    // the capability bit tells the reader to use the high part.
    block->lfb_base = static_cast<uint32_t>(base);
    block->ext_lfb_base = static_cast<uint32_t>(base >> 32);
    if (block->ext_lfb_base != 0) {
        block->capabilities |= screen_capability_64bit_base;
    }
    block->pages = 1;
    if (info.pixel_format == pixel_bit_mask) {
        const efi_pixel_bitmask &m = info.pixel_information;
        const mask_span red = span_of(m.red_mask);
        const mask_span green = span_of(m.green_mask);
        const mask_span blue = span_of(m.blue_mask);
        const mask_span reserved = span_of(m.reserved_mask);
        block->red_pos = red.position;
        block->red_size = red.size;
        block->green_pos = green.position;
        block->green_size = green.size;
        block->blue_pos = blue.position;
        block->blue_size = blue.size;
        block->rsvd_pos = reserved.position;
        block->rsvd_size = reserved.size;
        block->lfb_depth = static_cast<uint16_t>(red.size + green.size + blue.size + reserved.size);
        block->lfb_linelength =
            static_cast<uint16_t>((info.pixels_per_scan_line * block->lfb_depth) / 8);
    } else {
        const bool bgr = info.pixel_format == pixel_blue_green_red_reserved_8bit;
        // Positions are bit offsets in a little-endian pixel, so BGR has blue in the lowest byte
        // and red at bit 16.
        block->red_pos = bgr ? 16 : 0;
        block->green_pos = 8;
        block->blue_pos = bgr ? 0 : 16;
        block->rsvd_pos = 24;
        block->red_size = 8;
        block->green_size = 8;
        block->blue_size = 8;
        block->rsvd_size = 8;
        block->lfb_depth = 32;
        // Uses the scan line's length, not the visible width, because lines may be padded: 1366
        // visible pixels in lines of 1376 take 5504 bytes each.
        block->lfb_linelength = static_cast<uint16_t>(info.pixels_per_scan_line * 4);
    }
    // The cast makes the product unsigned; two 16-bit fields would otherwise be multiplied as
    // signed int. 768 lines of 4096 bytes give 3145728.
    block->lfb_size = static_cast<uint32_t>(block->lfb_height) * block->lfb_linelength;
    block->capabilities |= screen_capability_efi_fb;
}

}  // namespace

// Fills the block only when it returns EFI_SUCCESS. Once the handle buffer has been obtained, each
// return path releases it.
efi_status gop_screen_configure(screen_info *block) {
    uint64_t count = 0;
    uint64_t handles = 0;
    const efi_status status = fw_locate_handle_buffer(
        EFI_LOCATE_BY_PROTOCOL, &graphics_output_protocol_guid, 0, &count, &handles);
    if (status != EFI_SUCCESS) {
        return status;
    }
    if (count == 0) {
        if (handles != 0) {
            (void)fw_free_pool(handles);
        }
        return EFI_NOT_FOUND;
    }
    const uint64_t protocol = choose_protocol(handles, count);
    if (protocol == 0) {
        (void)fw_free_pool(handles);
        return EFI_NOT_FOUND;
    }
    const uint32_t target = target_mode(protocol);
    if (target != current_mode(protocol) && set_mode(protocol, target) != EFI_SUCCESS) {
        // A failed switch is reported but not fatal, as the mode now in force may still be usable.
        stub_log_message(STUB_ERROR "Failed to set requested mode\n");
    }
    // After a failed SetMode the firmware may be in any mode; it is
    // described only while its pixels make sense.
    const bool usable = gop_mode_depth(current_info(protocol)) != 0;
    if (usable) {
        describe(block, protocol);
    }
    (void)fw_free_pool(handles);
    return usable ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// Clears the block before filling it, so no stale field or capability bit survives. The status can
// be ignored because a failure leaves the block all zero.
void screen_info_reset(boot_params *page) {
    uint8_t *bytes = reinterpret_cast<uint8_t *>(&page->screen_info);
    for (uint32_t i = 0; i < sizeof(page->screen_info); i++) {
        bytes[i] = 0;
    }
    (void)gop_screen_configure(&page->screen_info);
}
