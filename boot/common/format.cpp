#include "boot/common/format.h"

#include "boot/common/byte_loads.h"

namespace {

// Where the next produced character goes. Characters beyond the buffer are
// only counted, so the caller learns the length of the complete output.
struct format_output {
    char *buffer;
    uint64_t size;
    uint64_t position;
};

void put_char(format_output &out, char c) {
    if (out.position < out.size) {
        out.buffer[out.position] = c;
    }
    out.position++;
}

// Padding can be as wide as a 32-bit width allows; past the end of the buffer
// it is counted in one step instead of byte by byte.
void put_repeated(format_output &out, char c, int64_t count) {
    while (count > 0 && out.position < out.size) {
        out.buffer[out.position++] = c;
        count--;
    }
    if (count > 0) {
        out.position += static_cast<uint64_t>(count);
    }
}

// A multi-byte UTF-8 sequence is stored whole or not at all: it goes in only
// when all of its bytes and the closing NUL fit, so a cut never leaves half a
// character; a sequence that does not fit ends the stored text right there.
void put_sequence(format_output &out, const uint8_t *bytes, uint32_t length) {
    if (length == 1) {
        put_char(out, static_cast<char>(bytes[0]));
        return;
    }
    if (out.position < out.size && out.size - out.position > length) {
        for (uint32_t i = 0; i < length; i++) {
            out.buffer[out.position + i] = static_cast<char>(bytes[i]);
        }
    } else if (out.position < out.size) {
        out.buffer[out.position] = 0;
    }
    out.position += length;
}

enum format_flag : uint32_t {
    flag_space = 1u << 0,
    flag_alternate = 1u << 1,
    flag_zero_pad = 1u << 2,
    flag_left = 1u << 3,
    flag_plus = 1u << 4,
};

enum class length_modifier : uint8_t { none, half, half_half, wide, wide_wide };

struct conversion_fields {
    uint32_t flags;
    int64_t width;
    int64_t precision;  // -1: none given
    length_modifier length;
};

// ---- digits ------------------------------------------------------------

// Digits are kept least significant first; a 64-bit value has at most 22
// octal digits.
constexpr uint32_t digit_buffer_size = 24;

// x / 10000 by multiply and shift. The multiplier is 2^45 / 10000 rounded up;
// the rounding error (1168 / 2^45 per unit) stays below one for every x below
// 2^31, which bounds all the group sums below.
uint32_t divide_by_10000(uint32_t x) {
    return static_cast<uint32_t>((static_cast<uint64_t>(x) * 3518437209u) >> 45);
}

// x / 10 for x below 10000 (exact up to 43,689).
uint32_t divide_by_10(uint32_t x) {
    return (x * 52429u) >> 19;
}

// Decimal digits of a 64-bit value without a 64-bit division. The value is
// cut into four 16-bit quarters d3..d0; each power 2^16, 2^32, 2^48 is written
// in base 10,000 (2^16 = 6'5536, 2^32 = 42'9496'7296,
// 2^48 = 281'4749'7671'0656), which gives five base-10,000 groups whose sums
// stay below 2^31 before the carries are propagated.
uint32_t decimal_digits(uint64_t value, char *digits) {
    const uint32_t d0 = static_cast<uint32_t>(value) & 0xffff;
    const uint32_t d1 = static_cast<uint32_t>(value >> 16) & 0xffff;
    const uint32_t d2 = static_cast<uint32_t>(value >> 32) & 0xffff;
    const uint32_t d3 = static_cast<uint32_t>(value >> 48) & 0xffff;

    uint32_t group[5];
    group[0] = 656 * d3 + 7296 * d2 + 5536 * d1 + d0;
    group[1] = 7671 * d3 + 9496 * d2 + 6 * d1;
    group[2] = 4749 * d3 + 42 * d2;
    group[3] = 281 * d3;
    group[4] = 0;
    for (uint32_t i = 0; i < 4; i++) {
        const uint32_t carry = divide_by_10000(group[i]);
        group[i] -= carry * 10000;
        group[i + 1] += carry;
    }

    uint32_t count = 0;
    for (uint32_t i = 0; i < 5; i++) {
        uint32_t g = group[i];
        for (uint32_t k = 0; k < 4; k++) {
            const uint32_t q = divide_by_10(g);
            digits[count++] = static_cast<char>('0' + (g - q * 10));
            g = q;
        }
    }
    while (count > 0 && digits[count - 1] == '0') {
        count--;
    }
    return count;
}

// Octal and hexadecimal digits come straight from the bits.
uint32_t power_of_two_digits(uint64_t value, uint32_t shift, bool upper_case, char *digits) {
    const char *set = upper_case ? "0123456789ABCDEF" : "0123456789abcdef";
    const uint64_t mask = (1u << shift) - 1;
    uint32_t count = 0;
    while (value != 0) {
        digits[count++] = set[value & mask];
        value >>= shift;
    }
    return count;
}

// ---- integers ----------------------------------------------------------

// Reads the integer argument of a d i u o x X conversion at its length and
// widens it to 64 bits: sign-extended for d and i, zero-extended otherwise.
uint64_t read_integer_argument(const conversion_fields &conv, bool is_signed, va_list *args) {
    switch (conv.length) {
        case length_modifier::wide:
        case length_modifier::wide_wide:
            return va_arg(*args, uint64_t);
        case length_modifier::half_half: {
            const uint32_t raw = va_arg(*args, uint32_t);
            return is_signed ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(raw)))
                             : static_cast<uint8_t>(raw);
        }
        case length_modifier::half: {
            const uint32_t raw = va_arg(*args, uint32_t);
            return is_signed
                       ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int16_t>(raw)))
                       : static_cast<uint16_t>(raw);
        }
        case length_modifier::none:
            break;
    }
    const uint32_t raw = va_arg(*args, uint32_t);
    return is_signed ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(raw))) : raw;
}

