/*
 * Checks the text formatter mostly through tables of format strings, arguments and expected
 * results. One table compares output with the host's vsnprintf, and the others hold literal text
 * for the rules where the formatter differs or where UTF-16 is converted. Small variadic helpers
 * turn an argument list into a string or a number, so a table row can be checked in one
 * expression. Tests of buffer limits call the formatter directly on a buffer filled with a marker
 * byte, which shows where writing stopped. The tests share no state and can run in any order.
 */
#include "boot/common/format.h"

#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// Holds one formatting done twice. The returned lengths are kept beside the strings because a
// string built from a buffer ends at its first NUL and cannot show a wrong count by itself.
struct both_result {
    std::string ours;
    int32_t ours_length;
    std::string host;
    int host_length;
};

// Formats the same arguments with the loader's formatter and the host's
// vsnprintf.
both_result format_both(const char *format, ...) {
    // Both buffers must be larger than the longest output in the table, or the comparison would
    // cover only the part that fitted.
    char ours[512];
    char host[512];
    va_list args;
    va_start(args, format);
    // Formatting consumes a va_list, and after format_text has read from args its position can't
    // be relied on. The host therefore walks its own copy, which has to be taken before the first
    // call.
    va_list copy;
    va_copy(copy, args);
    both_result r;
    r.ours_length = format_text(ours, sizeof ours, format, args);
    r.host_length = vsnprintf(host, sizeof host, format, copy);
    va_end(copy);
    va_end(args);
    r.ours = ours;
    r.host = host;
    return r;
}

// Formats into a local buffer and returns the text as a string that owns it. The length check
// holds only for output below 512 bytes with no NUL inside, so a "%c" of 0 or a very wide field
// can't be tested through this helper.
std::string format_string(const char *format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    const int32_t length = format_text(buffer, sizeof buffer, format, args);
    va_end(args);
    EXPECT_EQ(static_cast<size_t>(length), strlen(buffer)) << format;
    return buffer;
}

// Selects the C++ type in which a row's value is passed. A variadic call converts nothing to suit
// the format, so the kind has to match what the conversion reads.
enum class arg_kind { int32, int64, text };

