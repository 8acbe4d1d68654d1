// The setup program's console: BIOS teletype and the serial port, its
// formatter, and keyboard input through the BIOS.
#include "boot/base/string_routines.h"
#include "boot/common/serial_setup.h"
#include "boot/direct/setup16/machine16.h"
#include "boot/direct/setup16/setup16.h"

// I/O base of the serial port. While it is 0, setup_tty_char() writes to the screen only and
// touches no port.
uint32_t uart_base_port;

namespace {

// The print buffer is static: the stack keeps only setup_stack_size bytes
// below the heap limit, too few for a 1 KiB buffer on top of the callers'
// frames.
char setup_print_buffer[setup_print_buffer_size];

// Port access and pause for the shared uart_send_byte() template, which takes them as static
// functions of a type.
struct console_uart {
    static uint8_t port_read(uint16_t port) { return setup_port_read(port); }
    static void port_write(uint8_t value, uint16_t port) { setup_port_write(value, port); }
    static void pause() { spin_pause(); }
};

void serial_put(int c) {
    uart_send_byte<console_uart>(uart_base_port, static_cast<uint8_t>(c));
}

void bios_put(int c) {
    int_register_frame regs;
    int_register_frame_reset(&regs);
    // AH = 0x0e is the teletype service. The cast keeps a negative character from overwriting AH:
    // -1 gives 0x0eff.
    regs.eax = 0x0e00 | static_cast<uint8_t>(c);
    regs.ebx = 0x0007;
    regs.ecx = 1;
    // Teletype output returns nothing the caller needs, so no result frame is passed.
    bios_call(0x10, &regs, nullptr);
}

// Output cursor of the formatter: characters past the limit are dropped, so
// the buffer always keeps room for the NUL.
struct format_cursor {
    char *at;
    char *limit;
};

// A dropped character does not move the cursor. Lengths taken from the cursor therefore count what
// was stored, not what the format would have produced.
void put(format_cursor &out, char c) {
    if (out.at < out.limit) {
        *out.at++ = c;
    }
}

// The real-time clock's seconds (DH of int 0x1a AH=0x02), as it reports
// them; the carry is not looked at.
uint8_t clock_seconds() {
    int_register_frame regs;
    int_register_frame_reset(&regs);
    regs.eax = 0x0200;
    bios_call(0x1a, &regs, &regs);
    // The clock normally reports BCD, 0x59 for 59. That needs no conversion, because
    // key_wait_timeout() only looks for a change.
    return high8(regs.edx);
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Moves *s to the first character that is no digit: "12d" gives 12 and leaves *s on the 'd'.
// Without a digit the result is 0 and *s stays.
int skip_atoi(const char **s) {
    int i = 0;
    while (is_digit(**s)) {
        i = i * 10 + *((*s)++) - '0';
    }
    return i;
}

}  // namespace

extern "C" {

// Both outputs need a carriage return before the line feed, or the next line would start in the
// middle of the row. The call to itself goes one level deep, since '\r' takes the plain path.
void setup_tty_char(int c) {
    if (c == '\n') {
        setup_tty_char('\r');
    }
    bios_put(c);
    if (uart_base_port != 0) {
        serial_put(c);
    }
}

void setup_tty_string(const char *s) {
    for (; *s != 0; s++) {
        setup_tty_char(static_cast<uint8_t>(*s));
    }
}

// Takes the sign, prefix and digits off `width` first, so that what remains is pure padding for
// the loops below to use up. For -5 with "%08.3d", 8 becomes 7 after the sign and 4 after the
// three digits, giving '-', "0000", "00" and "5". Returns the new end and writes no NUL.
char *format_number_field(char *out, char *limit, uint32_t value, int base, int width,
                          int precision, int flags) {
    static const char digits[] = "0123456789ABCDEF";
    format_cursor cursor = {out, limit};
    // Enough for a 32-bit value in any base from 2 up; base 8, the smallest used here, takes 11
    // digits.
    char tmp[32];
    // The flag's own value is ORed into the characters, so it has to be the ASCII case bit 0x20.
    // That turns 'A' (0x41) into 'a' (0x61) and leaves '0' to '9' alone, which have the bit
    // already.
    const char locase = static_cast<char>(flags & format_lower);

    // Padding then goes after the number, where zeros would change its value.
    if (flags & format_left) {
        flags &= ~format_zero_pad;
    }
    const char fill = (flags & format_zero_pad) ? '0' : ' ';
    char sign = 0;
    if (flags & format_signed) {
        if (static_cast<int32_t>(value) < 0) {
            sign = '-';
            // Unsigned negation also handles the lowest value: 0x80000000 stays as it is and
            // prints as 2147483648 behind the minus sign.
            value = 0u - value;
            width--;
        } else if (flags & format_plus) {
            sign = '+';
            width--;
        } else if (flags & format_space) {
            sign = ' ';
            width--;
        }
    }
    if (flags & format_alternate) {
        if (base == 16) {
            width -= 2;
        } else if (base == 8) {
            width--;
        }
    }
    int count = 0;
    // The division loop yields no digit for 0, which would print as nothing.
    if (value == 0) {
        tmp[count++] = '0';
    } else {
        while (value != 0) {
            // Digits come out lowest first; the last digit loop reads them backwards.
            tmp[count++] = static_cast<char>(digits[value % static_cast<uint32_t>(base)] | locase);
            value /= static_cast<uint32_t>(base);
        }
    }
    // Precision is the least number of digits. This also replaces -1, for none given, with the
    // real count.
    if (count > precision) {
        precision = count;
    }
    width -= precision;
    // Space padding goes before the sign, zero padding after it. This loop ends with `width` at
    // -1, so the later padding loops write nothing.
    if (!(flags & (format_zero_pad | format_left))) {
        while (width-- > 0) {
            put(cursor, ' ');
        }
    }
    if (sign != 0) {
        put(cursor, sign);
    }
    if (flags & format_alternate) {
        if (base == 8) {
            put(cursor, '0');
        } else if (base == 16) {
            put(cursor, '0');
            put(cursor, static_cast<char>('X' | locase));
        }
    }
    if (!(flags & format_left)) {
        while (width-- > 0) {
            put(cursor, fill);
        }
    }
    while (count < precision--) {
        put(cursor, '0');
    }
    while (count-- > 0) {
        put(cursor, tmp[count]);
    }
    // Only a left-aligned field still has width to fill here.
    while (width-- > 0) {
        put(cursor, ' ');
    }
    return cursor.at;
}

namespace {

// One conversion's flags, field width (-1: none), precision (-1: none) and
// length qualifier (0: none).
struct format_conversion {
    int flags;
    int width;
    int precision;
    char qualifier;
};

// Reads what follows a '%' up to the conversion character, on which it
// leaves `format`.
format_conversion read_format_conversion(const char **format, va_list *args) {
    format_conversion conv = {0, -1, -1, 0};
    // Flags may come in any order and repeat. A leading 0 is taken here as a flag, so "%08d"
    // reaches the width code with just the 8.
    for (bool more = true; more;) {
        (*format)++;  // also skips the '%'
        switch (**format) {
            case '-':
                conv.flags |= format_left;
                break;
            case '+':
                conv.flags |= format_plus;
                break;
            case ' ':
                conv.flags |= format_space;
                break;
            case '#':
                conv.flags |= format_alternate;
                break;
            case '0':
                conv.flags |= format_zero_pad;
                break;
            default:
                more = false;
                break;
        }
    }

    if (is_digit(**format)) {
        conv.width = skip_atoi(format);
    } else if (**format == '*') {
        (*format)++;
        conv.width = va_arg(*args, int);
        // A negative width argument means left alignment: "%*d|" with -4 and 7 prints "7   |".
        if (conv.width < 0) {
            conv.width = -conv.width;
            conv.flags |= format_left;
        }
    }

    if (**format == '.') {
        (*format)++;
        if (is_digit(**format)) {
            conv.precision = skip_atoi(format);
        } else if (**format == '*') {
            (*format)++;
            conv.precision = va_arg(*args, int);
        }
        // Catches a negative argument and also a '.' with no number, which leaves -1 behind. Both
        // count as precision 0, so "%.s" prints no text.
        if (conv.precision < 0) {
            conv.precision = 0;
        }
    }

    // Takes one letter. Only 'h' matters later, since every integer argument is read as a 32-bit
    // word.
    if (**format == 'h' || **format == 'l' || **format == 'L') {
        conv.qualifier = **format;
        (*format)++;
    }
    return conv;
}

// %c: the character in its field.
void put_char_field(format_cursor &out, const format_conversion &conv, char c) {
    int width = conv.width;
    if (!(conv.flags & format_left)) {
        // Decrementing first leaves one column for the character: width 5 gives four spaces, and
        // width -1 gives none.
        while (--width > 0) {
            put(out, ' ');
        }
    }
    put(out, c);
    while (--width > 0) {
        put(out, ' ');
    }
}

// %s: at most `precision` characters of the text in its field.
void put_string_field(format_cursor &out, const format_conversion &conv, const char *s) {
    int width = conv.width;
    // The bounded length means that text with a precision needs no NUL within that many
    // characters.
    const int length = static_cast<int>(
        strnlen(s, conv.precision < 0 ? ~size_t{0} : static_cast<size_t>(conv.precision)));
    if (!(conv.flags & format_left)) {
        // For "ab" in width 5 this writes three spaces and leaves `width` below the length, so the
        // trailing loop does nothing.
        while (length < width--) {
            put(out, ' ');
        }
    }
    for (int i = 0; i < length; i++) {
        put(out, s[i]);
    }
    while (length < width--) {
        put(out, ' ');
    }
}

// The base of an integer conversion, with the flags it implies; 0 for a
// character that is no integer conversion.
int integer_base(char conversion, int *flags) {
    switch (conversion) {
        case 'o':
            return 8;
        case 'x':
            *flags |= format_lower;
            return 16;
        case 'X':
            return 16;
        case 'd':
        case 'i':
            *flags |= format_signed;
            return 10;
        case 'u':
            return 10;
        default:
            return 0;
    }
}

// One conversion, with `format` on its character; an unknown one is printed
// as it stands.
void put_conversion(format_cursor &out, const char *buffer, const char **format,
                    format_conversion conv, va_list *args) {
    const char conversion = **format;
    switch (conversion) {
        case 'c':
            put_char_field(out, conv, static_cast<char>(va_arg(*args, int)));
            return;
        case 's':
            put_string_field(out, conv, va_arg(*args, const char *));
            return;
        case 'p':
            // A plain %p shows all 8 digits of a 32-bit address, 0x1234 as 00001234. A given width
            // is kept and padded with spaces unless the format asks for zeros.
            if (conv.width == -1) {
                conv.width = 8;
                conv.flags |= format_zero_pad;
            }
            out.at = format_number_field(out.at, out.limit, va_arg(*args, uint32_t), 16, conv.width,
                                         conv.precision, conv.flags);
            return;
        // Counts the characters stored so far, so any that were cut off are not included.
        case 'n':
            *va_arg(*args, int *) = static_cast<int>(out.at - buffer);
            return;
        case '%':
            put(out, '%');
            return;
        default:
            break;
    }
    const int base = integer_base(conversion, &conv.flags);
    if (base == 0) {
        put(out, '%');
        if (conversion != 0) {
            put(out, conversion);
        } else {
            (*format)--;  // the caller's step lands on the NUL again
        }
        return;
    }
    uint32_t value = va_arg(*args, uint32_t);
    if (conv.qualifier == 'h') {
        // Keeps the low 16 bits and extends them by sign or by zero: 0x1ffff prints as -1 with %hd
        // and as 65535 with %hu.
        value = (conv.flags & format_signed)
                    ? static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(value)))
                    : static_cast<uint16_t>(value);
    }
    out.at =
        format_number_field(out.at, out.limit, value, base, conv.width, conv.precision, conv.flags);
}

}  // namespace

