// The setup program's command-line lookups, number parsing and serial
// console set-up.
#include "boot/base/string_routines.h"

#include "boot/direct/setup16/machine16.h"
#include "boot/direct/setup16/setup16.h"

namespace {

// A real-mode program reaches only the first MiB.
constexpr uint32_t reachable_limit = 0x100000;

// The text is read through segment (address >> 4) and offset
// (address & 0xf), up to the end of that segment.
struct command_line_window {
    uint16_t segment;
    uint32_t offset;
};

bool command_line_open(command_line_window &window) {
    const uint32_t address = setup_boot_params.hdr.cmd_line_ptr;
    if (address == 0 || address >= reachable_limit) {
        return false;
    }
    window.segment = static_cast<uint16_t>(address >> 4);
    window.offset = address & 0xf;
    return true;
}

// The next byte, or 0 once the window's segment ends.
uint8_t command_line_next(command_line_window &window) {
    if (window.offset > 0xffff) {
        return 0;
    }
    return far_read_byte(window.segment, static_cast<uint16_t>(window.offset++));
}

bool is_blank(uint8_t c) {
    return c != 0 && c <= ' ';
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 16;
}

bool starts_with(const char *text, const char *prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// 8250 UART registers and rates.
constexpr uint16_t uart_data = 0;
constexpr uint16_t uart_interrupt_enable = 1;
constexpr uint16_t uart_fifo_control = 2;
constexpr uint16_t uart_line_control = 3;
constexpr uint16_t uart_modem_control = 4;
constexpr uint8_t uart_line_8n1 = 0x03;
constexpr uint8_t uart_divisor_latch = 0x80;
constexpr uint8_t uart_modem_dtr_rts = 0x03;
constexpr uint32_t uart_base_baud = 115200;
constexpr uint32_t uart_default_baud = 9600;
constexpr uint16_t serial_port_ttys0 = 0x3f8;
constexpr uint16_t serial_port_ttys1 = 0x2f8;

// The character after "ttyS" picks the port: '1' the second, anything else
// the first.
constexpr uint16_t serial_port_table[2] = {serial_port_ttys0, serial_port_ttys1};

uint16_t port_at(uint32_t port, uint16_t offset) {
    return static_cast<uint16_t>(port + offset);
}

// 8N1, no interrupts, no FIFO, DTR and RTS, at the baud rate.
void uart_program(uint32_t port, uint32_t baud) {
    setup_port_write(uart_line_8n1, port_at(port, uart_line_control));
    setup_port_write(0x00, port_at(port, uart_interrupt_enable));
    setup_port_write(0x00, port_at(port, uart_fifo_control));
    setup_port_write(uart_modem_dtr_rts, port_at(port, uart_modem_control));

    // A rate above the base clock would give divisor 0, which the UART takes
    // as 65536; the fastest rate it has is divisor 1.
    uint32_t divisor = uart_base_baud / baud;
    if (divisor == 0) {
        divisor = 1;
    }
    const uint8_t lcr = setup_port_read(port_at(port, uart_line_control));
    setup_port_write(static_cast<uint8_t>(lcr | uart_divisor_latch),
                     port_at(port, uart_line_control));
    setup_port_write(static_cast<uint8_t>(divisor & 0xff), port_at(port, uart_data));
    setup_port_write(static_cast<uint8_t>((divisor >> 8) & 0xff),
                     port_at(port, uart_interrupt_enable));
    setup_port_write(static_cast<uint8_t>(lcr & ~uart_divisor_latch),
                     port_at(port, uart_line_control));
}

// The rate a UART was left at, from its divisor latch. A latch that reads 0
// (a UART nobody programmed) gives no rate; the default stands in for a
// division by zero.
uint32_t uart_current_baud(uint32_t port) {
    const uint8_t lcr = setup_port_read(port_at(port, uart_line_control));
    setup_port_write(static_cast<uint8_t>(lcr | uart_divisor_latch),
                     port_at(port, uart_line_control));
    const uint32_t low = setup_port_read(port_at(port, uart_data));
    const uint32_t high = setup_port_read(port_at(port, uart_interrupt_enable));
    setup_port_write(lcr, port_at(port, uart_line_control));
    const uint32_t divisor = high * 256 + low;
    if (divisor == 0) {
        return uart_default_baud;
    }
    return uart_base_baud / divisor;
}

// earlyprintk=serial[,0xPORT|,ttySn][,baud] or earlyprintk=ttySn[,baud].
// Returns true when it chose (and programmed) a port.
bool setup_from_earlyprintk() {
    char value[32];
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
        // Step over the unit only when there is one: past the NUL the
        // buffer holds nothing of the value.
        if (unit != 0) {
            position++;
        }
    }
    if (value[position] == ',') {
        position++;
    }
    const char *end = value + position;
    uint32_t baud = static_cast<uint32_t>(parse_ulong_auto(value + position, &end, 0));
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
    char value[64];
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
    // Without a port there is nothing to program and nothing to read a rate
    // back from: ports 0-3 belong to the DMA controller.
    if (port == 0) {
        return;
    }
    uint32_t baud = 0;
    if (*end == ',') {
        baud = static_cast<uint32_t>(parse_ulong_auto(end + 1, nullptr, 0));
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

extern "C" {

int option_value_lookup(const char *name, char *buffer, int size) {
    command_line_window window;
    if (!command_line_open(window)) {
        return -1;
    }
    enum { word_start, compare, skip, copy } state = word_start;
    const char *expected = name;
    char *write = buffer;
    int length = -1;
    for (;;) {
        const uint8_t c = command_line_next(window);
        if (c == 0) {
            break;
        }
        switch (state) {
            case word_start:
                if (is_blank(c)) {
                    break;
                }
                state = compare;
                expected = name;
                [[fallthrough]];
            case compare:
                if (c == '=' && *expected == 0) {
                    length = 0;
                    write = buffer;
                    state = copy;
                } else if (is_blank(c)) {
                    state = word_start;
                } else if (c == static_cast<uint8_t>(*expected)) {
                    expected++;
                } else {
                    state = skip;
                }
                break;
            case skip:
                if (is_blank(c)) {
                    state = word_start;
                }
                break;
            case copy:
                if (is_blank(c)) {
                    state = word_start;
                } else {
                    if (length < size - 1) {
                        *write++ = static_cast<char>(c);
                    }
                    length++;
                }
                break;
        }
    }
    if (size != 0) {
        *write = 0;
    }
    return length;
}

int option_flag_lookup(const char *word) {
    command_line_window window;
    if (!command_line_open(window)) {
        return -1;
    }
    enum { word_start, compare, skip } state = word_start;
    const char *expected = word;
    int position = 0;
    int word_position = 0;
    for (;;) {
        if (window.offset > 0xffff) {
            return 0;  // the window ended inside or right after a word
        }
        const uint8_t c = command_line_next(window);
        position++;
        switch (state) {
            case word_start:
                if (c == 0) {
                    return 0;
                }
                if (is_blank(c)) {
                    break;
                }
                state = compare;
                expected = word;
                word_position = position;
                [[fallthrough]];
            case compare:
                if (*expected == 0) {
                    if (c == 0 || is_blank(c)) {
                        return word_position;
                    }
                    state = skip;
                } else if (c == static_cast<uint8_t>(*expected)) {
                    expected++;
                } else if (c == 0) {
                    return 0;
                } else {
                    state = is_blank(c) ? word_start : skip;
                }
                break;
            case skip:
                if (c == 0) {
                    return 0;
                }
                if (is_blank(c)) {
                    state = word_start;
                }
                break;
        }
    }
}

uint64_t parse_ulong_auto(const char *text, const char **end, uint32_t base) {
    if (base == 16 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text += 2;
    } else if (base == 0) {
        if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X') && hex_digit_value(text[2]) < 16) {
            base = 16;
            text += 2;
        } else if (text[0] == '0') {
            base = 8;
        } else {
            base = 10;
        }
    }
    uint64_t value = 0;
    for (;;) {
        const int digit = hex_digit_value(*text);
        if (digit >= static_cast<int>(base)) {
            break;
        }
        value = value * base + static_cast<uint32_t>(digit);
        text++;
    }
    if (end != nullptr) {
        *end = text;
    }
    return value;
}

void serial_console_setup() {
    if (setup_from_earlyprintk()) {
        return;
    }
    if (uart_base_port == 0) {
        setup_from_console();
    }
}

}  // extern "C"
