#include "boot/common/console.h"

#include "boot/base/cpu_ops.h"
#include "boot/base/phys.h"
#include "boot/common/boot_params.h"
#include "boot/common/memory.h"
#include "boot/common/port_access.h"
#include "boot/common/serial_setup.h"

uint32_t uart_base_port;
uint32_t screen_rows;
uint32_t screen_columns;
uint64_t text_buffer;
uint32_t crtc_port;

namespace {

// CRT controller registers that hold the cursor position.
constexpr uint8_t crtc_cursor_high = 14;
constexpr uint8_t crtc_cursor_low = 15;

// A text cell is a character byte followed by an attribute byte.
constexpr uint64_t cell_bytes = 2;

struct console_uart {
    static uint8_t port_read(uint16_t port) { return port_access_read_byte(port); }
    static void port_write(uint8_t value, uint16_t port) { port_access_write_byte(value, port); }
    static void pause() { cpu_pause(); }
};

void serial_send_byte(uint8_t byte) {
    uart_send_byte<console_uart>(uart_base_port, byte);
}

void serial_write(const char *text) {
    for (const char *p = text; *p != '\0'; p++) {
        if (*p == '\n') {
            serial_send_byte('\r');
        }
        serial_send_byte(static_cast<uint8_t>(*p));
    }
}

// Moves every line but the first up by one and blanks the character bytes of
// the last line; attributes stay.
void scroll_screen(uint8_t *cells) {
    uint64_t line = screen_columns * cell_bytes;
    // The destination lies below the source, so the forward copy is safe.
    copy_bytes_forward(cells, cells + line, (screen_rows - 1) * line);
    uint8_t *last = cells + (screen_rows - 1) * line;
    for (uint32_t x = 0; x < screen_columns; x++) {
        last[x * cell_bytes] = ' ';
    }
}

// The next line: down one row, or a scroll when that row would be off the
// bottom.
void next_line(uint8_t *cells, uint32_t *y) {
    if (*y + 1 >= screen_rows) {
        scroll_screen(cells);
    } else {
        *y += 1;
    }
}

void screen_write(const char *text) {
    screen_info *cursor = &phys_as<boot_params>(active_boot_params)->screen_info;
    uint8_t *cells = phys_as<uint8_t>(text_buffer);
    uint32_t x = cursor->orig_x;
    uint32_t y = cursor->orig_y;
    // The page may come from a boot loader with any cursor in it; bring a
    // position off the screen back to its last column or row before any
    // cell is written.
    if (x >= screen_columns) {
        x = screen_columns - 1;
    }
    if (y >= screen_rows) {
        y = screen_rows - 1;
    }
    for (const char *p = text; *p != '\0'; p++) {
        if (*p == '\n') {
            x = 0;
            next_line(cells, &y);
            continue;
        }
        cells[(uint64_t{y} * screen_columns + x) * cell_bytes] = static_cast<uint8_t>(*p);
        x++;
        if (x == screen_columns) {
            x = 0;
            next_line(cells, &y);
        }
    }
    cursor->orig_x = static_cast<uint8_t>(x);
    cursor->orig_y = static_cast<uint8_t>(y);

    uint32_t position = y * screen_columns + x;
    uint16_t index_port = static_cast<uint16_t>(crtc_port);
    uint16_t data_port = static_cast<uint16_t>(crtc_port + 1);
    port_access_write_byte(crtc_cursor_high, index_port);
    port_access_write_byte(static_cast<uint8_t>(position >> 8), data_port);
    port_access_write_byte(crtc_cursor_low, index_port);
    port_access_write_byte(static_cast<uint8_t>(position & 0xff), data_port);
}

}  // namespace

void console_write_string(const char *text) {
    if (uart_base_port != 0) {
        serial_write(text);
    }
    // The cursor lives in the page, so the screen waits until a road has
    // named one.
    if (screen_rows != 0 && screen_columns != 0 && active_boot_params != 0) {
        screen_write(text);
    }
}

void console_write_number(uint64_t value, uint32_t base, int32_t min_digits) {
    constexpr int32_t max_digits = 64;
    // Base 0 would divide by zero, base 1 never end, and bases above 16 have
    // no digit characters.
    if (base < 2 || base > 16) {
        return;
    }
    if (min_digits > max_digits) {
        min_digits = max_digits;
    }
    char digits[max_digits + 1];
    int32_t first = max_digits;
    digits[max_digits] = '\0';
    int32_t produced = 0;
    do {
        digits[--first] = "0123456789abcdef"[value % base];
        value /= base;
        produced++;
    } while (produced < min_digits || value != 0);
    console_write_string(&digits[first]);
}

void console_write_hex64(uint64_t value) {
    console_write_number(value, 16, 16);
}

void console_write_decimal(uint64_t value) {
    console_write_number(value, 10, 1);
}

void print_warning(const char *text) {
    console_write_string("\n\n");
    console_write_string(text);
    console_write_string("\n\n");
}

void fatal_halt(const char *text) {
    console_write_string("\n\n");
    console_write_string(text);
    console_write_string("\n\n");
    console_write_string(" -- System halted");
    cpu_halt_forever();
}
