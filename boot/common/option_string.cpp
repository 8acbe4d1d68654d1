/*
 * Works on NUL-terminated text by moving pointers, without allocating. A command-line walk passes
 * leading white space, then lets split_param_token cut words until the pointer it returns stands
 * on the NUL; the cutting writes NULs into the caller's text, which the other functions leave
 * unchanged. The size and integer parsers take their digits from parse_ulong_auto, and
 * parse_int_ranges steers by the result code of parse_int_item.
 */
#include "boot/common/option_string.h"

#include "boot/common/memory.h"

const char *pass_whitespace(const char *text) {
    while (is_option_space(*text)) {
        text++;
    }
    return text;
}

char *pass_whitespace(char *text) {
    while (is_option_space(*text)) {
        text++;
    }
    return text;
}

bool text_equal(const char *a, const char *b) {
    while (*a != '\0' && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

bool text_starts_with(const char *text, const char *prefix) {
    for (; *prefix != '\0'; text++, prefix++) {
        // A text shorter than prefix differs here, as its NUL meets a byte that is not NUL, so
        // nothing past its end is read.
        if (*text != *prefix) {
            return false;
        }
    }
    return true;
}

const char *text_find(const char *text, const char *part) {
    for (; *text != '\0'; text++) {
        if (text_starts_with(text, part)) {
            return text;
        }
    }
    return nullptr;
}

char *split_param_token(char *args, char **param, char **value) {
    bool in_quotes = false;
    bool began_quoted = false;
    if (*args == '"') {
        args++;
        in_quotes = true;
        began_quoted = true;
    }

    uint64_t split = 0;  // index of the '=', 0 = none (an '=' first is no split)
    uint64_t i = 0;
    for (; args[i] != 0; i++) {
        if (is_option_space(args[i]) && !in_quotes) {
            break;
        }
        if (split == 0 && args[i] == '=') {
            split = i;
        }
        if (args[i] == '"') {
            in_quotes = !in_quotes;
        }
    }

    *param = args;
    if (split == 0) {
        *value = nullptr;
    } else {
        args[split] = 0;
        *value = args + split + 1;
        if (**value == '"') {
            (*value)++;
            // i is one past the word, so a closing quote is the byte before it. In a=" that byte
            // is the opening quote, which *value has already passed.
            if (args[i - 1] == '"') {
                args[i - 1] = 0;
            }
        }
    }
    // After a lone quote i is 0 and the word has no last byte; without the i > 0 test the index
    // would wrap.
    if (began_quoted && i > 0 && args[i - 1] == '"') {
        args[i - 1] = 0;
    }

    char *next = args + i;
    // Stepping over the NUL is right only where it replaced a separator; at the end of the text
    // next has to stay on the terminator.
    if (*next != 0) {
        *next = 0;
        next++;
    }
    return pass_whitespace(next);
}

bool option_in_list(const char *list, const char *word) {
    const char *p = list;
    while (*p != 0) {
        if (*p == ',') {
            p++;
            continue;
        }
        uint64_t k = 0;
        while (word[k] != 0 && p[k] == word[k]) {
            k++;
        }
        // k > 0 turns an empty word away, and the byte after the match must end the element, so
        // nova does not match novamap.
        if (word[k] == 0 && k > 0 && (p[k] == ',' || p[k] == 0)) {
            return true;
        }
        while (*p != 0 && *p != ',') {
            p++;
        }
    }
    return false;
}

uint64_t parse_size_suffixed(const char *text, const char **end) {
    const char *after = text;
    uint64_t value = parse_ulong_auto(text, &after, 0);
    uint32_t shift = 0;
    switch (*after) {
        case 'K':
        case 'k':
            shift = 10;
            break;
        case 'M':
        case 'm':
            shift = 20;
            break;
        case 'G':
        case 'g':
            shift = 30;
            break;
        case 'T':
        case 't':
            shift = 40;
            break;
        case 'P':
        case 'p':
            shift = 50;
            break;
        case 'E':
        case 'e':
            shift = 60;
            break;
        default:
            break;
    }
    if (shift != 0) {
        value <<= shift;
        after++;
    }
    if (end != nullptr) {
        *end = after;
    }
    return value;
}

int32_t parse_int_item(const char **text, int32_t *value) {
    if (text == nullptr || *text == nullptr || **text == 0) {
        return int_item_none;
    }
    const char *start = *text;
    const bool negative = *start == '-';
    if (negative) {
        start++;
    }
    const char *after = start;
    uint64_t number = parse_ulong_auto(start, &after, 0);
    if (negative) {
        // Unsigned negation wraps: 16 becomes 2^64 - 16, whose low 32 bits read as -16.
        number = 0 - number;
    }
    if (value != nullptr) {
        *value = static_cast<int32_t>(static_cast<uint32_t>(number));
    }
    // Checked after the store: for x or a lone '-', *value is 0 and *text has not moved.
    if (after == start) {
        return int_item_none;
    }
    if (*after == '-') {
        *text = after;
        return int_item_range_start;
    }
    if (*after == ',') {
        *text = after + 1;
        return int_item_comma;
    }
    *text = after;
    return int_item_last;
}

const char *parse_int_ranges(const char *text, int32_t count, int32_t *array) {
    if (count != 0 && count < 2) {
        array[0] = 0;
        return text;
    }
    const bool counting = count == 0;
    // Ranges grow the index by up to 2^32 per item; it is kept in 64 bits
    // and held to the array length (or, when counting, to what array[0] can
    // hold), so neither a store nor the final count can run past the end.
    const int64_t limit = counting ? INT32_MAX : count;
    int64_t i = 1;
    int32_t last = int_item_none;
    while (counting || i < count) {
        int32_t *slot = counting ? &array[0] : &array[i];
        last = parse_int_item(&text, slot);
        if (last == int_item_comma) {
            i++;
            continue;
        }
        if (last != int_item_range_start) {
            break;
        }
        // The upper bound is read in place: the next item reads it again,
        // so it is stored once, after the values below it.
        text++;
        // For 3-5 the loop below stores 3 and 4 and i grows by 2; the next item then reads the 5
        // into the slot after them.
        const int64_t lower = *slot;
        const int64_t upper = static_cast<int32_t>(parse_long_auto(text, nullptr, 0));
        if (upper < lower) {
            break;
        }
        if (!counting) {
            for (int64_t k = 0; k < upper - lower && i + k < count; k++) {
                array[i + k] = static_cast<int32_t>(lower + k);
            }
        }
        i += upper - lower;
    }
    if (i > limit) {
        i = limit;
    }
    // After int_item_last slot i holds the last value, so i is the count; otherwise i is one past
    // the last value that counts. 1-10 with a count of 4 takes i to 10, which is held to 4 and
    // gives 3.
    array[0] = static_cast<int32_t>(last == int_item_last ? i : i - 1);
    return text;
}
