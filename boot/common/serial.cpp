#include "boot/common/serial.h"

#include <stdarg.h>

#include "boot/common/console.h"
#include "boot/common/format.h"
#include "boot/common/memory.h"
#include "boot/common/options.h"
#include "boot/common/port_access.h"

char fatal_text_buffer[fatal_text_size];

namespace {

// The loader's services for the serial set-up.
struct loader_serial_program {
    static int32_t value_lookup(const char *name, char *buffer, int32_t size) {
        return option_value_lookup(name, buffer, size);
    }
    static uint64_t parse_number(const char *text, const char **end, uint32_t base) {
        return parse_ulong_auto(text, end, base);
    }
    static uint8_t port_read(uint16_t port) { return port_access_read_byte(port); }
    static void port_write(uint8_t value, uint16_t port) { port_access_write_byte(value, port); }
};

}  // namespace

void serial_console_setup() {
    serial_console_configure<loader_serial_program>(uart_base_port);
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
