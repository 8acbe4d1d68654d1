// The C library's memory routines for the freestanding image: the compiler
// emits calls to them for block copies and fills, and the zstd decoder calls
// them by name. memcpy is the loader's overlap-checking copy; memcmp is
// boot/base/memcmp_image.cpp, shared with the setup program.
#include "boot/base/string_routines.h"
#include "boot/common/memory.h"

extern "C" {

void *memcpy(void *destination, const void *source, size_t count) noexcept {
    return loader_memcpy(destination, source, count);
}

void *memmove(void *destination, const void *source, size_t count) noexcept {
    return loader_memmove(destination, source, count);
}

void *memset(void *destination, int value, size_t count) noexcept {
    uint8_t *d = static_cast<uint8_t *>(destination);
    uint8_t byte = static_cast<uint8_t>(value);
    uint64_t word = byte * uint64_t{0x0101010101010101};
    typedef uint64_t __attribute__((aligned(1), may_alias)) unaligned_u64;
    for (; count >= 8; count -= 8, d += 8) {
        *reinterpret_cast<unaligned_u64 *>(d) = word;
    }
    for (; count != 0; count--) {
        *d++ = byte;
    }
    return destination;
}

}  // extern "C"
