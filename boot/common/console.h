// The loader's text console: an 8250-compatible serial port and the VGA text
// screen, written together, plus the warning and the fatal error that every
// loader step uses.
//
// All output goes through the port-access table; with no serial base and no
// screen geometry (the UEFI road) every call prints nothing.
#pragma once

#include <stdint.h>

// I/O base of the serial port; 0 = no serial output.
extern uint32_t uart_base_port;
// Text geometry of the screen; either one 0 = no screen output.
extern uint32_t screen_rows;
extern uint32_t screen_columns;
// Physical address of VGA text memory: 0xb0000 for video mode 7, else 0xb8000.
extern uint64_t text_buffer;
// CRT controller index port (0x3b4 for mode 7, else 0x3d4); data is the next.
extern uint32_t crtc_port;

// Writes a NUL-terminated text to the serial port (LF sent as CR LF), then to
// the screen at the cursor kept in bytes 0 (column) and 1 (row) of the page
// named by active_boot_params.
void console_write_string(const char *text);

// The value in base 2-16 with lower-case letters, padded with leading zeros
// to min_digits (at most 64 digits in all).
void console_write_number(uint64_t value, uint32_t base, int32_t min_digits);
// 16 hexadecimal digits.
void console_write_hex64(uint64_t value);
// Decimal, at least one digit.
void console_write_decimal(uint64_t value);

// "\n\n", the text, "\n\n"; returns.
void print_warning(const char *text);
// "\n\n", the text, "\n\n", " -- System halted", then halts for good.
[[noreturn]] void fatal_halt(const char *text);
