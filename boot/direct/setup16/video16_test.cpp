#include <algorithm>
#include <optional>

#include "tests/support/setup16_test_support.h"

// Mode records compare and print field by field (found by argument-dependent
// lookup, so outside the anonymous namespace).
bool operator==(const video_mode_rec &a, const video_mode_rec &b) {
    return a.id == b.id && a.columns == b.columns && a.rows == b.rows && a.depth == b.depth;
}

void PrintTo(const video_mode_rec &r, std::ostream *os) {
    *os << std::hex << "{" << r.id << " " << std::dec << r.columns << "x" << r.rows << "x"
        << r.depth << "}";
}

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

// ---------------------------------------------------------------------------
// Mode requests on a fake VGA, EGA or CGA.

// A machine with the heap the selection needs and the video BIOS model.
void install_video(int kind = 2) {
    fake_video_install();
    fake_video().kind = kind;
    if (kind == 1) {
        fake_video().scan_lines = 350;
    }
    fake_bios().program_end = 0x6000;
    setup_heap_top = 0x6000;
    setup_heap_limit = 0xf000;
    fake_keyboard_install({});  // no key: the menu times out
}

void run_mode(uint16_t vid_mode) {
    setup_boot_params.hdr.vid_mode = vid_mode;
    video_mode_setup();
}

// CRTC register writes (one 16-bit word: value << 8 | index) to port.
std::vector<uint16_t> crtc_words(uint16_t port) {
    std::vector<uint16_t> words;
    for (const fake_port_write &w : fake_cpu().port_writes) {
        if (w.port == port && w.width == 2) {
            words.push_back(w.value);
        }
    }
    return words;
}

TEST_F(video16, mode_requests) {
    struct Case {
        const char *name;
        int kind;
        uint16_t vid_mode;
        uint16_t recorded;  // setup_header.vid_mode afterwards
        uint8_t bios_mode;  // orig_video_mode
        uint8_t columns, lines;
        bool undefined;  // the request fell through to the menu
    };
    const Case cases[] = {
        {"normal", 2, 0xffff, 0xffff, 3, 80, 25, false},
        {"extended: 80x50 with the 8-point font", 2, 0xfffe, 0xfffe, 3, 80, 50, false},
        {"keep the current mode", 2, 0x0f04, 0x0f04, 3, 80, 25, false},
        {"by geometry 80x25", 2, 0x1950, 0x1950, 3, 80, 25, false},
        {"by geometry 80x43", 2, 0x2b50, 0x2b50, 3, 80, 43, false},
        {"350 lines, 8-point font", 2, 0x0f02, 0x0f02, 3, 80, 43, false},
        {"480 lines, 14-point font", 2, 0x0f06, 0x0f06, 3, 80, 34, false},
        {"480 lines, 8-point font", 2, 0x0f07, 0x0f07, 3, 80, 60, false},
        {"menu position 1", 2, 0x0001, 0x0001, 3, 80, 50, false},
        {"menu position 6", 2, 0x0006, 0x0006, 3, 80, 60, false},
        {"BIOS mode 7 through the extra range", 2, 0x0107, 0x0107, 7, 80, 25, false},
        {"BIOS mode the BIOS refuses", 2, 0x0155, 0x0f04, 3, 80, 25, true},
        {"no such number", 2, 0x0f08, 0x0f04, 3, 80, 25, true},
        {"VESA number without a VESA BIOS", 2, 0x0301, 0x0f04, 3, 80, 25, true},
        {"EGA: extended is 80x43", 1, 0xfffe, 0xfffe, 3, 80, 43, false},
        {"EGA has no 80x50", 1, 0x0f02, 0x0f04, 3, 80, 25, true},
        {"CGA: extended is undefined", 0, 0xfffe, 0x0f04, 3, 80, 25, true},
    };
    for (const Case &c : cases) {
        setup16_state_reset();
        install_video(c.kind);
        run_mode(c.vid_mode);
        const screen_info &s = setup_boot_params.screen_info;
        EXPECT_EQ(setup_boot_params.hdr.vid_mode, c.recorded) << c.name;
        EXPECT_EQ(s.orig_video_mode, c.bios_mode) << c.name;
        EXPECT_EQ(s.orig_video_cols, c.columns) << c.name;
        EXPECT_EQ(s.orig_video_lines, c.lines) << c.name;
        EXPECT_EQ(s.orig_video_isVGA, c.kind == 2 ? 1 : 0) << c.name;
        const bool message =
            fake_bios().screen.find("Undefined video mode number: ") != std::string::npos;
        EXPECT_EQ(message, c.undefined) << c.name << ": " << fake_bios().screen;
        if (c.vid_mode == 0x0f04) {
            EXPECT_TRUE(fake_video().mode_sets.empty()) << c.name;
        }
    }
}

