// The serial console set-up from the command line, one source for the loader
// (serial.cpp) and the 16-bit setup program (setup16/options16.cpp), and the
// byte output both consoles send through (console.cpp, setup16/console16.cpp).
// Each program hands it its own services as a type with static members
//   int32_t value_lookup(const char *name, char *buffer, int32_t size)
//   uint64_t parse_number(const char *text, const char **end, uint32_t base)
//   uint8_t port_read(uint16_t port)
//   void port_write(uint8_t value, uint16_t port)
//   void pause()            (the byte output only)
// and its own serial base port; the byte output needs only the port members
// and pause.
#pragma once

#include <stdint.h>

// 8250 UART registers, as offsets from the I/O base.
constexpr uint32_t uart_data = 0;              // transmit; divisor low with DLAB
constexpr uint32_t uart_interrupt_enable = 1;  // divisor high with DLAB
constexpr uint32_t uart_fifo_control = 2;
constexpr uint32_t uart_line_control = 3;
constexpr uint32_t uart_modem_control = 4;
constexpr uint32_t uart_line_status = 5;

constexpr uint8_t uart_line_8n1 = 0x03;       // 8 data bits, no parity, 1 stop bit
constexpr uint8_t uart_divisor_latch = 0x80;  // DLAB in the line control register
constexpr uint8_t uart_modem_dtr_rts = 0x03;
constexpr uint8_t uart_line_transmit_empty = 0x20;  // in the line status register

// A transmitter that never reports ready costs this many status reads per
// byte; the byte is sent anyway.
constexpr uint32_t uart_ready_reads = 65535;

// The divisor is this clock divided by the baud rate.
constexpr uint32_t uart_base_baud = 115200;
constexpr uint32_t uart_default_baud = 9600;

// Ports of ttyS0 and ttyS1.
constexpr uint32_t serial_port_ttys0 = 0x3f8;
constexpr uint32_t serial_port_ttys1 = 0x2f8;

// The divisor for a baud rate. A rate above the base clock would give
// divisor 0, which the UART takes as 65536; the fastest rate it has is
// divisor 1. The rate keeps all 64 bits of its parse (a rate of 2^32 + 1 is
// fast, not 1 baud), and the division is 32-bit, which the 16-bit program
// has.
constexpr uint32_t uart_divisor_for(uint64_t baud) {
    if (baud == 0 || baud > uart_base_baud) {
        return 1;
    }
    const uint32_t divisor = uart_base_baud / static_cast<uint32_t>(baud);
    return divisor == 0 ? 1 : divisor;
}
static_assert(uart_divisor_for(115200) == 1 && uart_divisor_for(9600) == 12);
static_assert(uart_divisor_for(0x100000001ull) == 1 && uart_divisor_for(230400) == 1);

