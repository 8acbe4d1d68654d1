/*
 * Checks what the console sends to the serial port and what it leaves in VGA text memory, the
 * cursor bytes and the cursor registers. Port traffic goes through port_access_table, which the
 * fixture points at recorders, so port_log holds the accesses in the order they happened; cell
 * writes land in the fake low memory. A test sets the device globals, calls a console function,
 * then compares the log, the cells and the cursor in the page. SetUp leaves both devices off, so a
 * test must first enable what it wants to see.
 */
#include "boot/common/console.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "boot/base/fake_phys.h"
#include "boot/common/boot_params.h"
#include "boot/common/port_access.h"
#include "tests/fakes/cpu/fake_cpu.h"

namespace {

// A port table of the test's own: every access is recorded, and reads are
// answered by a handler. The fake processor's plain port instructions must
// stay unused, since the console reaches ports only through the table.
struct port_event {
    char kind;  // 'r' read, 'b' byte written, 'w' word written
    uint16_t port;
    // For a read, the value handed back to the caller; byte values are widened to 16 bits.
    uint16_t value;
    bool operator==(const port_event &) const = default;
};

std::vector<port_event> port_log;
std::function<uint8_t(uint16_t)> port_reader;

// With no handler set the answer is 0xff. That has bit 5 (0x20) set, so the serial code sees a
// ready transmitter at its first status read and tests that don't care about waiting need no
// handler.
uint8_t recording_read(uint16_t port) {
    uint8_t v = port_reader ? port_reader(port) : 0xff;
    port_log.push_back({'r', port, v});
    return v;
}
void recording_write_byte(uint8_t value, uint16_t port) {
    port_log.push_back({'b', port, value});
}
void recording_write_word(uint16_t value, uint16_t port) {
    port_log.push_back({'w', port, value});
}

constexpr uint16_t com1 = 0x3f8;

class Console : public ::testing::Test {
protected:
    alignas(4096) uint8_t page[4096] = {};

    // Table-driven tests call this again for each row to drop the log, the fake processor's
    // counters and the text memory of the row before. It does not clear the page, so a cursor left
    // there survives the call.
    void SetUp() override {
        fake_cpu_reset();
        fake_low_memory_reset();
        port_log.clear();
        port_reader = nullptr;
        port_access_table = {recording_read, recording_write_byte, recording_write_word};
        uart_base_port = 0;
        screen_rows = 0;
        screen_columns = 0;
        text_buffer = 0xb8000;
        crtc_port = 0x3d4;
        active_boot_params = reinterpret_cast<uintptr_t>(page);
    }
    // The last two checks hold for every test of the fixture: a test that drives the plain port
    // instructions on purpose has to reset the fake processor before it ends.
    void TearDown() override {
        port_access_table = port_access_ops{};
        uart_base_port = 0;
        screen_rows = 0;
        screen_columns = 0;
        text_buffer = 0;
        crtc_port = 0;
        active_boot_params = 0;
        port_reader = nullptr;
        EXPECT_TRUE(fake_cpu().port_writes.empty());
        EXPECT_TRUE(fake_cpu().port_reads.empty());
    }

