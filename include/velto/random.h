// Random bytes, CRC32 (little-endian, reflected) and the bit-reversal table.
#pragma once

#include <velto/types.h>

extern "C" void get_random_bytes(void *buffer, size_t count);
// The reflected CRC-32 (polynomial 0xedb88320) of `count` bytes, continuing
// from `crc`; no final inversion.
extern "C" u32 crc32_le(u32 crc, const u8 *bytes, size_t count);
// byte_rev_table[b] is b with its eight bits in reverse order.
extern "C" const u8 byte_rev_table[256];

[[nodiscard]] inline u8 bitrev8(u8 byte) {
    return byte_rev_table[byte];
}
