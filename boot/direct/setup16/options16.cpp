// The setup program's command-line lookups, number parsing and serial
// console set-up. The scans, the number parsing and the set-up are the
// loader's own sources (boot/common/option_scan.h, boot/common/number_text.h,
// boot/common/serial_setup.h), built here with the program's byte reader and
// port table.
#include "boot/common/number_text.h"
#include "boot/common/option_scan.h"
#include "boot/common/serial_setup.h"
#include "boot/direct/setup16/machine16.h"
#include "boot/direct/setup16/setup16.h"

namespace {

// A real-mode program reaches only the first MiB.
constexpr uint32_t reachable_limit = 0x100000;

// The text is read through segment (address >> 4) and offset
// (address & 0xf), up to the end of that segment: the same window as the
// loader's.
struct segment_text_reader {
    uint16_t segment;
    uint32_t offset;

    bool at_end() const { return offset > 0xffff; }
    uint8_t next() { return far_read_byte(segment, static_cast<uint16_t>(offset++)); }
};

bool command_line_open(segment_text_reader &text) {
    const uint32_t address = setup_boot_params.hdr.cmd_line_ptr;
    if (address == 0 || address >= reachable_limit) {
        return false;
    }
    text.segment = static_cast<uint16_t>(address >> 4);
    text.offset = address & 0xf;
    return true;
}

// The program's services for the serial set-up.
struct setup_serial_program {
    static int32_t value_lookup(const char *name, char *buffer, int32_t size) {
        return option_value_lookup(name, buffer, size);
    }
    static uint64_t parse_number(const char *text, const char **end, uint32_t base) {
        return parse_ulong_auto(text, end, base);
    }
    static uint8_t port_read(uint16_t port) { return setup_port_read(port); }
    static void port_write(uint8_t value, uint16_t port) { setup_port_write(value, port); }
};

}  // namespace

extern "C" {

int option_value_lookup(const char *name, char *buffer, int size) {
    segment_text_reader text;
    if (!command_line_open(text)) {
        return -1;
    }
    return option_value_scan(text, name, buffer, size);
}

int option_flag_lookup(const char *word) {
    segment_text_reader text;
    if (!command_line_open(text)) {
        return -1;
    }
    return option_flag_scan(text, word);
}

uint64_t parse_ulong_auto(const char *text, const char **end, uint32_t base) {
    return number_parse_auto(text, end, base);
}

void serial_console_setup() {
    serial_console_configure<setup_serial_program>(uart_base_port);
}

}  // extern "C"
