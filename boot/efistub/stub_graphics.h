// The framebuffer description: the "video=efifb:" request, the choice of
// the Graphics Output Protocol instance and mode, and the screen_info block
// the kernel core reads [UEFI 2.10 §12.9].
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot/common/boot_params.h"
#include "boot/efistub/efi_types.h"

// ---------------------------------------------------------------------------
// EFI_GRAPHICS_OUTPUT_PROTOCOL and its records.

// 9042a9de-23dc-4a38-96fb-7aded080516a [UEFI 2.10 §12.9.2]
inline constexpr efi_guid graphics_output_protocol_guid = {
    0x9042a9de, 0x23dc, 0x4a38, {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}};
// d3b36f2c-d551-11d4-9a46-0090273fc14d: marks the handle of the console's
// output device.
inline constexpr efi_guid console_out_device_guid = {
    0xd3b36f2c, 0xd551, 0x11d4, {0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

// QueryMode(this, mode u32, size_of_info* UINTN, info**), SetMode(this,
// mode u32), Blt, then the Mode record's address.
struct efi_gop_64 {
    uint64_t query_mode;
    uint64_t set_mode;
    uint64_t blt;
    uint64_t mode;
};
struct efi_gop_32 {
    uint32_t query_mode;
    uint32_t set_mode;
    uint32_t blt;
    uint32_t mode;
};
static_assert(sizeof(efi_gop_64) == 0x20);
static_assert(sizeof(efi_gop_32) == 0x10);

struct efi_gop_mode_64 {
    uint32_t max_mode;
    uint32_t mode;
    uint64_t info;
    uint64_t size_of_info;
    uint64_t frame_buffer_base;  // EFI_PHYSICAL_ADDRESS on both widths
    uint64_t frame_buffer_size;
};
struct efi_gop_mode_32 {
    uint32_t max_mode;
    uint32_t mode;
    uint32_t info;
    uint32_t size_of_info;
    uint64_t frame_buffer_base;
    uint32_t frame_buffer_size;
    uint32_t pad;
};
static_assert(sizeof(efi_gop_mode_64) == 0x28);
static_assert(sizeof(efi_gop_mode_32) == 0x20);
VELTO_PIN_FIELD(efi_gop_mode_64, frame_buffer_base, 0x18, 8);
VELTO_PIN_FIELD(efi_gop_mode_32, info, 0x08, 4);
VELTO_PIN_FIELD(efi_gop_mode_32, frame_buffer_base, 0x10, 8);

inline constexpr efi_field efi_gop_query_mode = VELTO_EFI_FIELD(efi_gop, query_mode);
inline constexpr efi_field efi_gop_set_mode = VELTO_EFI_FIELD(efi_gop, set_mode);
inline constexpr efi_field efi_gop_mode = VELTO_EFI_FIELD(efi_gop, mode);
inline constexpr efi_field efi_gop_mode_max_mode = VELTO_EFI_FIELD(efi_gop_mode, max_mode);
inline constexpr efi_field efi_gop_mode_mode = VELTO_EFI_FIELD(efi_gop_mode, mode);
inline constexpr efi_field efi_gop_mode_info_address = VELTO_EFI_FIELD(efi_gop_mode, info);
inline constexpr efi_field efi_gop_mode_frame_buffer_base =
    VELTO_EFI_FIELD(efi_gop_mode, frame_buffer_base);

// Pixel formats.
constexpr uint32_t pixel_red_green_blue_reserved_8bit = 0;
constexpr uint32_t pixel_blue_green_red_reserved_8bit = 1;
constexpr uint32_t pixel_bit_mask = 2;
constexpr uint32_t pixel_blt_only = 3;

// EFI_GRAPHICS_OUTPUT_MODE_INFORMATION: the same on both widths.
struct efi_pixel_bitmask {
    uint32_t red_mask;
    uint32_t green_mask;
    uint32_t blue_mask;
    uint32_t reserved_mask;
};
struct efi_gop_mode_information {
    uint32_t version;
    uint32_t horizontal_resolution;
    uint32_t vertical_resolution;
    uint32_t pixel_format;
    efi_pixel_bitmask pixel_information;
    uint32_t pixels_per_scan_line;
};
static_assert(sizeof(efi_gop_mode_information) == 36);
VELTO_PIN_FIELD(efi_gop_mode_information, pixel_format, 0x0c, 4);
VELTO_PIN_FIELD(efi_gop_mode_information, pixel_information, 0x10, 16);
VELTO_PIN_FIELD(efi_gop_mode_information, pixels_per_scan_line, 0x20, 4);

// ---------------------------------------------------------------------------
// The request of "video=efifb:".

constexpr uint32_t gop_request_none = 0;
constexpr uint32_t gop_request_mode = 1;
constexpr uint32_t gop_request_resolution = 2;
constexpr uint32_t gop_request_auto = 3;
constexpr uint32_t gop_request_list = 4;

struct gop_request_record {
    uint32_t kind;
    uint32_t mode;  // the mode number (kind 1) or the width (kind 2)
    uint32_t height;
    int32_t format;  // 0 rgb, 1 bgr, -1 any
    uint8_t depth;   // bits per pixel, 0 any
};

// Zero at start; written only by efifb_spec_reader.
extern gop_request_record gop_request;

// Reads the comma-separated items after "efifb:"; the last recognised item
// wins, unrecognised ones are skipped.
void efifb_spec_reader(const char *text);

// ---------------------------------------------------------------------------
// Modes.

// Bits per pixel as the matchers see a mode: 32 for the two byte formats,
// the span of all set mask bits for a bit-mask mode; 0 for a mode that has
// no usable pixels (blit only, unknown format, or a bit mask with no bits
// or with overlapping colours).
[[nodiscard]] uint32_t gop_mode_depth(const efi_gop_mode_information &info);

struct auto_mode_best_record {
    uint32_t mode;
    uint32_t area;
    uint8_t depth;
};

// Answers true for the mode to take; the search stops at the first true.
using gop_mode_matcher = bool (*)(const efi_gop_mode_information &info, uint32_t mode,
                                  uint64_t context);

// Asks QueryMode for modes 0 .. MaxMode - 1 and hands each answer to the
// matcher; the first mode it takes, else the low half of `context`.
[[nodiscard]] uint32_t gop_mode_search(uint64_t protocol, gop_mode_matcher matcher,
                                       uint64_t context);

// `context` is unused by the matcher of a requested resolution (it reads
// gop_request), the address of an auto_mode_best_record for "auto" and the
// current mode for the lister.
bool gop_fit_requested(const efi_gop_mode_information &info, uint32_t mode, uint64_t context);
bool gop_fit_auto(const efi_gop_mode_information &info, uint32_t mode, uint64_t context);
bool gop_mode_listing(const efi_gop_mode_information &info, uint32_t mode, uint64_t context);

// ---------------------------------------------------------------------------
// The block.

// Clears the page's screen_info and describes the framebuffer in it.
void screen_info_reset(boot_params *page);

// Chooses the instance, applies the request and fills `info`: 0 when a
// framebuffer was described (the block is all zero otherwise).
efi_status gop_screen_configure(screen_info *info);

// Waits up to `microseconds` for a key of the console input and reads it
// into `key`: 0, EFI_TIMEOUT, EFI_UNSUPPORTED without console input, or the
// failing service's status.
[[nodiscard]] efi_status pause_for_keystroke(uint64_t microseconds, efi_input_key *key);
