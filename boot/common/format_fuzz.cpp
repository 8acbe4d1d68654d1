// Fuzzes the text formatter with arbitrary format strings. The format is cut
// into segments of at most one conversion each, and every segment is called with
// exactly the arguments its conversion reads (the '*' widths and precisions
// as ints, then the value in its own type), so what is tested is the
// formatter and never a mismatch of variable arguments. Each segment is
// formatted into buffers of several exact sizes; the results must agree and
// every cut output must be a prefix of the full one.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "boot/common/format.h"

namespace {

enum class argument_kind { none, int32, int64, pointer, byte_text, utf16_text };

struct segment {
    std::string format;
    int stars;
    argument_kind kind;
};

// Mirrors the formatter's grammar only far enough to know what a conversion
// reads. Digit runs are held to four digits so widths stay small enough to
// check quickly; the formatter's own handling of large widths has unit tests.
std::vector<segment> cut_into_segments(const std::string &format) {
    std::vector<segment> segments;
    size_t i = 0;
    std::string text;
    while (i < format.size()) {
        if (format[i] != '%') {
            text.push_back(format[i++]);
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == '%') {
            text += "%%";
            i += 2;
            continue;
        }
        std::string directive = "%";
        i++;
        int stars = 0;
        while (i < format.size() && strchr(" #0-+", format[i]) != nullptr) {
            directive.push_back(format[i++]);
        }
        auto number = [&] {
            if (i < format.size() && format[i] == '*') {
                directive.push_back(format[i++]);
                stars++;
                return;
            }
            int digits = 0;
            while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
                if (digits++ < 4) {
                    directive.push_back(format[i]);
                }
                i++;
            }
        };
        number();
        if (i < format.size() && format[i] == '.') {
            directive.push_back(format[i++]);
            number();
        }
        int longs = 0;
        if (i < format.size() && format[i] == 'h') {
            directive.push_back(format[i++]);
            if (i < format.size() && format[i] == 'h') {
                directive.push_back(format[i++]);
            }
        } else if (i < format.size() && format[i] == 'l') {
            longs = 1;
            directive.push_back(format[i++]);
            if (i < format.size() && format[i] == 'l') {
                longs = 2;
                directive.push_back(format[i++]);
            }
        }
        const char conversion = i < format.size() ? format[i] : 0;
        argument_kind kind = argument_kind::none;
        switch (conversion) {
            case 'd':
            case 'i':
            case 'u':
            case 'o':
            case 'x':
            case 'X':
                kind = longs ? argument_kind::int64 : argument_kind::int32;
                break;
            case 'c':
                kind = argument_kind::int32;
                break;
            case 'p':
                kind = argument_kind::pointer;
                break;
            case 's':
                kind = longs ? argument_kind::utf16_text : argument_kind::byte_text;
                break;
            default:
                break;
        }
        if (conversion != 0) {
            directive.push_back(conversion);
            i++;
        }
        segments.push_back({text + directive, stars, kind});
        text.clear();
        if (kind == argument_kind::none) {
            // The formatter stops here; nothing after it would be read.
            return segments;
        }
    }
    if (!text.empty()) {
        segments.push_back({text, 0, argument_kind::none});
    }
    return segments;
}

// Argument values, drawn from the first bytes of the input.
struct argument_pool {
    int32_t stars[2];
    int32_t int32;
    uint64_t int64;
    bool null_text;
    uint16_t utf16[17];
    const char *byte_text;
};

