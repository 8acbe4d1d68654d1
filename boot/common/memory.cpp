#include "boot/common/memory.h"

#include "boot/common/console.h"
#include "boot/common/number_text.h"

namespace {

// Word access at any alignment; may_alias keeps it legal over any object.
typedef uint64_t __attribute__((aligned(1), may_alias)) unaligned_u64;
typedef uint32_t __attribute__((aligned(1), may_alias)) unaligned_u32;

constexpr int32_t error_invalid = -22;
constexpr int32_t error_range = -34;

// From this many bytes a forward copy is one string move.
constexpr uint64_t string_move_threshold = 512;

}  // namespace

void copy_bytes_forward(void *destination, const void *source, uint64_t count) {
    uint8_t *d = static_cast<uint8_t *>(destination);
    const uint8_t *s = static_cast<const uint8_t *>(source);
    // A long copy is the processor's string move: on current processors it
    // runs at the memory's bandwidth, in about a quarter less time here than
    // the word loop on a copy of tens of megabytes (the kernel core's segment
    // moves). It copies byte by byte upwards by definition, so a destination
    // below the source stays correct. The entry code clears the direction
    // flag.
    if (count >= string_move_threshold) {
        asm volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(count) : : "memory");
        return;
    }
    // Each block of four words is read whole before it is written, so a
    // destination below the source stays correct however close the two are.
    for (; count >= 32; count -= 32, d += 32, s += 32) {
        uint64_t w0 = reinterpret_cast<const unaligned_u64 *>(s)[0];
        uint64_t w1 = reinterpret_cast<const unaligned_u64 *>(s)[1];
        uint64_t w2 = reinterpret_cast<const unaligned_u64 *>(s)[2];
        uint64_t w3 = reinterpret_cast<const unaligned_u64 *>(s)[3];
        reinterpret_cast<unaligned_u64 *>(d)[0] = w0;
        reinterpret_cast<unaligned_u64 *>(d)[1] = w1;
        reinterpret_cast<unaligned_u64 *>(d)[2] = w2;
        reinterpret_cast<unaligned_u64 *>(d)[3] = w3;
    }
    for (; count >= 8; count -= 8, d += 8, s += 8) {
        uint64_t word = *reinterpret_cast<const unaligned_u64 *>(s);
        *reinterpret_cast<unaligned_u64 *>(d) = word;
    }
    for (; count != 0; count--) {
        *d++ = *s++;
    }
}

void copy_bytes_backward(void *destination, const void *source, uint64_t count) {
    uint8_t *d = static_cast<uint8_t *>(destination) + count;
    const uint8_t *s = static_cast<const uint8_t *>(source) + count;
    for (uint64_t tail = count & 3; tail != 0; tail--) {
        *--d = *--s;
    }
    count &= ~uint64_t{3};
    // Blocks of four words, each read whole before it is written, so a
    // destination above the source stays correct however close the two are.
    for (; count >= 32; count -= 32) {
        d -= 32;
        s -= 32;
        uint64_t w3 = reinterpret_cast<const unaligned_u64 *>(s)[3];
        uint64_t w2 = reinterpret_cast<const unaligned_u64 *>(s)[2];
        uint64_t w1 = reinterpret_cast<const unaligned_u64 *>(s)[1];
        uint64_t w0 = reinterpret_cast<const unaligned_u64 *>(s)[0];
        reinterpret_cast<unaligned_u64 *>(d)[3] = w3;
        reinterpret_cast<unaligned_u64 *>(d)[2] = w2;
        reinterpret_cast<unaligned_u64 *>(d)[1] = w1;
        reinterpret_cast<unaligned_u64 *>(d)[0] = w0;
    }
    for (; count != 0; count -= 4) {
        d -= 4;
        s -= 4;
        uint32_t word = *reinterpret_cast<const unaligned_u32 *>(s);
        *reinterpret_cast<unaligned_u32 *>(d) = word;
    }
}

void *loader_memcpy(void *destination, const void *source, uint64_t count) {
    uint64_t distance =
        reinterpret_cast<uintptr_t>(destination) - reinterpret_cast<uintptr_t>(source);
    // The unsigned distance is below count only for a destination at most
    // count - 1 bytes above the source (equal addresses excepted): the one
    // test on the zstd decoder's path.
    if (distance < count && distance != 0) {
        print_warning("Avoiding potentially unsafe overlapping memcpy()!");
        copy_bytes_backward(destination, source, count);
    } else {
        copy_bytes_forward(destination, source, count);
    }
    return destination;
}

void *loader_memmove(void *destination, const void *source, uint64_t count) {
    uint64_t distance =
        reinterpret_cast<uintptr_t>(destination) - reinterpret_cast<uintptr_t>(source);
    if (distance < count && distance != 0) {
        copy_bytes_backward(destination, source, count);
    } else {
        copy_bytes_forward(destination, source, count);
    }
    return destination;
}

int32_t bytes_differ(const void *a, const void *b, uint64_t count) {
    const uint8_t *x = static_cast<const uint8_t *>(a);
    const uint8_t *y = static_cast<const uint8_t *>(b);
    for (uint64_t i = 0; i < count; i++) {
        if (x[i] != y[i]) {
            return 1;
        }
    }
    return 0;
}

uint64_t parse_ulong_auto(const char *text, const char **end, uint32_t base) {
    return number_parse_auto(text, end, base);
}

int64_t parse_long_auto(const char *text, const char **end, uint32_t base) {
    if (*text == '-') {
        uint64_t magnitude = parse_ulong_auto(text + 1, end, base);
        return static_cast<int64_t>(uint64_t{0} - magnitude);
    }
    return static_cast<int64_t>(parse_ulong_auto(text, end, base));
}

int32_t parse_ulong_strict(const char *text, uint32_t base, uint64_t *result) {
    if (*text == '+') {
        text++;
    }
    const char *p = number_base_rules(text, &base);
    const char *digits = p;
    uint64_t value = 0;
    bool overflow = false;
    for (uint32_t digit; (digit = number_digit_value(*p)) < base; p++) {
        // value * base + digit fits exactly when value <= (max - digit) / base.
        // Below 2^60 that always holds for bases up to 16, so the division is
        // only paid near the top (and for every digit of a larger base).
        if ((value >> 60 != 0 || base > 16) && value > (UINT64_MAX - digit) / base) {
            overflow = true;
        }
        value = value * base + digit;
    }
    if (overflow) {
        return error_range;
    }
    if (p == digits) {
        return error_invalid;
    }
    if (*p == '\n') {
        p++;
    }
    if (*p != '\0') {
        return error_invalid;
    }
    *result = value;
    return 0;
}
