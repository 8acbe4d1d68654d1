// How numbers are written in the test kernel core's report: "0x" and
// lower-case hexadecimal digits, at least `min_digits` of them, or decimal
// without leading zeros. One source for the kernel core (report.cpp) and the
// test boot loader (tests/bootloader/loader.cpp), whose "given_KEY=VALUE"
// lines the boot tests compare with the report as text. Each program hands
// over its own character output; the 32-bit boot loader writes decimals of
// 32 bits only, as it has no 64-bit division.
#pragma once

#include <stdint.h>

template <void (*put_char)(char)>
void report_put_hex(uint64_t value, int32_t min_digits = 1) {
    char digits[16];
    int32_t n = 0;
    do {
        const uint32_t d = static_cast<uint32_t>(value & 0xf);
        digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
        value >>= 4;
    } while (value != 0 || n < min_digits);
    put_char('0');
    put_char('x');
    while (n > 0) {
        put_char(digits[--n]);
    }
}

template <void (*put_char)(char), typename Number>
void report_put_decimal(Number value) {
    char digits[20];
    int32_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) {
        put_char(digits[--n]);
    }
}
