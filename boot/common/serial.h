// Serial console set-up from the command line, and the formatted fatal
// error.
#pragma once

#include <stdint.h>

// 8250 UART registers, as offsets from the I/O base.
constexpr uint32_t uart_data = 0;              // transmit; divisor low with DLAB
constexpr uint32_t uart_interrupt_enable = 1;  // divisor high with DLAB
constexpr uint32_t uart_fifo_control = 2;
constexpr uint32_t uart_line_control = 3;
constexpr uint32_t uart_modem_control = 4;

constexpr uint8_t uart_line_8n1 = 0x03;       // 8 data bits, no parity, 1 stop bit
constexpr uint8_t uart_divisor_latch = 0x80;  // DLAB in the line control register
constexpr uint8_t uart_modem_dtr_rts = 0x03;

// The divisor is this clock divided by the baud rate.
constexpr uint32_t uart_base_baud = 115200;
constexpr uint32_t uart_default_baud = 9600;

// Ports of ttyS0 and ttyS1.
constexpr uint32_t serial_port_ttys0 = 0x3f8;
constexpr uint32_t serial_port_ttys1 = 0x2f8;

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