void put_integer(format_output &out, conversion_fields conv, char conversion, va_list *args) {
    uint32_t base = 10;
    bool upper_case = false;
    bool is_signed = false;
    uint64_t value = 0;

    switch (conversion) {
        case 'd':
        case 'i':
            is_signed = true;
            break;
        case 'o':
            base = 8;
            break;
        case 'x':
            base = 16;
            break;
        case 'X':
            base = 16;
            upper_case = true;
            break;
        case 'p':
            base = 16;
            break;
        default:  // 'u'
            break;
    }
    if (base == 10) {
        conv.flags &= ~flag_alternate;
    }
    if (conversion == 'p') {
        value = reinterpret_cast<uintptr_t>(va_arg(*args, void *));
        if (conv.precision < 0) {
            conv.precision = 16;
        }
    } else {
        value = read_integer_argument(conv, is_signed, args);
    }

    char sign = 0;
    if (is_signed) {
        if (static_cast<int64_t>(value) < 0) {
            sign = '-';
            value = 0 - value;
        } else if (conv.flags & flag_plus) {
            sign = '+';
        } else if (conv.flags & flag_space) {
            sign = ' ';
        }
    }

    char digits[digit_buffer_size];
    uint32_t digit_count = 0;
    if (base == 10) {
        digit_count = decimal_digits(value, digits);
    } else {
        digit_count = power_of_two_digits(value, base == 8 ? 3 : 4, upper_case, digits);
    }

    const int64_t precision = conv.precision < 0 ? 1 : conv.precision;
    int64_t n = precision > digit_count ? precision : digit_count;

    const char *prefix = "";
    int64_t prefix_length = 0;
    if (conv.flags & flag_alternate) {
        if (base == 8) {
            // One leading zero, unless the precision already added zeros.
            if (n == digit_count) {
                n++;
            }
        } else if (n > 0) {
            prefix = upper_case ? "0X" : "0x";
            prefix_length = 2;
        }
    }

    int64_t remaining = conv.width - (sign ? 1 : 0) - prefix_length;
    if ((conv.flags & flag_zero_pad) && remaining > n) {
        n = remaining;
    }
    const int64_t padding = remaining - n;

    if (!(conv.flags & flag_left)) {
        put_repeated(out, ' ', padding);
    }
    if (sign) {
        put_char(out, sign);
    }
    for (int64_t i = 0; i < prefix_length; i++) {
        put_char(out, prefix[i]);
    }
    put_repeated(out, '0', n - digit_count);
    for (uint32_t i = digit_count; i > 0; i--) {
        put_char(out, digits[i - 1]);
    }
    if (conv.flags & flag_left) {
        put_repeated(out, ' ', padding);
    }
}

// ---- text --------------------------------------------------------------

constexpr char null_text[] = "(null)";
constexpr int64_t null_text_length = sizeof null_text - 1;