    // Picks the bytes written to the data port alone; the status reads at com1 + 5 are of kind 'r'
    // and drop out.
    static std::string serial_output() {
        std::string out;
        for (const auto &e : port_log) {
            if (e.kind == 'b' && e.port == com1) {
                out += static_cast<char>(e.value);
            }
        }
        return out;
    }
    // Takes byte writes to any port but com1, not just the two CRTC ports, so a stray write
    // elsewhere makes the comparison fail too.
    static std::vector<port_event> crtc_writes() {
        std::vector<port_event> out;
        for (const auto &e : port_log) {
            if (e.kind == 'b' && e.port != com1) {
                out.push_back(e);
            }
        }
        return out;
    }
    screen_info &cursor() { return reinterpret_cast<boot_params *>(page)->screen_info; }
};

TEST_F(Console, SerialSendsCarriageReturnBeforeLineFeed) {
    uart_base_port = com1;
    console_write_string("a\nb");
    EXPECT_EQ(serial_output(), "a\r\nb");
    // One status read before each of the four bytes, and nothing else.
    std::vector<port_event> expected;
    for (char c : std::string("a\r\nb")) {
        // Port com1 + 5 is the line status register; 0xff is the default answer of recording_read,
        // so one read per byte is enough.
        expected.push_back({'r', com1 + 5, 0xff});
        expected.push_back({'b', com1, static_cast<uint16_t>(c)});
    }
    EXPECT_EQ(port_log, expected);
}

// Counts status reads and pauses for one byte. A pause falls between two reads and not after the
// last, so pauses are one fewer than reads: with ready_after 2, reads one and two answer 0x00, the
// third 0x20, giving 3 reads and 2 pauses. A port that stays busy delays a byte by 65535 reads but
// does not lose it.
TEST_F(Console, SerialWaitsForTransmitterAtMostSoLong) {
    struct Case {
        const char *name;
        int ready_after;  // status reads before bit 5 is reported; -1 never
        int reads;
        int pauses;
    };
    const Case cases[] = {
        {"ready at once", 0, 1, 0},
        {"ready at the third read", 2, 3, 2},
        {"never ready: sent anyway", -1, 65535, 65534},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        uart_base_port = com1;
        int status_reads = 0;
        // The handler refers to locals of this iteration. The next SetUp, or TearDown after the
        // last row, clears it before another port read can happen.
        port_reader = [&](uint16_t port) -> uint8_t {
            EXPECT_EQ(port, com1 + 5);
            bool ready = c.ready_after >= 0 && status_reads >= c.ready_after;
            status_reads++;
            return ready ? 0x20 : 0x00;
        };
        console_write_string("x");
        EXPECT_EQ(status_reads, c.reads);
        EXPECT_EQ(fake_cpu().pauses, c.pauses);
        EXPECT_EQ(serial_output(), "x");
    }
}

// A 3-row, 4-column screen at 0xb8000 whose cells start out as the rows
// "AAAA", "BBBB", "CCCC" with attribute 0x07.
TEST_F(Console, ScreenWritesWrapsAndScrolls) {
    struct Case {
        const char *name;
        uint8_t x, y;  // cursor in the page before
        const char *text;
        const char *rows[3];  // character bytes afterwards
        uint8_t end_x, end_y;
    };
    // Traced for "z" at column 3, row 2: the cell is written first, giving "CCCz", then x reaches
    // 4 and wraps to 0, and since row 3 does not exist the screen scrolls. The written line thus
    // ends up on row 1 above a blank one. The wrap comes right after the last column is filled,
    // not before the next character. A start of 255, 255 is clamped to 3, 2 and ends the same way.
    const Case cases[] = {
        {"newline moves to column 0 of the next row", 0, 0, "a\nb", {"aAAA", "bBBB", "CCCC"}, 1, 1},
        {"the last column wraps to the next row", 3, 0, "xy", {"AAAx", "yBBB", "CCCC"}, 1, 1},
        {"the last cell of the bottom row scrolls once", 3, 2, "z", {"BBBB", "CCCz", "    "}, 0, 2},
        {"a newline on the bottom row scrolls", 2, 2, "\n", {"BBBB", "CCCC", "    "}, 0, 2},
        {"text continues on the blank line after a scroll",
         0,
         2,
         "\nhi",
         {"BBBB", "CCCC", "hi  "},
         2,
         2},
        {"two scrolls", 0, 2, "\n\n", {"CCCC", "    ", "    "}, 0, 2},
        {"a row past the screen is brought back to the bottom row",
         1,
         9,
         "q",
         {"AAAA", "BBBB", "CqCC"},
         2,
         2},
        {"a column past the screen is brought back to the last column",
         200,
         0,
         "q",
         {"AAAq", "BBBB", "CCCC"},
         0,
         1},
        {"both past the screen", 255, 255, "q", {"BBBB", "CCCq", "    "}, 0, 2},
        {"empty text moves nothing", 2, 1, "", {"AAAA", "BBBB", "CCCC"}, 2, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        screen_rows = 3;
        screen_columns = 4;
        uint8_t *vga = fake_low_memory() + 0xb8000;
        // Guard bytes around the screen catch writes outside it.
        memset(vga - 16, 0xee, 16);
        // The screen takes 3 * 4 cells of 2 bytes, so offset 24 is the first byte past it.
        memset(vga + 24, 0xee, 64);
        for (int row = 0; row < 3; row++) {
            for (int col = 0; col < 4; col++) {
                vga[(row * 4 + col) * 2] = static_cast<uint8_t>('A' + row);
                vga[(row * 4 + col) * 2 + 1] = 0x07;
            }
        }
        cursor().orig_x = c.x;
        cursor().orig_y = c.y;

        console_write_string(c.text);

        for (int row = 0; row < 3; row++) {
            std::string chars;
            for (int col = 0; col < 4; col++) {
                chars += static_cast<char>(vga[(row * 4 + col) * 2]);
                // A scroll copies attributes along with characters and blanks only character
                // bytes, so 0x07 must survive in every cell, the blank line included.
                EXPECT_EQ(vga[(row * 4 + col) * 2 + 1], 0x07) << "attribute row " << row;
            }
            EXPECT_EQ(chars, c.rows[row]) << "row " << row;
        }
        for (int i = -16; i < 0; i++)
            EXPECT_EQ(vga[i], 0xee) << i;
        for (int i = 24; i < 88; i++)
            EXPECT_EQ(vga[i], 0xee) << i;
        EXPECT_EQ(cursor().orig_x, c.end_x);
        EXPECT_EQ(cursor().orig_y, c.end_y);
        // The cursor registers count cells, not bytes: column 0 of row 2 is 2 * 4 + 0 = 8. They
        // are programmed even for empty text.
        uint16_t position = static_cast<uint16_t>(c.end_y * 4 + c.end_x);
        std::vector<port_event> expected = {{'b', 0x3d4, 14},
                                            {'b', 0x3d5, static_cast<uint16_t>(position >> 8)},
                                            {'b', 0x3d4, 15},
                                            {'b', 0x3d5, static_cast<uint16_t>(position & 0xff)}};
        EXPECT_EQ(crtc_writes(), expected);
    }
}

// Uses the mode 7 addresses and a position above 255, so that the high cursor register gets a
// nonzero byte, which the 12-cell screen of the test before cannot show: 24 * 80 = 1920 = 0x780,
// sent as 0x07 and 0x80.
TEST_F(Console, CursorRegistersOnMonochromeAdapter) {
    screen_rows = 25;
    screen_columns = 80;
    text_buffer = 0xb0000;
    crtc_port = 0x3b4;
    cursor().orig_x = 78;
    cursor().orig_y = 24;
    console_write_string("ok");
    // Position 24 * 80 + 0 after the wrap from the last column scrolled.
    uint8_t *mono = fake_low_memory() + 0xb0000;
    // Both letters were written on row 24; the scroll after column 79 moved them to row 23.
    EXPECT_EQ(mono[(23 * 80 + 78) * 2], 'o');
    EXPECT_EQ(mono[(23 * 80 + 79) * 2], 'k');
    EXPECT_EQ(fake_low_memory()[0xb8000 + (24 * 80 + 78) * 2], 0);
    std::vector<port_event> expected = {
        {'b', 0x3b4, 14}, {'b', 0x3b5, 0x07}, {'b', 0x3b4, 15}, {'b', 0x3b5, 0x80}};
    EXPECT_EQ(crtc_writes(), expected);
    EXPECT_EQ(cursor().orig_x, 0);
    EXPECT_EQ(cursor().orig_y, 24);
}

TEST_F(Console, SerialPassPrecedesScreenPass) {
    uart_base_port = com1;
    screen_rows = 25;
    screen_columns = 80;
    console_write_string("ab");
    // Two characters cost a status read and a data write each, four events, and the cursor update
    // adds four more. Indexes 3 and 4 are therefore the last serial write and the first CRTC
    // write.
    ASSERT_EQ(port_log.size(), 8u);
    EXPECT_EQ(port_log[3], (port_event{'b', com1, 'b'}));
    EXPECT_EQ(port_log[4], (port_event{'b', 0x3d4, 14}));
    EXPECT_EQ(fake_low_memory()[0xb8000], 'a');
    EXPECT_EQ(fake_low_memory()[0xb8002], 'b');
}

// The serial base stays 0 from SetUp, so each row only has to close the screen's gate: rows,
// columns and the page must all be nonzero before a cell or the cursor is touched.
TEST_F(Console, NoOutputDeviceMeansNoPortOrMemoryTraffic) {
    struct Case {
        const char *name;
        uint32_t rows, columns;
        uint64_t page;  // active_boot_params; 1 = the test's page
    };
    const Case cases[] = {
        {"no geometry", 0, 0, 1},
        {"no rows", 0, 80, 1},
        {"no columns", 25, 0, 1},
        {"no page named yet", 25, 80, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        screen_rows = c.rows;
        screen_columns = c.columns;
        if (c.page == 0) {
            active_boot_params = 0;
        }
        console_write_string("hello\n");
        console_write_decimal(42);
        EXPECT_TRUE(port_log.empty());
        EXPECT_EQ(fake_low_memory()[0xb8000], 0);
        EXPECT_EQ(cursor().orig_x, 0);
    }
}

// With an empty table (the UEFI road) nothing is called; the screen still
// takes the text.
TEST_F(Console, EmptyPortTableIsNeverCalled) {
    // The serial base stays set on purpose: the status read then yields 0xff, which looks ready,
    // and the data bytes go nowhere instead of through an empty entry.
    port_access_table = port_access_ops{};
    uart_base_port = com1;
    screen_rows = 25;
    screen_columns = 80;
    console_write_string("hi");
    EXPECT_EQ(fake_low_memory()[0xb8000], 'h');
    EXPECT_EQ(cursor().orig_x, 2);
    EXPECT_TRUE(port_log.empty());
}

TEST_F(Console, PortHelpersUseTheTableOrNothing) {
    port_access_table = port_access_ops{};
    EXPECT_FALSE(port_access_bytes_available());
    EXPECT_EQ(port_access_read_byte(0x60), 0xff);
    port_access_write_byte(1, 0x80);
    port_access_write_word(2, 0x80);
    EXPECT_TRUE(port_log.empty());

    port_access_table = {recording_read, recording_write_byte, recording_write_word};
    EXPECT_TRUE(port_access_bytes_available());
    port_reader = [](uint16_t) -> uint8_t { return 0x5a; };
    EXPECT_EQ(port_access_read_byte(0x60), 0x5a);
    // The helpers take the value first and the port second, while a port_event lists the port
    // first.
    port_access_write_byte(0x12, 0x80);
    port_access_write_word(0x3456, 0x4004);
    std::vector<port_event> expected = {
        {'r', 0x60, 0x5a}, {'b', 0x80, 0x12}, {'w', 0x4004, 0x3456}};
    EXPECT_EQ(port_log, expected);

    // The defaults are the plain port instructions of the processor.
    port_access_table = port_access_ops{};
    install_default_port_access();
    // Queues the byte that the fake processor returns for the next read of port 0x71.
    fake_cpu().port_in_queue[0x71] = {0x42};
    EXPECT_EQ(port_access_read_byte(0x71), 0x42);
    port_access_write_byte(0x8f, 0x70);
    port_access_write_word(0x2000, 0x604);
    EXPECT_EQ(fake_cpu().port_reads, std::vector<uint16_t>{0x71});
    std::vector<fake_port_write> writes = {{0x70, 0x8f, 1}, {0x604, 0x2000, 2}};
    EXPECT_EQ(fake_cpu().port_writes, writes);
    // Clears the port traffic made on purpose above; TearDown would otherwise report it.
    fake_cpu_reset();
}

TEST_F(Console, NumbersInEveryBase) {
    struct Case {
        uint64_t value;
        uint32_t base;
        int32_t min_digits;
        const char *expected;
    };
    // Padding never shortens a number (12345 with 3 digits stays whole), and a minimum of 0 or
    // less still prints one digit because the digit loop tests its condition at the end.
    // UINT64_MAX in base 2 fills the 64-digit buffer exactly, and a minimum of 70 is cut to that
    // size.
    const Case cases[] = {
        {0, 10, 1, "0"},
        {0, 16, 0, "0"},
        {0x1f, 16, 16, "000000000000001f"},
        {0xabcdef, 16, 1, "abcdef"},
        {7, 10, 3, "007"},
        {12345, 10, 3, "12345"},
        {255, 2, 1, "11111111"},
        {UINT64_MAX, 2, 1, "1111111111111111111111111111111111111111111111111111111111111111"},
        {UINT64_MAX, 10, 1, "18446744073709551615"},
        {5, 10, 70,  // at most 64 digits
         "0000000000000000000000000000000000000000000000000000000000000005"},
        {8, 8, -4, "10"},
        {1, 0, 1, ""},  // no such base: nothing printed
        {1, 1, 1, ""},
        {1, 17, 1, ""},
    };
    uart_base_port = com1;
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.value << " base " << c.base);
        // Clearing the log is enough between rows, and unlike SetUp it keeps the serial base.
        port_log.clear();
        console_write_number(c.value, c.base, c.min_digits);
        EXPECT_EQ(serial_output(), c.expected);
    }
    port_log.clear();
    console_write_hex64(0x1f);
    EXPECT_EQ(serial_output(), "000000000000001f");
    port_log.clear();
    console_write_decimal(0);
    EXPECT_EQ(serial_output(), "0");
}

TEST_F(Console, WarningIsFramedByBlankLines) {
    uart_base_port = com1;
    screen_rows = 25;
    screen_columns = 80;
    cursor().orig_y = 3;
    print_warning("KASLR disabled");
    EXPECT_EQ(serial_output(), "\r\n\r\nKASLR disabled\r\n\r\n");
    // The cursor starts at row 3, so two line feeds put the text on row 5 and the two after it
    // leave the cursor on row 7.
    EXPECT_EQ(fake_low_memory()[0xb8000 + (5 * 80) * 2], 'K');
    EXPECT_EQ(cursor().orig_x, 0);
    EXPECT_EQ(cursor().orig_y, 7);
    EXPECT_EQ(fake_cpu().halts, 0);
}

TEST_F(Console, FatalHaltPrintsThenHaltsForGood) {
    uart_base_port = com1;
    // The fake halt throws fake_halt, which is how the test gets control back from a function that
    // does not return.
    EXPECT_THROW(fatal_halt("Failed to allocate space for phdrs"), fake_halt);
    EXPECT_EQ(serial_output(),
              "\r\n\r\nFailed to allocate space for phdrs\r\n\r\n -- System halted");
    EXPECT_EQ(fake_cpu().halts, 1);
}

// On the UEFI road there is no device at all: the halt is silent.
TEST_F(Console, FatalHaltWithoutDevicesIsSilent) {
    port_access_table = port_access_ops{};
    EXPECT_THROW(fatal_halt("Decompression failed"), fake_halt);
    EXPECT_TRUE(port_log.empty());
    EXPECT_EQ(fake_cpu().halts, 1);
}

}  // namespace
