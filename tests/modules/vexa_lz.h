// A small LZ-style byte codec standing in for the outside vexa library.
//
// Format: a 4-byte little-endian unpacked length, then tokens:
//   0x00-0x7f  literal run: (token + 1) bytes follow
//   0x80-0xff  match: (token & 0x7f) + 4 bytes copied from `distance` bytes
//              back in the output; a 2-byte little-endian distance (1 to
//              65,535, at most the bytes produced so far) follows.
// Both directions check every bound: -ENOSPC when the output does not fit
// the room given, -EINVAL for malformed input.
#pragma once

#include <velto/types.h>

inline constexpr uint32_t vexa_lz_header_size = 4;
inline constexpr uint32_t vexa_lz_max_literals = 128;
inline constexpr uint32_t vexa_lz_min_match = 4;
inline constexpr uint32_t vexa_lz_max_match = 0x7f + vexa_lz_min_match;
inline constexpr uint32_t vexa_lz_max_distance = 0xffff;

// The compressor's hash table fills the whole work area: one 4-byte position
// per entry. The area needs no initial contents.
[[nodiscard]] int vexa_lz_compress(const u8 *source, unsigned int source_length, u8 *destination,
                                   unsigned int *destination_length, void *work_area,
                                   size_t work_area_size);

[[nodiscard]] int vexa_lz_decompress(const u8 *source, unsigned int source_length, u8 *destination,
                                     unsigned int *destination_length);
