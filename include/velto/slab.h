// Memory allocation.
#pragma once

#include <velto/types.h>

using gfp_t = uint32_t;

inline constexpr gfp_t GFP_KERNEL = 0xcc0;  // may sleep
inline constexpr gfp_t GFP_ATOMIC = 0x820;  // never sleeps
inline constexpr gfp_t GFP_ZERO = 0x100;    // zero the block

// Small blocks come from size classes of 8 bytes to 8 KiB; larger ones go
// straight to the page allocator.
struct kmem_cache;
inline constexpr uint32_t kmalloc_class_count = 11;
inline constexpr uint64_t kmalloc_max_cache_size = 8192;
extern "C" kmem_cache *const kmalloc_caches[kmalloc_class_count];

[[nodiscard]] inline constexpr uint32_t kmalloc_index(uint64_t size) {
    uint32_t index = 0;
    for (uint64_t room = 8; room < size; room <<= 1)
        ++index;
    return index;
}
static_assert(kmalloc_index(1) == 0 && kmalloc_index(8) == 0 && kmalloc_index(9) == 1);
static_assert(kmalloc_index(kmalloc_max_cache_size) == kmalloc_class_count - 1);

extern "C" void *__kmalloc_cache_noprof(kmem_cache *cache, gfp_t flags, size_t size);
extern "C" void *__kmalloc_large_noprof(size_t size, gfp_t flags);
extern "C" void kfree(const void *block);

[[nodiscard]] inline void *kmalloc(size_t size, gfp_t flags) {
    if (size > kmalloc_max_cache_size)
        return __kmalloc_large_noprof(size, flags);
    return __kmalloc_cache_noprof(kmalloc_caches[kmalloc_index(size)], flags, size);
}

[[nodiscard]] inline void *kzalloc(size_t size, gfp_t flags) {
    return kmalloc(size, flags | GFP_ZERO);
}
