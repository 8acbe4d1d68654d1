// Numbers in text by the loader's base rules, one source for the loader's
// parsers (memory.cpp) and the 16-bit setup program's (setup16/options16.cpp):
//  - base 16: a leading "0x" or "0X" is skipped, whatever follows;
//  - base 0: "0x"/"0X" followed by a hexadecimal digit selects base 16 and
//    is skipped; else a leading "0" selects base 8 (and counts as a digit);
//    else base 10;
//  - any other base is used as given.
// Digits are 0-9, a-f and A-F below the base.
#pragma once

#include <stdint.h>

namespace number_text_detail {

// Marks a character that is no digit. It must not be below any base: with a
// base above 16 a smaller mark would pass for a digit and the scan would run
// on past the terminating NUL.
constexpr uint32_t not_a_digit = ~uint32_t{0};

}  // namespace number_text_detail

// Value of a digit character, or a value above every base.
[[nodiscard]] inline uint32_t number_digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return static_cast<uint32_t>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<uint32_t>(c - 'a') + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<uint32_t>(c - 'A') + 10;
    }
    return number_text_detail::not_a_digit;
}

// Applies the base rules: returns where the digits start and sets the base
// to use.
[[nodiscard]] inline const char *number_base_rules(const char *text, uint32_t *base) {
    const bool hex_prefix = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    if (*base == 16) {
        return hex_prefix ? text + 2 : text;
    }
    if (*base != 0) {
        return text;
    }
    if (hex_prefix && number_digit_value(text[2]) < 16) {
        *base = 16;
        return text + 2;
    }
    *base = text[0] == '0' ? 8 : 10;
    return text;
}

// The base rules, then every digit below the base; the value wraps in 64
// bits. The end pointer, when given, receives the first byte not consumed.
[[nodiscard]] inline uint64_t number_parse_auto(const char *text, const char **end, uint32_t base) {
    const char *p = number_base_rules(text, &base);
    uint64_t value = 0;
    for (uint32_t digit; (digit = number_digit_value(*p)) < base; p++) {
        value = value * base + digit;
    }
    if (end != nullptr) {
        *end = p;
    }
    return value;
}
