/*
 * Serves loader memory by moving one cursor upwards between the bounds in loader_heap, which have
 * to be set before the first allocation. When the last live block is released the cursor returns
 * to the start, so later blocks overlay the old ones.
 */
#include "boot/common/heap.h"

loader_heap_record loader_heap;

namespace {

// Zero-initialised, so it lands in the zero-filled area and costs nothing in
// the image file. 16-byte alignment suits the decompression context.
alignas(16) uint8_t heap_arena[loader_heap_arena_size];

}  // namespace

// The cursor and live count stay as they are, so new bounds steer allocation only while next is 0.
void loader_heap_set_bounds(uint64_t start, uint64_t end) {
    loader_heap.start = start;
    loader_heap.end = end;
}

uint64_t loader_heap_arena_start() {
    return reinterpret_cast<uintptr_t>(heap_arena);
}

void loader_heap_use_arena() {
    uint64_t start = loader_heap_arena_start();
    loader_heap_set_bounds(start, start + loader_heap_arena_size);
}

void loader_heap_use_arena_if_unset() {
    if (loader_heap.start == 0) {
        loader_heap_use_arena();
    }
}

void *loader_alloc(int32_t size) {
    if (size < 0) {
        return nullptr;
    }
    uint64_t cursor = loader_heap.next != 0 ? loader_heap.next : loader_heap.start;
    cursor = (cursor + 7) & ~uint64_t{7};
    loader_heap.next = cursor + static_cast<uint64_t>(size);
    // A block must end below end: from 0x1000 to 0x1100, 255 bytes fit and 256 do not.
    if (loader_heap.end != 0 && loader_heap.next >= loader_heap.end) {
        return nullptr;
    }
    loader_heap.live += 1;
    return reinterpret_cast<void *>(static_cast<uintptr_t>(cursor));
}

void loader_free(void *) {
    loader_heap.live -= 1;
    if (loader_heap.live == 0) {
        loader_heap.next = loader_heap.start;
    }
}
