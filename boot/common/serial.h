// Serial console set-up from the command line, and the formatted fatal
// error.
#pragma once

#include <stdint.h>

#include "boot/common/serial_setup.h"

// Reads "earlyprintk" (serial[,0xPORT|,ttySn][,baud] or ttySn[,baud]) or,
// when that names no port, "console" (uart8250,io,PORT[,baud] or
// uart,io,PORT[,baud]), programs that UART for 8N1 at the rate and sets
// uart_base_port. Options of any other form leave the serial port off.
void serial_console_setup();

constexpr uint32_t fatal_text_size = 1024;
extern char fatal_text_buffer[fatal_text_size];

// Formats the message (format_text rules) into fatal_text_buffer, cut to fit;
// drops one trailing newline of a text that fitted whole, since fatal_halt
// frames the message itself; then fatal_halt. Never returns.
[[noreturn]] void fatal_formatted(const char *format, ...);