// What the VGA adapter programs: fonts through the BIOS, 480 lines and the
// vertical display end through the CRTC, at the index port the
// miscellaneous output register names.
TEST_F(video16, vga_scan_lines_and_display_end) {
    struct Case {
        const char *name;
        uint16_t vid_mode;
        uint8_t misc_output;
        uint16_t port;
        std::vector<uint16_t> words;
        std::optional<uint8_t> misc_written;
    };
    const std::vector<uint16_t> lines480 = {0x0c11, 0x0b06, 0x3e07, 0xea10, 0xdf12, 0xe715, 0x0416};
    auto with = [](std::vector<uint16_t> a, std::vector<uint16_t> b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Case cases[] = {
        {"80x30", 0x0f05, 0x67, 0x3d4, with(lines480, {0x3e07, 0xdf12}), 0xe7},
        {"80x34: 476 lines", 0x0f06, 0x67, 0x3d4, with(lines480, {0x3e07, 0xdb12}), 0xe7},
        {"monochrome CRTC", 0x0f07, 0x66, 0x3b4, with(lines480, {0x3e07, 0xdf12}), 0xe6},
        {"80x25 programs nothing", 0x0f00, 0x67, 0x3d4, {}, std::nullopt},
    };
    for (const Case &c : cases) {
        setup16_state_reset();
        install_video();
        fake_video().misc_output = c.misc_output;
        run_mode(c.vid_mode);
        EXPECT_EQ(crtc_words(c.port), c.words) << c.name;
        const std::vector<uint16_t> misc = writes_to(0x3c2);
        if (c.misc_written) {
            EXPECT_EQ(misc, std::vector<uint16_t>{*c.misc_written}) << c.name;
        } else {
            EXPECT_TRUE(misc.empty()) << c.name;
        }
    }
}

// Bit 15 of the request: after the mode is set, the vertical display end is
// the font height times the rows, less one, with its bits 8 and 9 in the
// overflow register; registers 0-7 are unlocked first.
TEST_F(video16, display_end_recalculated_on_request) {
    setup16_state_reset();
    install_video();
    fake_video().crtc[0x11] = 0x8e;
    fake_video().crtc[0x07] = 0xff;
    run_mode(0x8f01);  // 80x50 with the 8-point font: 399 = 0x18f
    EXPECT_EQ(setup_boot_params.hdr.vid_mode, 0x8f01);
    EXPECT_EQ(setup_boot_params.screen_info.orig_video_lines, 50);
    EXPECT_EQ(fake_video().crtc[0x11], 0x0e);
    EXPECT_EQ(fake_video().crtc[0x12], 0x8f);
    EXPECT_EQ(fake_video().crtc[0x07], (0xff & 0xbd) | 0x02);

    setup16_state_reset();
    install_video();
    run_mode(0x0f01);  // without the bit nothing is written
    EXPECT_TRUE(crtc_words(0x3d4).empty());
}

// ---------------------------------------------------------------------------
// Screen save and restore.

void fill_screen(uint32_t cells) {
    for (uint32_t i = 0; i < cells; i++) {
        const uint16_t cell = static_cast<uint16_t>(0x1e00 | ('A' + i % 26));
        memcpy(fake_low_memory() + 0xb8000 + i * 2, &cell, 2);
    }
}

TEST_F(video16, screen_kept_across_the_mode_change) {
    struct Case {
        const char *name;
        uint16_t vid_mode;
        uint32_t heap_limit;
        uint8_t cursor_column, cursor_row;
        uint32_t columns, rows;  // of the new mode
        bool restored;
        uint8_t new_column, new_row;
    };
    const Case cases[] = {
        {"more rows: the rest blank", 0xfffe, 0xf000, 10, 20, 80, 50, true, 10, 20},
        {"fewer columns: rows cut, cursor pulled in", 0x0101, 0xf000, 79, 24, 40, 25, true, 39, 24},
        {"no heap for the copy: nothing restored", 0xfffe, 0x6000 + 4000 + 511, 10, 20, 80, 50,
         false, 0, 0},
    };
    for (const Case &c : cases) {
        setup16_state_reset();
        install_video();
        fake_video().modes[1] = {40, 25};
        setup_heap_limit = c.heap_limit;
        fake_video().cursor_column = c.cursor_column;
        fake_video().cursor_row = c.cursor_row;
        fill_screen(80 * 25);
        run_mode(c.vid_mode);
        const screen_info &s = setup_boot_params.screen_info;
        ASSERT_EQ(s.orig_video_cols, c.columns) << c.name;
        ASSERT_EQ(s.orig_video_lines, c.rows) << c.name;
        int wrong = 0;
        for (uint32_t y = 0; y < c.rows; y++) {
            for (uint32_t x = 0; x < c.columns; x++) {
                const uint32_t old = y * 80 + x;
                uint16_t expected = 0x0720;
                if (c.restored && y < 25 && x < 80) {
                    expected = static_cast<uint16_t>(0x1e00 | ('A' + old % 26));
                }
                wrong += fake_video_cell(y * c.columns + x) != expected;
            }
        }
        EXPECT_EQ(wrong, 0) << c.name;
        EXPECT_EQ(bios_calls_of(0x10, 0x02), c.restored ? 1 : 0) << c.name;
        if (c.restored) {
            EXPECT_EQ(s.orig_x, c.new_column) << c.name;
            EXPECT_EQ(s.orig_y, c.new_row) << c.name;
        }
    }
}

// ---------------------------------------------------------------------------
// VESA.

fake_vbe_mode graphics_mode(uint16_t number, uint16_t width, uint16_t height, uint8_t bits,
                            uint8_t model = 4) {
    fake_vbe_mode m{};
    m.number = number;
    m.attributes = 0x9b;
    m.width = width;
    m.height = height;
    m.bits_per_pixel = bits;
    m.memory_model = model;
    m.pitch = static_cast<uint16_t>(width * ((bits + 7) / 8));
    m.base = 0xfd000000;
    m.pages = 3;
    return m;
}

fake_vbe_mode text_mode(uint16_t number, uint16_t columns, uint16_t rows) {
    fake_vbe_mode m{};
    m.number = number;
    m.attributes = 0x07;
    m.width = columns;
    m.height = rows;
    return m;
}

void install_vbe(std::vector<fake_vbe_mode> modes, std::vector<uint16_t> list) {
    fake_video().vbe = true;
    fake_video().vbe_modes = std::move(modes);
    fake_video().vbe_list = std::move(list);
}

std::vector<video_mode_rec> vesa_records() {
    const display_adapter &vesa = display_adapters[1];
    return {vesa.mode_list, vesa.mode_list + vesa.mode_count};
}

// Which entries of the BIOS's list become records: text modes and linear
// packed-pixel or direct-colour graphics with one plane; numbers from 0x200,
// modes the BIOS cannot describe, planar and banked-only modes are left out.
TEST_F(video16, vesa_mode_list) {
    fake_vbe_mode planar = graphics_mode(0x102, 800, 600, 4, 3);
    planar.planes = 4;
    fake_vbe_mode banked = graphics_mode(0x103, 800, 600, 8);
    banked.attributes = 0x1b;  // no linear framebuffer
    fake_vbe_mode packed_planes = graphics_mode(0x104, 1024, 768, 8);
    packed_planes.planes = 2;
    fake_vbe_mode unsupported_text = text_mode(0x109, 132, 25);
    unsupported_text.attributes = 0x06;
    const std::vector<fake_vbe_mode> modes = {
        graphics_mode(0x101, 640, 480, 8),
        graphics_mode(0x111, 640, 480, 16, 6),
        text_mode(0x108, 80, 60),
        planar,
        banked,
        packed_planes,
        unsupported_text,
        graphics_mode(0x201, 640, 480, 32, 6),
    };
    const std::vector<video_mode_rec> expected = {
        {0x301, 640, 480, 8}, {0x311, 640, 480, 16}, {0x308, 80, 60, 0}};

    struct Case {
        const char *name;
        bool in_block;
        std::vector<uint16_t> list;
        std::vector<video_mode_rec> records;
    };
    const Case cases[] = {
        {"list in the controller block",
         true,
         {0x101, 0x111, 0x108, 0x102, 0x103, 0x104, 0x109, 0x201, 0x120, 0xffff, 0x101},
         expected},
        {"list in the BIOS's own memory",
         false,
         {0x101, 0x111, 0x108, 0x102, 0x103, 0x104, 0x109, 0x201, 0x120, 0xffff},
         expected},
        {"empty list", true, {0xffff}, {}},
    };
    for (const Case &c : cases) {
        setup16_state_reset();
        install_video();
        install_vbe(modes, c.list);
        fake_video().list_in_block = c.in_block;
        run_mode(0x0f04);
        EXPECT_EQ(vesa_records(), c.records) << c.name;
    }
}

// A list without its end: inside the controller block the walk stops at the
// block's 512th byte (a BIOS writes the long form of the block whatever it
// is asked for), elsewhere at the end of the list's segment.
TEST_F(video16, vesa_list_without_end) {
    setup16_state_reset();
    install_video();
    const uint32_t room = (512 - 0x22) / 2;
    install_vbe({graphics_mode(0x101, 640, 480, 8)}, std::vector<uint16_t>(room, 0x101));
    run_mode(0x0f04);
    EXPECT_EQ(display_adapters[1].mode_count, static_cast<int>(room));
    EXPECT_EQ(bios_calls_of(0x10, 0x4f), static_cast<int>(1 + room));

    setup16_state_reset();
    install_video();
    install_vbe({}, {});  // zeros from 0xc010:0000 on: modes the BIOS cannot describe
    fake_video().list_in_block = false;
    run_mode(0x0f04);
    EXPECT_EQ(display_adapters[1].mode_count, 0);
    EXPECT_EQ(bios_calls_of(0x10, 0x4f), 1 + 0x10000 / 2);
}

// The controller block is rejected without the signature, with a version
// below 1.2 or when the call fails; a full heap stops the walk.
TEST_F(video16, vesa_probe_refusals_and_heap) {
    struct Case {
        const char *name;
        const char *signature;
        uint16_t version;
        uint32_t heap_room;  // bytes above the screen copy
        int records;
    };
    const Case cases[] = {
        {"VBE 1.2", "VESA", 0x0102, 0x1000, 3},
        {"VBE 1.1", "VESA", 0x0101, 0x1000, 0},
        {"wrong signature", "VBE2", 0x0300, 0x1000, 0},
        {"room for two records", "VESA", 0x0300, 16 + 7, 2},
        {"no room", "VESA", 0x0300, 7, 0},
    };
    for (const Case &c : cases) {
        setup16_state_reset();
        install_video();
        install_vbe({graphics_mode(0x101, 640, 480, 8), graphics_mode(0x103, 800, 600, 8),
                     graphics_mode(0x105, 1024, 768, 8)},
                    {0x101, 0x103, 0x105, 0xffff});
        memcpy(fake_video().signature, c.signature, 4);
        fake_video().vbe_version = c.version;
        // Too little for the screen copy (80x25 cells and 512 bytes), so
        // the probe has all of it.
        setup_heap_limit = 0x6000 + c.heap_room;
        run_mode(0x0f04);
        EXPECT_EQ(display_adapters[1].mode_count, c.records) << c.name;
    }
    setup16_state_reset();
    install_video();
    run_mode(0x0f04);  // no VESA BIOS at all
    EXPECT_EQ(display_adapters[1].mode_count, 0);
}

// Setting a graphics mode asks for its linear framebuffer and describes it;
// palette modes get equal channels of the DAC's width.
TEST_F(video16, vesa_graphics_mode) {
    struct Case {
        const char *name;
        fake_vbe_mode mode;
        uint32_t capabilities;
        bool dac_switchable;
        uint8_t channel;  // palette modes: size of every channel
        uint16_t pm_segment;
    };
    fake_vbe_mode direct = graphics_mode(0x111, 640, 480, 16, 6);
    const uint8_t rgb565[8] = {5, 11, 6, 5, 5, 0, 0, 0};
    memcpy(direct.layout, rgb565, 8);
    const Case cases[] = {
        {"8-bit palette, DAC switched to 8 bits", graphics_mode(0x101, 640, 480, 8), 1, true, 8,
         0xc000},
        {"8-bit palette, fixed DAC", graphics_mode(0x101, 640, 480, 8), 0, true, 6, 0},
        {"8-bit palette, DAC switch refused", graphics_mode(0x101, 640, 480, 8), 1, false, 6, 0},
        {"direct colour keeps its layout", direct, 1, true, 0, 0},
    };
    for (const Case &c : cases) {
        setup16_state_reset();
        install_video();
        install_vbe({c.mode}, {c.mode.number, 0xffff});
        fake_video().vbe_capabilities = c.capabilities;
        fake_video().dac_switchable = c.dac_switchable;
        fake_video().vbe_memory_64k = 0x100;
        fake_video().pm_segment = c.pm_segment;
        fake_video().pm_offset = 0x1234;
        fill_screen(80 * 25);
        run_mode(static_cast<uint16_t>(0x200 | c.mode.number));
        const screen_info &s = setup_boot_params.screen_info;
        EXPECT_EQ(fake_video().vbe_mode_set, 0x4000 | c.mode.number) << c.name;
        EXPECT_EQ(setup_boot_params.hdr.vid_mode, 0x200 | c.mode.number) << c.name;
        EXPECT_EQ(s.orig_video_isVGA, 0x23) << c.name;
        EXPECT_EQ(s.lfb_width, c.mode.width) << c.name;
        EXPECT_EQ(s.lfb_height, c.mode.height) << c.name;
        EXPECT_EQ(s.lfb_depth, c.mode.bits_per_pixel) << c.name;
        EXPECT_EQ(s.lfb_linelength, c.mode.pitch) << c.name;
        EXPECT_EQ(s.lfb_base, 0xfd000000u) << c.name;
        EXPECT_EQ(s.lfb_size, 0x100u) << c.name;
        EXPECT_EQ(s.pages, 3) << c.name;
        EXPECT_EQ(s.vesa_attributes, 0x9b) << c.name;
        const uint8_t *layout = &s.red_size;
        for (int i = 0; i < 8; i++) {
            const uint8_t expected = c.channel != 0 ? (i % 2 == 0 ? c.channel : 0) : rgb565[i];
            EXPECT_EQ(layout[i], expected) << c.name << " layout byte " << i;
        }
        EXPECT_EQ(s.vesapm_seg, c.pm_segment) << c.name;
        EXPECT_EQ(s.vesapm_off, c.pm_segment != 0 ? 0x1234 : 0) << c.name;
        // No capture and no restore after a graphics mode.
        EXPECT_EQ(s.orig_video_lines, 25) << c.name;
        EXPECT_EQ(bios_calls_of(0x10, 0x02), 0) << c.name;
        EXPECT_EQ(fake_video_cell(0), 0x1e00 | 'A') << c.name;
    }
}

// A VESA text mode is set without the framebuffer bit; its geometry is the
// record's.
TEST_F(video16, vesa_text_mode) {
    setup16_state_reset();
    install_video();
    install_vbe({text_mode(0x10a, 132, 43)}, {0x10a, 0xffff});
    run_mode(0x030a);
    EXPECT_EQ(fake_video().vbe_mode_set, 0x10a);
    EXPECT_EQ(setup_boot_params.screen_info.orig_video_cols, 132);
    EXPECT_EQ(setup_boot_params.screen_info.orig_video_lines, 43);
    EXPECT_EQ(setup_boot_params.screen_info.orig_video_isVGA, 1);
    EXPECT_EQ(bios_calls_of(0x10, 0x02), 1);  // restored
}

// ---------------------------------------------------------------------------
// The menu.

struct menu_case {
    const char *name;
    std::vector<uint8_t> keys;
    uint16_t recorded;
    uint8_t lines;
};

// Each case types its keys into a VGA with a VBE of five graphics modes and
// a BIOS that also takes mode 0x54 (132x43 text).
void menu_machine(const std::vector<uint8_t> &keys, std::vector<uint8_t> stale = {}) {
    setup16_state_reset();
    install_video();
    install_vbe({graphics_mode(0x101, 640, 480, 8), graphics_mode(0x103, 800, 600, 8),
                 graphics_mode(0x105, 1024, 768, 8), graphics_mode(0x107, 1280, 1024, 8),
                 text_mode(0x108, 80, 60)},
                {0x101, 0x103, 0x105, 0x107, 0x108, 0xffff});
    fake_video().modes[0x54] = {132, 43};
    fake_keyboard_install(keys, std::move(stale));
}

TEST_F(video16, menu_answers) {
    const menu_case cases[] = {
        {"time-out keeps the mode", {}, 0x0f04, 25},
        {"space keeps the mode", {' '}, 0x0f04, 25},
        {"another key beeps and waits again", {'x', ' '}, 0x0f04, 25},
        {"empty entry keeps the mode", {'\r', '\r'}, 0x0f04, 25},
        {"entry 1", {'\r', '1', '\r'}, 0x0001, 50},
        {"entry a: the eleventh record (VESA 0x307, graphics)", {'\r', 'a', '\r'}, 0x000a, 25},
        {"backspace drops a character", {'\r', '5', '\b', '1', '\r'}, 0x0001, 50},
        {"stray keys are ignored", {'\r', '-', '1', '!', '\r'}, 0x0001, 50},
        {"a mode number", {'\r', 'f', '0', '7', '\r'}, 0x0f07, 60},
        {"at most four characters", {'\r', 'f', '0', '7', '9', '9', '\r'}, 0xf079, 25},
        {"scan, then the BIOS mode",
         {'\r', 's', 'C', 'a', 'N', '\r', '1', '5', '4', '\r'},
         0x0154,
         43},
    };
    for (const menu_case &c : cases) {
        menu_machine(c.keys);
        try {
            run_mode(0xfffd);
        } catch (const std::string &e) {
            ADD_FAILURE() << c.name << ": " << e;
            continue;
        }
        if (c.recorded == 0xf079) {
            // 0x7079 is no mode: the menu comes back and times out.
            EXPECT_NE(fake_bios().screen.find("Undefined video mode number: f079"),
                      std::string::npos)
                << c.name;
            EXPECT_EQ(setup_boot_params.hdr.vid_mode, 0x0f04) << c.name;
            continue;
        }
        EXPECT_EQ(setup_boot_params.hdr.vid_mode, c.recorded) << c.name;
        EXPECT_EQ(setup_boot_params.screen_info.orig_video_lines, c.lines) << c.name;
        EXPECT_EQ(fake_bios().screen.find("Undefined"), std::string::npos) << c.name;
    }
    menu_machine({'x', ' '});
    run_mode(0xfffd);
    EXPECT_NE(fake_bios().screen.find("wait 30 sec\r\n\a"), std::string::npos);
    // Keys typed before the prompt are dropped.
    menu_machine({}, {'\r', '1', '\r'});
    run_mode(0xfffd);
    EXPECT_EQ(setup_boot_params.hdr.vid_mode, 0x0f04);
}

// The listing: one record per line below 20 records, three from 20 on; the
// labels run 0-9, a-z, then blanks; hidden records are left out; "scan"
// adds the BIOS adapter's text modes.
TEST_F(video16, menu_listing) {
    setup16_state_reset();
    install_video(1);
    fake_keyboard_install({'\r', '\r'});
    run_mode(0xfffd);
    EXPECT_NE(fake_bios().screen.find("Mode: Resolution:  Type: \r\n"
                                      "0 F00   80x25      EGA   \r\n"
                                      "1 F01   80x43      EGA   \r\n"
                                      "Enter a video mode or \"scan\" to scan for additional "
                                      "modes: \r\n"),
              std::string::npos)
        << fake_bios().screen;

    menu_machine({'\r', 's', 'c', 'a', 'n', '\r', '\r'});
    std::vector<fake_vbe_mode> many;
    std::vector<uint16_t> list;
    for (uint16_t n = 0x110; n < 0x110 + 40; n++) {
        many.push_back(graphics_mode(n, 640, static_cast<uint16_t>(n), 8));
        list.push_back(n);
    }
    many.push_back(graphics_mode(0x180, 0, 480, 8));  // hidden: no columns
    list.push_back(0x180);
    list.push_back(0xffff);
    install_vbe(many, list);
    run_mode(0xfffd);
    const std::string &screen = fake_bios().screen;
    EXPECT_NE(screen.find("Mode: Resolution:  Type: Mode: Resolution:  Type: Mode: Resolution:  "
                          "Type: \r\n0 F00   80x25      VGA   1 F01   80x50      VGA   "),
              std::string::npos);
    EXPECT_NE(screen.find("z 32C  640x300x8   VESA  \r\n  32D  640x301x8   VESA  "),
              std::string::npos)
        << screen;
    EXPECT_EQ(screen.find("380"), std::string::npos);
    // The list is printed again after "scan", with the BIOS mode at the end.
    const size_t scan = screen.find("scan for additional modes: scan\r\n");
    ASSERT_NE(scan, std::string::npos);
    EXPECT_NE(screen.find("154  132x43      BIOS  ", scan), std::string::npos) << screen;
    EXPECT_GT(screen.find("BIOS  "), scan);  // not listed before the scan
}

// The BIOS adapter's probe: every mode from 0x14 that the BIOS takes and
// that comes up as text, then the mode that was current; nothing on a CGA.
TEST_F(video16, bios_adapter_probe) {
    for (int kind : {2, 0}) {
        menu_machine({'\r', 's', 'c', 'a', 'n', '\r', '\r'});
        fake_video().kind = kind;
        fake_video().modes[0x6a] = {100, 75, true};  // graphics: left out
        run_mode(0xfffd);
        const display_adapter &bios = display_adapters[2];
        if (kind == 0) {
            EXPECT_EQ(bios.mode_count, 0);
            EXPECT_TRUE(fake_video().mode_sets.empty());
            continue;
        }
        ASSERT_EQ(bios.mode_count, 1);
        EXPECT_EQ(bios.mode_list[0], (video_mode_rec{0x154, 132, 43, 0}));
        const std::vector<uint8_t> &sets = fake_video().mode_sets;
        // Each mode tried, mode 3 put back after each refusal that found the
        // BIOS still in the mode before (0x54 or 0x6a), and mode 3 at the end.
        EXPECT_EQ(sets.size(), (0x7fu - 0x14 + 1) + 2 + 1);
        EXPECT_EQ(sets.front(), 0x14);
        EXPECT_EQ(sets.back(), 3);  // the mode before the probe
        EXPECT_EQ(fake_video().mode, 3);
    }
}

}  // namespace
