// The two entropy codes of zstd: FSE tables (read from a table description
// or built from a fixed distribution) and Huffman tables for literals
// [RFC 8878 §4.1, §4.2].
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace zstd_impl {

// One FSE decoding cell: the symbol of the state and how to reach the next
// state (base + the next nb_bits bits of the stream).
struct fse_cell {
    uint16_t base;
    uint8_t nb_bits;
    uint8_t symbol;
};
static_assert(sizeof(fse_cell) == 4);

constexpr uint32_t fse_max_accuracy_log = 9;
constexpr uint32_t fse_max_symbols = 256;

// Reads an FSE table description from the front of [src, src + size):
// norm[0 .. *symbol_count) receives the normalised counts (-1 for "less than
// one"), *accuracy_log the table's log. Symbols above max_symbol and logs above
// max_log are refused. Returns the bytes the description occupies, or 0 when
// it is malformed or runs past the end; *past_end then says whether it read
// bits past the end of [src, src + size) (they read as zero).
[[nodiscard]] size_t fse_read_description(int16_t *norm, uint32_t max_symbol, uint32_t max_log,
                                          uint32_t *symbol_count, uint32_t *accuracy_log,
                                          const uint8_t *src, size_t size, bool *past_end);

// Builds the 1 << accuracy_log cells of a normalised distribution whose counts
// sum to the table size. `next` is scratch for symbol_count entries.
void fse_build_table(fse_cell *table, const int16_t *norm, uint32_t symbol_count,
                     uint32_t accuracy_log, uint16_t *next);

// One Huffman decoding cell, indexed by the next table_log bits of a stream.
// The code length comes first, so that the decoder's 16-bit load of a cell
// has it in its low byte.
struct huf_cell {
    uint8_t nb_bits;
    uint8_t symbol;
};
static_assert(sizeof(huf_cell) == 2);
static_assert(offsetof(huf_cell, nb_bits) == 0 && offsetof(huf_cell, symbol) == 1);

// Longest code the decoder takes. The format names 11; the zstd library also
// decodes tables of depth 12, so frames it accepts are accepted here too.
constexpr uint32_t huf_max_log = 12;
constexpr uint32_t huf_table_cells = 1u << huf_max_log;

// Working memory of huf_read_table, kept inside the decoding context.
struct huf_scratch {
    uint8_t weights[256];
    int16_t norm[256];
    uint16_t next[256];
    fse_cell weight_table[64];
    // Set when the last tree description failed only because its weights'
    // FSE description runs past the end of its section.
    bool description_past_end;
};

// Reads a Huffman tree description from the front of [src, src + size) and
// builds its decoding table (1 << *table_log cells). Returns the bytes the
// description occupies, or 0 when it is malformed.
[[nodiscard]] size_t huf_read_table(huf_cell *table, uint32_t *table_log, huf_scratch &scratch,
                                    const uint8_t *src, size_t size);

}  // namespace zstd_impl