// Returns the stored length without the NUL, at most size - 1, even when the text was cut. With
// size 0 there is no room for the NUL, so the buffer is left alone.
int setup_vformat(char *buffer, uint32_t size, const char *format, va_list args) {
    if (size == 0) {
        return 0;
    }
    va_list arguments;
    // The helpers take a pointer to the list. Where va_list is an array type, the parameter has
    // decayed to a pointer and its address would have the wrong type; a local copy avoids that.
    va_copy(arguments, args);
    format_cursor out = {buffer, buffer + size - 1};
    for (; *format != 0; format++) {
        if (*format != '%') {
            put(out, *format);
            continue;
        }
        const format_conversion conv = read_format_conversion(&format, &arguments);
        put_conversion(out, buffer, &format, conv, &arguments);
    }
    va_end(arguments);
    *out.at = 0;
    return static_cast<int>(out.at - buffer);
}

int setup_sprintf(char *buffer, uint32_t size, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int length = setup_vformat(buffer, size, format, args);
    va_end(args);
    return length;
}

// Every call reuses the one static buffer, and longer text is cut to fit. The result does not
// count the carriage returns added on output.
int setup_tty_printf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int length = setup_vformat(setup_print_buffer, sizeof setup_print_buffer, format, args);
    va_end(args);
    setup_tty_string(setup_print_buffer);
    return length;
}

