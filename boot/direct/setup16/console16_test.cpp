/*
 * Checks the console's formatter, its screen and serial output, and its keyboard waits against a
 * fake BIOS and fake CPU. Formatter cases call setup_sprintf() on a local buffer and compare text
 * and length, while output cases read the recorded screen and port traffic. Keyboard cases play a
 * key_script through the int 0x16 and int 0x1a handlers, which share its position and clock count.
 * Those handlers refer to the script, so it must outlive the calls under test.
 */
#include <functional>

// Some cases feed the formatter what a compiler would refuse to check: bad
// conversions, a lone '%', words for pointers.
#pragma clang diagnostic ignored "-Wformat"
#pragma clang diagnostic ignored "-Wformat-invalid-specifier"
#pragma clang diagnostic ignored "-Wformat-extra-args"

#include "tests/support/setup16_test_support.h"

namespace {

using console16 = setup16_test;

std::string formatted(const std::function<int(char *, uint32_t)> &format, int *length = nullptr) {
    char buffer[256];
    // A filler other than zero, so that a missing NUL shows up as extra text.
    memset(buffer, 0x55, sizeof buffer);
    int n = format(buffer, sizeof buffer);
    if (length != nullptr) {
        *length = n;
    }
    return std::string(buffer);
}

TEST_F(console16, formatter_conversions) {
    struct Case {
        const char *expected;
        // A callable per row, because each format takes its own number and types of arguments.
        std::function<int(char *, uint32_t)> format;
    };
    const Case cases[] = {
        {"    x", [](char *b, uint32_t n) { return setup_sprintf(b, n, "%5c", 'x'); }},
        {"x    |", [](char *b, uint32_t n) { return setup_sprintf(b, n, "%-5c|", 'x'); }},
        {"[]", [](char *b, uint32_t n) { return setup_sprintf(b, n, "[%.0s]", "abc"); }},
        {"abc", [](char *b, uint32_t n) { return setup_sprintf(b, n, "%.3s", "abcdef"); }},
        {"   ab|ab   |",
         [](char *b, uint32_t n) { return setup_sprintf(b, n, "%5s|%-5s|", "ab", "ab"); }},
        {"0xff 0XFF 010",
         [](char *b, uint32_t n) { return setup_sprintf(b, n, "%#x %#X %#o", 255, 255, 8); }},
        {"-0000005", [](char *b, uint32_t n) { return setup_sprintf(b, n, "%08.3d", -5); }},
        {"     -005", [](char *b, uint32_t n) { return setup_sprintf(b, n, "%9.3d", -5); }},
        {"+5 5| 5", [](char *b, uint32_t n) { return setup_sprintf(b, n, "%+d %d|% d", 5, 5, 5); }},
        {"00001234", [](char *b, uint32_t n) { return setup_sprintf(b, n, "%p", 0x1234u); }},
        {"  1234", [](char *b, uint32_t n) { return setup_sprintf(b, n, "%6p", 0x1234u); }},
        {"%q", [](char *b, uint32_t n) { return setup_sprintf(b, n, "%q"); }},
        {"abc%", [](char *b, uint32_t n) { return setup_sprintf(b, n, "abc%"); }},
        {"50%", [](char *b, uint32_t n) { return setup_sprintf(b, n, "%d%%", 50); }},
        {"-1 65535",
         [](char *b, uint32_t n) { return setup_sprintf(b, n, "%hd %hu", 0x1ffff, 0x1ffff); }},
        {"-1 4294967295",
         [](char *b, uint32_t n) { return setup_sprintf(b, n, "%ld %lu", -1, -1); }},
        {"7   |", [](char *b, uint32_t n) { return setup_sprintf(b, n, "%*d|", -4, 7); }},
        {"  007", [](char *b, uint32_t n) { return setup_sprintf(b, n, "%*.*d", 5, 3, 7); }},
        {"0", [](char *b, uint32_t n) { return setup_sprintf(b, n, "%x", 0); }},
        {"2147483648 -2147483648",
         [](char *b, uint32_t n) {
             // One bit pattern read both ways. Negating it in 32 bits gives the same word, so the
             // digits match and only the sign differs.
             return setup_sprintf(b, n, "%u %d", 0x80000000u, 0x80000000u);
         }},
        // The video menu's line.
        {"0 F00   80x25      VGA   ",
         [](char *b, uint32_t n) {
             // "%4dx" gives "  80x", "%-7s" fills "25" up to seven columns and "%-6s" fills "VGA"
             // up to six.
             return setup_sprintf(b, n, "%c %03X %4dx%-7s %-6s", '0', 0xf00, 80, "25", "VGA");
         }},
    };
    for (const Case &c : cases) {
        int length = 0;
        std::string text = formatted(c.format, &length);
        EXPECT_EQ(text, c.expected);
        // The result counts the characters without the NUL.
        EXPECT_EQ(length, static_cast<int>(strlen(c.expected))) << c.expected;
    }
}

TEST_F(console16, count_conversion_stores_the_characters_so_far) {
    char buffer[32];
    // Starts at a value no count can have, so a conversion that stores nothing is noticed.
    int seen = -1;
    setup_sprintf(buffer, sizeof buffer, "abc%nde", &seen);
    EXPECT_EQ(seen, 3);
    EXPECT_STREQ(buffer, "abcde");
}

// The formatter must never write past the buffer it was given, whatever the
// conversions produce.
TEST_F(console16, output_is_cut_at_the_buffer_size) {
    struct Case {
        uint32_t size;
        const char *expected;
    };
    // The full text has 10 + 4 = 14 characters and needs 15 bytes with its NUL. Size 14 thus loses
    // just the final 2, and size 1 leaves room for the NUL alone.
    const Case cases[] = {
        {1, ""}, {4, "abc"}, {8, "abcdefg"}, {14, "abcdefghij  4"}, {64, "abcdefghij  42"}};
    for (const Case &c : cases) {
        // Eight marked bytes follow the part the formatter may use, and any write past the limit
        // changes one.
        std::vector<char> buffer(c.size + 8, '#');
        int n = setup_sprintf(buffer.data(), c.size, "%s%4d", "abcdefghij", 42);
        EXPECT_STREQ(buffer.data(), c.expected);
        EXPECT_EQ(n, static_cast<int>(strlen(c.expected)));
        for (uint32_t i = c.size; i < buffer.size(); i++) {
            EXPECT_EQ(buffer[i], '#') << "byte " << i << " written with size " << c.size;
        }
    }
    char untouched = '#';
    // With size 0 not even the NUL may be written.
    EXPECT_EQ(setup_sprintf(&untouched, 0, "abc"), 0);
    EXPECT_EQ(untouched, '#');
}

TEST_F(console16, printf_output_longer_than_its_buffer_is_cut) {
    std::string long_text(3000, 'z');
    int n = setup_tty_printf("%s", long_text.c_str());
    // One byte of the print buffer goes to the NUL, and the screen must show exactly the
    // characters that were counted.
    EXPECT_EQ(n, static_cast<int>(setup_print_buffer_size) - 1);
    EXPECT_EQ(fake_bios().screen, std::string(setup_print_buffer_size - 1, 'z'));
}

TEST_F(console16, line_feed_gets_a_carriage_return_on_screen_and_serial) {
    uart_base_port = 0x3f8;
    // 0x3fd is the line status register, base + 5, and 0x20 its "transmitter empty" bit, so every
    // byte can go out at once.
    fake_cpu().port_in = [](uint16_t port) -> uint8_t { return port == 0x3fd ? 0x20 : 0; };
    setup_tty_string("a\nb\r");
    EXPECT_EQ(fake_bios().screen, "a\r\nb\r");
    // The line feed becomes two bytes here too, while a lone '\r' passes through unchanged.
    EXPECT_EQ(writes_to(0x3f8), (std::vector<uint16_t>{'a', '\r', '\n', 'b', '\r'}));
    // Every teletype call: AH = 0x0e, page 0 colour 7, one character.
    for (const fake_bios_call &c : fake_bios().calls) {
        EXPECT_EQ(c.interrupt, 0x10);
        EXPECT_EQ(high8(c.in.eax), 0x0e);
        EXPECT_EQ(uint32_t{c.in.ebx}, 0x0007u);
        EXPECT_EQ(uint32_t{c.in.ecx}, 1u);
    }
}

TEST_F(console16, no_serial_port_means_no_port_traffic) {
    setup_tty_string("quiet\n");
    EXPECT_EQ(fake_bios().screen, "quiet\r\n");
    EXPECT_TRUE(fake_cpu().port_writes.empty());
    // Reads count as well: polling the status of a port that is not there would show up here.
    EXPECT_TRUE(fake_cpu().port_reads.empty());
}

TEST_F(console16, a_transmitter_that_never_empties_costs_a_bounded_wait) {
    uart_base_port = 0x2f8;
    fake_cpu().port_in = [](uint16_t) -> uint8_t { return 0x00; };
    setup_tty_char('x');
    // The status never turns ready, so the wait runs through all 65535 polls. The byte is then
    // sent anyway.
    EXPECT_EQ(fake_cpu().port_reads.size(), 65535u);
    EXPECT_EQ(writes_to(0x2f8), (std::vector<uint16_t>{'x'}));
}

// A keyboard with keys queued (0 = no key yet on that poll) and a clock whose
// seconds move on at every read.
struct key_script {
    std::vector<int> pending;  // per poll: a key code, or -1 for none
    // The next entry to play. A -1 is used up by the poll that sees it, while a key, 0 included,
    // stays until a read takes it.
    size_t poll = 0;
    int clock_reads = 0;
};

void install_keyboard_and_clock(key_script &script) {
    fake_bios().handlers[0x16] = [&script](int_register_frame &regs) {
        // Past the end of the script, every poll finds no key.
        const int key = script.poll < script.pending.size() ? script.pending[script.poll] : -1;
        if (high8(regs.eax) == 0x01) {
            script.poll++;
            // The zero flag set means that no key is waiting.
            regs.eflags = key < 0 ? (regs.eflags | eflags_zero) : (regs.eflags & ~eflags_zero);
            if (key >= 0) {
                script.poll--;  // the read takes it
            }
        } else if (high8(regs.eax) == 0x00) {
            regs.eax = static_cast<uint32_t>(key < 0 ? 0 : key);
            script.poll++;
        }
    };
    fake_bios().handlers[0x1a] = [&script](int_register_frame &regs) {
        if (high8(regs.eax) == 0x02) {
            // The seconds belong in DH, hence the shift by 8. They are plain binary, which is
            // enough for a wait that only compares them.
            regs.edx = static_cast<uint32_t>((script.clock_reads++ % 60) << 8);
        }
    };
}

TEST_F(console16, timed_key_wait) {
    struct Case {
        const char *name;
        std::vector<int> pending;
        int expected;
        int clock_reads;
    };
    // The wait reads the clock once at the start and once after each empty poll. Three empty polls
    // before the space therefore make 1 + 3 = 4 reads, and a key at once needs only the first.
    const Case cases[] = {
        // The seconds change at every read: 30 changes need 31 reads.
        {"no key", {}, 0, 31},
        {"key at once", {0x0d}, 0x0d, 1},
        {"key after three polls", {-1, -1, -1, ' '}, ' ', 4},
        {"a key without a character ends the wait like a time-out", {-1, 0}, 0, 2},
    };
    for (const Case &c : cases) {
        setup16_state_reset();
        key_script script{c.pending};
        install_keyboard_and_clock(script);
        EXPECT_EQ(key_wait_timeout(), c.expected) << c.name;
        EXPECT_EQ(script.clock_reads, c.clock_reads) << c.name;
    }
}

TEST_F(console16, key_flush_reads_every_waiting_key) {
    key_script script{{'a', 'b', -1}};
    install_keyboard_and_clock(script);
    setup_key_flush();
    EXPECT_EQ(bios_calls_of(0x16, 0x00), 2);
    // Two polls find the keys 'a' and 'b', and the third finds none and ends the flush. A read
    // follows only the first two.
    EXPECT_EQ(bios_calls_of(0x16, 0x01), 3);
}

}  // namespace
