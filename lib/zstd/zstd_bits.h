// Byte loads and the two bit readers of the zstd format: the forward one that
// reads FSE table descriptions, and the backward one that reads Huffman and
// FSE bitstreams from their last byte towards their first [RFC 8878 §4.1].
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace zstd_impl {

// x86-64 is little-endian, so a fixed-size copy is the load the format wants;
// the compiler turns each into one move.
inline uint16_t load_le16(const uint8_t *p) {
    uint16_t v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

inline uint32_t load_le24(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
}

inline uint32_t load_le32(const uint8_t *p) {
    uint32_t v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

inline uint64_t load_le64(const uint8_t *p) {
    uint64_t v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

// Position of the highest set bit; the value must not be 0.
inline uint32_t high_bit(uint32_t v) {
    return 31u - uint32_t(__builtin_clz(v));
}

// Position of the lowest set bit; the value must not be 0. Written as tzcnt,
// whose encoding is bsf behind a rep prefix: a processor without tzcnt runs
// bsf, which gives the same result for a value that is not 0, and one with it
// takes fewer cycles than for bsf (the compiler's own choice without tzcnt
// enabled).
[[gnu::always_inline]] inline uint32_t low_bit(uint64_t v) {
    uint64_t r;
    asm("tzcnt %1, %0" : "=r"(r) : "r"(v) : "cc");
    return uint32_t(r);
}

// A bitstream read from its end. The 64-bit container holds the 8 bytes at
// ptr; `consumed` counts the bits already taken from its top. A stream
// shorter than 8 bytes sits in the low bytes of the container and its missing
// top bytes count as consumed, so for every stream "all bits read" is
// ptr == start with consumed == 64.
struct backward_bits {
    uint64_t container;
    uint32_t consumed;
    const uint8_t *ptr;
    const uint8_t *start;
};

// False when the stream is empty or its last byte lacks the end marker (the
// highest set bit of the last byte closes the stream).
[[nodiscard]] inline bool backward_bits_init(backward_bits &b, const uint8_t *src, size_t size) {
    if (size == 0) {
        return false;
    }
    uint8_t const last = src[size - 1];
    if (last == 0) {
        return false;
    }
    b.start = src;
    uint32_t const marker = 8u - high_bit(last);
    if (size >= 8) {
        b.ptr = src + size - 8;
        b.container = load_le64(b.ptr);
        b.consumed = marker;
    } else {
        b.ptr = src;
        uint64_t v = 0;
        for (size_t i = 0; i < size; ++i) {
            v |= uint64_t(src[i]) << (8 * i);
        }
        b.container = v;
        b.consumed = uint32_t(8 * (8 - size)) + marker;
    }
    return true;
}

// The next n bits (0 <= n <= 56) without taking them. Past the start of the
// stream the container yields junk, never memory outside it; the callers'
// end-of-stream checks turn such overruns into corruption errors.
inline uint64_t backward_bits_peek(const backward_bits &b, uint32_t n) {
    return ((b.container << (b.consumed & 63)) >> 1) >> (63 - n);
}

inline uint64_t backward_bits_read(backward_bits &b, uint32_t n) {
    uint64_t const v = backward_bits_peek(b, n);
    b.consumed += n;
    return v;
}

// Refills the container so that at least 57 bits are available, unless the
// stream's start is near. An overrun (consumed > 64) is left as it is.
inline void backward_bits_reload(backward_bits &b) {
    if (b.consumed > 64) {
        return;
    }
    size_t step = b.consumed >> 3;
    size_t const room = size_t(b.ptr - b.start);
    if (step > room) {
        step = room;
    }
    if (step == 0) {
        return;
    }
    b.ptr -= step;
    b.consumed -= uint32_t(step * 8);
    b.container = load_le64(b.ptr);
}

// The refill of the hot loops, valid while at least 8 bytes lie between the
// start and ptr and consumed <= 64.
inline bool backward_bits_can_reload_fast(const backward_bits &b) {
    return b.ptr - b.start >= 8;
}

inline void backward_bits_reload_fast(backward_bits &b) {
    b.ptr -= b.consumed >> 3;
    b.consumed &= 7;
    b.container = load_le64(b.ptr);
}

inline bool backward_bits_overrun(const backward_bits &b) {
    return b.consumed > 64;
}

inline bool backward_bits_finished(const backward_bits &b) {
    return b.ptr == b.start && b.consumed == 64;
}

}  // namespace zstd_impl
