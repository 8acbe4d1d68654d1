#include "boot/direct/setup16/setup16_test_support.h"

namespace {

using video16 = setup16_test;

// The text screen the BIOS left: cursor shape and position (int 0x10
// AH=0x03), mode and page (AH=0x0f), and the BIOS data area's columns and
// character height.
struct text_screen {
    uint8_t cursor_start;  // CH
    uint8_t cursor_end;    // CL
    uint8_t column;        // DL
    uint8_t row;           // DH
    uint8_t mode;          // AL, bit 7 = "the screen was not cleared"
    uint8_t page;          // BH
    uint16_t columns;      // BIOS data 0x44a
    uint16_t points;       // BIOS data 0x485
};

void install_screen(const text_screen &s) {
    fake_bios().handlers[0x10] = [s](int_register_frame &regs) {
        if (high8(regs.eax) == 0x03) {
            regs.ecx = uint32_t{s.cursor_start} << 8 | s.cursor_end;
            regs.edx = uint32_t{s.row} << 8 | s.column;
        } else if (high8(regs.eax) == 0x0f) {
            regs.eax = uint32_t{0x50} << 8 | s.mode;
            regs.ebx = uint32_t{s.page} << 8;
        }
    };
    memcpy(fake_low_memory() + 0x44a, &s.columns, 2);
    memcpy(fake_low_memory() + 0x485, &s.points, 2);
}

// "Keep the current mode" on a BIOS without EGA services: the page
// describes the screen as the BIOS left it; the later code takes its
// geometry and cursor from there.
TEST_F(video16, current_mode_keeps_the_screen_the_bios_left) {
    struct Case {
        const char *name;
        text_screen screen;
        bool cursor_hidden;
        uint8_t mode;
    };
    const Case cases[] = {
        {"80x25 colour text, underline cursor", {6, 7, 10, 3, 0x03, 0, 80, 16}, false, 0x03},
        {"not-cleared bit dropped from the mode", {6, 7, 0, 24, 0x83, 1, 80, 16}, false, 0x03},
        {"cursor off by CH bit 5", {0x26, 7, 0, 0, 0x03, 0, 80, 16}, true, 0x03},
        {"cursor start below its end", {8, 7, 0, 0, 0x07, 0, 80, 14}, true, 0x07},
        {"one-line cursor is shown", {7, 7, 0, 0, 0x03, 0, 80, 16}, false, 0x03},
        {"40 columns", {6, 7, 39, 0, 0x01, 0, 40, 8}, false, 0x01},
    };
    for (const Case &c : cases) {
        setup16_state_reset();
        install_screen(c.screen);
        setup_boot_params.hdr.vid_mode = 0x0f04;
        video_mode_setup();
        const screen_info &s = setup_boot_params.screen_info;
        EXPECT_EQ(s.orig_x, c.screen.column) << c.name;
        EXPECT_EQ(s.orig_y, c.screen.row) << c.name;
        EXPECT_EQ((s.flags & screen_flag_cursor_hidden) != 0, c.cursor_hidden) << c.name;
        EXPECT_EQ(s.orig_video_mode, c.mode) << c.name;
        EXPECT_EQ(s.orig_video_page, c.screen.page) << c.name;
        EXPECT_EQ(s.orig_video_cols, c.screen.columns) << c.name;
        EXPECT_EQ(s.orig_video_points, c.screen.points) << c.name;
        EXPECT_EQ(s.orig_video_lines, 25) << c.name;
    }
}

}  // namespace
