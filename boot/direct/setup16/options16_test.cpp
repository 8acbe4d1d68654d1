#include <optional>

#include "boot/common/option_serial_cases.h"
#include "tests/support/setup16_test_support.h"

namespace {

using options16 = setup16_test;

// The loader's cases, through the program's segment reader.
TEST_F(options16, value_lookup) {
    for (const option_value_case &c : option_value_cases) {
        set_command_line(c.command_line);
        char buffer[80];
        memset(buffer, 'z', sizeof buffer);
        EXPECT_EQ(option_value_lookup(c.name, buffer, c.size), c.expected) << c.command_line;
        EXPECT_STREQ(buffer, c.expected_buffer) << c.command_line;
        EXPECT_EQ(buffer[c.size], 'z') << c.command_line << ": stored past size";
    }
}

TEST_F(options16, flag_lookup_gives_the_first_position) {
    for (const option_flag_case &c : option_flag_cases) {
        set_command_line(c.command_line);
        EXPECT_EQ(option_flag_lookup(c.word), c.expected) << c.command_line << " / " << c.word;
    }
}

// Without a command line, or with one a real-mode program cannot reach,
// every value is absent and every flag present.
TEST_F(options16, a_command_line_out_of_reach_answers_minus_one) {
    for (uint32_t address : {0u, 0x100000u, 0x7fff0000u}) {
        setup_boot_params.hdr.cmd_line_ptr = address;
        char buffer[8] = "keep";
        EXPECT_EQ(option_value_lookup("console", buffer, sizeof buffer), -1) << address;
        EXPECT_STREQ(buffer, "keep");
        EXPECT_EQ(option_flag_lookup("debug"), -1) << address;
    }
}

// The text is read through segment address >> 4 up to the segment's end:
// 65,536 - (address & 0xf) bytes at most.
TEST_F(options16, scan_stops_at_the_end_of_the_segment) {
    const uint32_t address = 0x2000f;
    const uint32_t window = 0x10000 - 0xf;
    struct Case {
        const char *tail;  // ends exactly at the window's end, no NUL
        bool flag_found;
    };
    const Case cases[] = {{" debug", false}, {" debug ", true}, {" debu", false}};
    for (const Case &c : cases) {
        setup16_state_reset();
        uint8_t *text = fake_low_memory() + address;
        memset(text, 'a', window);
        const size_t tail = strlen(c.tail);
        memcpy(text + window - tail, c.tail, tail);
        text[window] = ' ';  // beyond the window: never read
        setup_boot_params.hdr.cmd_line_ptr = address;
        const int found = option_flag_lookup("debug");
        if (c.flag_found) {
            EXPECT_EQ(found, static_cast<int>(window - tail + 2)) << c.tail;
        } else {
            EXPECT_EQ(found, 0) << c.tail;
        }
    }
    // A value cut by the window ends there.
    uint8_t *text = fake_low_memory() + address;
    memset(text, ' ', window);
    memcpy(text + window - 6, "edd=on", 6);
    memcpy(text + window, "off", 4);
    char value[8];
    EXPECT_EQ(option_value_lookup("edd", value, sizeof value), 2);
    EXPECT_STREQ(value, "on");
}

TEST_F(options16, number_parsing) {
    struct Case {
        const char *text;
        uint32_t base;
        uint64_t expected;
        size_t consumed;
    };
    const Case cases[] = {
        {"0x", 0, 0, 1},
        {"0x1f", 0, 31, 4},
        {"077", 0, 63, 3},
        {"12abc", 10, 12, 2},
        {"0x2f8", 16, 0x2f8, 5},
        {"2f8,", 16, 0x2f8, 3},
        {"115200n8", 0, 115200, 6},
        {"", 0, 0, 0},
    };
    for (const Case &c : cases) {
        const char *end = nullptr;
        EXPECT_EQ(parse_ulong_auto(c.text, &end, c.base), c.expected) << c.text;
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed) << c.text;
    }
}

// What the serial set-up programmed: the port and the divisor written with
// the divisor latch open, or nothing.
struct programmed_uart {
    uint16_t port;
    uint16_t divisor;
};

std::optional<programmed_uart> programmed() {
    const auto &writes = fake_cpu().port_writes;
    for (size_t i = 0; i + 3 < writes.size(); i++) {
        // line control with the latch bit, then divisor low and high
        if ((writes[i].value & 0x80) != 0 && writes[i + 1].port + 3 == writes[i].port) {
            const uint16_t port = writes[i + 1].port;
            return programmed_uart{
                port, static_cast<uint16_t>(writes[i + 1].value | (writes[i + 2].value << 8))};
        }
    }
    return std::nullopt;
}

// The loader's cases, through the program's port table.
TEST_F(options16, serial_console_from_the_command_line) {
    for (const serial_setup_case &c : serial_setup_cases) {
        setup16_state_reset();
        set_command_line(c.command_line);
        const uint8_t low = c.latch_low;
        const uint8_t high = c.latch_high;
        // The divisor latch at base + 0 and + 1, 8N1 in line control.
        fake_cpu().port_in = [low, high](uint16_t port) -> uint8_t {
            switch (port & 7) {
                case 0:
                    return low;
                case 1:
                    return high;
                case 3:
                    return 0x03;
                default:
                    return 0;
            }
        };
        serial_console_setup();
        std::optional<programmed_uart> uart = programmed();
        EXPECT_EQ(uart_base_port, c.port) << c.command_line;
        if (c.divisor < 0) {
            EXPECT_FALSE(uart.has_value()) << c.command_line;
            EXPECT_TRUE(fake_cpu().port_writes.empty()) << c.command_line;
            continue;
        }
        ASSERT_TRUE(uart.has_value()) << c.command_line;
        EXPECT_EQ(uart->port, c.port) << c.command_line;
        EXPECT_EQ(uart->divisor, c.divisor) << c.command_line;
        // 8N1 with the latch closed again at the end.
        EXPECT_EQ(writes_to(c.port + 3).back(), 0x03) << c.command_line;
    }
}

}  // namespace
