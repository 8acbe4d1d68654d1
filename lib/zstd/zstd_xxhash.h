// XXH64, the content checksum of zstd frames [RFC 8878 §3.1.1], computed
// incrementally so that each block is hashed while it is still in the cache.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace zstd_impl {

struct xxh64_state {
    uint64_t total_length;
    uint64_t acc[4];
    uint8_t pending[32];
    uint32_t pending_length;
};
static_assert(sizeof(xxh64_state) == 80);

void xxh64_reset(xxh64_state &s, uint64_t seed);
void xxh64_update(xxh64_state &s, const uint8_t *data, size_t length);
[[nodiscard]] uint64_t xxh64_digest(const xxh64_state &s);

}  // namespace zstd_impl