// Waits until a key arrives. Keys without a character, such as the function keys, give 0, as the
// scan code in AH is dropped.
uint8_t setup_read_key() {
    int_register_frame regs;
    int_register_frame_reset(&regs);
    regs.eax = 0x0000;
    bios_call(0x16, &regs, &regs);
    return low8(regs.eax);
}

// Only looks: the key stays queued until setup_read_key() takes it. The BIOS sets the zero flag
// when none is waiting.
int setup_key_pending() {
    int_register_frame regs;
    int_register_frame_reset(&regs);
    regs.eax = 0x0100;
    bios_call(0x16, &regs, &regs);
    return (regs.eflags & eflags_zero) ? 0 : 1;
}

void setup_key_flush() {
    // Asking first matters, because a read with an empty queue would block.
    while (setup_key_pending()) {
        setup_read_key();
    }
}

// Gives up at the 30th change of the seconds, which comes 29 to 30 seconds after the start because
// the first second is already partly over. The result 0 means time-out, but also a key without a
// character.
int key_wait_timeout() {
    uint8_t seconds = clock_seconds();
    int changes_left = 30;
    for (;;) {
        if (setup_key_pending()) {
            return setup_read_key();
        }
        const uint8_t now = clock_seconds();
        // Tests for a difference, not for a larger value, so the step from 59 to 0 counts as one
        // change.
        if (now != seconds) {
            seconds = now;
            if (--changes_left == 0) {
                return 0;
            }
        }
    }
}

}  // extern "C"
