// XXH64 with general-register arithmetic only.
#include "lib/zstd/zstd_xxhash.h"

#include "lib/zstd/zstd_bits.h"

namespace zstd_impl {
namespace {

// Hashes a byte stream that may arrive in pieces of any length. Reset seeds four accumulators,
// update runs them over 32-byte stripes and holds back the tail in pending, and digest folds the
// accumulators, total length and tail into 64 bits. Reset must come first; digest leaves the state
// unchanged, so more updates may follow it. The arithmetic wraps modulo 2^64.
constexpr uint64_t prime1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t prime2 = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t prime3 = 0x165667B19E3779F9ull;
constexpr uint64_t prime4 = 0x85EBCA77C2B2AE63ull;
constexpr uint64_t prime5 = 0x27D4EB2F165667C5ull;

// r must be 1 to 63: with 0 the right shift would be by 64, which is undefined.
inline uint64_t rotl(uint64_t v, uint32_t r) {
    return (v << r) | (v >> (64 - r));
}

inline uint64_t round(uint64_t acc, uint64_t input) {
    acc += input * prime2;
    acc = rotl(acc, 31);
    return acc * prime1;
}

inline uint64_t merge(uint64_t h, uint64_t acc) {
    h ^= round(0, acc);
    return h * prime1 + prime4;
}

// Consumes whole 32-byte stripes; returns the bytes taken.
size_t consume_stripes(uint64_t acc[4], const uint8_t *p, size_t length) {
    uint64_t a0 = acc[0], a1 = acc[1], a2 = acc[2], a3 = acc[3];
    size_t done = 0;
    for (; length - done >= 32; done += 32) {
        a0 = round(a0, load_le64(p + done));
        a1 = round(a1, load_le64(p + done + 8));
        a2 = round(a2, load_le64(p + done + 16));
        a3 = round(a3, load_le64(p + done + 24));
    }
    acc[0] = a0;
    acc[1] = a1;
    acc[2] = a2;
    acc[3] = a3;
    return done;
}

}  // namespace

void xxh64_reset(xxh64_state &s, uint64_t seed) {
    s.total_length = 0;
    s.acc[0] = seed + prime1 + prime2;
    s.acc[1] = seed + prime2;
    s.acc[2] = seed;
    s.acc[3] = seed - prime1;
    s.pending_length = 0;
}

void xxh64_update(xxh64_state &s, const uint8_t *data, size_t length) {
    s.total_length += length;
    // Held-back bytes are topped up first, so stripes fall at the same stream offsets however the
    // input is split. With 20 pending and 50 new bytes, 12 complete a stripe, 32 form another and
    // 6 are kept.
    if (s.pending_length != 0) {
        size_t take = 32 - s.pending_length;
        if (take > length) {
            take = length;
        }
        __builtin_memcpy(s.pending + s.pending_length, data, take);
        s.pending_length += uint32_t(take);
        data += take;
        length -= take;
        // The input is used up here; going on would hash stale bytes of pending as part of a
        // stripe.
        if (s.pending_length < 32) {
            return;
        }
        consume_stripes(s.acc, s.pending, 32);
        s.pending_length = 0;
    }
    size_t const done = consume_stripes(s.acc, data, length);
    if (done < length) {
        __builtin_memcpy(s.pending, data + done, length - done);
        s.pending_length = uint32_t(length - done);
    }
}

uint64_t xxh64_digest(const xxh64_state &s) {
    uint64_t h;
    if (s.total_length >= 32) {
        h = rotl(s.acc[0], 1) + rotl(s.acc[1], 7) + rotl(s.acc[2], 12) + rotl(s.acc[3], 18);
        for (uint64_t acc : s.acc) {
            h = merge(h, acc);
        }
    } else {
        // With fewer than 32 bytes no stripe ran and acc[2] still holds the seed.
        h = s.acc[2] + prime5;
    }
    h += s.total_length;
    const uint8_t *p = s.pending;
    uint32_t left = s.pending_length;
    // A tail of 15 bytes is taken as one 8-byte word, one 4-byte word and three single bytes.
    for (; left >= 8; left -= 8, p += 8) {
        h ^= round(0, load_le64(p));
        h = rotl(h, 27) * prime1 + prime4;
    }
    if (left >= 4) {
        h ^= uint64_t(load_le32(p)) * prime1;
        h = rotl(h, 23) * prime2 + prime3;
        left -= 4;
        p += 4;
    }
    for (; left > 0; --left, ++p) {
        h ^= uint64_t(*p) * prime5;
        h = rotl(h, 11) * prime1;
    }
    // Multiplication carries only upwards, so these shifts bring high bits back down to the low
    // ones.
    h ^= h >> 33;
    h *= prime2;
    h ^= h >> 29;
    h *= prime3;
    h ^= h >> 32;
    return h;
}

}  // namespace zstd_impl
