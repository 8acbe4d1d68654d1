/*
 * Runs the option-string functions over tables of cases and names the failing text in the message.
 * Where a function reports how far it read, that position is checked along with the result, since
 * further parsing starts there. Functions that write get memory of their own: the tokenizer a
 * writable text, the range parser an array with guard slots behind it. One test chains
 * pass_whitespace and split_param_token over a whole line.
 */
#include "boot/common/option_string.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

TEST(OptionString, WhiteSpaceClasses) {
    for (uint32_t c = 0; c < 256; c++) {
        const bool expected = (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0xa0;
        // Bytes from 0x80 up turn negative where char is signed; the lookup has to index its table
        // by the unsigned value for 0xa0 to count as white space.
        EXPECT_EQ(is_option_space(static_cast<char>(c)), expected) << c;
    }
    struct Case {
        const char *text;
        size_t skipped;
    };
    const Case cases[] = {
        {"\t\n\v\f\r x", 6}, {"\xa0x", 1}, {"\x1cx", 0}, {"\x85x", 0}, {"", 0}, {"  ", 2},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(static_cast<size_t>(pass_whitespace(c.text) - c.text), c.skipped) << c.text;
    }
}

// A shorter text is neither equal to nor begun by a longer one, and the
// comparison stops at the first NUL of either side.
TEST(OptionString, TextEqualAndStartsWith) {
    struct Case {
        const char *a;
        const char *b;
        bool equal;
        bool a_starts_with_b;
    };
    const Case cases[] = {
        {"", "", true, true},
        {"quiet", "quiet", true, true},
        {"quiet", "", false, true},
        {"", "quiet", false, false},
        {"quiet", "quie", false, true},
        {"quie", "quiet", false, false},
        {"quiet", "quieT", false, false},
        {"efifb:list", "efifb:", false, true},
        {"nokaslr\0x", "nokaslr", true, true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(text_equal(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(text_equal(c.b, c.a), c.equal) << c.b << " / " << c.a;
        EXPECT_EQ(text_starts_with(c.a, c.b), c.a_starts_with_b) << c.a << " / " << c.b;
    }
}

TEST(OptionString, TextFind) {
    struct Case {
        const char *text;
        const char *part;
        int32_t at;  // -1: not found
    };
    // memma runs out one byte before memmap is complete and must not match. default_hugepagesz
    // matches from its ninth byte, hence the offset 8.
    const Case cases[] = {
        {"hugepagesz=1G", "hugepages", 0},
        {"default_hugepagesz", "hugepages", 8},
        {"mem=1G memmap", "memmap", 7},
        {"memma", "memmap", -1},
        {"quiet", "", 0},
        {"", "", -1},
    };
    for (const Case &c : cases) {
        const char *found = text_find(c.text, c.part);
        EXPECT_EQ(found == nullptr ? -1 : static_cast<int32_t>(found - c.text), c.at)
            << c.text << " / " << c.part;
    }
}

TEST(OptionString, SplitParamToken) {
    struct Case {
        const char *text;
        const char *param;
        const char *value;  // null: no value
        const char *rest;
    };
    // An '=' at index 0 is no split, so =abc stays whole. In a=" the one quote both opens the
    // value and ends the word, and a lone quote leaves an empty word. Quotes in the middle, as in
    // ab"c d"e, keep the blank inside the word but are not removed.
    const Case cases[] = {
        {"foo=\"bar baz\" qux", "foo", "bar baz", "qux"},
        {"\"foo bar\" x", "foo bar", nullptr, "x"},
        {"=abc def", "=abc", nullptr, "def"},
        {"a=b", "a", "b", ""},
        {"a=b\t\t  c", "a", "b", "c"},
        {"a=", "a", "", ""},
        {"a=\"b", "a", "b", ""},
        {"a=\"\"", "a", "", ""},
        {"a=\" b", "a", " b", ""},
        {"a=\"", "a", "", ""},
        {"\"", "", nullptr, ""},
        {"\"\"", "", nullptr, ""},
        {"x\xa0y", "x", nullptr, "y"},
        {"x\x1cy", "x\x1cy", nullptr, ""},
        {"ab\"c d\"e f", "ab\"c d\"e", nullptr, "f"},
        {"\"a=b c\" d", "a", "b c", "d"},
        {"a=b=c", "a", "b=c", ""},
        {"-- quiet", "--", nullptr, "quiet"},
        {"", "", nullptr, ""},
    };
    for (const auto &c : cases) {
        // The tokenizer writes NULs into its text, which a string literal does not allow, so it
        // gets a copy with the terminator included.
        std::vector<char> text(c.text, c.text + strlen(c.text) + 1);
        char *param = nullptr;
        // A start value that is not null shows that the call itself sets the pointer to null for a
        // word without a split.
        char *value = reinterpret_cast<char *>(1);
        char *rest = split_param_token(text.data(), &param, &value);
        EXPECT_STREQ(param, c.param) << c.text;
        if (c.value == nullptr) {
            EXPECT_EQ(value, nullptr) << c.text;
        } else {
            ASSERT_NE(value, nullptr) << c.text;
            EXPECT_STREQ(value, c.value) << c.text;
        }
        EXPECT_STREQ(rest, c.rest) << c.text;
        EXPECT_GE(rest, text.data());
        // size() counts the terminator, so rest may stand on the last NUL but not past it.
        EXPECT_LT(rest, text.data() + text.size());
    }
}

// Walking a whole command line token by token, as the option walks do.
TEST(OptionString, SplitParamTokenWalksACommandLine) {
    char text[] = "  nokaslr efi=nochunk,debug \"video=efifb:auto\" dyndbg=\"file x +p\" --";
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"nokaslr", "<none>"},   {"efi", "nochunk,debug"}, {"video", "efifb:auto"},
        {"dyndbg", "file x +p"}, {"--", "<none>"},
    };
    std::vector<std::pair<std::string, std::string>> got;
    // split_param_token skips white space only after a word; starting on a blank would give an
    // empty first word.
    char *p = pass_whitespace(text);
    while (*p != 0) {
        char *param;
        char *value;
        p = split_param_token(p, &param, &value);
        got.emplace_back(param, value ? value : "<none>");
    }
    EXPECT_EQ(got, expected);
}

TEST(OptionString, OptionInList) {
    struct Case {
        const char *list;
        const char *word;
        bool expected;
    };
    // An element has to match over its full length: nova is shorter than novamap, novamapx is
    // longer, and the list o ends before on does. The empty elements in ,,on,, are stepped over.
    const Case cases[] = {
        {"nochunk,novamap", "novamap", true},
        {"nochunk,novamap", "nochunk", true},
        {"nochunk,novamap", "nova", false},
        {"nochunk,novamap", "novamapx", false},
        {"nochunk,novamap", "", false},
        {"", "on", false},
        {"", "", false},
        {",,on,,", "on", true},
        {",", "", false},
        {"onoff", "on", false},
        {"o", "on", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(option_in_list(c.list, c.word), c.expected) << c.list << " / " << c.word;
    }
}

TEST(OptionString, ParseSizeSuffixed) {
    struct Case {
        const char *text;
        uint64_t expected;
        size_t consumed;
    };
    // A single suffix letter is taken, so 12MB stops before the B. In 17E the E is no decimal
    // digit and therefore scales: 17 << 60 keeps only bit 60. M alone has the value 0, yet its
    // letter is consumed.
    const Case cases[] = {
        {"64M", 67108864, 3},
        {"1x", 1, 1},
        {"1k", 1024, 2},
        {"1K", 1024, 2},
        {"3g", uint64_t{3} << 30, 2},
        {"1T", uint64_t{1} << 40, 2},
        {"1p", uint64_t{1} << 50, 2},
        {"1E", uint64_t{1} << 60, 2},
        {"17E", uint64_t{1} << 60, 3},  // high bits lost
        {"0x10K", 16384, 5},
        {"010", 8, 3},
        {"12MB", uint64_t{12} << 20, 3},
        {"", 0, 0},
        {"M", 0, 1},
    };
    for (const auto &c : cases) {
        const char *end = nullptr;
        EXPECT_EQ(parse_size_suffixed(c.text, &end), c.expected) << c.text;
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed) << c.text;
        EXPECT_EQ(parse_size_suffixed(c.text, nullptr), c.expected) << c.text;
    }
}

TEST(OptionString, ParseIntItem) {
    struct Case {
        const char *text;
        int32_t expected;
        int32_t value;
        size_t consumed;
    };
    // 4294967297 is 2^32 + 1, whose low 32 bits are 1. Without digits, as in x or a lone '-', the
    // preset 99 is overwritten with 0 while the text pointer stays at the start.
    const Case cases[] = {
        {"12", int_item_last, 12, 2},         {"12x", int_item_last, 12, 2},
        {"12,3", int_item_comma, 12, 3},      {"12-3", int_item_range_start, 12, 2},
        {"-5", int_item_last, -5, 2},         {"-0x10,", int_item_comma, -16, 6},
        {"4294967297", int_item_last, 1, 10}, {"x", int_item_none, 0, 0},
        {"-", int_item_none, 0, 0},           {",", int_item_none, 0, 0},
    };
    for (const auto &c : cases) {
        const char *p = c.text;
        int32_t value = 99;
        EXPECT_EQ(parse_int_item(&p, &value), c.expected) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
        EXPECT_EQ(static_cast<size_t>(p - c.text), c.consumed) << c.text;
    }
    // An empty text or a null pointer returns before the store, unlike x above, so 99 stays.
    const char *empty = "";
    int32_t untouched = 99;
    EXPECT_EQ(parse_int_item(&empty, &untouched), int_item_none);
    EXPECT_EQ(untouched, 99);
    const char *null_text = nullptr;
    EXPECT_EQ(parse_int_item(&null_text, &untouched), int_item_none);
    EXPECT_EQ(parse_int_item(nullptr, &untouched), int_item_none);
    const char *no_out = "7,";
    EXPECT_EQ(parse_int_item(&no_out, nullptr), int_item_comma);
}

// Every store stays inside the array: the slots past count hold a guard that
// must survive, however far a range reaches.
TEST(OptionString, ParseIntRanges) {
    constexpr int32_t guard = 0x5a5a5a5a;
    struct Case {
        const char *text;
        int32_t count;
        std::vector<int32_t> expected;  // array[0], array[1], ...
        size_t consumed;
    };
    // In 1,5-100,2 with a count of 4, slots 1 and 2 receive 1 and 5, the range adds 6 in slot 3
    // and moves the index to 97, so reading stops after the '-', 4 bytes in. 5-3 is refused after
    // its lower bound was stored, so slot 1 holds 5 while array[0] is 0. The last case reaches
    // index 4294967295 and is held to INT32_MAX.
    const Case cases[] = {
        {"1,3-5,8", 10, {5, 1, 3, 4, 5, 8}, 7},
        {"1,2,", 10, {2, 1, 2}, 4},
        {"1,x", 10, {1, 1}, 2},
        {"", 10, {0}, 0},
        {"x", 10, {0}, 0},
        {"3-3", 10, {1, 3}, 3},
        {"5-3", 10, {0, 5}, 2},
        {"-5--3", 10, {3, -5, -4, -3}, 5},
        {"1-", 10, {0, 1}, 2},
        {"1,2,3", 3, {2, 1, 2}, 4},
        {"7", 2, {1, 7}, 1},
        {"7,8", 2, {1, 7}, 2},
        // Ranges that reach past the array fill it and stop.
        {"1-3", 4, {3, 1, 2, 3}, 3},
        {"1-4", 4, {3, 1, 2, 3}, 2},
        {"1-10", 4, {3, 1, 2, 3}, 2},
        {"1,5-100,2", 4, {3, 1, 5, 6}, 4},
        {"0-2147483647", 4, {3, 0, 1, 2}, 2},
        {"-2147483648-2147483647", 3, {2, INT32_MIN, INT32_MIN + 1}, 12},
        // A count below 2 stores only array[0].
        {"1,2", 1, {0}, 0},
        {"1,2", -3, {0}, 0},
        // Counting only: values are read into array[0], ranges are counted.
        {"1,3-5,8", 0, {5}, 7},
        {"1-2147483647,0-2147483647", 0, {INT32_MAX}, 25},
    };
    for (const auto &c : cases) {
        // array[0] is written even for a count of 0 or less, so one slot comes before the guards.
        const size_t slots = c.count > 0 ? static_cast<size_t>(c.count) : 1;
        std::vector<int32_t> array(slots + 4, guard);
        const char *rest = parse_int_ranges(c.text, c.count, array.data());
        EXPECT_EQ(static_cast<size_t>(rest - c.text), c.consumed) << c.text << " count " << c.count;
        std::vector<int32_t> got(array.begin(), array.begin() + c.expected.size());
        EXPECT_EQ(got, c.expected) << c.text << " count " << c.count;
        ASSERT_GE(array[0], 0);
        // array[0] takes one of the count slots itself, which leaves count - 1 for values.
        EXPECT_LE(array[0], c.count > 0 ? c.count - 1 : INT32_MAX) << c.text;
        for (size_t k = slots; k < array.size(); k++) {
            EXPECT_EQ(array[k], guard) << c.text << " count " << c.count << " wrote slot " << k;
        }
    }
}

}  // namespace