// Conversions where the loader's formatter and C printf agree.
TEST(Format, AgreesWithHostPrintf) {
    struct Case {
        const char *format;
        arg_kind kind;
        // Wide enough for both integer kinds; int32 rows are narrowed at the call. Text rows leave
        // it 0 and use the pointer instead.
        int64_t number;
        const char *text;
    };
    // The length rows pass more bits than the conversion keeps: "%hhu" of 0x1ff gives 255, "%hhd"
    // of 0x180 keeps 0x80 and gives -128, and "%hd" of 0x18000 gives -32768. In "%08.3d" the
    // precision cancels the zero flag, so 7 becomes five spaces and 007. The '|' and bracket
    // characters make trailing padding visible in a failure message.
    const Case cases[] = {
        {"%d", arg_kind::int32, 0, nullptr},
        {"%d", arg_kind::int32, -42, nullptr},
        {"%5d", arg_kind::int32, -42, nullptr},
        {"%-5d|", arg_kind::int32, -42, nullptr},
        {"%05d", arg_kind::int32, -42, nullptr},
        {"%+d", arg_kind::int32, 0, nullptr},
        {"% d", arg_kind::int32, 7, nullptr},
        {"%+ d", arg_kind::int32, 7, nullptr},
        {"%.3d", arg_kind::int32, 7, nullptr},
        {"%08.3d", arg_kind::int32, 7, nullptr},
        {"%-08d|", arg_kind::int32, 7, nullptr},
        {"%.0d", arg_kind::int32, 0, nullptr},
        {"%5.0d|", arg_kind::int32, 0, nullptr},
        {"%i", arg_kind::int32, -2147483647 - 1, nullptr},
        {"%u", arg_kind::int32, 0xffffffff, nullptr},
        {"%#u", arg_kind::int32, 12, nullptr},
        {"%#o", arg_kind::int32, 8, nullptr},
        {"%#o", arg_kind::int32, 0, nullptr},
        {"%#.3o", arg_kind::int32, 8, nullptr},
        {"%#05o", arg_kind::int32, 8, nullptr},
        {"%o", arg_kind::int32, 0xffffffff, nullptr},
        {"%x", arg_kind::int32, 0xdeadbeef, nullptr},
        {"%X", arg_kind::int32, 0xdeadbeef, nullptr},
        {"%#x", arg_kind::int32, 255, nullptr},
        {"%#X", arg_kind::int32, 255, nullptr},
        {"%#010x", arg_kind::int32, 255, nullptr},
        {"%#-10x|", arg_kind::int32, 255, nullptr},
        {"%hhu", arg_kind::int32, 0x1ff, nullptr},
        {"%hhd", arg_kind::int32, 0x180, nullptr},
        {"%hd", arg_kind::int32, 0x18000, nullptr},
        {"%hx", arg_kind::int32, 0x12345, nullptr},
        {"%lx", arg_kind::int64, int64_t{1} << 40, nullptr},
        {"%lu", arg_kind::int64, -1, nullptr},
        {"%ld", arg_kind::int64, INT64_MIN, nullptr},
        {"%lld", arg_kind::int64, INT64_MAX, nullptr},
        {"%llo", arg_kind::int64, -1, nullptr},
        {"%24lu|", arg_kind::int64, -1, nullptr},
        {"%-24ld|", arg_kind::int64, INT64_MIN, nullptr},
        {"%024ld", arg_kind::int64, -5, nullptr},
        {"%s", arg_kind::text, 0, "hello"},
        {"[%10s]", arg_kind::text, 0, "hello"},
        {"[%-10s]", arg_kind::text, 0, "hello"},
        {"[%.2s]", arg_kind::text, 0, "hello"},
        {"[%8.2s]", arg_kind::text, 0, "hello"},
        {"[%.0s]", arg_kind::text, 0, "hello"},
        {"[%.9s]", arg_kind::text, 0, "hello"},
        {"[%c]", arg_kind::int32, 'A', nullptr},
        {"[%3c]", arg_kind::int32, 'A', nullptr},
        {"[%-3c]", arg_kind::int32, 'A', nullptr},
        {"[%c]", arg_kind::int32, 0x141, nullptr},
        {"100%% of %d", arg_kind::int32, 3, nullptr},
        {"no conversions", arg_kind::int32, 0, nullptr},
    };
    for (const auto &c : cases) {
        both_result r;
        switch (c.kind) {
            case arg_kind::int32:
                // The narrowing keeps the low 32 bits, so 0xffffffff is passed as -1 and "%u"
                // reads it back as 4294967295.
                r = format_both(c.format, static_cast<int32_t>(c.number));
                break;
            case arg_kind::int64:
                // Rows of this kind need a host whose long has 64 bits, since "%ld" and "%lu" read
                // a long there.
                r = format_both(c.format, c.number);
                break;
            case arg_kind::text:
                r = format_both(c.format, c.text);
                break;
        }
        EXPECT_EQ(r.ours, r.host) << c.format;
        EXPECT_EQ(r.ours_length, r.host_length) << c.format;
    }
}

