/*
 * Turns the physical address of a command line into a bounded byte reader and hands that to the
 * shared option scans. The plain lookups first take the address from the active boot_params page.
 * Address 0 gives -1 before any text is read.
 */
#include "boot/common/options.h"

#include "boot/base/phys.h"
#include "boot/common/boot_params.h"
#include "boot/common/option_scan.h"

namespace {

// The text in memory, by physical address, up to the end of the scan window.
struct physical_text_reader {
    const uint8_t *text;
    uint64_t position;
    uint64_t limit;

    bool at_end() const { return position >= limit; }
    // Does not check the limit itself, so at_end() must be false before each call.
    uint8_t next() { return text[position++]; }
};

physical_text_reader text_at(uint64_t command_line) {
    // The limit counts from the text, not from its aligned start: an address ending in 0xf leaves
    // 0x10000 - 15 = 65521 bytes.
    return physical_text_reader{phys_as<const uint8_t>(command_line), 0,
                                option_scan_window - (command_line & 0xf)};
}

}  // namespace

uint64_t command_line_address() {
    return page_command_line_address(phys_as<const boot_params>(active_boot_params));
}

int32_t option_value_lookup_at(uint64_t command_line, const char *name, char *buffer,
                               int32_t size) {
    if (command_line == 0) {
        return -1;
    }
    physical_text_reader text = text_at(command_line);
    return option_value_scan(text, name, buffer, size);
}

int32_t option_flag_lookup_at(uint64_t command_line, const char *word) {
    if (command_line == 0) {
        return -1;
    }
    physical_text_reader text = text_at(command_line);
    return option_flag_scan(text, word);
}

int32_t option_value_lookup(const char *name, char *buffer, int32_t size) {
    return option_value_lookup_at(command_line_address(), name, buffer, size);
}

int32_t option_flag_lookup(const char *word) {
    return option_flag_lookup_at(command_line_address(), word);
}