void check_sizes(const char *format, const std::string &full, int32_t full_length,
                 int32_t length_at(char *buffer, uint64_t size, const char *format,
                                   const argument_pool &pool),
                 const argument_pool &pool) {
    const uint64_t sizes[] = {0,
                              1,
                              2,
                              7,
                              static_cast<uint64_t>(full_length) / 2,
                              static_cast<uint64_t>(full_length),
                              static_cast<uint64_t>(full_length) + 1};
    for (uint64_t size : sizes) {
        // Exactly size bytes, so a store past it is an AddressSanitizer
        // report.
        char *buffer = new char[size];
        const int32_t length = length_at(buffer, size, format, pool);
        if (length != full_length) {
            abort();
        }
        if (size > 0) {
            const size_t stored = strnlen(buffer, size);
            if (stored == size) {
                abort();  // not NUL-terminated
            }
            if (memcmp(buffer, full.data(), stored) != 0) {
                abort();  // not a prefix of the complete output
            }
        }
        delete[] buffer;
    }
}

template <typename... A>
int32_t call(char *buffer, uint64_t size, const char *format, A... args) {
    return format_text_into(buffer, size, format, args...);
}

template <typename V>
int32_t with_stars(char *buffer, uint64_t size, const char *format, int stars,
                   const argument_pool &pool, V value) {
    switch (stars) {
        case 0:
            return call(buffer, size, format, value);
        case 1:
            return call(buffer, size, format, pool.stars[0], value);
        default:
            return call(buffer, size, format, pool.stars[0], pool.stars[1], value);
    }
}

int32_t format_segment(char *buffer, uint64_t size, const segment &p, const argument_pool &pool) {
    const char *f = p.format.c_str();
    switch (p.kind) {
        case argument_kind::int32:
            return with_stars(buffer, size, f, p.stars, pool, pool.int32);
        case argument_kind::int64:
            return with_stars(buffer, size, f, p.stars, pool, pool.int64);
        case argument_kind::pointer:
            return with_stars(buffer, size, f, p.stars, pool,
                              reinterpret_cast<void *>(static_cast<uintptr_t>(pool.int64)));
        case argument_kind::byte_text:
            return with_stars(buffer, size, f, p.stars, pool,
                              pool.null_text ? static_cast<const char *>(nullptr) : pool.byte_text);
        case argument_kind::utf16_text:
            return with_stars(buffer, size, f, p.stars, pool,
                              pool.null_text ? static_cast<const uint16_t *>(nullptr) : pool.utf16);
        case argument_kind::none:
            break;
    }
    switch (p.stars) {
        case 0:
            return call(buffer, size, f);
        case 1:
            return call(buffer, size, f, pool.stars[0]);
        default:
            return call(buffer, size, f, pool.stars[0], pool.stars[1]);
    }
}

const segment *current_segment;

int32_t format_current(char *buffer, uint64_t size, const char *, const argument_pool &pool) {
    return format_segment(buffer, size, *current_segment, pool);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    constexpr size_t pool_bytes = 48;
    if (size < pool_bytes) {
        return 0;
    }
    argument_pool pool = {};
    // Widths and precisions stay within 16 bits so that padding is cheap to
    // check; the value arguments take any bits.
    pool.stars[0] = static_cast<int16_t>(data[0] | data[1] << 8);
    pool.stars[1] = static_cast<int16_t>(data[2] | data[3] << 8);
    memcpy(&pool.int32, data + 4, 4);
    memcpy(&pool.int64, data + 8, 8);
    pool.null_text = (data[16] & 7) == 0;
    memcpy(pool.utf16, data + 16, 32);
    pool.utf16[16] = 0;
    pool.byte_text = "fuzz\x01\x7f\xff text";

    const std::string format(
        reinterpret_cast<const char *>(data + pool_bytes),
        strnlen(reinterpret_cast<const char *>(data + pool_bytes), size - pool_bytes));
    for (const segment &p : cut_into_segments(format)) {
        current_segment = &p;
        char probe[1];
        const int32_t full_length = format_segment(probe, sizeof probe, p, pool);
        if (full_length < 0) {
            abort();
        }
        std::string full(static_cast<size_t>(full_length) + 1, 'z');
        if (format_segment(full.data(), full.size(), p, pool) != full_length) {
            abort();
        }
        full.resize(static_cast<size_t>(full_length));
        check_sizes(p.format.c_str(), full, full_length, format_current, pool);
    }
    return 0;
}
