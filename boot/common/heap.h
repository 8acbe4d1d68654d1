// The loader heap: a bump allocator over a static arena in the image's
// zero-filled area. There is nothing to free back to: a live-block count
// rewinds the whole heap once every block handed out has been released.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct loader_heap_record {
    // Where the next block starts before alignment; 0 = nothing allocated
    // since the last rewind.
    uint64_t next;
    // First byte of the arena; 0 = bounds not set yet.
    uint64_t start;
    // First byte past the arena; 0 = no upper limit.
    uint64_t end;
    // Blocks handed out and not yet released.
    int32_t live;
};

static_assert(offsetof(loader_heap_record, next) == 0);
static_assert(offsetof(loader_heap_record, start) == 8);
static_assert(offsetof(loader_heap_record, end) == 16);
static_assert(offsetof(loader_heap_record, live) == 24);

extern loader_heap_record loader_heap;

// Size of the static arena.
constexpr uint64_t loader_heap_arena_size = 0x30000;
static_assert(loader_heap_arena_size == 196608);

// Sets the heap bounds to [start, end).
void loader_heap_set_bounds(uint64_t start, uint64_t end);

// Sets the bounds to the static arena (the direct-boot main routine).
void loader_heap_use_arena();

// Sets the bounds to the static arena only when no bounds are set yet (the
// unpacker, which is the only heap user on the UEFI road).
void loader_heap_use_arena_if_unset();

// Address of the static arena's first byte.
[[nodiscard]] uint64_t loader_heap_arena_start();

// A block of size bytes aligned to 8, not cleared; null for a negative size
// or when the block would reach the end. A failed request keeps the cursor
// advanced, so every later one fails too until the heap rewinds.
[[nodiscard]] void *loader_alloc(int32_t size);

// Releases one block (the pointer is not examined).
void loader_free(void *block);
