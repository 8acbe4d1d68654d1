// The loader's bounded text formatter.
//
// It follows the printf conventions for the conversions it has (c s d i u o x
// X p, with the flags ' ', '#', '0', '-', '+', a width, a precision and the
// lengths h, hh, l, ll), converts UTF-16 text ("%ls", "%lc") to UTF-8, and
// counts the length of the complete output even when the buffer is short. The
// first conversion it does not know ends the output there.
#pragma once

#include <stdarg.h>
#include <stdint.h>

// Writes at most size bytes into buffer, always NUL-terminated when size > 0.
// Returns the length of the complete output without the NUL, also when it did
// not fit: a result >= size means the text was cut.
int32_t format_text(char *buffer, uint64_t size, const char *format, va_list args);

// format_text with variable arguments. (No printf format attribute: "%ls"
// takes UTF-16 units, which the compiler's check would take for wchar_t.)
int32_t format_text_into(char *buffer, uint64_t size, const char *format, ...);

// Reads a width or precision at *position: a run of decimal digits
// (accumulated in 32 bits without an overflow check) or '*', which takes the
// next int argument. Anything else gives 0 and consumes nothing.
int32_t read_format_number(const char **position, va_list *args);

// The two halves of a UTF-16 surrogate pair.
[[nodiscard]] inline bool is_high_surrogate(uint16_t unit) {
    return unit >= 0xd800 && unit <= 0xdbff;
}
[[nodiscard]] inline bool is_low_surrogate(uint16_t unit) {
    return unit >= 0xdc00 && unit <= 0xdfff;
}
