#include "boot/efistub/stub_console.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fakes/firmware/fake_firmware.h"

namespace {

class stub_console : public ::testing::Test {
protected:
    void SetUp() override {
        fake_fw_reset(fake_fw_width::x64);
        stub_verbosity = stub_verbosity_default;
    }
    void TearDown() override { stub_verbosity = stub_verbosity_default; }
};

// Level filter, prefix and result, by level marker and verbosity.
TEST_F(stub_console, levels_prefix_and_filter) {
    struct Case {
        int32_t verbosity;
        const char *format;
        const char *printed;
        int32_t result;
    };
    const Case cases[] = {
        {5, STUB_ERROR "x\n", "EFI stub: ERROR: x\r\n", 9},
        {1, STUB_ERROR "x\n", "", 0},
        {5, STUB_WARNING "w\n", "EFI stub: WARNING: w\r\n", 11},
        {4, STUB_WARNING "w\n", "", 0},
        {5, STUB_INFO "UEFI Secure Boot is enabled.\n", "", 0},
        {10, STUB_INFO "UEFI Secure Boot is enabled.\n",
         "EFI stub: UEFI Secure Boot is enabled.\r\n", 29},
        {5, STUB_DEBUG "d\n", "", 0},
        {10, STUB_DEBUG "d\n", "EFI stub: DEBUG: d\r\n", 9},
        {8, "\0017seven\n", "EFI stub: seven\r\n", 6},
        {1, "\0010zero\n", "EFI stub: zero\r\n", 5},
        {0, "\0010zero\n", "", 0},
        // Without a level, and as a continuation: always, without prefix.
        {0, "plain\n", "plain\r\n", 6},
        {-3, "plain\n", "plain\r\n", 6},
        {0, STUB_CONTINUATION "more\n", "more\r\n", 5},
        // SOH followed by anything else is text. ("\0017" is SOH and "7".)
        {0, "\0019odd", "\0019odd", 5},
        {0, "\0018odd", "\0018odd", 5},
        {0, "", "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.format + (c.format[0] == 1 ? 1 : 0));
        fake_fw().conout.clear();
        stub_verbosity = c.verbosity;
        EXPECT_EQ(stub_log_message(c.format), c.result);
        EXPECT_EQ(fake_fw_conout_utf8(), c.printed);
    }
}

TEST_F(stub_console, formats_its_arguments) {
    EXPECT_EQ(stub_log_message(STUB_ERROR "%s detected: 0x%llx\n", "memmap=", 0x1fULL), 30);
    EXPECT_EQ(fake_fw_conout_utf8(), "EFI stub: ERROR: memmap= detected: 0x1f\r\n");
}

// The formatted text (the prefix aside) is held to 255 bytes; a longer one
// is cut there, followed by the notice, and reported as -1.
TEST_F(stub_console, long_messages_are_truncated) {
    struct Case {
        size_t length;
        bool levelled;
    };
    const Case cases[] = {{254, false}, {255, false}, {256, false},
                          {300, false}, {255, true},  {256, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        fake_fw().conout.clear();
        const std::string body(c.length, 'm');
        const std::string format = (c.levelled ? std::string(STUB_ERROR).substr(0, 2) : "") + body;
        const int32_t result = stub_log_message(format.c_str());
        const std::string prefix = c.levelled ? "EFI stub: " : "";
        if (c.length <= 255) {
            EXPECT_EQ(result, static_cast<int32_t>(c.length));
            EXPECT_EQ(fake_fw_conout_utf8(), prefix + body);
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(fake_fw_conout_utf8(),
                      prefix + body.substr(0, 255) + "[Message truncated]\r\n");
        }
    }
}

// UTF-8 to UCS-2: well-formed characters become their units, anything
// malformed goes out byte by byte.
TEST_F(stub_console, utf8_becomes_ucs2) {
    struct Case {
        const char *what;
        std::string bytes;
        std::u16string units;
    };
    const Case cases[] = {
        {"two bytes", "\xc3\xa9", u"\u00e9"},
        {"three bytes", "\xe2\x82\xac", u"\u20ac"},
        {"four bytes: a surrogate pair", "\xf0\x9f\x98\x80", u"\xd83d\xde00"},
        {"the highest scalar value", "\xf4\x8f\xbf\xbf", u"\xdbff\xdfff"},
        {"overlong", "\xc0\x80", u"\u00c0\u0080"},
        {"overlong three", "\xe0\x80\xaf", u"\u00e0\u0080\u00af"},
        {"a surrogate value", "\xed\xa0\x80", u"\u00ed\u00a0\u0080"},
        {"beyond 0x10FFFF", "\xf4\x90\x80\x80", u"\u00f4\u0090\u0080\u0080"},
        {"a lone continuation byte", "a\x80z", u"a\u0080z"},
        {"five leading ones", "\xf8\x88", u"\u00f8\u0088"},
        {"a sequence cut short",
         "\xe2\x82"
         "A",
         u"\u00e2\u0082A"},
        {"a sequence cut by the end", "x\xe2\x82", u"x\u00e2\u0082"},
        {"line feeds get a carriage return", "a\nb\n", u"a\r\nb\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake_fw().conout.clear();
        conout_write_utf8(c.bytes.c_str());
        EXPECT_EQ(fake_fw().conout, c.units);
    }
}

// The text reaches the firmware in chunks of at most 127 units: flushed
// once 126 are held, and one character adds at most two.
TEST_F(stub_console, text_goes_out_in_bounded_chunks) {
    struct Case {
        const char *what;
        std::string text;
        std::vector<size_t> chunks;
    };
    const Case cases[] = {
        {"300 plain characters", std::string(300, 'a'), {126, 126, 48}},
        {"a line feed at the edge", std::string(125, 'a') + "\nb", {127, 1}},
        {"a pair at the edge", std::string(125, 'a') + "\xf0\x9f\x98\x80" + "b", {127, 1}},
        {"line feeds only", std::string(64, '\n'), {126, 2}},
        {"empty", "", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake_fw().conout_chunks.clear();
        conout_write_utf8(c.text.c_str());
        std::vector<size_t> sizes;
        for (const auto &chunk : fake_fw().conout_chunks) {
            sizes.push_back(chunk.size());
        }
        EXPECT_EQ(sizes, c.chunks);
    }
}

// On 32-bit firmware ConOut and its OutputString come from the IA-32
// tables, and the chunk is handed as a 32-bit address.
TEST(stub_console_ia32, messages_reach_a_32bit_console) {
    fake_fw_reset(fake_fw_width::ia32);
    stub_verbosity = stub_verbosity_default;
    fake_fw_run_low([] {
        EXPECT_EQ(stub_log_message(STUB_WARNING "caf\xc3\xa9 %d\n", 7), 17);
        EXPECT_EQ(stub_log_message(STUB_INFO "hidden\n"), 0);
    });
    EXPECT_EQ(fake_fw().conout, u"EFI stub: WARNING: caf\u00e9 7\r\n");
    EXPECT_TRUE(fake_fw().violations.empty());
}

}  // namespace
