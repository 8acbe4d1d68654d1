// Access to memory by physical address.
//
// The loader runs on identity-mapped memory, so in the image a physical
// address is its own pointer. Host builds map the fixed low-memory addresses
// the loader reads (the BIOS data area, VGA text memory at 0xb8000, the BIOS
// ROM area) into a host array, and treat every other address as a host
// pointer, so that tests can hand the loader pages they allocated.
#pragma once

#include <stdint.h>

// Pointer through which the byte at the physical address is read or written.
void *phys_to_ptr(uint64_t address);

template <typename T>
inline T *phys_as(uint64_t address) {
    return static_cast<T *>(phys_to_ptr(address));
}
