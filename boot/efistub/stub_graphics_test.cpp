/*
 * Runs the stub's framebuffer code against a fake firmware and checks what it leaves behind: the
 * parsed request, the screen_info block, the SetMode calls, the console text and the release of
 * buffers and events. A mode test resets the fake, clears gop_request, parses a request where one
 * is needed, offers graphics outputs and then calls screen_info_reset. The fake firmware and
 * gop_request are global, so state crosses from row to row and from test to test unless it is
 * reset first.
 */
#include "boot/efistub/stub_graphics.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/fakes/firmware/fake_conin.h"
#include "tests/fakes/firmware/fake_firmware.h"
#include "tests/fakes/firmware/fake_fw_extra.h"
#include "tests/fakes/firmware/fake_gop.h"
#include "tests/support/stub_test_support.h"

namespace {

// Skipped items are expected to leave the record at zero, so without this a row such as "autox"
// could see the request of the row before it.
void reset_request() {
    gop_request = gop_request_record{};
}

// All five fields are compared for every row, so a rejected item must leave no partial result:
// "1024x768-abc" may not leave 1024 or 768 behind.
TEST(stub_graphics, efifb_request_parser) {
    struct Case {
        const char *text;
        uint32_t kind;
        // Shares one field of the record: 16 for "mode=0x10", but the width 1024 for "1024x768".
        uint32_t mode_or_width;
        uint32_t height;
        int32_t format;
        uint8_t depth;
    };
    // Mode numbers follow the C prefixes, so "0x10" is 16 and "010" is octal 8, and "mode="
    // without digits still counts as a request for mode 0. Format is -1 only for a resolution
    // without a colour suffix; the other kinds leave 0, which does not mean rgb there. In the
    // depth row 288 - 256 = 32.
    const Case cases[] = {
        {"1024x768", gop_request_resolution, 1024, 768, -1, 0},
        {"1024x768-bgr", gop_request_resolution, 1024, 768, 1, 0},
        {"800x600-rgb", gop_request_resolution, 800, 600, 0, 0},
        {"1024x768-24", gop_request_resolution, 1024, 768, -1, 24},
        {"640x480-288", gop_request_resolution, 640, 480, -1, 32},  // low 8 bits of the depth
        {"list,auto", gop_request_auto, 0, 0, 0, 0},
        {"auto,junk", gop_request_auto, 0, 0, 0, 0},
        {"auto,1024x768", gop_request_resolution, 1024, 768, -1, 0},
        {"list", gop_request_list, 0, 0, 0, 0},
        {"mode=0x10", gop_request_mode, 16, 0, 0, 0},
        {"mode=010", gop_request_mode, 8, 0, 0, 0},
        {"mode=", gop_request_mode, 0, 0, 0, 0},
        {"junk,mode=7", gop_request_mode, 7, 0, 0, 0},
        {"mode=3x", gop_request_none, 0, 0, 0, 0},
        {"autox", gop_request_none, 0, 0, 0, 0},
        {"1024X768", gop_request_none, 0, 0, 0, 0},
        {"x768", gop_request_none, 0, 0, 0, 0},
        {"1024x", gop_request_none, 0, 0, 0, 0},
        {"1024x768-", gop_request_none, 0, 0, 0, 0},
        {"1024x768-abc", gop_request_none, 0, 0, 0, 0},
        {"1024x768-bgrx", gop_request_none, 0, 0, 0, 0},
        {"1024x768junk", gop_request_none, 0, 0, 0, 0},
        {"", gop_request_none, 0, 0, 0, 0},
        {",,", gop_request_none, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        reset_request();
        efifb_spec_reader(c.text);
        EXPECT_EQ(gop_request.kind, c.kind) << c.text;
        EXPECT_EQ(gop_request.mode, c.mode_or_width) << c.text;
        EXPECT_EQ(gop_request.height, c.height) << c.text;
        EXPECT_EQ(gop_request.format, c.format) << c.text;
        EXPECT_EQ(gop_request.depth, c.depth) << c.text;
    }
    reset_request();
}

constexpr efi_pixel_bitmask no_masks = {0, 0, 0, 0};

// The byte formats need no masks, and the scan line is as long as the picture is wide.
fake_gop_mode rgb(uint32_t w, uint32_t h) {
    return fake_gop_mode{w, h, pixel_red_green_blue_reserved_8bit, no_masks, w};
}
fake_gop_mode bgr(uint32_t w, uint32_t h) {
    return fake_gop_mode{w, h, pixel_blue_green_red_reserved_8bit, no_masks, w};
}
// Takes the stride apart from the width, so that a row can show which of the two the line length
// is computed from.
fake_gop_mode masked(uint32_t w, uint32_t h, efi_pixel_bitmask m, uint32_t stride) {
    return fake_gop_mode{w, h, pixel_bit_mask, m, stride};
}

// What the block says about a mode of each pixel format; modes whose
// masks describe no pixel leave the block empty.
TEST(stub_graphics, screen_info_for_each_pixel_format) {
    struct Case {
        const char *what;
        fake_gop_mode mode;
        uint64_t base;
        bool described;
        // The span of all mask bits, reserved ones included: 0x7c00, 0x03e0, 0x001f and 0x8000
        // together cover bits 0 to 15, so the "15-bit" row expects 16.
        uint16_t depth;
        // Stride times depth over 8, not width times depth: 832 * 24 / 8 = 2496 for the 800-pixel
        // mode, and 641 * 16 / 8 = 1282 for the 640-pixel ones.
        uint16_t linelength;
        // Size is the number of bits in a mask and position its lowest bit: 0xf800 has five bits
        // from bit 11 up, hence {5, 11}.
        uint8_t sizes_positions[8];  // red size/pos, green, blue, reserved
        // Bit 0 is set for each described mode; bit 1 joins it when the base needs more than 32
        // bits, so 0x100000000 gives 3.
        uint32_t capabilities;
    };
    // The two overlap rows differ in the pair that collides: red and green share bits 16 to 23 in
    // the first, blue and reserved share bits 0 to 7 in the second. Either collision must make the
    // mode unusable.
    const Case cases[] = {
        {"rgb", rgb(1024, 768), 0x80000000, true, 32, 4096, {8, 0, 8, 8, 8, 16, 8, 24}, 1},
        {"bgr", bgr(1280, 800), 0xc0000000, true, 32, 5120, {8, 16, 8, 8, 8, 0, 8, 24}, 1},
        {"24-bit mask",
         masked(800, 600, {0x00ff0000, 0x0000ff00, 0x000000ff, 0}, 832),
         0x90000000,
         true,
         24,
         832 * 3,
         {8, 16, 8, 8, 8, 0, 0, 0},
         1},
        {"16-bit 5:6:5 mask",
         masked(640, 480, {0xf800, 0x07e0, 0x001f, 0}, 641),
         0x90000000,
         true,
         16,
         1282,
         {5, 11, 6, 5, 5, 0, 0, 0},
         1},
        {"15-bit mask, odd stride truncated",
         masked(640, 480, {0x7c00, 0x03e0, 0x001f, 0x8000}, 641),
         0x90000000,
         true,
         16,
         1282,
         {5, 10, 5, 5, 5, 0, 1, 15},
         1},
        {"framebuffer above 4 GiB",
         rgb(640, 480),
         0x100000000ull,
         true,
         32,
         2560,
         {8, 0, 8, 8, 8, 16, 8, 24},
         3},
        {"overlapping colour masks",
         masked(800, 600, {0x00ff0000, 0x00ffff00, 0x000000ff, 0}, 800),
         0x90000000,
         false,
         0,
         0,
         {},
         0},
        {"colour overlapping reserved",
         masked(800, 600, {0x00ff0000, 0x0000ff00, 0x000000ff, 0xff0000ff}, 800),
         0x90000000,
         false,
         0,
         0,
         {},
         0},
        {"no mask bits", masked(800, 600, no_masks, 800), 0x90000000, false, 0, 0, {}, 0},
        {"blit only",
         fake_gop_mode{800, 600, pixel_blt_only, no_masks, 800},
         0x90000000,
         false,
         0,
         0,
         {},
         0},
        {"unknown format",
         fake_gop_mode{800, 600, 7, no_masks, 800},
         0x90000000,
         false,
         0,
         0,
         {},
         0},
    };
    for (const Case &c : cases) {
        fake_fw_reset(fake_fw_width::x64);
        reset_request();
        fake_gop_offer({c.mode}, 0, c.base);
        boot_params page = {};
        page.screen_info.orig_video_lines = 25;  // stale contents are cleared
        screen_info_reset(&page);
        const screen_info &s = page.screen_info;
        // Comparing the whole block, not just the width, also catches a mode that was rejected
        // after some fields had been filled in.
        if (!c.described) {
            const screen_info zero = {};
            EXPECT_EQ(memcmp(&s, &zero, sizeof(s)), 0) << c.what;
            continue;
        }
        // The unary plus makes a promoted copy, so EXPECT_EQ binds its reference to a temporary
        // and not to the field itself.
        EXPECT_EQ(+s.orig_video_isVGA, video_type_efi_fb) << c.what;
        EXPECT_EQ(+s.orig_video_lines, 0) << c.what;
        EXPECT_EQ(+s.lfb_width, c.mode.width) << c.what;
        EXPECT_EQ(+s.lfb_height, c.mode.height) << c.what;
        EXPECT_EQ(+s.lfb_depth, c.depth) << c.what;
        EXPECT_EQ(+s.lfb_linelength, c.linelength) << c.what;
        // Padding at the end of the scan lines counts: the 24-bit row expects 2496 * 600 = 1497600
        // bytes, not 800 * 3 * 600 = 1440000.
        EXPECT_EQ(+s.lfb_size, uint32_t{c.linelength} * c.mode.height) << c.what;
        EXPECT_EQ(+s.lfb_base, static_cast<uint32_t>(c.base)) << c.what;
        // The upper half of the base; for 0x100000000 the low field is 0 and this one is 1, so
        // neither alone identifies the address.
        EXPECT_EQ(+s.ext_lfb_base, static_cast<uint32_t>(c.base >> 32)) << c.what;
        EXPECT_EQ(+s.capabilities, c.capabilities) << c.what;
        EXPECT_EQ(+s.pages, 1) << c.what;
        const uint8_t got[8] = {s.red_size,  s.red_pos,  s.green_size, s.green_pos,
                                s.blue_size, s.blue_pos, s.rsvd_size,  s.rsvd_pos};
        for (int i = 0; i < 8; i++) {
            EXPECT_EQ(got[i], c.sizes_positions[i]) << c.what << " byte " << i;
        }
        EXPECT_TRUE(fake_fw().violations.empty()) << c.what;
        EXPECT_TRUE(fake_fw().pool.empty()) << c.what << ": handle buffer not freed";
    }
}

// The two instances have different widths, 1024 and 800, so the width in the block tells which one
// was chosen. The last row shows that a usable mode outranks the console marker: the marked first
// instance is blit only and the unmarked second one is taken.
TEST(stub_graphics, instance_choice) {
    struct Case {
        const char *what;
        uint32_t first_format;
        bool first_console;
        bool second_console;
        uint32_t expect_width;  // 0: nothing described
    };
    const Case cases[] = {
        {"second carries the console marker", pixel_red_green_blue_reserved_8bit, false, true, 800},
        {"neither carries it: the first", pixel_red_green_blue_reserved_8bit, false, false, 1024},
        {"both carry it: the first", pixel_red_green_blue_reserved_8bit, true, true, 1024},
        {"first is blit only", pixel_blt_only, true, false, 800},
    };
    for (const Case &c : cases) {
        fake_fw_reset(fake_fw_width::x64);
        reset_request();
        fake_gop_offer({fake_gop_mode{1024, 768, c.first_format, no_masks, 1024}}, 0, 0x80000000,
                       c.first_console);
        fake_gop_offer({bgr(800, 600)}, 0, 0x90000000, c.second_console);
        boot_params page = {};
        screen_info_reset(&page);
        EXPECT_EQ(+page.screen_info.lfb_width, c.expect_width) << c.what;
    }

    // No graphics output at all, and a failing LocateHandleBuffer.
    fake_fw_reset(fake_fw_width::x64);
    screen_info block = {};
    EXPECT_EQ(gop_screen_configure(&block), EFI_NOT_FOUND);
    // A usable instance is offered before the failure is injected, so the error below can come
    // only from LocateHandleBuffer and not from a lack of graphics outputs.
    fake_gop_offer({rgb(640, 480)}, 0, 0x80000000);
    fake_fw_fail(fake_fw_service::locate_handle_buffer, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(gop_screen_configure(&block), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(+block.lfb_width, 0);
}

// The modes of the requests below.
std::vector<fake_gop_mode> request_modes() {
    // The position in the list is the mode number that the tables and the expected listing use, so
    // a new mode belongs at the end. Modes 1, 2 and 6 share 1920x1080 and differ in depth: the
    // masks of mode 1 span 24 bits, while the reserved mask of mode 6 extends its span to 32,
    // equal to the bgr mode 2.
    return {
        bgr(1024, 768),                                                              // 0
        masked(1920, 1080, {0x00ff0000, 0x0000ff00, 0x000000ff, 0}, 1920),           // 1
        bgr(1920, 1080),                                                             // 2
        fake_gop_mode{1280, 1024, pixel_blt_only, no_masks, 1280},                   // 3
        masked(2560, 1600, {0x00ff0000, 0x00ff0000, 0x000000ff, 0}, 2560),           // 4: overlap
        rgb(800, 600),                                                               // 5
        masked(1920, 1080, {0x00ff0000, 0x0000ff00, 0x000000ff, 0xff000000}, 1920),  // 6
    };
}

TEST(stub_graphics, requests_choose_the_mode) {
    struct Case {
        const char *request;
        uint32_t current;
        uint32_t query_fails;  // a mode whose QueryMode fails, or ~0
        bool set_mode_fails;
        int32_t set_mode;  // the SetMode expected, -1 none
        uint32_t described_width;
        const char *message;  // expected on the console, or ""
    };
    // A request that cannot be met leaves the current mode in place and still describes it. Asking
    // for the mode already set makes no SetMode call. "1920x1080-32" passes mode 1 for its 24 bits
    // and, with the query of mode 2 failing, reaches mode 6. For "auto" from mode 0, modes 2 and 6
    // tie in area and depth, and the earlier one is expected.
    const Case cases[] = {
        {"", 0, ~0u, false, -1, 1024, ""},
        {"mode=0", 0, ~0u, false, -1, 1024, ""},
        {"mode=5", 0, ~0u, false, 5, 800, ""},
        {"mode=7", 0, ~0u, false, -1, 1024, "ERROR: Requested mode is invalid"},
        {"mode=5", 0, 5, false, -1, 1024, "ERROR: Couldn't get mode information"},
        {"mode=3", 0, ~0u, false, -1, 1024, "ERROR: Invalid PixelFormat"},
        {"mode=4", 0, ~0u, false, -1, 1024, "ERROR: Invalid PixelFormat"},
        {"mode=5", 0, ~0u, true, 5, 1024, "ERROR: Failed to set requested mode"},
        {"1024x768", 0, ~0u, false, -1, 1024, ""},
        {"800x600", 0, ~0u, false, 5, 800, ""},
        {"800x600-bgr", 0, ~0u, false, -1, 1024, ""},
        {"1920x1080-24", 0, ~0u, false, 1, 1920, ""},
        {"1920x1080-bgr", 0, ~0u, false, 2, 1920, ""},
        {"1920x1080-32", 0, 2, false, 6, 1920, ""},
        {"2560x1600", 0, ~0u, false, -1, 1024, ""},  // only a broken mode has it
        {"1280x1024", 5, ~0u, false, -1, 800, ""},   // blit only
        {"auto", 0, ~0u, false, 2, 1920, ""},        // equal area, depth 32 beats 24
        {"auto", 2, ~0u, false, -1, 1920, ""},
        {"auto", 5, 2, false, 6, 1920, ""},
    };
    for (const Case &c : cases) {
        fake_fw_reset(fake_fw_width::x64);
        reset_request();
        efifb_spec_reader(c.request);
        fake_gop &g = fake_gop_offer(request_modes(), c.current, 0x80000000);
        if (c.query_fails != ~0u) {
            g.query_fails.insert(c.query_fails);
        }
        // The call is still recorded when it fails, so that row expects a SetMode for mode 5
        // together with the 1024 pixels of the old mode.
        g.set_mode_fails = c.set_mode_fails;
        boot_params page = {};
        screen_info_reset(&page);
        const std::string what = std::string(c.request) + " from mode " + std::to_string(c.current);
        if (c.set_mode < 0) {
            EXPECT_TRUE(g.set_mode_calls.empty()) << what;
        } else {
            // ASSERT rather than EXPECT, because the next line indexes the vector. It leaves the
            // whole test and skips the reset at the end, so the other tests must not rely on that
            // reset.
            ASSERT_EQ(g.set_mode_calls.size(), 1u) << what;
            EXPECT_EQ(g.set_mode_calls[0], static_cast<uint32_t>(c.set_mode)) << what;
        }
        EXPECT_EQ(+page.screen_info.lfb_width, c.described_width) << what;
        const std::string out = fake_fw_conout_utf8();
        if (c.message[0] == '\0') {
            EXPECT_EQ(out, "") << what;
        } else {
            EXPECT_EQ(out, "EFI stub: " + std::string(c.message) + "\r\n") << what;
        }
        EXPECT_TRUE(fake_fw().pool.empty()) << what << ": mode information not freed";
    }
    reset_request();
}

TEST(stub_graphics, list_shows_every_mode_and_waits) {
    fake_fw_reset(fake_fw_width::x64);
    reset_request();
    efifb_spec_reader("list");
    fake_gop &g = fake_gop_offer(request_modes(), 2, 0x80000000);
    // A mode whose query fails is left out of the listing without a message, although the header
    // line still counts it: "0-6", but no line for mode 6.
    g.query_fails.insert(6);
    // No keys are queued, so the wait runs into its timeout, which must not count as a failure to
    // read a key.
    fake_conin &in = fake_conin_offer({});
    boot_params page = {};
    screen_info_reset(&page);
    // Mode 4 ends in a bare dash because its overlapping masks give no depth to print, while mode
    // 1 shows its depth of 24 where the byte formats show a name.
    EXPECT_EQ(fake_fw_conout_utf8(),
              "Available graphics modes are 0-6\r\n"
              "  * = current mode\r\n  - = unusable mode\r\n"
              "Mode   0   : Resolution 1024x768-bgr\r\n"
              "Mode   1   : Resolution 1920x1080-24\r\n"
              "Mode   2 * : Resolution 1920x1080-bgr\r\n"
              "Mode   3  -: Resolution 1280x1024-blt\r\n"
              "Mode   4  -: Resolution 2560x1600-\r\n"
              "Mode   5   : Resolution 800x600-rgb\r\n"
              "\r\nPress any key to continue (or wait 10 seconds)\r\n");
    EXPECT_TRUE(g.set_mode_calls.empty());
    EXPECT_EQ(+page.screen_info.lfb_width, 1920);
    ASSERT_EQ(in.timer_triggers.size(), 1u);
    EXPECT_EQ(in.timer_triggers[0], 100000000u);  // 10 s in 100 ns units
    EXPECT_TRUE(in.open_events.empty()) << "timer event not closed";
    // The timer alone did the waiting; a stall on top of it would double the delay.
    EXPECT_EQ(fake_fw().stall_total, 0u);
    reset_request();
}

TEST(stub_graphics, keystroke_wait) {
    struct Case {
        const char *what;
        bool con_in;
        std::vector<efi_input_key> keys;
        const char *failing;  // an event service that fails, or ""
        efi_status expect;
        // Decides whether a CloseEvent is due: once the event exists it must be closed on every
        // outcome, including a failed SetTimer.
        bool event_created;
    };
    const Case cases[] = {
        {"a key", true, {{0, u'y'}}, "", EFI_SUCCESS, true},
        {"no key", true, {}, "", EFI_TIMEOUT, true},
        {"no console input", false, {}, "", EFI_UNSUPPORTED, false},
        {"CreateEvent fails", true, {}, "CreateEvent", EFI_OUT_OF_RESOURCES, false},
        {"SetTimer fails", true, {}, "SetTimer", EFI_OUT_OF_RESOURCES, true},
        {"WaitForEvent fails", true, {{0, u'y'}}, "WaitForEvent", EFI_OUT_OF_RESOURCES, true},
        {"ReadKeyStroke fails", true, {{0, u'y'}}, "ReadKeyStroke", EFI_OUT_OF_RESOURCES, true},
    };
    for (const Case &c : cases) {
        fake_fw_reset(fake_fw_width::x64);
        // Offered even for the row without console input, because `in` is read at the end of the
        // loop body; the input is then taken away again.
        fake_conin &in = fake_conin_offer(c.keys);
        if (!c.con_in) {
            fake_conin_remove();
        }
        if (c.failing[0] != '\0') {
            fake_fw_extra_fail(c.failing, EFI_OUT_OF_RESOURCES);
        }
        efi_input_key key = {};
        EXPECT_EQ(pause_for_keystroke(5000000, &key), c.expect) << c.what;
        if (c.expect == EFI_SUCCESS) {
            EXPECT_EQ(key.unicode_char, u'y') << c.what;
        }
        // Counts calls, not successes: the row whose CreateEvent fails expects one CreateEvent and
        // no CloseEvent.
        EXPECT_EQ(fake_fw_extra_count("CreateEvent"), c.con_in ? 1u : 0u) << c.what;
        EXPECT_TRUE(in.open_events.empty()) << c.what << ": timer left open";
        EXPECT_EQ(fake_fw_extra_count("CloseEvent"), c.event_created ? 1u : 0u) << c.what;
    }

    // "list" whose wait fails says so and stalls the same ten seconds.
    fake_fw_reset(fake_fw_width::x64);
    reset_request();
    efifb_spec_reader("list");
    fake_gop_offer({rgb(640, 480)}, 0, 0x80000000);
    fake_conin_remove();
    boot_params page = {};
    screen_info_reset(&page);
    EXPECT_NE(fake_fw_conout_utf8().find("ERROR: Unable to read key, continuing in 10 seconds\r\n"),
              std::string::npos);
    // Stall counts microseconds, so ten seconds are 10000000 here, against 100000000 in the
    // timer's 100 ns units.
    EXPECT_EQ(fake_fw().stall_total, 10000000u);
    EXPECT_EQ(+page.screen_info.lfb_width, 640);
    reset_request();
}

// On 32-bit firmware the records have their IA-32 layouts; the framebuffer
// address stays 64 bits wide.
TEST(stub_graphics, ia32_firmware) {
    fake_fw_reset(fake_fw_width::ia32);
    reset_request();
    efifb_spec_reader("1024x768");
    fake_gop &g = fake_gop_offer({rgb(640, 480), rgb(1024, 768)}, 0, 0x1c0000000ull, true);
    boot_params *page = fake_fw_alloc_as<boot_params>();
    fake_fw_run_low([&] { screen_info_reset(page); });
    ASSERT_EQ(g.set_mode_calls.size(), 1u);
    EXPECT_EQ(g.set_mode_calls[0], 1u);
    EXPECT_EQ(+page->screen_info.lfb_width, 1024);
    EXPECT_EQ(+page->screen_info.lfb_linelength, 4096);
    // 0x1c0000000 splits into 0xc0000000 and 1. Reading the base as a 32-bit field would lose the
    // 1, so these two checks cover the width of frame_buffer_base.
    EXPECT_EQ(+page->screen_info.lfb_base, 0xc0000000u);
    EXPECT_EQ(+page->screen_info.ext_lfb_base, 1u);
    EXPECT_TRUE(fake_fw().violations.empty());

    fake_conin &in = fake_conin_offer({});
    efi_input_key key = {};
    efi_status status = EFI_SUCCESS;
    fake_fw_run_low([&] { status = pause_for_keystroke(1000, &key); });
    EXPECT_EQ(status, EFI_TIMEOUT);
    ASSERT_EQ(in.timer_triggers.size(), 1u);
    // 1000 microseconds are 10000 units of 100 ns, so the conversion is the same as on 64-bit
    // firmware.
    EXPECT_EQ(in.timer_triggers[0], 10000u);
    reset_request();
}

}  // namespace
