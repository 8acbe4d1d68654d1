// The option-string library: character classes, the tokenizer that cuts a
// command line into name=value words, comma lists, sizes with binary
// suffixes and integer lists with ranges.
//
// White space here is the character-class white space (0x09-0x0d, 0x20 and
// 0xa0); the two single-option lookups of options.h use their own, wider
// notion of a blank.
#pragma once

#include <stdint.h>

// One class byte per ISO 8859-1 character.
enum char_class_bit : uint8_t {
    char_class_upper = 0x01,
    char_class_lower = 0x02,
    char_class_digit = 0x04,
    char_class_control = 0x08,
    char_class_punctuation = 0x10,
    char_class_space = 0x20,
    char_class_hex_letter = 0x40,
    char_class_hard_space = 0x80,
};

struct char_class_set {
    uint8_t bits[256];
};

namespace char_class_detail {

constexpr char_class_set build() {
    char_class_set s = {};
    for (uint32_t c = 0; c < 256; c++) {
        uint8_t bits = 0;
        if (c < 0x20 || (c >= 0x7f && c < 0xa0)) {
            bits |= char_class_control;
        }
        if ((c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0xa0) {
            bits |= char_class_space;
        }
        if (c == 0x20 || c == 0xa0) {
            bits |= char_class_hard_space;
        }
        if (c >= '0' && c <= '9') {
            bits |= char_class_digit;
        } else if (c >= 'A' && c <= 'Z') {
            bits |= char_class_upper;
        } else if (c >= 'a' && c <= 'z') {
            bits |= char_class_lower;
        } else if ((c > 0x20 && c < 0x7f) || (c > 0xa0 && c < 0xc0) || c == 0xd7 || c == 0xf7) {
            bits |= char_class_punctuation;
        } else if (c >= 0xc0 && c <= 0xde) {
            bits |= char_class_upper;
        } else if (c >= 0xdf) {
            bits |= char_class_lower;
        }
        if ((c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')) {
            bits |= char_class_hex_letter;
        }
        s.bits[c] = bits;
    }
    return s;
}

constexpr bool space_set_is_exact(const char_class_set &s) {
    for (uint32_t c = 0; c < 256; c++) {
        const bool expected = (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0xa0;
        if (((s.bits[c] & char_class_space) != 0) != expected) {
            return false;
        }
    }
    return true;
}

}  // namespace char_class_detail

// Read-only data without addresses, so the image carries it without any
// relocation.
inline constexpr char_class_set char_classes = char_class_detail::build();

// Only the white-space bit is read anywhere; pin exactly which bytes have it.
static_assert(char_class_detail::space_set_is_exact(char_classes));
static_assert(char_classes.bits[0] == char_class_control);

[[nodiscard]] inline bool is_option_space(char c) {
    return (char_classes.bits[static_cast<uint8_t>(c)] & char_class_space) != 0;
}

// The first byte at or after text that is not white space.
[[nodiscard]] const char *pass_whitespace(const char *text);
[[nodiscard]] char *pass_whitespace(char *text);

// Whether two texts are the same, byte for byte up to their NULs.
[[nodiscard]] bool text_equal(const char *a, const char *b);
// Whether text begins with prefix; every text begins with "".
[[nodiscard]] bool text_starts_with(const char *text, const char *prefix);
// The first place in text where part begins, or nullptr; an empty text holds
// nothing, not even "".
[[nodiscard]] const char *text_find(const char *text, const char *part);

// Cuts one word off args, in place: a word ends at white space outside
// double quotes. *param receives the word; when it holds an '=' after its
// first byte, that '=' becomes a NUL and *value points past it (else
// *value = null). Quotes around the value, or around a word that starts with
// one, are removed. Returns the start of the next word (past any white
// space), or the terminating NUL.
[[nodiscard]] char *split_param_token(char *args, char **param, char **value);

// True when one element of the comma-separated list equals word exactly.
// Empty elements are skipped, so an empty list or word gives false.
[[nodiscard]] bool option_in_list(const char *list, const char *word);

// A number (base rules of parse_ulong_auto with base 0) followed by at most
// one suffix letter, either case, scaling it by 1024^n: K, M, G, T, P, E.
// High bits shifted out are lost. *end, when given, points past the number
// and its suffix.
[[nodiscard]] uint64_t parse_size_suffixed(const char *text, const char **end);

// Result of parse_int_item: what followed the integer.
enum int_item_result : int32_t {
    int_item_none = 0,         // no integer at the text pointer
    int_item_last = 1,         // an integer, then something else
    int_item_comma = 2,        // an integer, then ',' (consumed)
    int_item_range_start = 3,  // an integer, then '-' (left in place)
};

// Reads one integer (an optional '-', then base 0) at *text and advances
// *text past it. The low 32 bits are stored in *value when value is given,
// also when no digit was found.
[[nodiscard]] int32_t parse_int_item(const char **text, int32_t *value);

// Reads integers and ranges such as "1,3-5,8" into array[1...] and stores in
// array[0] how many values array[1...] holds. count is the length of the
// array including array[0]; every store stays below array[count]. A count of
// 0 only counts: every value is read into array[0] and ranges are not
// expanded. Returns the first byte not consumed.
const char *parse_int_ranges(const char *text, int32_t count, int32_t *array);
