// The stand-in vexa codec; builds for the modules and for host tests alike.
#include "tests/modules/vexa_lz.h"

namespace {

// Packs and unpacks bytes with a greedy, single-pass LZ scheme. The compressor hashes the four
// bytes at a position into the caller's work area; when the slot names an earlier position with
// the same four bytes, it flushes the pending literals and emits a match. Its output all goes
// through put, which enforces the room. The decompressor reads the unpacked length, then replays
// the tokens, checking each against the remaining input and output before copying. Both update
// *destination_length only on success.
constexpr uint32_t empty_slot = 0xffffffff;

uint32_t read32(const u8 *p) {
    // Each byte is widened before the shift, since a u8 promotes to int and a shift by 24 could
    // reach the sign bit.
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

struct writer {
    u8 *out;
    uint64_t room;
    uint64_t used;
};

[[nodiscard]] bool put(writer *w, u8 byte) {
    if (w->used >= w->room)
        return false;
    w->out[w->used++] = byte;
    return true;
}

// Splits long runs: 300 bytes go out as 128, 128 and 44 with tokens 127, 127 and 43. A count of 0
// writes nothing, as when one match directly follows another.
[[nodiscard]] bool put_literals(writer *w, const u8 *bytes, uint64_t count) {
    while (count > 0) {
        uint64_t run = count < vexa_lz_max_literals ? count : vexa_lz_max_literals;
        if (!put(w, static_cast<u8>(run - 1)))
            return false;
        for (uint64_t i = 0; i < run; ++i) {
            if (!put(w, bytes[i]))
                return false;
        }
        bytes += run;
        count -= run;
    }
    return true;
}

// Needs a length of 4 to 131 so that length - 4 fits in seven bits. Length 10 at distance 300
// becomes 0x86, 0x2c, 0x01.
[[nodiscard]] bool put_match(writer *w, uint32_t length, uint32_t distance) {
    return put(w, static_cast<u8>(0x80 | (length - vexa_lz_min_match))) &&
           put(w, static_cast<u8>(distance)) && put(w, static_cast<u8>(distance >> 8));
}

}  // namespace

int vexa_lz_compress(const u8 *source, unsigned int source_length, u8 *destination,
                     unsigned int *destination_length, void *work_area, size_t work_area_size) {
    uint64_t slots = work_area_size / sizeof(uint32_t);
    if (work_area == nullptr || slots == 0)
        return -EINVAL;
    auto *table = static_cast<uint32_t *>(work_area);
    // Position 0 is valid, so empty slots need a marker that no position can equal.
    for (uint64_t i = 0; i < slots; ++i)
        table[i] = empty_slot;

    writer w{destination, *destination_length, 0};
    for (uint32_t shift = 0; shift < 32; shift += 8) {
        if (!put(&w, static_cast<u8>(source_length >> shift)))
            return -ENOSPC;
    }
    uint32_t anchor = 0;  // first byte not yet emitted
    uint32_t at = 0;
    // The length test must come first: with 3 bytes the unsigned subtraction would wrap.
    while (source_length >= vexa_lz_min_match && at <= source_length - vexa_lz_min_match) {
        uint32_t word = read32(source + at);
        uint64_t slot = (uint64_t{word} * 2654435761u) % slots;
        uint32_t candidate = table[slot];
        table[slot] = at;
        // Different words can share a slot, so the bytes themselves are compared.
        if (candidate == empty_slot || candidate >= at || at - candidate > vexa_lz_max_distance ||
            read32(source + candidate) != word) {
            ++at;
            continue;
        }
        uint32_t length = vexa_lz_min_match;
        while (length < vexa_lz_max_match && at + length < source_length &&
               source[candidate + length] == source[at + length]) {
            ++length;
        }
        if (!put_literals(&w, source + anchor, at - anchor) ||
            !put_match(&w, length, at - candidate)) {
            return -ENOSPC;
        }
        at += length;
        anchor = at;
    }
    if (!put_literals(&w, source + anchor, source_length - anchor))
        return -ENOSPC;
    *destination_length = static_cast<unsigned int>(w.used);
    return 0;
}

int vexa_lz_decompress(const u8 *source, unsigned int source_length, u8 *destination,
                       unsigned int *destination_length) {
    if (source_length < vexa_lz_header_size)
        return -EINVAL;
    uint32_t expected = read32(source);
    if (expected > *destination_length)
        return -ENOSPC;
    uint64_t in = vexa_lz_header_size;
    uint64_t out = 0;
    while (in < source_length) {
        u8 token = source[in++];
        if (token < 0x80) {
            uint64_t run = uint64_t{token} + 1;
            // in <= source_length and out <= expected hold here, so neither subtraction can wrap.
            if (run > source_length - in || run > expected - out)
                return -EINVAL;
            for (uint64_t i = 0; i < run; ++i)
                destination[out + i] = source[in + i];
            in += run;
            out += run;
            continue;
        }
        uint64_t length = uint64_t{token & 0x7fu} + vexa_lz_min_match;
        if (source_length - in < 2)
            return -EINVAL;
        uint64_t distance = uint64_t{source[in]} | (uint64_t{source[in + 1]} << 8);
        in += 2;
        if (distance == 0 || distance > out || length > expected - out)
            return -EINVAL;
        // Byte by byte: a match may overlap the bytes it produces.
        for (uint64_t i = 0; i < length; ++i)
            destination[out + i] = destination[out + i - distance];
        out += length;
    }
    if (out != expected)
        return -EINVAL;
    *destination_length = expected;
    return 0;
}
