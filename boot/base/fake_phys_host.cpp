
/*
 * One static array backs the low megabyte for both its accessors and phys_to_ptr, so tests see the
 * loader's writes there.
 */
#include "boot/base/fake_phys.h"
#include "boot/base/phys.h"

namespace {
alignas(4096) uint8_t low_memory[fake_low_memory_size];
}

uint8_t *fake_low_memory() {
    return low_memory;
}

void fake_low_memory_reset() {
    __builtin_memset(low_memory, 0, sizeof low_memory);
}

void *phys_to_ptr(uint64_t address) {
    // 0xb8000 lands inside the array; 0x100000 is the first address passed through.
    if (address < fake_low_memory_size) {
        return low_memory + address;
    }
    return reinterpret_cast<void *>(address);
}
