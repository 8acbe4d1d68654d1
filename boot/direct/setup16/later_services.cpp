// Disk-extension probing and video mode selection, as the main sequence
// calls them.
#include "boot/direct/setup16/machine16.h"
#include "boot/direct/setup16/setup16.h"

namespace {

// BIOS data area fields of the text screen (segment 0).
constexpr uint16_t bda_text_columns = 0x44a;
constexpr uint16_t bda_character_height = 0x485;

uint16_t bda_u16(uint16_t offset) {
    return static_cast<uint16_t>(far_read_byte(0, offset) | (far_read_byte(0, offset + 1) << 8));
}

}  // namespace

extern "C" {

// FIXME: the drives' extension records and MBR signatures are not gathered
// yet; the page is left as on a BIOS without disk extensions (no records, no
// signatures).
void edd_probe_drives() {}

// FIXME: no mode is set and no menu is offered yet (the VGA, VESA and BIOS
// adapters are missing); the page describes the text screen the BIOS left,
// as for the mode request "keep the current mode".
void video_mode_setup() {
    screen_info &screen = setup_boot_params.screen_info;
    int_register_frame regs;

    int_register_frame_reset(&regs);
    regs.eax = 0x0300;  // cursor of page 0
    bios_call(0x10, &regs, &regs);
    screen.orig_x = low8(regs.edx);
    screen.orig_y = high8(regs.edx);
    const uint8_t start = high8(regs.ecx);
    const uint8_t end = low8(regs.ecx);
    if ((start & 0x20) || (start & 0x1f) > (end & 0x1f)) {
        screen.flags |= screen_flag_cursor_hidden;
    }

    int_register_frame_reset(&regs);
    regs.eax = 0x0f00;  // current video mode
    bios_call(0x10, &regs, &regs);
    screen.orig_video_mode = low8(regs.eax) & 0x7f;
    screen.orig_video_page = high8(regs.ebx);

    screen.orig_video_points = bda_u16(bda_character_height);
    screen.orig_video_cols = static_cast<uint8_t>(bda_u16(bda_text_columns));
    // The row count in the BIOS data area is kept by EGA and later adapters
    // only; until the adapters are probed, 25 stands for all of them.
    screen.orig_video_lines = 25;
}

}  // extern "C"
