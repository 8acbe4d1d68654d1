// Frames the format allows and the zstd library, the tests' reference
// decoder, refuses (the errata of its decoder that its installed versions may
// still have). Host tests and the fuzz target only.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace zstd_errata {

// The frame header's size, whether the frame is single-segment and its
// content size (0 when absent); false when the header is incomplete.
inline bool frame_header_of(const uint8_t *f, size_t n, size_t &header_size, bool &single_segment,
                            uint64_t &content_size) {
    if (n < 6 || f[0] != 0x28 || f[1] != 0xb5 || f[2] != 0x2f || f[3] != 0xfd) {
        return false;
    }
    uint8_t const fhd = f[4];
    static constexpr uint8_t did_sizes[4] = {0, 1, 2, 4};
    static constexpr uint8_t fcs_sizes[4] = {0, 2, 4, 8};
    single_segment = (fhd >> 5) & 1;
    size_t const fcs = (fhd >> 6) == 0 && single_segment ? 1 : fcs_sizes[fhd >> 6];
    size_t const at = 5 + (single_segment ? 0 : 1) + did_sizes[fhd & 3];
    header_size = at + fcs;
    if (header_size > n) {
        return false;
    }
    content_size = 0;
    for (size_t i = 0; i < fcs; ++i) {
        content_size |= uint64_t(f[at + i]) << (8 * i);
    }
    if (fcs == 2) {
        content_size += 256;
    }
    return true;
}

// Whether the first frame in [f, f + n) is single-segment with a content
// size below the format's minimum window of 1 KiB and holds a compressed
// block larger than that content size (such as a block of no literals and no
// sequences in a frame of no content): the block maximum is never below
// 1 KiB, but the library bounds the block by the content size.
inline bool compressed_block_beyond_small_content(const uint8_t *f, size_t n) {
    size_t pos = 0;
    bool single_segment = false;
    uint64_t content_size = 0;
    if (!frame_header_of(f, n, pos, single_segment, content_size) || !single_segment ||
        content_size >= 1024) {
        return false;
    }
    while (pos + 3 <= n) {
        uint32_t const header =
            uint32_t(f[pos]) | uint32_t(f[pos + 1]) << 8 | uint32_t(f[pos + 2]) << 16;
        size_t const block_size = header >> 3;
        uint32_t const type = (header >> 1) & 3;
        if (type == 2 && block_size > content_size) {
            return true;
        }
        pos += 3 + (type == 1 ? 1 : block_size);
        if (header & 1) {
            return false;
        }
    }
    return false;
}

// Whether the first frame in [f, f + n) holds a compressed block whose
// sequences section gives its count of 0 in the 2-byte form (0x80 0x00):
// the section ends there, but libraries up to 1.5.5 go on to read tables and
// refuse the frame.
inline bool zero_sequences_in_two_bytes(const uint8_t *f, size_t n) {
    size_t pos = 0;
    bool single_segment = false;
    uint64_t content_size = 0;
    if (!frame_header_of(f, n, pos, single_segment, content_size)) {
        return false;
    }
    while (pos + 3 <= n) {
        uint32_t const header =
            uint32_t(f[pos]) | uint32_t(f[pos + 1]) << 8 | uint32_t(f[pos + 2]) << 16;
        size_t const block_size = header >> 3;
        uint32_t const type = (header >> 1) & 3;
        pos += 3;
        size_t const content = type == 1 ? 1 : block_size;
        if (content > n - pos) {
            return false;
        }
        if (type == 2 && block_size > 0) {
            // The literals section's size from its header.
            const uint8_t *b = f + pos;
            uint32_t const lit_type = b[0] & 3;
            uint32_t const size_format = (b[0] >> 2) & 3;
            size_t section = 0;
            if (lit_type <= 1) {
                size_t const header_size = size_format == 1 ? 2 : size_format == 3 ? 3 : 1;
                if (header_size > block_size) {
                    return false;
                }
                size_t regenerated = b[0] >> 3;
                if (size_format == 1) {
                    regenerated = (b[0] >> 4) + (size_t(b[1]) << 4);
                } else if (size_format == 3) {
                    regenerated = (b[0] >> 4) + (size_t(b[1]) << 4) + (size_t(b[2]) << 12);
                }
                section = header_size + (lit_type == 0 ? regenerated : 1);
            } else {
                size_t const header_size = size_format <= 1 ? 3 : size_format == 2 ? 4 : 5;
                if (header_size > block_size) {
                    return false;
                }
                uint64_t v = 0;
                for (size_t i = 0; i < header_size; ++i) {
                    v |= uint64_t(b[i]) << (8 * i);
                }
                size_t const compressed = size_format <= 1   ? size_t(v >> 14) & 0x3FF
                                          : size_format == 2 ? size_t(v >> 18) & 0x3FFF
                                                             : size_t(v >> 22) & 0x3FFFF;
                section = header_size + compressed;
            }
            if (section + 2 == block_size && b[section] == 0x80 && b[section + 1] == 0x00) {
                return true;
            }
        }
        pos += content;
        if (header & 1) {
            return false;
        }
    }
    return false;
}

}  // namespace zstd_errata