// The decimal digits are built from 16-bit quarters without a 64-bit division;
// the values around every quarter and group boundary are where a carry goes
// wrong.
TEST(Format, DecimalDigitsAtQuarterAndGroupBoundaries) {
    std::vector<uint64_t> values = {0, 9, 10, 9999, 10000, 65535, 65536, 99999999, 100000000};
    // Stops at bit 63, where p + 1 still fits. Bit 16, for example, adds 65535, 65536 and 65537,
    // the step from one 16-bit quarter into the next.
    for (int bit = 1; bit < 64; bit++) {
        const uint64_t p = uint64_t{1} << bit;
        values.insert(values.end(), {p - 1, p, p + 1});
    }
    uint64_t ten = 1;
    // The last pass reaches 10^19, the largest power of ten that fits in 64 bits; one more
    // multiplication would wrap.
    for (int k = 1; k < 20; k++) {
        ten *= 10;
        values.insert(values.end(), {ten - 1, ten, ten + 1});
    }
    values.push_back(UINT64_MAX);
    // These patterns put full quarters next to empty ones, so a carry out of a low quarter has to
    // pass through or land in a quarter of zeros.
    values.push_back(0xffff'ffff'ffff'0000);
    values.push_back(0x0000'ffff'ffff'ffff);
    values.push_back(0xffff'0000'ffff'0000);
    for (uint64_t v : values) {
        char expected[32];
        // 32 bytes leave ample room for the longest value, 20 digits and the NUL.
        snprintf(expected, sizeof expected, "%lu", static_cast<unsigned long>(v));
        EXPECT_EQ(format_string("%lu", v), expected) << v;
    }
}

// Where the loader's formatter has rules of its own.
TEST(Format, OwnRules) {
    struct Case {
        // The text is produced while the table is being built, so the length check inside
        // format_string runs for each row before the loop below starts.
        std::string got;
        const char *expected;
    };
    // "%p" pads to 16 digits unless a precision says otherwise. "(null)" has six characters and is
    // dropped whole, not cut, when the precision is below six. A negative '*' width adjusts left,
    // and a negative '*' precision counts as none, so "%0*.*d" with 6, -1, 5 keeps its zero flag
    // and gives 000005. An unknown conversion keeps the text before it: "%d%y%d" gives just 1.
    // "%%" is recognised only without anything between the signs, so "%5%" stops the output as
    // well.
    const Case cases[] = {
        {format_string("%p", reinterpret_cast<void *>(0x1234)), "0000000000001234"},
        {format_string("%#p", reinterpret_cast<void *>(0x1234)), "0x0000000000001234"},
        {format_string("%.4p", reinterpret_cast<void *>(0x1234)), "1234"},
        {format_string("%20p|", reinterpret_cast<void *>(0x1234)), "    0000000000001234|"},
        {format_string("%#x", 0), "0x0"},
        {format_string("[%#.0x]", 0), "[]"},
        {format_string("[%#5.0x]", 0), "[     ]"},
        {format_string("[%.2s]", static_cast<const char *>(nullptr)), "[]"},
        {format_string("[%.5s]", static_cast<const char *>(nullptr)), "[]"},
        {format_string("[%.6s]", static_cast<const char *>(nullptr)), "[(null)]"},
        {format_string("[%s]", static_cast<const char *>(nullptr)), "[(null)]"},
        {format_string("[%8s]", static_cast<const char *>(nullptr)), "[  (null)]"},
        {format_string("[%ls]", static_cast<const uint16_t *>(nullptr)), "[(null)]"},
        {format_string("[%.3ls]", static_cast<const uint16_t *>(nullptr)), "[]"},
        {format_string("[%*d]", -4, 1), "[1   ]"},
        {format_string("[%*d]", 4, 1), "[   1]"},
        {format_string("[%-*d]", 4, 1), "[1   ]"},
        {format_string("[%.*d]", -1, 0), "[0]"},
        {format_string("[%.*d]", 3, 5), "[005]"},
        {format_string("[%0*.*d]", 6, -1, 5), "[000005]"},
        {format_string("[%.d]", 0), "[]"},
        {format_string("[%.s]", "abc"), "[]"},
        {format_string("ab%ycd", 1), "ab"},
        {format_string("ab%5%cd"), "ab"},
        {format_string("ab%zdcd", 1), "ab"},
        {format_string("ab%ncd"), "ab"},
        {format_string("ab%lllx", 1), "ab"},
        {format_string("ab%"), "ab"},
        {format_string("ab%-"), "ab"},
        {format_string("%d%y%d", 1, 2, 3), "1"},
        {format_string("%%%d", 5), "%5"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.got, c.expected);
    }
}

std::string bytes_of(const char *text, size_t length) {
    return std::string(text, length);
}

// UTF-16 text goes out as UTF-8; the precision and width count output bytes.
TEST(Format, Utf16Text) {
    // Covers each UTF-8 length: 1 byte, 2, 3, then a surrogate pair as 4. The final low surrogate
    // has no partner and becomes the 3-byte replacement character, which makes 13 bytes.
    const uint16_t mixed[] = {0x48, 0xe9, 0x20ac, 0xd83d, 0xde00, 0xdc00, 0};
    const uint16_t two_e_acute[] = {0xe9, 0xe9, 0};
    const uint16_t a_and_pair[] = {0x41, 0xd83d, 0xde00, 0};
    const uint16_t lone_high_last[] = {0x41, 0xd800, 0};
    // The unit after the unpaired high surrogate must still be converted by itself, not swallowed
    // as the second half of a pair.
    const uint16_t lone_high_mid[] = {0xd800, 0x41, 0};
    const uint16_t three_byte[] = {0x41, 0x20ac, 0};
    struct Case {
        const char *format;
        const uint16_t *text;
        const char *expected;
        size_t expected_length;
    };
    // With "%.4ls" the A of a_and_pair leaves three bytes, too few for the 4-byte pair, so the
    // output ends after the A. The A is written as \x41 because a plain A directly after \xbd
    // would be read as another digit of that escape.
    const Case cases[] = {
        {"%ls", mixed, "\x48\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd", 13},
        {"%.3ls", two_e_acute, "\xc3\xa9", 2},
        {"%.4ls", two_e_acute, "\xc3\xa9\xc3\xa9", 4},
        {"%.4ls", a_and_pair, "\x41", 1},
        {"%.5ls", a_and_pair, "\x41\xf0\x9f\x98\x80", 5},
        {"%.0ls", mixed, "", 0},
        // A high surrogate is not taken when its three bytes would end
        // exactly at the precision, paired or not.
        {"%.4ls", lone_high_last, "\x41", 1},
        {"%.5ls", lone_high_last, "\x41\xef\xbf\xbd", 4},
        {"%ls", lone_high_mid, "\xef\xbf\xbd\x41", 4},
        {"%.4ls", three_byte, "\x41\xe2\x82\xac", 4},
        {"%.3ls", three_byte, "\x41", 1},
        {"[%6ls]", three_byte, "[  \x41\xe2\x82\xac]", 8},
        {"[%-6ls]", three_byte, "[\x41\xe2\x82\xac  ]", 8},
    };
    for (const auto &c : cases) {
        char buffer[64];
        const int32_t length = format_text_into(buffer, sizeof buffer, c.format, c.text);
        EXPECT_EQ(static_cast<size_t>(length), c.expected_length) << c.format;
        EXPECT_EQ(bytes_of(buffer, strlen(buffer)), bytes_of(c.expected, c.expected_length))
            << c.format;
    }
}

TEST(Format, WideCharacter) {
    struct Case {
        const char *format;
        int32_t unit;
        const char *expected;
        int32_t expected_length;
    };
    // A unit of 0 produces no bytes, unlike a plain "%c" of 0, yet a width still pads: "%3lc"
    // gives three spaces. 0x120ac is reduced to 0x20ac and so takes three bytes.
    const Case cases[] = {
        {"[%lc]", 0x41, "[A]", 3},
        {"[%lc]", 0x1e9, "[\xc7\xa9]", 4},
        {"[%lc]", 0x120ac, "[\xe2\x82\xac]", 5},  // only the low 16 bits count
        {"[%lc]", 0xd83d, "[\xef\xbf\xbd]", 5},
        {"[%lc]", 0, "[]", 2},
        {"[%3lc]", 0, "[   ]", 5},
        {"[%.0lc]", 0x41, "[A]", 3},  // no precision applies
    };
    for (const auto &c : cases) {
        char buffer[32];
        EXPECT_EQ(format_text_into(buffer, sizeof buffer, c.format, c.unit), c.expected_length)
            << c.format;
        EXPECT_STREQ(buffer, c.expected) << c.format;
    }
}

// A plain "%c" of 0 still produces one character, a NUL inside the text.
TEST(Format, CharacterZeroIsProduced) {
    char buffer[8];
    memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(format_text_into(buffer, sizeof buffer, "a%cb", 0), 3);
    // Both strings are built with an explicit length, since construction from a plain pointer
    // would end at the NUL after the a. The fourth byte is the terminator, which the returned 3
    // does not count.
    EXPECT_EQ(std::string(buffer, 4), std::string("a\0b\0", 4));
}

// The result is the full length whatever the size; the buffer holds as much
// as fits and a NUL, and nothing is written at or beyond size.
TEST(Format, ShortBuffers) {
    const uint16_t e_acute_pair[] = {0x41, 0xe9, 0xe9, 0};
    struct Case {
        uint64_t size;
        const char *format;
        // Untyped so that byte and UTF-16 text fit one table; the call casts it back to the type
        // its format reads.
        const void *arg;
        int32_t expected_length;
        const char *stored;  // without the NUL; null: nothing stored at all
        size_t stored_length;
    };
    // The UTF-16 text needs 1 + 2 + 2 bytes. At size 5 the A and the first character use three,
    // and the one byte left before the NUL can't hold half of the second, so the stored text is
    // the same as at size 4.
    const Case cases[] = {
        {8, "%s", "0123456789", 10, "0123456", 7},
        {1, "%s", "0123456789", 10, "", 0},
        {0, "%s", "0123456789", 10, nullptr, 0},
        {11, "%s", "0123456789", 10, "0123456789", 10},
        {10, "%s", "0123456789", 10, "012345678", 9},
        // A two-byte character is stored only with room for it and the NUL.
        {4, "%ls", e_acute_pair, 5, "A\xc3\xa9", 3},
        {5, "%ls", e_acute_pair, 5, "A\xc3\xa9", 3},
        {6, "%ls", e_acute_pair, 5, "A\xc3\xa9\xc3\xa9", 5},
        {3, "%ls", e_acute_pair, 5, "A", 1},
        {2, "%ls", e_acute_pair, 5, "A", 1},
    };
    for (const auto &c : cases) {
        char buffer[32];
        // The marker byte lets the checks below tell untouched bytes from written ones.
        memset(buffer, 'x', sizeof buffer);
        const int32_t length =
            strchr(c.format, 'l')
                ? format_text_into(buffer, c.size, c.format, static_cast<const uint16_t *>(c.arg))
                : format_text_into(buffer, c.size, c.format, static_cast<const char *>(c.arg));
        EXPECT_EQ(length, c.expected_length) << c.format << " size " << c.size;
        if (c.stored == nullptr) {
            EXPECT_EQ(buffer[0], 'x') << "size 0 must store nothing";
            // With size 0 no NUL is stored either, so the strlen below would run off the end of
            // the buffer.
            continue;
        }
        EXPECT_EQ(bytes_of(buffer, strlen(buffer)), bytes_of(c.stored, c.stored_length))
            << c.format << " size " << c.size;
        for (size_t i = c.size; i < sizeof buffer; i++) {
            ASSERT_EQ(buffer[i], 'x') << "write past size " << c.size << " at " << i;
        }
    }
}

// Padding far beyond the buffer is counted, not written.
TEST(Format, HugeWidthIsCountedOnly) {
    char buffer[16];
    memset(buffer, 'x', sizeof buffer);
    // The width is below the int32_t maximum of 2147483647, so the count can be returned exactly.
    // The digit comes after the padding and falls outside the buffer, which leaves seven spaces
    // and the NUL.
    EXPECT_EQ(format_text_into(buffer, 8, "%2000000000d", 5), 2000000000);
    EXPECT_STREQ(buffer, "       ");
    EXPECT_EQ(buffer[8], 'x');
    // The most negative width still means left adjustment.
    format_text_into(buffer, 8, "%*d", -2147483647 - 1, 5);
    // The digit comes first when adjusted left, and six spaces fill the rest. The returned length
    // isn't compared, because a width of 2147483648 has no int32_t value.
    EXPECT_STREQ(buffer, "5      ");
}

// Supplies the argument list that read_format_number needs for '*'. The caller's pointer is passed
// straight through, so the caller can see how far it moved.
int32_t read_number_from(const char **position, ...) {
    va_list args;
    va_start(args, position);
    va_list copy;
    va_copy(copy, args);
    const int32_t value = read_format_number(position, &copy);
    va_end(copy);
    va_end(args);
    return value;
}

TEST(Format, ReadFormatNumber) {
    struct Case {
        const char *text;
        int32_t star_value;
        int32_t expected;
        size_t consumed;
    };
    // 4294967297 is 2^32 + 1 and wraps to 1, with its ten digits consumed. In "*9" the star ends
    // the number, so the 9 is left unread.
    const Case cases[] = {
        {"123x", 0, 123, 3}, {"*9", 42, 42, 1}, {"*", -7, -7, 1},         {"x12", 0, 0, 0},
        {"", 0, 0, 0},       {"0", 0, 0, 1},    {"4294967297", 0, 1, 10},  // 32 bits, no overflow
                                                                           // check
    };
    for (const auto &c : cases) {
        // A separate pointer is moved, so c.text still marks the start when the consumed
        // characters are counted.
        const char *p = c.text;
        EXPECT_EQ(read_number_from(&p, c.star_value), c.expected) << c.text;
        EXPECT_EQ(static_cast<size_t>(p - c.text), c.consumed) << c.text;
    }
}

}  // namespace
