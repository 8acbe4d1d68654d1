/*
 * Checks the loader's copies, byte comparison and number parsers with tables of cases. The copy
 * tests build the expected buffer through a separate snapshot of the source, then compare whole
 * buffers, so stray writes show as well as wrong bytes. Console output is read back from the port
 * writes that the fake processor records, which tells the warning copy from the silent move. The
 * parser tests check the value together with the stopping point or the status.
 */
#include "boot/common/memory.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "boot/common/console.h"
#include "boot/common/port_access.h"
#include "tests/fakes/cpu/fake_cpu.h"

namespace {

constexpr uint16_t serial_port = 0x3f8;

// Captures console output through the serial port of the fake processor.
class Memory : public ::testing::Test {
protected:
    // The port table is emptied before the default access is installed, so no entry set by an
    // earlier test remains.
    void SetUp() override {
        fake_cpu_reset();
        port_access_table = port_access_ops{};
        install_default_port_access();
        uart_base_port = serial_port;
        screen_rows = 0;
        screen_columns = 0;
    }
    void TearDown() override {
        uart_base_port = 0;
        port_access_table = port_access_ops{};
        fake_cpu_reset();
    }
    // Joins the low bytes of the writes made to the base port, in order. Writes to other ports are
    // skipped, so only what went to the data register of the serial port is compared.
    static std::string serial_output() {
        std::string out;
        for (const auto &w : fake_cpu().port_writes) {
            if (w.port == serial_port) {
                out += static_cast<char>(w.value);
            }
        }
        return out;
    }
};

// The copy passes only the sentence; the blank lines around it come from print_warning. Comparing
// the exact text also proves that the warning is printed once per copy.
const std::string overlap_warning =
    "\r\n\r\nAvoiding potentially unsafe overlapping memcpy()!\r\n\r\n";

TEST_F(Memory, CopyMatchesNonOverlappingCopyInEveryDirection) {
    struct Case {
        int64_t shift;  // destination - source
        uint64_t count;
        bool warns;
    };
    // The rows sit on both sides of the limits in the code. With shift 17 and count 101 the
    // backward copy moves 1 tail byte, three 32-byte blocks and one 4-byte word. Counts 511 and
    // 513 lie on either side of the 512 bytes from which a forward copy becomes a string move. A
    // shift of -1 gives an unsigned distance of 2^64 - 1, which is not below the count, so it runs
    // forwards without a warning.
    const Case cases[] = {
        {1, 4, true},   // destination just above: backwards
        {4, 4, false},  // exactly count above: no overlap
        {3, 37, true},  // 4-byte steps plus a 1-byte top end
        {8, 9, true},   // one word and one byte of overlap
        {2, 6, true},   // top ends of 2 and 3 bytes
        {7, 39, true},
        {1, 3, true},       // a top end alone
        {5, 1000, true},    // long backward copy
        {999, 1000, true},  // one byte of overlap
        {1000, 1000, false},
        {1, 0, false},    // nothing to copy, nothing to say
        {0, 64, false},   // onto itself
        {-1, 20, false},  // destination below: forwards is safe
        {-3, 100, false},
        {-8, 64, false},
        {-200, 100, false},  // apart
        {300, 17, false},
        // Closer than the 32-byte blocks the long copies move, both ways.
        {17, 101, true},
        {-9, 101, false},
        // Long forward copies, which take the string move, close and apart.
        {-1, 512, false},
        {-9, 2000, false},
        {-1500, 1200, false},
        {600, 511, false},
        {600, 513, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "shift " << c.shift << " count " << c.count);
        // Port writes pile up during a test; without clearing them, a case would also see the
        // warnings of earlier cases.
        fake_cpu().port_writes.clear();
        // Room for every row around a source at 1500: shift -1500 starts at index 0, and shift
        // 1000 with count 1000 ends at 3500. A new row has to stay within 0 to 4000.
        std::vector<uint8_t> buffer(4000);
        for (size_t i = 0; i < buffer.size(); i++) {
            // The pattern repeats only every 256 bytes, and no nonzero shift in the table is a
            // multiple of 256, so bytes taken from the wrong place show up.
            buffer[i] = static_cast<uint8_t>(i * 7 + 1);
        }
        uint8_t *source = buffer.data() + 1500;
        uint8_t *destination = source + c.shift;
        std::vector<uint8_t> expected = buffer;
        // The two ranges may overlap inside one buffer, which plain memcpy does not allow; the
        // snapshot is separate memory and makes the reference copy valid.
        std::vector<uint8_t> snapshot(source, source + c.count);
        // The data pointer of an empty vector may be null, which memcpy must not be given.
        if (c.count != 0) {
            memcpy(expected.data() + 1500 + c.shift, snapshot.data(), c.count);
        }

        EXPECT_EQ(loader_memcpy(destination, source, c.count), destination);
        EXPECT_EQ(buffer, expected);
        EXPECT_EQ(serial_output(), c.warns ? overlap_warning : "");
    }
}

TEST_F(Memory, MoveMatchesNonOverlappingCopySilently) {
    struct Case {
        int64_t shift;
        uint64_t count;
    };
    // Shifts 1 and 3 overlap from above and run backwards; the others run forwards. No count is 0,
    // so the reference copy below needs no guard. The furthest row ends at 120 + 100 + 50 = 270,
    // inside the 300 bytes.
    const Case cases[] = {{1, 4}, {3, 37}, {-3, 37}, {0, 16}, {100, 50}, {-1, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "shift " << c.shift << " count " << c.count);
        std::vector<uint8_t> buffer(300);
        for (size_t i = 0; i < buffer.size(); i++) {
            buffer[i] = static_cast<uint8_t>(i * 13 + 5);
        }
        uint8_t *source = buffer.data() + 120;
        std::vector<uint8_t> expected = buffer;
        std::vector<uint8_t> snapshot(source, source + c.count);
        memcpy(expected.data() + 120 + c.shift, snapshot.data(), c.count);
        EXPECT_EQ(loader_memmove(source + c.shift, source, c.count), source + c.shift);
        EXPECT_EQ(buffer, expected);
    }
    // The port writes are not cleared between cases, so this one check covers the whole table.
    EXPECT_EQ(serial_output(), "");
}

TEST_F(Memory, BytesDifferGivesZeroOrOne) {
    const uint8_t guid[16] = {0x30, 0x2d, 0x9d, 0xeb, 0x88, 0x2d, 0xd3, 0x11,
                              0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d};
    struct Case {
        const char *name;
        uint8_t a_byte;  // replaces a[at]
        uint8_t b_byte;  // replaces b[at]
        size_t at;
        uint64_t count;
        int32_t expected;
    };
    // Each row overwrites the same index in both copies, leaving at most one difference. With
    // count 15 the difference at index 15 is not reached, and with count 0 nothing is compared.
    // The smaller and larger rows both expect 1, where memcmp would give opposite signs.
    const Case cases[] = {
        {"equal guids", 0x30, 0x30, 0, 16, 0},
        {"last byte differs", 0x4d, 0x4e, 15, 16, 1},
        {"first byte differs, a smaller", 0x01, 0x02, 0, 16, 1},
        {"first byte differs, a larger", 0x02, 0x01, 0, 16, 1},
        {"difference past count", 0x00, 0xff, 15, 15, 0},
        {"count 0", 0x00, 0xff, 0, 0, 0},
        {"high bit", 0x80, 0x00, 7, 16, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t a[16];
        uint8_t b[16];
        memcpy(a, guid, 16);
        memcpy(b, guid, 16);
        a[c.at] = c.a_byte;
        b[c.at] = c.b_byte;
        EXPECT_EQ(bytes_differ(a, b, c.count), c.expected);
    }
}

TEST_F(Memory, ParseUlongAutoBasesAndEnd) {
    struct Case {
        const char *text;
        uint32_t base;
        uint64_t value;
        size_t end;  // offset of the first byte not consumed
    };
    // Base 0 lets the prefix choose: 077 is octal, 7 * 8 + 7 = 63. In base 2, 1012 stops at the 2
    // after 101, giving 5 and end 3. In base 17, 1fg gives 17 + 15 = 32.
    const Case cases[] = {
        {"0x", 0, 0, 1},  // base 8: the 0 is a digit, x is not
        {"0x1f", 0, 31, 4},
        {"0XaB", 0, 171, 4},
        {"0xg", 0, 0, 1},
        {"077", 0, 63, 3},
        {"089", 0, 0, 1},  // 8 is no octal digit
        {"123", 0, 123, 3},
        {"ff", 0, 0, 0},
        {"", 0, 0, 0},
        {"12abc", 10, 12, 2},
        {"0x10", 10, 0, 1},
        {"-5", 10, 0, 0},
        {"+5", 10, 0, 0},
        {"0x", 16, 0, 2},  // base 16 skips the prefix whatever follows
        {"0X1F", 16, 31, 4},
        {"1fZ", 16, 31, 2},
        {"0xffffffffffffffff", 16, UINT64_MAX, 18},
        {"18446744073709551616", 10, 0, 20},  // wraps without a check
        {"18446744073709551617", 10, 1, 20},
        {"1012", 2, 5, 3},
        {"777", 8, 511, 3},
        {"0x12", 8, 0, 1},
        // Bases above 16 still know only 0-9 and a-f: the scan stops at any
        // other character, the NUL included.
        {"1fg", 17, 32, 2},
        {"z", 36, 0, 0},
        {"", 36, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << '"' << c.text << "\" base " << c.base);
        const char *end = nullptr;
        EXPECT_EQ(parse_ulong_auto(c.text, &end, c.base), c.value);
        EXPECT_EQ(end, c.text + c.end);
        // The end pointer is optional, and leaving it out must not change the value.
        EXPECT_EQ(parse_ulong_auto(c.text, nullptr, c.base), c.value);
    }
}

TEST_F(Memory, ParseLongAutoSigns) {
    struct Case {
        const char *text;
        uint32_t base;
        int64_t value;
        size_t end;
    };
    // A lone minus is consumed even though no digit follows, so its end is 1. The magnitude 2^63
    // negated in 64 bits is 2^63 again, which reads as INT64_MIN; 2^64 - 1 without a sign reads as
    // -1.
    const Case cases[] = {
        {"-0x10", 0, -16, 5},
        {"-010", 0, -8, 4},
        {"42", 10, 42, 2},
        {"-42x", 10, -42, 3},
        {"-", 10, 0, 1},
        {"+7", 10, 0, 0},  // no '+' handling
        {"-9223372036854775808", 10, INT64_MIN, 20},
        {"18446744073709551615", 10, -1, 20},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const char *end = nullptr;
        EXPECT_EQ(parse_long_auto(c.text, &end, c.base), c.value);
        EXPECT_EQ(end, c.text + c.end);
    }
}

TEST_F(Memory, ParseUlongStrictStatusAndOverflow) {
    // No row parses to this number, so finding it afterwards means nothing was stored.
    constexpr uint64_t untouched = 0xdeadbeef;
    struct Case {
        const char *text;
        uint32_t base;
        int32_t status;
        uint64_t value;  // stored on success; else the result stays untouched
    };
    // For 18446744073709551616 the value before the last digit is 1844674407370955161, above
    // (UINT64_MAX - 6) / 10 = 1844674407370955160, hence -34. With a final 5 the limit is
    // 1844674407370955161 and the number just fits.
    const Case cases[] = {
        {"+42\n", 10, 0, 42},
        {"42", 10, 0, 42},
        {"42\n\n", 10, -22, untouched},
        {"42 ", 10, -22, untouched},
        {"", 10, -22, untouched},
        {"x", 10, -22, untouched},
        {"+", 10, -22, untouched},
        {"++1", 10, -22, untouched},
        {"\n", 10, -22, untouched},
        {"18446744073709551615", 10, 0, UINT64_MAX},
        {"18446744073709551616", 10, -34, untouched},
        {"99999999999999999999", 10, -34, untouched},
        {"184467440737095516150", 10, -34, untouched},
        {"18446744073709551616x", 10, -34, untouched},  // range before text
        {"0x1f", 16, 0, 31},
        {"1F\n", 16, 0, 31},
        {"0x", 16, -22, untouched},
        {"ffffffffffffffff", 16, 0, UINT64_MAX},
        {"10000000000000000", 16, -34, untouched},
        {"0x1f\n", 0, 0, 31},
        {"017", 0, 0, 15},
        {"0", 0, 0, 0},
        {"1777777777777777777777", 8, 0, UINT64_MAX},
        {"2000000000000000000000", 8, -34, untouched},
        {"1111111111111111111111111111111111111111111111111111111111111111", 2, 0, UINT64_MAX},
        {"10000000000000000000000000000000000000000000000000000000000000000", 2, -34, untouched},
        {"1f", 17, 0, 32},
        {"1g", 20, -22, untouched},
        {"", 36, -22, untouched},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << '"' << c.text << "\" base " << c.base);
        uint64_t result = untouched;
        EXPECT_EQ(parse_ulong_strict(c.text, c.base, &result), c.status);
        // Compared on failure too, where the result must still hold its initial value.
        EXPECT_EQ(result, c.value);
    }
}

}  // namespace