void put_byte_text(format_output &out, const conversion_fields &conv, const char *text) {
    if (text == nullptr) {
        // A precision too small for the whole marker prints nothing rather
        // than the start of it.
        text = (conv.precision >= 0 && conv.precision < null_text_length) ? "" : null_text;
    }
    int64_t length = 0;
    while ((conv.precision < 0 || length < conv.precision) && text[length] != 0) {
        length++;
    }
    const int64_t padding = conv.width - length;
    if (!(conv.flags & flag_left)) {
        put_repeated(out, ' ', padding);
    }
    for (int64_t i = 0; i < length; i++) {
        put_char(out, text[i]);
    }
    if (conv.flags & flag_left) {
        put_repeated(out, ' ', padding);
    }
}

// One character of a UTF-16 text in UTF-8: its bytes and how many units it
// used. A surrogate without its partner becomes U+FFFD.
struct utf8_character {
    uint8_t bytes[4];
    uint32_t length;
    uint32_t units;
};

// UTF-16 texts come from the firmware at any address, odd ones included:
// their units are read byte by byte, little-endian.
uint16_t utf16_unit(const uint8_t *text, uint64_t index) {
    return load_u16(text + 2 * index);
}

utf8_character encode_utf16_at(const uint8_t *text) {
    utf8_character c = {};
    const uint16_t first = utf16_unit(text, 0);
    uint32_t code = first;
    c.units = 1;
    if (is_high_surrogate(first) && is_low_surrogate(utf16_unit(text, 1))) {
        code = 0x10000 + ((static_cast<uint32_t>(first) - 0xd800) << 10) +
               (utf16_unit(text, 1) - 0xdc00u);
        c.units = 2;
    } else if (is_high_surrogate(first) || is_low_surrogate(first)) {
        code = 0xfffd;
    }
    if (code < 0x80) {
        c.bytes[0] = static_cast<uint8_t>(code);
        c.length = 1;
    } else if (code < 0x800) {
        c.bytes[0] = static_cast<uint8_t>(0xc0 | (code >> 6));
        c.bytes[1] = static_cast<uint8_t>(0x80 | (code & 0x3f));
        c.length = 2;
    } else if (code < 0x10000) {
        c.bytes[0] = static_cast<uint8_t>(0xe0 | (code >> 12));
        c.bytes[1] = static_cast<uint8_t>(0x80 | ((code >> 6) & 0x3f));
        c.bytes[2] = static_cast<uint8_t>(0x80 | (code & 0x3f));
        c.length = 3;
    } else {
        c.bytes[0] = static_cast<uint8_t>(0xf0 | (code >> 18));
        c.bytes[1] = static_cast<uint8_t>(0x80 | ((code >> 12) & 0x3f));
        c.bytes[2] = static_cast<uint8_t>(0x80 | ((code >> 6) & 0x3f));
        c.bytes[3] = static_cast<uint8_t>(0x80 | (code & 0x3f));
        c.length = 4;
    }
    return c;
}

// How many units of a UTF-16 text go out under a precision counted in UTF-8
// bytes, and how many bytes they make. A unit is taken only when its whole
// UTF-8 form fits; a high surrogate needs room beyond its own three bytes,
// since its pair takes four. No unit past the precision is read, so a caller
// may pass text that is not NUL-terminated as long as the precision bounds it.
struct utf16_extent {
    uint64_t units;
    int64_t bytes;
};

utf16_extent measure_utf16(const uint8_t *text, int64_t precision) {
    utf16_extent extent = {0, 0};
    for (;;) {
        if (precision >= 0 && extent.bytes >= precision) {
            break;
        }
        const uint16_t unit = utf16_unit(text, extent.units);
        if (unit == 0) {
            break;
        }
        const int64_t first_guess = unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
        if (precision >= 0 && extent.bytes + first_guess > precision) {
            break;
        }
        if (is_high_surrogate(unit) && precision >= 0 && extent.bytes + 3 == precision) {
            break;
        }
        const utf8_character c = encode_utf16_at(text + 2 * extent.units);
        extent.units += c.units;
        extent.bytes += c.length;
    }
    return extent;
}

void put_utf16_text(format_output &out, const conversion_fields &conv, const uint8_t *text) {
    const utf16_extent extent = measure_utf16(text, conv.precision);
    const int64_t padding = conv.width - extent.bytes;
    if (!(conv.flags & flag_left)) {
        put_repeated(out, ' ', padding);
    }
    for (uint64_t i = 0; i < extent.units;) {
        const utf8_character c = encode_utf16_at(text + 2 * i);
        put_sequence(out, c.bytes, c.length);
        i += c.units;
    }
    if (conv.flags & flag_left) {
        put_repeated(out, ' ', padding);
    }
}

bool is_wide(const conversion_fields &conv) {
    return conv.length == length_modifier::wide || conv.length == length_modifier::wide_wide;
}

