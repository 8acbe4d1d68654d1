// Cases that the loader's tests (options_test.cpp, serial_test.cpp) and the
// setup program's tests (setup16/options16_test.cpp) both run, each against
// its own build of the option scans and the serial set-up, so that the two
// cannot drift apart.
#pragma once

#include <stdint.h>

struct option_value_case {
    const char *command_line;
    const char *name;
    int32_t size;
    int32_t expected;
    const char *expected_buffer;
};

inline constexpr option_value_case option_value_cases[] = {
    {"nokaslr console=ttyS0 console=uart,io,0x3f8", "console", 64, 13, "uart,io,0x3f8"},
    {"console=uart,io,0x3f8 console=ttyS0", "console", 64, 5, "ttyS0"},
    // A shorter later value replaces a longer earlier one entirely.
    {"a=longvalue a=x", "a", 64, 1, "x"},
    {"console", "console", 64, -1, ""},
    {"console=", "console", 64, 0, ""},
    {"console= x", "console", 64, 0, ""},
    {"xconsole=a", "console", 64, -1, ""},
    {"consolex=a", "console", 64, -1, ""},
    {"conso=a", "console", 64, -1, ""},
    {"Console=a", "console", 64, -1, ""},
    {"ab=1", "a", 64, -1, ""},
    {"a=b=c", "a", 64, 3, "b=c"},
    {"a==", "a", 64, 1, "="},
    // Every byte from 0x01 to 0x20 ends a value; 0x7f and up do not.
    {"a=x\ty", "a", 64, 1, "x"},
    {"a=x\x01y", "a", 64, 1, "x"},
    {"a=x\x1fy", "a", 64, 1, "x"},
    {"a=\x7f\xa0\xff", "a", 64, 3, "\x7f\xa0\xff"},
    {" \n\x01 a=1 \t", "a", 64, 1, "1"},
    // Quotes mean nothing here.
    {"a=\"x y\"", "a", 64, 2, "\"x"},
    // "--" does not stop the single-option lookups.
    {"a=1 -- a=2", "a", 64, 1, "2"},
    {"-- earlyprintk=serial", "earlyprintk", 32, 6, "serial"},
    // Cut values keep their full length as the result.
    {"a=0123456789012345678901234567890123456789", "a", 32, 40, "0123456789012345678901234567890"},
    {"a=abc", "a", 1, 3, ""},
    {"a=abc", "a", 4, 3, "abc"},
    {"a=abcd", "a", 4, 4, "abc"},
};

struct option_flag_case {
    const char *command_line;
    const char *word;
    int32_t expected;
};

inline constexpr option_flag_case option_flag_cases[] = {
    {"nokaslr console=ttyS0 console=uart,io,0x3f8", "nokaslr", 1},
    {"quiet  nokaslr nokaslr", "nokaslr", 8},
    {"nokaslrx", "nokaslr", 0},
    {"xnokaslr", "nokaslr", 0},
    {"nokasl", "nokaslr", 0},
    {"nokaslr=1", "nokaslr", 0},
    {"NOKASLR", "nokaslr", 0},
    {"a -- nokaslr", "nokaslr", 6},
    {"a -- b", "--", 3},
    {"  nokaslr", "nokaslr", 3},
    {"nokaslr\x01x", "nokaslr", 1},
    {"x\x7fnokaslr nokaslr", "nokaslr", 11},
    {"", "nokaslr", 0},
    {"nokaslrnokaslr nokaslr", "nokaslr", 16},
    {"mem_encrypt=off mem_encrypt=on", "mem_encrypt=on", 17},
    {"x", "", 0},
};

// The UART's divisor latch reads latch_high:latch_low before the set-up.
struct serial_setup_case {
    const char *command_line;
    uint8_t latch_low;
    uint8_t latch_high;
    uint32_t port;    // 0: serial port stays off
    int32_t divisor;  // -1: nothing programmed
};

inline constexpr serial_setup_case serial_setup_cases[] = {
    {"earlyprintk=serial,ttyS1,115200", 0, 0, 0x2f8, 1},
    {"earlyprintk=ttyS0", 0, 0, 0x3f8, 12},
    {"earlyprintk=ttyS1,38400", 0, 0, 0x2f8, 3},
    {"earlyprintk=ttyS2", 0, 0, 0x3f8, 12},
    {"earlyprintk=serial,0x2e8,57600", 0, 0, 0x2e8, 2},
    {"earlyprintk=serial", 0, 0, 0x3f8, 12},
    {"earlyprintk=serial,9600", 0, 0, 0x3f8, 12},
    {"earlyprintk=serial,ttyS0,1200", 0, 0, 0x3f8, 96},
    {"earlyprintk=serial,ttyS0,0", 0, 0, 0x3f8, 12},
    // A port of 0, or "0x" without digits, keeps the default port.
    {"earlyprintk=serial,0x0,57600", 0, 0, 0x3f8, 12},
    {"earlyprintk=serial,0xzz", 0, 0, 0x3f8, 12},
    // Rates above the base clock still program divisor 1.
    {"earlyprintk=serial,ttyS0,230400", 0, 0, 0x3f8, 1},
    {"earlyprintk=serial,ttyS0,4000000000", 0, 0, 0x3f8, 1},
    // The rate keeps its 64 bits: 2^32 + 1 is above the base clock, not
    // 1 baud (divisor 0x1c200 cut to 0xc200).
    {"earlyprintk=serial,ttyS0,4294967297", 0, 0, 0x3f8, 1},
    {"console=uart,io,0x3f8,4294967297", 0, 0, 0x3f8, 1},
    // "ttyS" with nothing after it: no rate, so the default.
    {"earlyprintk=serial,ttyS", 0, 0, 0x3f8, 12},
    {"earlyprintk=ttyS", 0, 0, 0x3f8, 12},
    {"-- earlyprintk=ttyS1", 0, 0, 0x2f8, 12},
    // earlyprintk wins over console.
    {"earlyprintk=ttyS1 console=uart,io,0x3f8,115200", 0, 0, 0x2f8, 12},
    {"earlyprintk=vga console=uart8250,io,0x3f8,115200n8", 0, 0, 0x3f8, 1},
    {"earlyprintk= console=uart,io,0x2e8,19200", 0, 0, 0x2e8, 6},
    {"earlyprintk=vga", 0, 0, 0, -1},
    {"console=uart8250,io,0x3f8,115200n8", 0, 0, 0x3f8, 1},
    {"console=uart,io,0x2f8,0", 0, 0, 0x2f8, 12},
    {"console=uart,io,760,57600", 0, 0, 760, 2},
    {"console=uart,io,0x3f8,460800", 0, 0, 0x3f8, 1},
    // Without a rate, the one the UART already has is kept.
    {"console=uart,io,0x2f8", 0x01, 0x00, 0x2f8, 1},
    {"console=uart,io,0x2f8", 0x0c, 0x00, 0x2f8, 12},
    {"console=uart,io,0x2f8", 0x80, 0x01, 0x2f8, 384},
    // A divisor latch that reads 0 gives the default rate.
    {"console=uart,io,0x2f8", 0x00, 0x00, 0x2f8, 12},
    {"console=ttyS0,115200", 0, 0, 0, -1},
    {"console=uart,io,0", 0, 0, 0, -1},
    {"console=uart8250,io,", 0, 0, 0, -1},
    {"console=uart8250,mmio,0x3f8", 0, 0, 0, -1},
    {"quiet", 0, 0, 0, -1},
    {"", 0, 0, 0, -1},
};
