#include "boot/common/options.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "boot/base/fake_phys.h"
#include "boot/common/boot_params.h"
#include "boot/common/option_serial_cases.h"

namespace {

uint64_t address_of(const void *p) {
    return reinterpret_cast<uintptr_t>(p);
}

TEST(Options, ValueLookup) {
    for (const option_value_case &c : option_value_cases) {
        char buffer[80];
        memset(buffer, 'z', sizeof buffer);
        const int32_t result =
            option_value_lookup_at(address_of(c.command_line), c.name, buffer, c.size);
        EXPECT_EQ(result, c.expected) << c.command_line;
        EXPECT_STREQ(buffer, c.expected_buffer) << c.command_line;
        EXPECT_EQ(buffer[c.size], 'z') << c.command_line << ": stored past size";
    }
}

TEST(Options, ValueLookupLeavesBufferAloneWithoutRoomOrCommandLine) {
    char buffer[8];
    memset(buffer, 'z', sizeof buffer);
    EXPECT_EQ(option_value_lookup_at(0, "a", buffer, sizeof buffer), -1);
    EXPECT_EQ(buffer[0], 'z');
    EXPECT_EQ(option_value_lookup_at(address_of("a=xyz"), "a", buffer, 0), 3);
    EXPECT_EQ(buffer[0], 'z');
}

TEST(Options, FlagLookup) {
    for (const option_flag_case &c : option_flag_cases) {
        EXPECT_EQ(option_flag_lookup_at(address_of(c.command_line), c.word), c.expected)
            << c.command_line << " / " << c.word;
    }
    EXPECT_EQ(option_flag_lookup_at(0, "nokaslr"), -1);
}

// The lookups read no byte past the 64 KiB window that follows the command
// line's 16-byte-aligned start. The window is allocated exactly, so a read
// past it is an AddressSanitizer report.
TEST(Options, ScanWindowEndsTheText) {
    struct Case {
        uint64_t offset;   // of the command line within the window
        const char *head;  // placed at the command line's start
        const char *tail;  // placed so that it ends at the window's end
        const char *word;  // flag looked up
        int32_t flag_expected;
        const char *name;  // value looked up
        int32_t value_expected;
    };
    const Case cases[] = {
        // The value runs up to the window's end: it is cut there.
        {15, "a=", "", "zz", 0, "a", 65521 - 2},
        {0, "a=", "", "zz", 0, "a", 65536 - 2},
        {1, "a=", "", "zz", 0, "a", 65535 - 2},
        // A word that ends exactly at the window's end does not count, one
        // with a blank after it does.
        {15, "b", " nokaslr", "nokaslr", 0, "a", -1},
        {15, "b", " nokaslr ", "nokaslr", 65521 - 7, "a", -1},
        {0, "b", " a=xy", "zz", 0, "a", 2},
    };
    uint8_t *window = static_cast<uint8_t *>(aligned_alloc(4096, option_scan_window));
    ASSERT_NE(window, nullptr);
    for (const auto &c : cases) {
        memset(window, 'q', option_scan_window);
        uint8_t *text = window + c.offset;
        memcpy(text, c.head, strlen(c.head));
        const size_t tail = strlen(c.tail);
        memcpy(window + option_scan_window - tail, c.tail, tail);
        EXPECT_EQ(option_flag_lookup_at(address_of(text), c.word), c.flag_expected)
            << c.offset << c.tail;
        char buffer[16];
        EXPECT_EQ(option_value_lookup_at(address_of(text), c.name, buffer, sizeof buffer),
                  c.value_expected)
            << c.offset << c.tail;
    }
    free(window);
}

// The plain lookups take the command line from the page: a low half in the
// header and a high half in the page, and a low address maps to the
// stand-in for low memory.
TEST(Options, LookupsReadTheActivePage) {
    alignas(4096) static boot_params page;
    static char high_text[] = "x earlyprintk=serial,ttyS1 nokaslr";
    struct Case {
        uint64_t address;
        int32_t flag_expected;
        int32_t value_expected;
        const char *value;
    };
    constexpr uint64_t low_address = 0x20000;
    const char low_text[] = "nokaslr earlyprintk=vga";
    memcpy(fake_low_memory() + low_address, low_text, sizeof low_text);
    const Case cases[] = {
        {address_of(high_text), 28, 12, "serial,ttyS1"},
        {low_address, 1, 3, "vga"},
        {0, -1, -1, ""},
    };
    const uint64_t saved = active_boot_params;
    for (const auto &c : cases) {
        memset(&page, 0, sizeof page);
        page.hdr.cmd_line_ptr = static_cast<uint32_t>(c.address);
        page.ext_cmd_line_ptr = static_cast<uint32_t>(c.address >> 32);
        active_boot_params = address_of(&page);
        EXPECT_EQ(command_line_address(), c.address);
        EXPECT_EQ(option_flag_lookup("nokaslr"), c.flag_expected);
        char buffer[32] = "";
        EXPECT_EQ(option_value_lookup("earlyprintk", buffer, sizeof buffer), c.value_expected);
        EXPECT_STREQ(buffer, c.value);
    }
    active_boot_params = saved;
    fake_low_memory_reset();
}

}  // namespace
