#include "boot/common/serial.h"

#include <stdarg.h>

#include "boot/common/console.h"
#include "boot/common/format.h"
#include "boot/common/memory.h"
#include "boot/common/options.h"
#include "boot/common/port_access.h"

char fatal_text_buffer[fatal_text_size];

namespace {

// The character after "ttyS" picks the port: '1' the second, anything else
// the first.
constexpr uint32_t serial_port_table[2] = {serial_port_ttys0, serial_port_ttys1};

constexpr int32_t earlyprintk_buffer_size = 32;
constexpr int32_t console_buffer_size = 64;

bool starts_with(const char *text, const char *prefix) {
    for (; *prefix != 0; text++, prefix++) {
        if (*text != *prefix) {
            return false;
        }
    }
    return true;
}

uint16_t port_at(uint32_t port, uint32_t offset) {
    return static_cast<uint16_t>(port + offset);
}

// 8N1, no interrupts, no FIFO, DTR and RTS, at the baud rate.
void uart_program(uint32_t port, uint64_t baud) {
    port_access_write_byte(uart_line_8n1, port_at(port, uart_line_control));
    port_access_write_byte(0x00, port_at(port, uart_interrupt_enable));
    port_access_write_byte(0x00, port_at(port, uart_fifo_control));
    port_access_write_byte(uart_modem_dtr_rts, port_at(port, uart_modem_control));

    // A rate above the base clock would give divisor 0, which the UART takes
    // as 65536; the fastest rate it has is divisor 1.
    uint64_t divisor = baud == 0 ? 0 : uart_base_baud / baud;
    if (divisor == 0) {
        divisor = 1;
    }
    const uint8_t lcr = port_access_read_byte(port_at(port, uart_line_control));
    port_access_write_byte(static_cast<uint8_t>(lcr | uart_divisor_latch),
                           port_at(port, uart_line_control));
    port_access_write_byte(static_cast<uint8_t>(divisor & 0xff), port_at(port, uart_data));
    port_access_write_byte(static_cast<uint8_t>((divisor >> 8) & 0xff),
                           port_at(port, uart_interrupt_enable));
    port_access_write_byte(static_cast<uint8_t>(lcr & ~uart_divisor_latch),
                           port_at(port, uart_line_control));
}

// The rate a UART was left at, from its divisor latch. A latch that reads 0
// (a UART nobody programmed) gives no rate; the default then stands in
// instead of a division by zero.
uint64_t uart_current_baud(uint32_t port) {
    const uint8_t lcr = port_access_read_byte(port_at(port, uart_line_control));
    port_access_write_byte(static_cast<uint8_t>(lcr | uart_divisor_latch),
                           port_at(port, uart_line_control));
    const uint32_t low = port_access_read_byte(port_at(port, uart_data));
    const uint32_t high = port_access_read_byte(port_at(port, uart_interrupt_enable));
    port_access_write_byte(lcr, port_at(port, uart_line_control));
    const uint32_t divisor = high * 256 + low;
    if (divisor == 0) {
        return uart_default_baud;
    }
    return uart_base_baud / divisor;
}

// earlyprintk=serial[,0xPORT|,ttySn][,baud] or earlyprintk=ttySn[,baud].
// Returns true when it chose a port (and programmed it).
bool setup_from_earlyprintk() {
    char value[earlyprintk_buffer_size];
    if (option_value_lookup("earlyprintk", value, sizeof value) <= 0) {
        return false;
    }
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
        const uint64_t number = parse_ulong_auto(value + position, &end, 16);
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
    uint64_t baud = parse_ulong_auto(value + position, &end, 0);
    if (port == 0) {
        return false;
    }
    if (baud == 0 || end == value + position) {
        baud = uart_default_baud;
    }
    uart_program(port, baud);
    uart_base_port = port;
    return true;
}

// console=uart8250,io,PORT[,baud] or console=uart,io,PORT[,baud].
void setup_from_console() {
    char value[console_buffer_size];
    if (option_value_lookup("console", value, sizeof value) <= 0) {
        return;
    }
    const char *text = nullptr;
    if (starts_with(value, "uart8250,io,")) {
        text = value + 12;
    } else if (starts_with(value, "uart,io,")) {
        text = value + 8;
    } else {
        return;
    }
    const char *end = text;
    const uint32_t port = static_cast<uint32_t>(parse_ulong_auto(text, &end, 0));
    // Without a port there is nothing to program, and nothing to read a rate
    // back from: ports 0-3 belong to the DMA controller, not to a UART.
    if (port == 0) {
        return;
    }
    uint64_t baud = 0;
    if (*end == ',') {
        baud = parse_ulong_auto(end + 1, nullptr, 0);
        if (baud == 0) {
            baud = uart_default_baud;
        }
    } else {
        baud = uart_current_baud(port);
    }
    uart_program(port, baud);
    uart_base_port = port;
}

}  // namespace

void serial_console_setup() {
    if (setup_from_earlyprintk()) {
        return;
    }
    if (uart_base_port == 0) {
        setup_from_console();
    }
}

void fatal_formatted(const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int32_t length = format_text(fatal_text_buffer, sizeof fatal_text_buffer, format, args);
    va_end(args);
    // fatal_halt frames the message with blank lines itself; a newline that
    // ends a whole message would only add one more.
    if (length > 0 && static_cast<uint32_t>(length) < fatal_text_size &&
        fatal_text_buffer[length - 1] == '\n') {
        fatal_text_buffer[length - 1] = 0;
    }
    fatal_halt(fatal_text_buffer);
}
