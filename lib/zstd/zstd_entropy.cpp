// FSE table descriptions and tables, Huffman tree descriptions and tables.
#include "lib/zstd/zstd_entropy.h"

#include "lib/zstd/zstd_bits.h"

namespace zstd_impl {
namespace {

// 32 bits of a forward little-endian bitstream from bit position `pos`; bytes
// past the end read as zero, and the caller checks the length it used.
uint32_t forward_bits_at(const uint8_t *src, size_t size, size_t pos) {
    size_t const byte = pos >> 3;
    uint64_t v = 0;
    if (byte + 8 <= size) {
        v = load_le64(src + byte);
    } else {
        for (size_t i = 0; i < 8 && byte + i < size; ++i) {
            v |= uint64_t(src[byte + i]) << (8 * i);
        }
    }
    return uint32_t(v >> (pos & 7));
}

}  // namespace

size_t fse_read_description(int16_t *norm, uint32_t max_symbol, uint32_t max_log,
                            uint32_t *symbol_count, uint32_t *accuracy_log, const uint8_t *src,
                            size_t size, bool *past_end) {
    *past_end = false;
    if (size == 0) {
        return 0;
    }
    uint32_t const log = (src[0] & 15) + 5;
    if (log > max_log) {
        return 0;
    }
    size_t pos = 4;
    // `remaining` is the probability points still to hand out, plus one; a
    // count is read with just enough bits for every value up to it.
    int32_t remaining = (1 << log) + 1;
    int32_t threshold = 1 << log;
    uint32_t nb_bits = log + 1;
    uint32_t symbol = 0;
    bool previous_zero = false;
    while (remaining > 1 && symbol <= max_symbol) {
        if (previous_zero) {
            // A zero count is followed by 2-bit repeat fields naming further
            // zero counts; the value 3 means another field follows.
            for (;;) {
                uint32_t const repeat = forward_bits_at(src, size, pos) & 3;
                pos += 2;
                for (uint32_t i = 0; i < repeat && symbol <= max_symbol; ++i) {
                    norm[symbol++] = 0;
                }
                if (symbol > max_symbol) {
                    *past_end = ((pos + 7) >> 3) > size;
                    return 0;
                }
                if (repeat != 3) {
                    break;
                }
            }
            if (symbol > max_symbol) {
                *past_end = ((pos + 7) >> 3) > size;
                return 0;
            }
        }
        int32_t const max = 2 * threshold - 1 - remaining;
        uint32_t const v = forward_bits_at(src, size, pos);
        int32_t count;
        if (int32_t(v & uint32_t(threshold - 1)) < max) {
            count = int32_t(v & uint32_t(threshold - 1));
            pos += nb_bits - 1;
        } else {
            count = int32_t(v & uint32_t(2 * threshold - 1));
            if (count >= threshold) {
                count -= max;
            }
            pos += nb_bits;
        }
        count -= 1;  // the value 0 stands for the "less than one" probability -1
        remaining -= count < 0 ? -count : count;
        norm[symbol++] = int16_t(count);
        previous_zero = count == 0;
        while (remaining < threshold) {
            --nb_bits;
            threshold >>= 1;
        }
    }
    // A description that needed bits past its section is refused whatever
    // those bits made of it.
    size_t const bytes = (pos + 7) >> 3;
    if (bytes > size) {
        *past_end = true;
        return 0;
    }
    if (remaining != 1) {
        return 0;
    }
    *symbol_count = symbol;
    *accuracy_log = log;
    return bytes;
}

void fse_build_table(fse_cell *table, const int16_t *norm, uint32_t symbol_count,
                     uint32_t accuracy_log, uint16_t *next) {
    uint32_t const size = 1u << accuracy_log;
    uint32_t const mask = size - 1;
    // "Less than one" symbols take one cell each from the top of the table.
    uint32_t high = size - 1;
    for (uint32_t s = 0; s < symbol_count; ++s) {
        if (norm[s] == -1) {
            table[high--].symbol = uint8_t(s);
            next[s] = 1;
        } else {
            next[s] = uint16_t(norm[s]);
        }
    }
    uint32_t const step = (size >> 1) + (size >> 3) + 3;
    uint32_t pos = 0;
    for (uint32_t s = 0; s < symbol_count; ++s) {
        for (int32_t i = 0; i < norm[s]; ++i) {
            table[pos].symbol = uint8_t(s);
            do {
                pos = (pos + step) & mask;
            } while (pos > high);
        }
    }
    // The states of one symbol, in increasing order, take the successive
    // slices of the state space: x runs from the symbol's count up to twice it.
    for (uint32_t u = 0; u < size; ++u) {
        uint32_t const s = table[u].symbol;
        uint32_t const x = next[s]++;
        uint32_t const bits = accuracy_log - high_bit(x);
        table[u].nb_bits = uint8_t(bits);
        table[u].base = uint16_t((x << bits) - size);
    }
}

namespace {

// Decodes the FSE-compressed weights of a Huffman tree description: two
// states share one bitstream and take turns until a state update runs past
// its start. Returns the number of weights or 0.
size_t read_compressed_weights(huf_scratch &scratch, const uint8_t *src, size_t size) {
    uint32_t symbol_count = 0;
    uint32_t log = 0;
    size_t const header = fse_read_description(scratch.norm, 255, 6, &symbol_count, &log, src, size,
                                               &scratch.description_past_end);
    if (header == 0) {
        return 0;
    }
    fse_build_table(scratch.weight_table, scratch.norm, symbol_count, log, scratch.next);
    backward_bits bits;
    if (!backward_bits_init(bits, src + header, size - header)) {
        return 0;
    }
    const fse_cell *table = scratch.weight_table;
    uint32_t state1 = uint32_t(backward_bits_read(bits, log));
    uint32_t state2 = uint32_t(backward_bits_read(bits, log));
    backward_bits_reload(bits);
    if (backward_bits_overrun(bits)) {
        return 0;  // the two initial states must be complete
    }
    // At most 255 weights are described; the last symbol's weight is implied.
    constexpr size_t max_weights = 255;
    size_t n = 0;
    uint8_t *out = scratch.weights;
    for (;;) {
        if (n + 2 > max_weights) {
            return 0;
        }
        out[n++] = table[state1].symbol;
        state1 = table[state1].base + uint32_t(backward_bits_read(bits, table[state1].nb_bits));
        backward_bits_reload(bits);
        if (backward_bits_overrun(bits)) {
            out[n++] = table[state2].symbol;
            break;
        }
        if (n + 2 > max_weights) {
            return 0;
        }
        out[n++] = table[state2].symbol;
        state2 = table[state2].base + uint32_t(backward_bits_read(bits, table[state2].nb_bits));
        backward_bits_reload(bits);
        if (backward_bits_overrun(bits)) {
            out[n++] = table[state1].symbol;
            break;
        }
    }
    return n;
}

}  // namespace

size_t huf_read_table(huf_cell *table, uint32_t *table_log, huf_scratch &scratch,
                      const uint8_t *src, size_t size) {
    if (size == 0) {
        return 0;
    }
    uint32_t const header = src[0];
    size_t n = 0;
    size_t used = 0;
    if (header >= 128) {
        // Direct form: 4 bits per weight, the first in the high nibble.
        n = header - 127;
        size_t const bytes = (n + 1) / 2;
        if (1 + bytes > size) {
            return 0;
        }
        for (size_t i = 0; i < n; ++i) {
            uint8_t const b = src[1 + i / 2];
            scratch.weights[i] = (i & 1) ? (b & 15) : (b >> 4);
        }
        used = 1 + bytes;
    } else {
        if (1 + size_t(header) > size) {
            return 0;
        }
        n = read_compressed_weights(scratch, src + 1, header);
        if (n == 0) {
            return 0;
        }
        used = 1 + size_t(header);
    }

    // The weights of present symbols sum (as 2^(w-1)) to just under a power
    // of two; the implied last weight completes it, and that power is the
    // depth of the tree.
    uint32_t rank_count[huf_max_log + 2] = {};
    uint32_t total = 0;
    for (size_t i = 0; i < n; ++i) {
        uint32_t const w = scratch.weights[i];
        if (w > huf_max_log) {
            return 0;
        }
        ++rank_count[w];
        if (w != 0) {
            total += 1u << (w - 1);
        }
    }
    if (total == 0) {
        return 0;
    }
    uint32_t const log = high_bit(total) + 1;
    if (log > huf_max_log) {
        return 0;
    }
    uint32_t const rest = (1u << log) - total;
    uint32_t const last_weight = high_bit(rest) + 1;
    if (rest != 1u << (last_weight - 1)) {
        return 0;
    }
    scratch.weights[n] = uint8_t(last_weight);
    ++rank_count[last_weight];
    size_t const symbols = n + 1;
    // A complete prefix code of depth log has an even number (at least two)
    // of longest codes.
    if (rank_count[1] < 2 || (rank_count[1] & 1) != 0) {
        return 0;
    }

    // Codes are handed out in ascending order from the longest, so the
    // symbols of weight 1 fill the table first, each weight's symbols in
    // symbol order, and a symbol of weight w covers 2^(w-1) cells.
    uint32_t rank_start[huf_max_log + 2];
    uint32_t next_start = 0;
    for (uint32_t w = 1; w <= log; ++w) {
        rank_start[w] = next_start;
        next_start += rank_count[w] << (w - 1);
    }
    for (size_t s = 0; s < symbols; ++s) {
        uint32_t const w = scratch.weights[s];
        if (w == 0) {
            continue;
        }
        huf_cell const cell{uint8_t(log + 1 - w), uint8_t(s)};
        uint32_t const length = 1u << (w - 1);
        huf_cell *out = table + rank_start[w];
        for (uint32_t i = 0; i < length; ++i) {
            out[i] = cell;
        }
        rank_start[w] += length;
    }
    *table_log = log;
    return used;
}

}  // namespace zstd_impl