void put_text(format_output &out, conversion_fields conv, va_list *args) {
    if (is_wide(conv)) {
        const auto *text = reinterpret_cast<const uint8_t *>(va_arg(*args, const uint16_t *));
        if (text == nullptr) {
            put_byte_text(out, conv, nullptr);
        } else {
            put_utf16_text(out, conv, text);
        }
        return;
    }
    put_byte_text(out, conv, va_arg(*args, const char *));
}

void put_character(format_output &out, conversion_fields conv, va_list *args) {
    const uint32_t raw = va_arg(*args, uint32_t);
    if (is_wide(conv)) {
        // One UTF-16 unit, printed as a one-unit text without a precision.
        const uint8_t text[4] = {static_cast<uint8_t>(raw), static_cast<uint8_t>(raw >> 8), 0, 0};
        conv.precision = -1;
        put_utf16_text(out, conv, text);
        return;
    }
    const int64_t padding = conv.width - 1;
    if (!(conv.flags & flag_left)) {
        put_repeated(out, ' ', padding);
    }
    put_char(out, static_cast<char>(static_cast<uint8_t>(raw)));
    if (conv.flags & flag_left) {
        put_repeated(out, ' ', padding);
    }
}

uint32_t flag_for(char c) {
    switch (c) {
        case ' ':
            return flag_space;
        case '#':
            return flag_alternate;
        case '0':
            return flag_zero_pad;
        case '-':
            return flag_left;
        case '+':
            return flag_plus;
        default:
            return 0;
    }
}

// Formats with the argument list the caller owns; returns the full length.
uint64_t format_walk(format_output &out, const char *p, va_list *args) {
    while (*p != 0) {
        if (*p != '%') {
            put_char(out, *p++);
            continue;
        }
        p++;
        if (*p == '%') {
            put_char(out, '%');
            p++;
            continue;
        }

        conversion_fields conv = {0, 0, -1, length_modifier::none};
        while (uint32_t flag = flag_for(*p)) {
            conv.flags |= flag;
            p++;
        }
        const int32_t width = read_format_number(&p, args);
        if (width < 0) {
            conv.flags |= flag_left;
            conv.width = -static_cast<int64_t>(width);
        } else {
            conv.width = width;
        }
        if (*p == '.') {
            p++;
            const int32_t precision = read_format_number(&p, args);
            conv.precision = precision < 0 ? -1 : precision;
        }
        if ((conv.flags & flag_left) || conv.precision >= 0) {
            conv.flags &= ~flag_zero_pad;
        }
        if (*p == 'h') {
            p++;
            conv.length = length_modifier::half;
            if (*p == 'h') {
                p++;
                conv.length = length_modifier::half_half;
            }
        } else if (*p == 'l') {
            p++;
            conv.length = length_modifier::wide;
            if (*p == 'l') {
                p++;
                conv.length = length_modifier::wide_wide;
            }
        }

        const char conversion = *p;
        switch (conversion) {
            case 'c':
                put_character(out, conv, args);
                break;
            case 's':
                put_text(out, conv, args);
                break;
            case 'd':
            case 'i':
            case 'u':
            case 'o':
            case 'x':
            case 'X':
            case 'p':
                put_integer(out, conv, conversion, args);
                break;
            default:
                // An unknown conversion ends the whole output: what follows
                // cannot be trusted to match the arguments.
                return out.position;
        }
        p++;
    }
    return out.position;
}

}  // namespace

int32_t read_format_number(const char **position, va_list *args) {
    const char *p = *position;
    if (*p == '*') {
        *position = p + 1;
        return va_arg(*args, int32_t);
    }
    uint32_t value = 0;
    while (*p >= '0' && *p <= '9') {
        value = value * 10 + static_cast<uint32_t>(*p - '0');
        p++;
    }
    *position = p;
    return static_cast<int32_t>(value);
}

int32_t format_text(char *buffer, uint64_t size, const char *format, va_list args) {
    format_output out = {buffer, size, 0};
    // A va_list parameter cannot be passed on by address portably; a copy
    // can.
    va_list walk;
    va_copy(walk, args);
    format_walk(out, format, &walk);
    va_end(walk);
    if (size > 0) {
        buffer[out.position < size - 1 ? out.position : size - 1] = 0;
    }
    return static_cast<int32_t>(out.position);
}

int32_t format_text_into(char *buffer, uint64_t size, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int32_t length = format_text(buffer, size, format, args);
    va_end(args);
    return length;
}
