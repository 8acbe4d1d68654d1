// The command-line scans of the option lookups, one source for the loader
// (options.cpp) and the 16-bit setup program (setup16/options16.cpp). Each
// program reads the text through a byte reader of its own, a type with
//   bool at_end() const  true once the scan window is used up
//   uint8_t next()       the window's next byte
// (the loader's reads memory by physical address, the setup program's
// through a real-mode segment and offset).
//
// Words are separated by blanks, every byte from 0x01 to 0x20; a NUL or the
// end of the window ends the text; "--" is a word like any other.
#pragma once

#include <stdint.h>

namespace option_scan_detail {

inline bool is_blank(uint8_t c) {
    return c >= 0x01 && c <= 0x20;
}

enum class scan_state : uint8_t { word_start, compare, skip, copy };

}  // namespace option_scan_detail

// Value of the LAST word name=value: up to size - 1 bytes of it are copied
// into buffer and NUL-terminated (when size is not 0). Returns the value's
// full length, which may exceed size - 1, or -1 when no word matches (the
// buffer then holds an empty text).
template <typename Reader>
int32_t option_value_scan(Reader &text, const char *name, char *buffer, int32_t size) {
    using option_scan_detail::is_blank;
    using option_scan_detail::scan_state;
    // Room for the value, leaving one byte for the NUL.
    const int64_t room = static_cast<int64_t>(size) - 1;

    scan_state state = scan_state::word_start;
    const char *expected = name;
    char *write = buffer;
    int32_t length = -1;
    while (!text.at_end()) {
        const uint8_t c = text.next();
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

// 1-based position of the FIRST word that is exactly `word`; 0 when there is
// none. A word the window cuts (no byte seen after it) does not count.
template <typename Reader>
int32_t option_flag_scan(Reader &text, const char *word) {
    using option_scan_detail::is_blank;
    using option_scan_detail::scan_state;
    scan_state state = scan_state::word_start;
    const char *expected = word;
    uint32_t position = 0;
    uint32_t word_position = 0;
    while (!text.at_end()) {
        const uint8_t c = text.next();
        position++;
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
                word_position = position;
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
    return 0;
}
