#include "boot/common/options.h"

#include "boot/common/boot_params.h"
#include "boot/base/phys.h"

namespace {

// The lookups' own notion of a blank: every control byte and the space.
bool is_blank(uint8_t c) {
    return c >= 0x01 && c <= 0x20;
}

// Bytes of the command line the lookups may read.
uint64_t scan_limit(uint64_t command_line) {
    return option_scan_window - (command_line & 0xf);
}

enum class scan_state : uint8_t { word_start, compare, skip, copy };

}  // namespace

uint64_t command_line_address() {
    return page_command_line_address(phys_as<const boot_params>(active_boot_params));
}

int32_t option_value_lookup_at(uint64_t command_line, const char *name, char *buffer,
                               int32_t size) {
    if (command_line == 0) {
        return -1;
    }
    const uint8_t *text = phys_as<const uint8_t>(command_line);
    const uint64_t limit = scan_limit(command_line);
    // Room for the value, leaving one byte for the NUL.
    const int64_t room = static_cast<int64_t>(size) - 1;

    scan_state state = scan_state::word_start;
    const char *expected = name;
    char *write = buffer;
    int32_t length = -1;
    for (uint64_t i = 0; i < limit; i++) {
        const uint8_t c = text[i];
        if (c == 0) {
            break;
        }
        switch (state) {
            case scan_state::word_start:
                if (is_blank(c)) {
                    break;
                }
                state = scan_state::compare;
                expected = name;
                [[fallthrough]];
            case scan_state::compare:
                if (c == '=' && *expected == 0) {
                    // A later match replaces an earlier value.
                    length = 0;
                    write = buffer;
                    state = scan_state::copy;
                } else if (is_blank(c)) {
                    state = scan_state::word_start;
                } else if (c == static_cast<uint8_t>(*expected)) {
                    expected++;
                } else {
                    state = scan_state::skip;
                }
                break;
            case scan_state::skip:
                if (is_blank(c)) {
                    state = scan_state::word_start;
                }
                break;
            case scan_state::copy:
                if (is_blank(c)) {
                    state = scan_state::word_start;
                    break;
                }
                if (length < room) {
                    *write++ = static_cast<char>(c);
                }
                length++;
                break;
        }
    }
    if (size != 0) {
        *write = 0;
    }
    return length;
}

int32_t option_flag_lookup_at(uint64_t command_line, const char *word) {
    if (command_line == 0) {
        return -1;
    }
    const uint8_t *text = phys_as<const uint8_t>(command_line);
    const uint64_t limit = scan_limit(command_line);

    scan_state state = scan_state::word_start;
    const char *expected = word;
    uint64_t word_position = 0;
    for (uint64_t i = 0; i < limit; i++) {
        const uint8_t c = text[i];
        if (c == 0) {
            // The text ended right after a matching word.
            if (state == scan_state::compare && *expected == 0) {
                return static_cast<int32_t>(word_position);
            }
            return 0;
        }
        switch (state) {
            case scan_state::word_start:
                if (is_blank(c)) {
                    break;
                }
                state = scan_state::compare;
                expected = word;
                word_position = i + 1;
                [[fallthrough]];
            case scan_state::compare:
                if (is_blank(c)) {
                    if (*expected == 0) {
                        return static_cast<int32_t>(word_position);
                    }
                    state = scan_state::word_start;
                } else if (*expected != 0 && c == static_cast<uint8_t>(*expected)) {
                    expected++;
                } else {
                    state = scan_state::skip;
                }
                break;
            case scan_state::skip:
            case scan_state::copy:
                if (is_blank(c)) {
                    state = scan_state::word_start;
                }
                break;
        }
    }
    // The window ended inside or right after a word: no byte after it was
    // seen, so it does not count.
    return 0;
}

int32_t option_value_lookup(const char *name, char *buffer, int32_t size) {
    return option_value_lookup_at(command_line_address(), name, buffer, size);
}

int32_t option_flag_lookup(const char *word) {
    return option_flag_lookup_at(command_line_address(), word);
}
