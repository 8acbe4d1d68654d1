#include "boot/efistub/stub_console.h"

#include "boot/common/format.h"
#include "boot/efistub/fw_call.h"

int32_t stub_verbosity = stub_verbosity_default;

namespace {

constexpr char level_marker = '\001';

// Room for 127 units and the terminator: a chunk is passed on once it holds
// 126 units, and one character adds at most two (a CR before LF, or a
// surrogate pair).
constexpr uint32_t chunk_units = 128;
constexpr uint32_t chunk_flush_at = 126;

uint32_t leading_ones(uint8_t byte) {
    uint32_t n = 0;
    while (n < 8 && (byte & (0x80u >> n)) != 0) {
        n++;
    }
    return n;
}

// Decodes the sequence at `s` into *value and returns its length; 0 when the
// bytes do not form a valid, shortest-form sequence of a scalar value.
uint32_t decode_utf8(const uint8_t *s, uint32_t *value) {
    const uint32_t length = leading_ones(s[0]);
    if (length < 2 || length > 4) {
        return 0;
    }
    uint32_t v = s[0] & (0x7fu >> length);
    for (uint32_t i = 1; i < length; i++) {
        // A NUL is not of the form 10xxxxxx, so the walk never passes the
        // text's end.
        if ((s[i] & 0xc0) != 0x80) {
            return 0;
        }
        v = (v << 6) | (s[i] & 0x3fu);
    }
    const uint32_t shortest =
        1 + (v >= 0x80 ? 1 : 0) + (v >= 0x800 ? 1 : 0) + (v >= 0x10000 ? 1 : 0);
    if (v > 0x10ffff || (v & 0xf800) == 0xd800 || shortest != length) {
        return 0;
    }
    *value = v;
    return length;
}

}  // namespace

void conout_write_ucs2(const char16_t *text) {
    (void)fw_conout_output_string(text);
}

void conout_write_utf8(const char *text) {
    char16_t chunk[chunk_units];
    uint32_t n = 0;
    const uint8_t *s = reinterpret_cast<const uint8_t *>(text);
    while (*s != 0) {
        if (*s == '\n') {
            chunk[n++] = u'\r';
        }
        uint32_t value = *s;
        uint32_t length = 1;
        if (*s >= 0x80) {
            const uint32_t decoded = decode_utf8(s, &value);
            if (decoded != 0) {
                length = decoded;
            } else {
                value = *s;
            }
        }
        s += length;
        if (value > 0xffff) {
            chunk[n++] = static_cast<char16_t>((value >> 10) + 0xd7c0);
            chunk[n++] = static_cast<char16_t>((value & 0x3ff) | 0xdc00);
        } else {
            chunk[n++] = static_cast<char16_t>(value);
        }
        if (*s == 0 || n >= chunk_flush_at) {
            chunk[n] = 0;
            conout_write_ucs2(chunk);
            n = 0;
        }
    }
}

int32_t stub_log_message_v(const char *format, va_list args) {
    int32_t level = -1;
    const char *text = format;
    if (format[0] == level_marker) {
        const char kind = format[1];
        if (kind >= '0' && kind <= '7') {
            level = kind - '0';
            text = format + 2;
        } else if (kind == 'c') {
            text = format + 2;
        }
    }
    if (level >= 0 && level >= stub_verbosity) {
        return 0;
    }
    if (level >= 0) {
        conout_write_utf8("EFI stub: ");
    }
    char buffer[stub_message_buffer_size];
    const int32_t length = format_text(buffer, sizeof buffer, text, args);
    conout_write_utf8(buffer);
    if (length >= static_cast<int32_t>(stub_message_buffer_size)) {
        conout_write_utf8("[Message truncated]\n");
        return -1;
    }
    return length;
}

int32_t stub_log_message(const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int32_t result = stub_log_message_v(format, args);
    va_end(args);
    return result;
}
