// Host stand-in for physical memory: the first MiB (BIOS data area, EBDA, VGA
// text memory, BIOS ROM) is a host array; every other address is taken as a
// host pointer, so tests pass the loader the addresses of their own buffers.
#pragma once

#include <stdint.h>

constexpr uint64_t fake_low_memory_size = 0x100000;

// The host array standing for physical addresses 0 .. 1 MiB.
uint8_t *fake_low_memory();
// Zeroes the low-memory array.
void fake_low_memory_reset();
