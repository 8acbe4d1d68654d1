/*
 * Tests the serial set-up and the fatal error path against a fake CPU that logs port reads and
 * writes. The fixture points the loader's globals at its own page and UART values; a test sets a
 * command line, runs the set-up and compares uart_base_port and the logged accesses with what it
 * expects. Since the loader's state is global, tests that loop over cases clear the write log
 * before each run that they judge by it.
 */
#include "boot/common/serial.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "boot/common/boot_params.h"
#include "boot/common/console.h"
#include "boot/common/option_serial_cases.h"
#include "boot/common/port_access.h"
#include "tests/fakes/cpu/fake_cpu.h"

namespace {

// A page whose command line the test sets, the plain port instructions of
// the fake CPU in the port table, and a UART whose line control and divisor
// latch read back as the test says. The loader globals are put back after
// each test.
class Serial : public ::testing::Test {
protected:
    void SetUp() override {
        // The globals are saved before anything below overwrites them. TearDown has to put them
        // back, because active_boot_params will point into this fixture object, which does not
        // outlive the test.
        saved_ports_ = port_access_table;
        saved_page_ = active_boot_params;
        saved_uart_ = uart_base_port;
        saved_rows_ = screen_rows;
        saved_columns_ = screen_columns;
        fake_cpu_reset();
        install_default_port_access();
        uart_base_port = 0;
        screen_rows = 0;
        screen_columns = 0;
        memset(&page_, 0, sizeof page_);
        active_boot_params = reinterpret_cast<uintptr_t>(&page_);
        // The hook captures this, so it must not be called once the fixture is gone.
        fake_cpu().port_in = [this](uint16_t port) -> uint8_t {
            // The low three bits select the register for any base that is a multiple of 8: 0x2fb
            // and 0x3fb both give 3, line control.
            switch (port & 7) {
                case uart_line_control:
                    // Reads return the fields whatever was written before. The fake does not track
                    // the latch bit either, so the order of accesses can be checked only from the
                    // logs.
                    return line_control_;
                case uart_data:
                    return latch_low_;
                case uart_interrupt_enable:
                    return latch_high_;
                case 5:
                    return 0x20;  // transmitter ready
                default:
                    return 0xff;
            }
        };
    }

    void TearDown() override {
        port_access_table = saved_ports_;
        active_boot_params = saved_page_;
        uart_base_port = saved_uart_;
        screen_rows = saved_rows_;
        screen_columns = saved_columns_;
        fake_cpu_reset();
    }

    void set_command_line(const char *text) {
        // The page holds only an address, so the text is kept in a member that lives as long as
        // the page. A later call may move the string, which is why the address is taken again each
        // time.
        command_line_ = text;
        const uint64_t address = reinterpret_cast<uintptr_t>(command_line_.c_str());
        page_.hdr.cmd_line_ptr = static_cast<uint32_t>(address);
        page_.ext_cmd_line_ptr = static_cast<uint32_t>(address >> 32);
    }

    // The divisor written with the divisor latch open at the UART whose
    // modem control was set; -1 when no UART was programmed.
    int32_t programmed_divisor(uint32_t *port_out) {
        // The first pass finds the base from the modem control write, which uart_program makes but
        // uart_current_baud does not; merely reading a rate back therefore does not count as
        // programming.
        uint32_t base = 0;
        for (const auto &w : fake_cpu().port_writes) {
            if (w.value == uart_modem_dtr_rts && (w.port & 7) == uart_modem_control) {
                base = w.port - uart_modem_control;
            }
        }
        *port_out = base;
        if (base == 0) {
            return -1;
        }
        // The second pass replays the writes in order, because the data and interrupt enable ports
        // reach the divisor only while the latch is open. The 0x00 that uart_program first writes
        // to interrupt enable comes with the latch closed and is skipped.
        bool latch_open = false;
        int32_t low = -1;
        int32_t high = -1;
        for (const auto &w : fake_cpu().port_writes) {
            if (w.port == base + uart_line_control) {
                latch_open = (w.value & uart_divisor_latch) != 0;
            } else if (latch_open && w.port == base + uart_data) {
                low = w.value;
            } else if (latch_open && w.port == base + uart_interrupt_enable) {
                high = w.value;
            }
        }
        // -2 marks a UART that was set up without both divisor halves. With high 1 and low 0x80
        // the result is 256 + 128 = 384, the divisor for 300 baud.
        return low < 0 || high < 0 ? -2 : high * 256 + low;
    }