namespace serial_setup_detail {

constexpr int32_t earlyprintk_buffer_size = 32;
constexpr int32_t console_buffer_size = 64;

inline bool starts_with(const char *text, const char *prefix) {
    for (; *prefix != 0; text++, prefix++) {
        if (*text != *prefix) {
            return false;
        }
    }
    return true;
}

inline uint16_t port_at(uint32_t port, uint32_t offset) {
    return static_cast<uint16_t>(port + offset);
}

// 8N1, no interrupts, no FIFO, DTR and RTS, at the baud rate.
template <typename Program>
void uart_program(uint32_t port, uint64_t baud) {
    Program::port_write(uart_line_8n1, port_at(port, uart_line_control));
    Program::port_write(0x00, port_at(port, uart_interrupt_enable));
    Program::port_write(0x00, port_at(port, uart_fifo_control));
    Program::port_write(uart_modem_dtr_rts, port_at(port, uart_modem_control));

    const uint32_t divisor = uart_divisor_for(baud);
    const uint8_t lcr = Program::port_read(port_at(port, uart_line_control));
    Program::port_write(static_cast<uint8_t>(lcr | uart_divisor_latch),
                        port_at(port, uart_line_control));
    Program::port_write(static_cast<uint8_t>(divisor & 0xff), port_at(port, uart_data));
    Program::port_write(static_cast<uint8_t>((divisor >> 8) & 0xff),
                        port_at(port, uart_interrupt_enable));
    Program::port_write(static_cast<uint8_t>(lcr & ~uart_divisor_latch),
                        port_at(port, uart_line_control));
}

// The rate a UART was left at, from its divisor latch. A latch that reads 0
// (a UART nobody programmed) gives no rate; the default then stands in
// instead of a division by zero.
template <typename Program>
uint32_t uart_current_baud(uint32_t port) {
    const uint8_t lcr = Program::port_read(port_at(port, uart_line_control));
    Program::port_write(static_cast<uint8_t>(lcr | uart_divisor_latch),
                        port_at(port, uart_line_control));
    const uint32_t low = Program::port_read(port_at(port, uart_data));
    const uint32_t high = Program::port_read(port_at(port, uart_interrupt_enable));
    Program::port_write(lcr, port_at(port, uart_line_control));
    const uint32_t divisor = high * 256 + low;
    if (divisor == 0) {
        return uart_default_baud;
    }
    return uart_base_baud / divisor;
}

// earlyprintk=serial[,0xPORT|,ttySn][,baud] or earlyprintk=ttySn[,baud].
// Returns the port it chose (and programmed), 0 for none.
template <typename Program>
uint32_t setup_from_earlyprintk() {
    char value[earlyprintk_buffer_size];
    if (Program::value_lookup("earlyprintk", value, sizeof value) <= 0) {
        return 0;
    }
    // The character after "ttyS" picks the port: '1' the second, anything
    // else the first.
    const uint32_t serial_port_table[2] = {serial_port_ttys0, serial_port_ttys1};
    uint32_t port = 0;
    uint32_t position = 0;
    if (starts_with(value, "serial")) {
        port = serial_port_ttys0;
        position = 6;
    }
    if (value[position] == ',') {
        position++;
    }
    if (position == 7 && starts_with(value + position, "0x")) {
        const char *end = value + position;
        const uint64_t number = Program::parse_number(value + position, &end, 16);
        if (number != 0 && end != value + position) {
            port = static_cast<uint32_t>(number);
            position = static_cast<uint32_t>(end - value);
        }
    } else if (starts_with(value + position, "ttyS")) {
        const char unit = value[position + 4];
        port = serial_port_table[unit == '1' ? 1 : 0];
        position += 4;
        // Step over the unit character only when there is one: past the NUL
        // the buffer holds nothing of the value.
        if (unit != 0) {
            position++;
        }
    }
    if (value[position] == ',') {
        position++;
    }
    const char *end = value + position;
    uint64_t baud = Program::parse_number(value + position, &end, 0);
    if (port == 0) {
        return 0;
    }
    if (baud == 0 || end == value + position) {
        baud = uart_default_baud;
    }
    uart_program<Program>(port, baud);
    return port;
}

// console=uart8250,io,PORT[,baud] or console=uart,io,PORT[,baud]. Returns the
// port it programmed, 0 for none.
template <typename Program>
uint32_t setup_from_console() {
    char value[console_buffer_size];
    if (Program::value_lookup("console", value, sizeof value) <= 0) {
        return 0;
    }
    const char *text = nullptr;
    if (starts_with(value, "uart8250,io,")) {
        text = value + 12;
    } else if (starts_with(value, "uart,io,")) {
        text = value + 8;
    } else {
        return 0;
    }
    const char *end = text;
    const uint32_t port = static_cast<uint32_t>(Program::parse_number(text, &end, 0));
    // Without a port there is nothing to program, and nothing to read a rate
    // back from: ports 0-3 belong to the DMA controller, not to a UART.
    if (port == 0) {
        return 0;
    }
    uint64_t baud = 0;
    if (*end == ',') {
        baud = Program::parse_number(end + 1, nullptr, 0);
        if (baud == 0) {
            baud = uart_default_baud;
        }
    } else {
        baud = uart_current_baud<Program>(port);
    }
    uart_program<Program>(port, baud);
    return port;
}

}  // namespace serial_setup_detail

// Reads "earlyprintk" or, while `base_port` is still 0, "console", programs
// that UART for 8N1 at the rate and sets `base_port`. Options of any other
// form leave the serial port as it was.
template <typename Program>
void serial_console_configure(uint32_t &base_port) {
    const uint32_t port = serial_setup_detail::setup_from_earlyprintk<Program>();
    if (port != 0) {
        base_port = port;
        return;
    }
    if (base_port == 0) {
        const uint32_t console_port = serial_setup_detail::setup_from_console<Program>();
        if (console_port != 0) {
            base_port = console_port;
        }
    }
}

// Sends one byte to the UART at `port` once its transmitter is empty, or
// after uart_ready_reads status reads, pausing between them.
template <typename Program>
void uart_send_byte(uint32_t port, uint8_t byte) {
    using serial_setup_detail::port_at;
    for (uint32_t reads = 1;; reads++) {
        if ((Program::port_read(port_at(port, uart_line_status)) & uart_line_transmit_empty) != 0 ||
            reads == uart_ready_reads) {
            break;
        }
        Program::pause();
    }
    Program::port_write(byte, port_at(port, uart_data));
}