    boot_params page_;
    std::string command_line_;
    uint8_t line_control_ = 0x03;
    uint8_t latch_low_ = 0;
    uint8_t latch_high_ = 0;

private:
    port_access_ops saved_ports_;
    uint64_t saved_page_;
    uint32_t saved_uart_;
    uint32_t saved_rows_;
    uint32_t saved_columns_;
};

TEST_F(Serial, SetupForms) {
    for (const serial_setup_case &c : serial_setup_cases) {
        fake_cpu().port_writes.clear();
        fake_cpu().port_reads.clear();
        // A port left from the previous case would keep "console" from being looked at, since that
        // is read only while the base port is 0.
        uart_base_port = 0;
        latch_low_ = c.latch_low;
        latch_high_ = c.latch_high;
        set_command_line(c.command_line);
        serial_console_setup();
        EXPECT_EQ(uart_base_port, c.port) << c.command_line;
        uint32_t programmed_port = 0;
        EXPECT_EQ(programmed_divisor(&programmed_port), c.divisor) << c.command_line;
        EXPECT_EQ(programmed_port, c.port) << c.command_line;
        // A command line that selects no port must not touch the hardware at all, not even with a
        // read.
        if (c.port == 0) {
            EXPECT_TRUE(fake_cpu().port_writes.empty()) << c.command_line;
            EXPECT_TRUE(fake_cpu().port_reads.empty()) << c.command_line;
        }
    }
}

TEST_F(Serial, ProgrammingOrder) {
    line_control_ = 0x9b;  // DLAB left open and other bits set
    set_command_line("earlyprintk=serial,ttyS1,115200");
    serial_console_setup();
    // The line control read still gives 0x9b after the write of 0x03. Opening the latch leaves
    // 0x9b, as bit 7 is already set, and closing it gives 0x9b & ~0x80 = 0x1b. The divisor for
    // 115200 is 1, sent as low 0x01 and high 0x00.
    const std::vector<fake_port_write> expected = {
        {0x2fb, 0x03, 1}, {0x2f9, 0x00, 1}, {0x2fa, 0x00, 1}, {0x2fc, 0x03, 1},
        {0x2fb, 0x9b, 1}, {0x2f8, 0x01, 1}, {0x2f9, 0x00, 1}, {0x2fb, 0x1b, 1},
    };
    EXPECT_EQ(fake_cpu().port_writes, expected);
    // The rate is given, so the latch is not read back; the one read fetches line control before
    // the latch is opened.
    EXPECT_EQ(fake_cpu().port_reads, std::vector<uint16_t>{0x2fb});
}

TEST_F(Serial, ConsoleReadsTheRateBackWithTheLatchOpen) {
    line_control_ = 0x03;
    latch_low_ = 0x06;
    set_command_line("console=uart,io,0x3f8");
    serial_console_setup();
    // The first three reads fetch line control and both latch halves for the current rate; the
    // fourth is uart_program reading line control again.
    const std::vector<uint16_t> reads = {0x3fb, 0x3f8, 0x3f9, 0x3fb};
    EXPECT_EQ(fake_cpu().port_reads, reads);
    ASSERT_GE(fake_cpu().port_writes.size(), 2u);
    EXPECT_EQ(fake_cpu().port_writes[0], (fake_port_write{0x3fb, 0x83, 1}));
    EXPECT_EQ(fake_cpu().port_writes[1], (fake_port_write{0x3fb, 0x03, 1}));
    uint32_t port = 0;
    // The rate survives the round trip: 115200 / 6 = 19200 baud, and 115200 / 19200 = 6.
    EXPECT_EQ(programmed_divisor(&port), 6);
}

// With the port table empty (the UEFI road) the set-up calls no entry.
TEST_F(Serial, EmptyPortTableIsNeverCalled) {
    port_access_table = port_access_ops{};
    set_command_line("console=uart,io,0x3f8");
    serial_console_setup();
    // The port is still chosen, because it comes from the text alone. The skipped reads give 0xff,
    // so the latch seems to hold 65535 and the rate becomes 115200 / 65535 = 1, not a division by
    // zero.
    EXPECT_EQ(uart_base_port, 0x3f8u);
    EXPECT_TRUE(fake_cpu().port_writes.empty());
    EXPECT_TRUE(fake_cpu().port_reads.empty());
}

// Collects the bytes sent to the data port. The low divisor half goes to the same port, so the log
// must hold no set-up writes when this is called.
std::string serial_output(uint32_t port) {
    std::string out;
    for (const auto &w : fake_cpu().port_writes) {
        if (w.port == port && w.width == 1) {
            out.push_back(static_cast<char>(w.value));
        }
    }
    return out;
}

TEST_F(Serial, FatalFormattedFramesTheMessageAndHalts) {
    uart_base_port = 0x3f8;
    struct Case {
        const char *name;
        void (*raise)();
        const char *expected_text;  // as sent, with CR before LF
    };
    const Case cases[] = {
        {"trailing newline dropped", [] { fatal_formatted("TDX: Failed to accept memory\n"); },
         "TDX: Failed to accept memory"},
        {"arguments", [] { fatal_formatted("code %d at %#lx: %s\n", -5, uint64_t{0x1000}, "x"); },
         "code -5 at 0x1000: x"},
        {"one newline only", [] { fatal_formatted("a\n\n"); }, "a\r\n"},
        {"no newline", [] { fatal_formatted("plain"); }, "plain"},
        {"newline alone", [] { fatal_formatted("\n"); }, ""},
        {"empty", [] { fatal_formatted(""); }, ""},
        {"unknown conversion ends the text", [] { fatal_formatted("stop %z here\n"); }, "stop "},
    };
    for (const auto &c : cases) {
        fake_cpu().port_writes.clear();
        // fatal_formatted does not return; the fake halt leaves it by an exception, which lets the
        // loop go on to the next case.
        EXPECT_THROW(c.raise(), fake_halt) << c.name;
        EXPECT_EQ(serial_output(0x3f8),
                  std::string("\r\n\r\n") + c.expected_text + "\r\n\r\n -- System halted")
            << c.name;
    }
}

// Only a message that fitted whole loses its newline; a cut one is stored
// as far as it fits and NUL-terminated.
TEST_F(Serial, FatalFormattedCutsLongMessages) {
    struct Case {
        void (*raise)();
        size_t stored_length;
        char last;
    };
    // The buffer takes 1023 characters and a NUL. 1022 plus the newline just fit, so the newline
    // is dropped; 1023 plus the newline do not, and the cut removes it. At width 1100 the padding
    // fills the buffer before the 'x' is reached.
    const Case cases[] = {
        {[] { fatal_formatted("%1022s\n", "x"); }, 1022, 'x'},
        {[] { fatal_formatted("%1023s\n", "x"); }, 1023, 'x'},
        {[] { fatal_formatted("%1100s\n", "x"); }, 1023, ' '},
        {[] { fatal_formatted("%1023s", "x"); }, 1023, 'x'},
    };
    for (const auto &c : cases) {
        EXPECT_THROW(c.raise(), fake_halt);
        EXPECT_EQ(strlen(fatal_text_buffer), c.stored_length);
        EXPECT_EQ(fatal_text_buffer[c.stored_length - 1], c.last);
    }
}

}  // namespace
