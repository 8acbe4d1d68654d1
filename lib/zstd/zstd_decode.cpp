// One-shot zstd frame decoding straight into a flat destination [RFC 8878].
//
// The destination is the window: matches copy from earlier output in it, and
// a block's literals wait in it too, after what the block will write, so the
// context holds tables only. Every read of the frame and every write of
// output is checked against its buffer; hot loops copy in 8- and 16-byte
// steps where the remaining room allows, and fall back to exact copies near
// the ends.
#include "lib/zstd/zstd_decode.h"

#include "lib/zstd/zstd_bits.h"
#include "lib/zstd/zstd_entropy.h"
#include "lib/zstd/zstd_xxhash.h"

using namespace zstd_impl;

namespace {

constexpr uint32_t frame_magic = 0xFD2FB528u;
constexpr uint32_t skippable_magic = 0x184D2A50u;  // low 4 bits free
constexpr uint32_t skippable_mask = 0xFFFFFFF0u;
constexpr size_t block_size_max = 128 * 1024;
constexpr uint64_t window_size_min = 1024;
constexpr uint64_t window_size_max = (uint64_t(1) << zstd_window_log_max) + 1;
// A block's literals are kept in the destination, ending this far past the
// most the block may write, so that the fast path of sequence execution
// (whose wide copies write up to 15 bytes past a sequence) never reaches the
// literals still to be read.
constexpr size_t literal_gap = 32;
// Wide literal copies read up to this many bytes past a literal run.
constexpr size_t literal_overread = 16;
// Sequences decoded ahead of the one being executed, so that the first load
// of each match source is under way before the match is copied.
constexpr size_t sequences_ahead = 32;
// Offset codes from this one on (offsets of 1 MiB and more) reach back past
// what the second-level cache holds. A block whose offset table gives at
// most 1 in near_block_share of its states to such codes has few match
// sources to wait for: it decodes each sequence and executes it at once,
// which overlaps the bit reading with the copies. Any other block decodes
// ahead of execution and prefetches the sources.
constexpr uint32_t far_offset_code = 20;
constexpr uint32_t near_block_share = 16;
// A block decoding ahead whose offset table gives between 1 in
// repeat_share_bound and all but 1 in repeat_share_bound of its states to
// the repeat codes (0 and 1) meets a repeat offset at a rate no branch
// predicts: it resolves offsets without branches (see resolve_offset).
constexpr uint32_t repeat_share_bound = 16;

constexpr size_t error_result(zstd_error_code code) {
    return size_t(0) - size_t(code);
}

// ---------------------------------------------------------------------------
// Sequence code tables [RFC 8878 §3.1.1.3.2.1].

constexpr uint32_t ll_max_symbol = 35;
constexpr uint32_t ml_max_symbol = 52;
constexpr uint32_t of_max_symbol = 31;
constexpr uint32_t ll_max_log = 9;
constexpr uint32_t ml_max_log = 9;
constexpr uint32_t of_max_log = 8;

constexpr uint32_t ll_baseline[ll_max_symbol + 1] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,   9,   10,  11,   12,   13,   14,   15,    16,    18,
    20, 22, 24, 28, 32, 40, 48, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384, 32768, 65536};
constexpr uint8_t ll_extra_bits[ll_max_symbol + 1] = {0, 0, 0, 0, 0, 0,  0,  0,  0,  0,  0,  0,
                                                      0, 0, 0, 0, 1, 1,  1,  1,  2,  2,  3,  3,
                                                      4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr uint32_t ml_baseline[ml_max_symbol + 1] = {
    3,  4,  5,  6,  7,  8,  9,  10,  11,  12,  13,   14,   15,   16,   17,    18,    19,   20,
    21, 22, 23, 24, 25, 26, 27, 28,  29,  30,  31,   32,   33,   34,   35,    37,    39,   41,
    43, 47, 51, 59, 67, 83, 99, 131, 259, 515, 1027, 2051, 4099, 8195, 16387, 32771, 65539};
constexpr uint8_t ml_extra_bits[ml_max_symbol + 1] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0,  0,  0,  0,  0,  0, 0,
    0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 3, 3, 4, 4, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// The predefined distributions [RFC 8878 §3.1.1.3.2.2].
constexpr int16_t ll_default_norm[ll_max_symbol + 1] = {4, 3, 2, 2, 2, 2, 2, 2, 2,  2,  2,  2,
                                                        2, 1, 1, 1, 2, 2, 2, 2, 2,  2,  2,  2,
                                                        2, 3, 2, 1, 1, 1, 1, 1, -1, -1, -1, -1};
constexpr uint32_t ll_default_log = 6;
constexpr int16_t ml_default_norm[ml_max_symbol + 1] = {
    1, 4, 3, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  1,  1,  1,  1,  1,  1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1, -1, -1};
constexpr uint32_t ml_default_log = 6;
constexpr int16_t of_default_norm[29] = {1, 1, 1, 1, 1, 1, 2, 2, 2, 1,  1,  1,  1,  1, 1,
                                         1, 1, 1, 1, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1};
constexpr uint32_t of_default_log = 5;

// A sequence decoding cell: the FSE transition plus the code's baseline and
// extra bit count, with what the decoding loop would otherwise compute for
// each sequence (the masks of the state and extra bits, their sum), so that
// every field comes out of the cell as a ready operand.
struct seq_cell {
    uint32_t baseline;
    uint32_t extra_mask;  // (1 << extra_bits) - 1
    // The first cell of the next states, as a state: see seq_state_step.
    uint16_t next_base;
    uint16_t state_mask;  // (1 << nb_bits) - 1
    uint8_t nb_bits;
    uint8_t extra_bits;
    uint8_t total_bits;  // nb_bits + extra_bits
    uint8_t unused;
};
static_assert(sizeof(seq_cell) == 16);

// A sequence decoding state names its cell by the cell's distance from the
// first literal-length cell in 8-byte steps, the largest step an address
// scales by, so the three tables' states index one pointer without a shift.
constexpr uint32_t seq_state_step = sizeof(seq_cell) / 8;

// The three code tables lie one after the other in the context, so one
// pointer reaches them all.
constexpr uint32_t ml_cells_from_ll = 1u << ll_max_log;
constexpr uint32_t of_cells_from_ll = ml_cells_from_ll + (1u << ml_max_log);
static_assert((of_cells_from_ll + (1u << of_max_log)) * seq_state_step <= 0xffff,
              "a state fits a cell's next_base");

enum class seq_kind : uint32_t { literal_length, offset, match_length };

struct seq_table_state {
    uint32_t accuracy_log;
    uint32_t valid;  // a table exists for Repeat_Mode
    // Offset tables: the states whose offsets lie far back (see
    // far_offset_code), out of 1 << accuracy_log.
    uint32_t far_states;
    // Offset tables: the states of the repeat codes.
    uint32_t repeat_states;
};

}  // namespace

// The decoding context. It lives in caller memory and holds no pointers to
// itself, so it may be placed anywhere 8-byte aligned.
struct zstd_dctx {
    uint64_t magic;
    seq_cell ll_cells[1u << ll_max_log];
    seq_cell ml_cells[1u << ml_max_log];
    seq_cell of_cells[1u << of_max_log];
    seq_table_state ll_state;
    seq_table_state ml_state;
    seq_table_state of_state;
    huf_cell huf_cells[huf_table_cells];
    uint32_t huf_log;
    uint32_t huf_valid;
    uint64_t repeat_offsets[3];
    zstd_strict_refusal refusal;
    xxh64_state hash;
    // Scratch for building tables.
    fse_cell fse_cells[1u << fse_max_accuracy_log];
    int16_t norm[fse_max_symbols];
    uint16_t next[fse_max_symbols];
    huf_scratch huf_work;
    // Output the frame wrote before the destination's first byte, once a
    // watcher has set it apart (older_size 0 otherwise): matches that reach
    // back past the destination's start continue at its end.
    const uint8_t *older_end;
    size_t older_size;
    // The match that stopped the sequence loops (its sequence's literals are
    // copied), and how many of the loop's sequences come after it.
    size_t stopped_offset;
    size_t stopped_length;
    size_t stopped_left;
};

namespace {

constexpr uint64_t dctx_magic = 0x7a737464'63747831ull;  // "zstdctx1"

// The context holds tables only (a block's literals live in the destination),
// well inside the zstd library's context size.
static_assert(sizeof(zstd_dctx) <= 96 * 1024);
// Callers place the context at any 8-byte aligned address.
static_assert(alignof(zstd_dctx) <= 8);
static_assert(offsetof(zstd_dctx, magic) == 0);
// decode_run reaches the three sequence tables from the first.
static_assert(offsetof(zstd_dctx, ml_cells) ==
              offsetof(zstd_dctx, ll_cells) + (sizeof(seq_cell) << ll_max_log));
static_assert(offsetof(zstd_dctx, of_cells) ==
              offsetof(zstd_dctx, ml_cells) + (sizeof(seq_cell) << ml_max_log));

// ---------------------------------------------------------------------------
// Wide copies. Each moves general-register words only.

inline void copy8(uint8_t *dst, const uint8_t *src) {
    uint64_t v;
    __builtin_memcpy(&v, src, 8);
    __builtin_memcpy(dst, &v, 8);
}

// Both words are loaded before either is stored, so the source may end
// anywhere at or before dst.
inline void copy16(uint8_t *dst, const uint8_t *src) {
    uint64_t a;
    uint64_t b;
    __builtin_memcpy(&a, src, 8);
    __builtin_memcpy(&b, src + 8, 8);
    __builtin_memcpy(dst, &a, 8);
    __builtin_memcpy(dst + 8, &b, 8);
}

// Copies length bytes in 16-byte steps (writing up to 15 bytes more); the
// source must not lie in [dst - 15, dst + length).
inline void wild_copy16(uint8_t *dst, const uint8_t *src, size_t length) {
    uint8_t *const end = dst + length;
    do {
        copy16(dst, src);
        dst += 16;
        src += 16;
    } while (dst < end);
}

// Copies a run of literals: 16 bytes before the length is looked at, as most
// runs are that short, then 16-byte steps. Writes and reads up to 15 bytes
// past the run; the source must lie at least 16 bytes after dst.
[[gnu::always_inline]] inline void copy_literals(uint8_t *dst, const uint8_t *src, size_t length) {
    copy16(dst, src);
    if (length > 16) {
        wild_copy16(dst + 16, src + 16, length - 16);
    }
}

// Distances, multiples of the offset and at least 8, at which a match with
// an offset below 8 repeats once its first 8 bytes are written.
constexpr uint8_t short_offset_stride[8] = {0, 8, 8, 9, 8, 10, 12, 14};

// Copies a match of `length` (at least 3) bytes from `offset` bytes back;
// may write up to 15 bytes past the end (31 when first32). From 16 or more
// bytes back every step reads only bytes already final: 16 bytes before the
// length is looked at, as most matches are that short, then 16-byte steps.
// With first32, 32 bytes come before the length is looked at: in blocks of
// far matches, as many are longer than 16 bytes as shorter, and a branch on
// that is hard to predict.
template <bool first32 = false>
[[gnu::always_inline]] inline void wild_match_copy(uint8_t *op, size_t offset, size_t length) {
    const uint8_t *match = op - offset;
    if (offset >= 16) {
        constexpr size_t first = first32 ? 32 : 16;
        copy16(op, match);
        if (first32) {
            copy16(op + 16, match + 16);
        }
        if (length > first) {
            wild_copy16(op + first, match + first, length - first);
        }
    } else if (offset >= 8) {
        uint8_t *const end = op + length;
        do {
            copy8(op, match);
            op += 8;
            match += 8;
        } while (op < end);
    } else {
        // The bytes repeat with period `offset`: write the first 8 one by one,
        // then copy 8 at a time from a whole number of periods back.
        for (size_t i = 0; i < 8; ++i) {
            op[i] = match[i];
        }
        size_t const stride = short_offset_stride[offset];
        uint8_t *p = op + 8;
        uint8_t *const end = op + length;
        while (p < end) {
            copy8(p, p - stride);
            p += 8;
        }
    }
}

// ---------------------------------------------------------------------------
// Frame header [RFC 8878 §3.1.1.1].

struct frame_header {
    uint64_t content_size;
    uint64_t window_size;
    uint32_t dictionary_id;
    uint32_t header_size;  // bytes from the magic number to the first block
    bool has_content_size;
    bool has_checksum;
    bool single_segment;
};

// Parses the header after the magic number; an error code or 0.
size_t parse_frame_header(frame_header &h, const uint8_t *src, size_t size) {
    if (size < 5) {
        return error_result(zstd_error_src_size_wrong);
    }
    uint8_t const descriptor = src[4];
    uint32_t const fcs_flag = descriptor >> 6;
    bool const single_segment = (descriptor >> 5) & 1;
    bool const reserved = (descriptor >> 3) & 1;
    uint32_t const did_flag = descriptor & 3;
    constexpr uint8_t did_sizes[4] = {0, 1, 2, 4};
    constexpr uint8_t fcs_sizes[4] = {0, 2, 4, 8};
    uint32_t const did_size = did_sizes[did_flag];
    uint32_t const fcs_size = (fcs_flag == 0 && single_segment) ? 1 : fcs_sizes[fcs_flag];
    uint32_t const header_size = 5 + (single_segment ? 0 : 1) + did_size + fcs_size;
    if (size < header_size) {
        return error_result(zstd_error_src_size_wrong);
    }
    if (reserved) {
        return error_result(zstd_error_frame_parameter_unsupported);
    }
    const uint8_t *p = src + 5;
    uint64_t window_size = 0;
    if (!single_segment) {
        uint32_t const exponent = p[0] >> 3;
        uint32_t const mantissa = p[0] & 7;
        uint32_t const window_log = 10 + exponent;
        // The library refuses descriptors beyond its absolute limit of 2^31
        // here; this decoder's own, lower limit is applied when decoding.
        if (window_log > 31) {
            return error_result(zstd_error_frame_parameter_window_too_large);
        }
        uint64_t const base = uint64_t(1) << window_log;
        window_size = base + (base / 8) * mantissa;
        ++p;
    }
    uint32_t dictionary_id = 0;
    switch (did_size) {
        case 1:
            dictionary_id = p[0];
            break;
        case 2:
            dictionary_id = load_le16(p);
            break;
        case 4:
            dictionary_id = load_le32(p);
            break;
        default:
            break;
    }
    p += did_size;
    uint64_t content_size = 0;
    switch (fcs_size) {
        case 1:
            content_size = p[0];
            break;
        case 2:
            content_size = uint64_t(load_le16(p)) + 256;
            break;
        case 4:
            content_size = load_le32(p);
            break;
        case 8:
            content_size = load_le64(p);
            break;
        default:
            break;
    }
    if (single_segment) {
        window_size = content_size;
    }
    h.content_size = content_size;
    h.window_size = window_size;
    h.dictionary_id = dictionary_id;
    h.header_size = header_size;
    h.has_content_size = fcs_size != 0;
    h.has_checksum = (descriptor >> 2) & 1;
    h.single_segment = single_segment;
    return 0;
}

enum class block_type : uint32_t { raw = 0, rle = 1, compressed = 2, reserved = 3 };

struct block_header {
    uint32_t size;
    block_type type;
    bool last;
};

inline block_header parse_block_header(const uint8_t *p) {
    uint32_t const v = load_le24(p);
    return {v >> 3, block_type((v >> 1) & 3), (v & 1) != 0};
}

// ---------------------------------------------------------------------------
// Literals section [RFC 8878 §3.1.1.3.1].

struct output {
    uint8_t *start;  // the frame's first output byte: no match reaches before it
    uint8_t *pos;
    uint8_t *end;
};

// A block's literals, in the destination after what the block will write.
struct literals {
    const uint8_t *data;
    size_t size;
    // Bytes a wide copy may read past a literal run without leaving the
    // destination: 0 when the literals end well before the destination does.
    size_t overread_room_needed;
    // Whether the literals end past the block maximum (a block writing up to
    // them is too large) or at the destination's end (it does not fit).
    bool beyond_block_max;
};

// Places `size` literals of a block: after the block maximum plus the gap the
// wide copies want when the destination has room for that, else at the
// destination's end. Null when the destination cannot hold them at all.
uint8_t *place_literals(literals &lit, const output &out, size_t size, size_t block_max) {
    size_t const room = size_t(out.end - out.pos);
    uint8_t *end;
    if (room >= block_max + literal_gap + literal_overread) {
        end = out.pos + block_max + literal_gap;
        lit.overread_room_needed = 0;
        lit.beyond_block_max = true;
    } else {
        if (size > room) {
            return nullptr;
        }
        end = out.end;
        lit.overread_room_needed = literal_overread;
        lit.beyond_block_max = false;
    }
    lit.data = end - size;
    lit.size = size;
    return end - size;
}

// A Huffman cell as one 16-bit load: the code length in the low byte, the
// symbol in the high byte.
inline uint32_t huf_cell_bits(const huf_cell *table, uint64_t index) {
    return load_le16(reinterpret_cast<const uint8_t *>(table + index));
}

// One symbol of a left-aligned container: the lookup of its top bits, the
// shift by the code's length, the symbol's store; returns the length.
// Written per stream, so that the compiler keeps each stream's few values in
// registers.
template <uint32_t shift>
inline uint32_t huffman_step(const huf_cell *table, uint64_t &c, uint8_t *o) {
    uint32_t const h = huf_cell_bits(table, c >> shift);
    c <<= h & 63;
    *o = uint8_t(h >> 8);
    return h & 63;
}

// Decodes one Huffman stream of `count` symbols into out.
bool decode_huffman_stream(const huf_cell *table, uint32_t log, uint8_t *out, size_t count,
                           const uint8_t *src, size_t size, zstd_strict_refusal &why) {
    why = zstd_strict_refusal::bitstream_not_consumed;
    backward_bits b;
    if (!backward_bits_init(b, src, size)) {
        return false;
    }
    uint32_t const shift = 64 - log;
    uint8_t *const end = out + count;
    // Four symbols of at most 12 bits fit one refill.
    while (end - out >= 4 && backward_bits_can_reload_fast(b)) {
        backward_bits_reload_fast(b);
        for (int i = 0; i < 4; ++i) {
            huf_cell const c = table[(b.container << b.consumed) >> shift];
            *out++ = c.symbol;
            b.consumed += c.nb_bits;
        }
    }
    while (out < end) {
        backward_bits_reload(b);
        if (backward_bits_overrun(b)) {
            return false;
        }
        huf_cell const c = table[(b.container << (b.consumed & 63)) >> shift];
        *out++ = c.symbol;
        b.consumed += c.nb_bits;
    }
    backward_bits_reload(b);
    return backward_bits_finished(b);
}

// A four-stream refill: the stream moves back by the whole bytes taken, and
// its next 8 bytes come in left-aligned behind the bits already taken of the
// first, with the marker set in the lowest bit.
[[gnu::always_inline]] inline uint64_t huffman_refill(const uint8_t *&p, uint32_t taken) {
    p -= taken >> 3;
    return (load_le64(p) | 1) << (taken & 7);
}

// The interleaved loop of four Huffman streams while each has 8 bytes
// before its start for one refill more than it takes and stream 4 room for
// `per_refill` more symbols, for a table of 1 << log cells (the shift a
// constant).
//
// Each stream's container holds its next bits left-aligned, so a lookup is a
// constant shift and taking a symbol's bits one shift by its length. The
// lowest bit of the container is a marker set at refill: the bits taken since
// then (plus the bits already taken of the first byte) are its position, so
// no count is kept. Only the refill touches the stream pointers. A round
// takes `per_refill` symbols. Its refill loads after the first
// `refill_after` of them, so that the load is under way while the round's
// last symbols are looked up in the old container; the new one is moved past
// them as they are taken. A container thus is moved past the last
// per_refill - refill_after symbols of one round and looked up for all of the
// next: its lookups reach at most 7 + (2 * per_refill - refill_after) * log
// bits below the top, above the marker.
template <int per_refill, uint32_t log, int refill_after = per_refill>
inline void huffman_4streams_fast(const huf_cell *table, backward_bits &b1, backward_bits &b2,
                                  backward_bits &b3, backward_bits &b4, uint8_t *&o1, uint8_t *&o2,
                                  uint8_t *&o3, uint8_t *&o4, const uint8_t *e4) {
    constexpr uint32_t shift = 64 - log;
    static_assert(per_refill >= 1 && refill_after >= 1 && refill_after <= per_refill &&
                  7 + (2 * per_refill - refill_after) * log <= 63);
    const uint8_t *p1 = b1.ptr, *p2 = b2.ptr, *p3 = b3.ptr, *p4 = b4.ptr;
    uint32_t t1 = b1.consumed, t2 = b2.consumed, t3 = b3.consumed, t4 = b4.consumed;
    // The four outputs advance together, so one pointer and the segment
    // length address them all.
    uint8_t *q = o1;
    size_t const segment = size_t(o2 - o1);
    for (;;) {
        // Rounds that every stream can take without looking at its start: a
        // refill needs 8 bytes before ptr and moves ptr by at most 8, and
        // the rounds refill once more than they number.
        size_t rounds = size_t(e4 - (q + 3 * segment)) / per_refill;
        const uint8_t *const ptrs[4] = {p1, p2, p3, p4};
        const uint8_t *const starts[4] = {b1.start, b2.start, b3.start, b4.start};
        for (int k = 0; k < 4; ++k) {
            size_t const r = size_t(ptrs[k] - starts[k]) / 8;
            size_t const most = r == 0 ? 0 : r - 1;
            rounds = most < rounds ? most : rounds;
        }
        if (rounds == 0) {
            break;
        }
        uint64_t c1 = huffman_refill(p1, t1);
        uint64_t c2 = huffman_refill(p2, t2);
        uint64_t c3 = huffman_refill(p3, t3);
        uint64_t c4 = huffman_refill(p4, t4);
        uint8_t *const stop = q + rounds * per_refill;
        do {
#pragma clang loop unroll(full)
            for (int i = 0; i < refill_after; ++i) {
                huffman_step<shift>(table, c1, q + i);
                huffman_step<shift>(table, c2, q + segment + i);
                huffman_step<shift>(table, c3, q + 2 * segment + i);
                huffman_step<shift>(table, c4, q + 3 * segment + i);
            }
            uint64_t n1 = huffman_refill(p1, low_bit(c1));
            uint64_t n2 = huffman_refill(p2, low_bit(c2));
            uint64_t n3 = huffman_refill(p3, low_bit(c3));
            uint64_t n4 = huffman_refill(p4, low_bit(c4));
#pragma clang loop unroll(full)
            for (int i = refill_after; i < per_refill; ++i) {
                n1 <<= huffman_step<shift>(table, c1, q + i);
                n2 <<= huffman_step<shift>(table, c2, q + segment + i);
                n3 <<= huffman_step<shift>(table, c3, q + 2 * segment + i);
                n4 <<= huffman_step<shift>(table, c4, q + 3 * segment + i);
            }
            c1 = n1;
            c2 = n2;
            c3 = n3;
            c4 = n4;
            q += per_refill;
        } while (q != stop);
        t1 = low_bit(c1);
        t2 = low_bit(c2);
        t3 = low_bit(c3);
        t4 = low_bit(c4);
    }
    // Without a round the streams stay as they came (a short one's container
    // holds fewer than 8 bytes); after one, each stream's 8 bytes at ptr
    // were loaded.
    if (q == o1) {
        return;
    }
    backward_bits *const bits[4] = {&b1, &b2, &b3, &b4};
    const uint8_t *const ptrs[4] = {p1, p2, p3, p4};
    uint32_t const taken[4] = {t1, t2, t3, t4};
    for (int k = 0; k < 4; ++k) {
        bits[k]->ptr = ptrs[k];
        bits[k]->consumed = taken[k];
        bits[k]->container = load_le64(ptrs[k]);
    }
    o1 = q;
    o2 = q + segment;
    o3 = q + 2 * segment;
    o4 = q + 3 * segment;
}

// Decodes four interleaved Huffman streams whose outputs follow each other.
bool decode_huffman_4streams(const huf_cell *table, uint32_t log, uint8_t *out, size_t count,
                             const uint8_t *src, size_t size, zstd_strict_refusal &why) {
    if (size < 10) {
        return false;
    }
    size_t const size1 = load_le16(src);
    size_t const size2 = load_le16(src + 2);
    size_t const size3 = load_le16(src + 4);
    size_t const streams = size - 6;
    if (size1 + size2 + size3 + 1 > streams) {
        return false;
    }
    size_t const size4 = streams - size1 - size2 - size3;
    size_t const segment = (count + 3) / 4;
    if (3 * segment > count) {
        return false;
    }
    const uint8_t *const s1 = src + 6;
    const uint8_t *const s2 = s1 + size1;
    const uint8_t *const s3 = s2 + size2;
    const uint8_t *const s4 = s3 + size3;
    backward_bits b1;
    backward_bits b2;
    backward_bits b3;
    backward_bits b4;
    why = zstd_strict_refusal::bitstream_not_consumed;
    if (!backward_bits_init(b1, s1, size1) || !backward_bits_init(b2, s2, size2) ||
        !backward_bits_init(b3, s3, size3) || !backward_bits_init(b4, s4, size4)) {
        return false;
    }
    uint8_t *const o1 = out;
    uint8_t *const o2 = o1 + segment;
    uint8_t *const o3 = o2 + segment;
    uint8_t *const o4 = o3 + segment;
    uint8_t *const e1 = o2;
    uint8_t *const e2 = o3;
    uint8_t *const e3 = o4;
    uint8_t *const e4 = out + count;
    uint32_t const shift = 64 - log;

    // Streams 1 to 3 advance together and stream 4 is at most 3 symbols
    // shorter, so stream 4's room bounds the fast loop. A refill leaves at
    // least 56 bits above the marker: at depth 11, one symbol of the round
    // before and four of its own, at depth 12 four of its own. Tables come
    // widened to at least 11 bits (widen_huffman_table).
    backward_bits *const bits[4] = {&b1, &b2, &b3, &b4};
    uint8_t *outs[4] = {o1, o2, o3, o4};
    uint8_t *const ends[4] = {e1, e2, e3, e4};
    if (log == 11) {
        huffman_4streams_fast<4, 11, 3>(table, b1, b2, b3, b4, outs[0], outs[1], outs[2], outs[3],
                                        e4);
    } else if (log == 12) {
        huffman_4streams_fast<4, 12>(table, b1, b2, b3, b4, outs[0], outs[1], outs[2], outs[3], e4);
    }

    // The rest of each stream, one symbol per refill. Every stream must end
    // exactly where its segment does [RFC 8878 §4.2.2]. (The zstd library's
    // fast four-stream decoder skips that check and fills a segment from
    // whatever bits it finds; on such corrupt streams its bytes are its own,
    // and this decoder refuses the frame.)
    for (int k = 0; k < 4; ++k) {
        backward_bits &b = *bits[k];
        uint8_t *o = outs[k];
        while (o < ends[k]) {
            backward_bits_reload(b);
            if (backward_bits_overrun(b)) {
                return false;
            }
            huf_cell const c = table[(b.container << (b.consumed & 63)) >> shift];
            *o++ = c.symbol;
            b.consumed += c.nb_bits;
        }
        backward_bits_reload(b);
        if (!backward_bits_finished(b)) {
            return false;
        }
    }
    return true;
}

// Widens a Huffman decoding table to 11 bits: each cell of a smaller table
// repeated for every value of the extra low bits. A lookup then takes 11 bits
// whatever the tree's depth (the symbol's own bit count is unchanged), so the
// hot loop shifts by a constant.
void widen_huffman_table(huf_cell *table, uint32_t &log) {
    constexpr uint32_t wide = 11;
    if (log >= wide) {
        return;
    }
    uint32_t const spread = wide - log;
    for (uint32_t i = 1u << wide; i-- > 0;) {
        table[i] = table[i >> spread];
    }
    log = wide;
}

// Decodes the literals section at the front of a compressed block; returns
// the section's size or an error code.
size_t decode_literals(zstd_dctx &d, literals &lit, const output &out, const uint8_t *src,
                       size_t size, size_t block_max) {
    if (size == 0) {
        return error_result(zstd_error_corruption_detected);
    }
    uint32_t const type = src[0] & 3;
    uint32_t const size_format = (src[0] >> 2) & 3;
    if (type <= 1) {
        // Raw and RLE literals: 5, 12 or 20 bits of regenerated size.
        size_t header = 1;
        size_t regenerated = 0;
        switch (size_format) {
            case 0:
            case 2:
                regenerated = src[0] >> 3;
                break;
            case 1:
                header = 2;
                if (size < 2) {
                    return error_result(zstd_error_corruption_detected);
                }
                regenerated = (src[0] >> 4) + (size_t(src[1]) << 4);
                break;
            default:
                header = 3;
                if (size < 3) {
                    return error_result(zstd_error_corruption_detected);
                }
                regenerated = (src[0] >> 4) + (size_t(src[1]) << 4) + (size_t(src[2]) << 12);
                break;
        }
        if (regenerated > block_max) {
            d.refusal = zstd_strict_refusal::block_too_large;
            return error_result(zstd_error_corruption_detected);
        }
        size_t const used = header + (type == 0 ? regenerated : 1);
        if (used > size) {
            return error_result(zstd_error_corruption_detected);
        }
        uint8_t *const buffer = place_literals(lit, out, regenerated, block_max);
        if (buffer == nullptr) {
            return error_result(zstd_error_dst_size_too_small);
        }
        if (type == 0) {
            __builtin_memcpy(buffer, src + header, regenerated);
        } else {
            __builtin_memset(buffer, src[header], regenerated);
        }
        return used;
    }

    // Compressed and treeless literals: 1 or 4 Huffman streams.
    size_t header = 0;
    size_t regenerated = 0;
    size_t compressed = 0;
    bool four_streams = true;
    switch (size_format) {
        case 0:
        case 1: {
            header = 3;
            if (size < 3) {
                return error_result(zstd_error_corruption_detected);
            }
            uint32_t const v = load_le24(src);
            four_streams = size_format == 1;
            regenerated = (v >> 4) & 0x3FF;
            compressed = (v >> 14) & 0x3FF;
            break;
        }
        case 2: {
            header = 4;
            if (size < 4) {
                return error_result(zstd_error_corruption_detected);
            }
            uint32_t const v = load_le32(src);
            regenerated = (v >> 4) & 0x3FFF;
            compressed = v >> 18;
            break;
        }
        default: {
            header = 5;
            if (size < 5) {
                return error_result(zstd_error_corruption_detected);
            }
            uint64_t const v = uint64_t(load_le32(src)) | uint64_t(src[4]) << 32;
            regenerated = size_t(v >> 4) & 0x3FFFF;
            compressed = size_t(v >> 22) & 0x3FFFF;
            break;
        }
    }
    if (regenerated > block_max) {
        d.refusal = zstd_strict_refusal::block_too_large;
        return error_result(zstd_error_corruption_detected);
    }
    if (header + compressed > size) {
        return error_result(zstd_error_corruption_detected);
    }
    const uint8_t *p = src + header;
    size_t left = compressed;
    if (type == 2) {
        d.huf_work.description_past_end = false;
        size_t const tree = huf_read_table(d.huf_cells, &d.huf_log, d.huf_work, p, left);
        if (tree == 0) {
            d.huf_valid = 0;
            if (d.huf_work.description_past_end) {
                d.refusal = zstd_strict_refusal::description_past_section;
            }
            return error_result(zstd_error_corruption_detected);
        }
        widen_huffman_table(d.huf_cells, d.huf_log);
        d.huf_valid = 1;
        p += tree;
        left -= tree;
    } else if (!d.huf_valid) {
        return error_result(zstd_error_dictionary_corrupted);
    }
    uint8_t *const buffer = place_literals(lit, out, regenerated, block_max);
    if (buffer == nullptr) {
        return error_result(zstd_error_dst_size_too_small);
    }
    bool ok;
    zstd_strict_refusal why = zstd_strict_refusal::none;
    if (four_streams) {
        ok = regenerated >= 6 &&
             decode_huffman_4streams(d.huf_cells, d.huf_log, buffer, regenerated, p, left, why);
    } else {
        ok = decode_huffman_stream(d.huf_cells, d.huf_log, buffer, regenerated, p, left, why);
    }
    if (!ok) {
        d.refusal = why;
        return error_result(zstd_error_corruption_detected);
    }
    return header + compressed;
}

// ---------------------------------------------------------------------------
// Sequences section [RFC 8878 §3.1.1.3.2].

// Fills a sequence table from FSE cells, attaching each code's baseline and
// extra bits; `first` is the table's first cell counted from the first
// literal-length cell.
void finish_seq_table(seq_cell *out, uint32_t first, const fse_cell *cells, uint32_t log,
                      seq_kind kind, seq_table_state &state) {
    uint32_t const size = 1u << log;
    state.far_states = 0;
    state.repeat_states = 0;
    for (uint32_t u = 0; u < size; ++u) {
        uint32_t const symbol = cells[u].symbol;
        seq_cell c;
        c.next_base = uint16_t((first + cells[u].base) * seq_state_step);
        c.nb_bits = cells[u].nb_bits;
        switch (kind) {
            case seq_kind::literal_length:
                c.baseline = ll_baseline[symbol];
                c.extra_bits = ll_extra_bits[symbol];
                break;
            case seq_kind::match_length:
                c.baseline = ml_baseline[symbol];
                c.extra_bits = ml_extra_bits[symbol];
                break;
            case seq_kind::offset:
            default:
                state.far_states += symbol >= far_offset_code ? 1 : 0;
                state.repeat_states += symbol < 2 ? 1 : 0;
                c.baseline = uint32_t(1) << symbol;
                c.extra_bits = uint8_t(symbol);
                break;
        }
        c.extra_mask = uint32_t((uint64_t(1) << c.extra_bits) - 1);
        c.state_mask = uint16_t((1u << c.nb_bits) - 1);
        c.total_bits = uint8_t(c.nb_bits + c.extra_bits);
        c.unused = 0;
        out[u] = c;
    }
}

struct seq_table_ref {
    seq_cell *cells;
    uint32_t first;  // cells - ll_cells
    seq_table_state *state;
    seq_kind kind;
    uint32_t max_symbol;
    uint32_t max_log;
    const int16_t *default_norm;
    uint32_t default_symbols;
    uint32_t default_log;
};

// Sets up one sequence table by its compression mode; returns the bytes of
// table description used or an error code.
size_t build_seq_table(zstd_dctx &d, const seq_table_ref &t, uint32_t mode, const uint8_t *src,
                       size_t size) {
    switch (mode) {
        case 0:  // predefined
            fse_build_table(d.fse_cells, t.default_norm, t.default_symbols, t.default_log, d.next);
            finish_seq_table(t.cells, t.first, d.fse_cells, t.default_log, t.kind, *t.state);
            t.state->accuracy_log = t.default_log;
            t.state->valid = 1;
            return 0;
        case 1: {  // RLE: one symbol, a table of one state reading no bits
            if (size < 1 || src[0] > t.max_symbol) {
                return error_result(zstd_error_corruption_detected);
            }
            fse_cell const cell{0, 0, src[0]};
            finish_seq_table(t.cells, t.first, &cell, 0, t.kind, *t.state);
            t.state->accuracy_log = 0;
            t.state->valid = 1;
            return 1;
        }
        case 2: {  // FSE table description
            uint32_t symbols = 0;
            uint32_t log = 0;
            bool past_end = false;
            size_t const used = fse_read_description(d.norm, t.max_symbol, t.max_log, &symbols,
                                                     &log, src, size, &past_end);
            if (used == 0) {
                if (past_end) {
                    d.refusal = zstd_strict_refusal::description_past_section;
                }
                return error_result(zstd_error_corruption_detected);
            }
            fse_build_table(d.fse_cells, d.norm, symbols, log, d.next);
            finish_seq_table(t.cells, t.first, d.fse_cells, log, t.kind, *t.state);
            t.state->accuracy_log = log;
            t.state->valid = 1;
            return used;
        }
        default:  // repeat the previous table
            if (!t.state->valid) {
                return error_result(zstd_error_corruption_detected);
            }
            return 0;
    }
}

// One decoded sequence: its literals, then a match of match_length bytes from
// offset bytes back (0: an offset the format does not allow).
struct sequence {
    size_t literal_length;
    size_t match_length;
    size_t offset;
};

// What the sequence loops return for a match that reaches back past the
// destination's first byte: they stop, with the match and the count of
// sequences after it left in the context, and the code around them takes the
// match from the older output (or refuses it) and goes on. The loops' own
// branch for it stays as short as a refusal.
constexpr size_t sequence_stopped = error_result(zstd_error_stage_wrong);

// An offset of 0 comes only from a repeat offset of Repeated_Offset1 - 1
// where that is 0, which the format calls corrupt and the library accepts.
inline void note_offset_zero(zstd_dctx &d, const sequence &s) {
    if (s.offset == 0) {
        d.refusal = zstd_strict_refusal::repeat_offset_zero;
    }
}

// The stopped sequence's match, which reaches back past the destination's
// first byte (or has an offset of 0): its first bytes come from the end of
// the older output, the rest from the destination's start, with exact
// copies. The loop that stopped has checked that the match fits. Returns the
// output after the match, or null when the match reaches past the frame's
// first byte.
[[gnu::noinline, gnu::cold]] uint8_t *match_from_older(zstd_dctx &d, uint8_t *op,
                                                       const uint8_t *ostart) {
    sequence const s = {0, d.stopped_length, d.stopped_offset};
    size_t const behind = size_t(op - ostart);
    if (s.offset == 0 || s.offset - behind > d.older_size) {
        note_offset_zero(d, s);
        return nullptr;
    }
    // Bytes back from the older output's end, at least 1.
    size_t const back = s.offset - behind;
    size_t const from_older = s.match_length < back ? s.match_length : back;
    // The older output lies outside the destination.
    __builtin_memcpy(op, d.older_end - back, from_older);
    // Then byte by byte from the destination's start: once the match is
    // longer than its offset, it copies bytes it has just written.
    for (size_t i = from_older; i < s.match_length; ++i) {
        op[i] = ostart[i - from_older];
    }
    return op + s.match_length;
}

// Executes one sequence with exact copies: near the end of the destination or
// of the literals, and for sequences that are not sound. The output must stay
// below the literals still to be read, and op never passes lit.
size_t execute_sequence_careful(zstd_dctx &d, uint8_t *&op_ref, const uint8_t *&lit,
                                const literals &l, const uint8_t *ostart, sequence s) {
    uint8_t *op = op_ref;
    if (s.literal_length > size_t(l.data + l.size - lit)) {
        return error_result(zstd_error_corruption_detected);
    }
    if (s.match_length > size_t(lit - op)) {
        if (l.beyond_block_max) {
            d.refusal = zstd_strict_refusal::block_too_large;
            return error_result(zstd_error_corruption_detected);
        }
        return error_result(zstd_error_dst_size_too_small);
    }
    // The literals lie at or after op: a forward move.
    __builtin_memmove(op, lit, s.literal_length);
    op += s.literal_length;
    lit += s.literal_length;
    if (s.offset - 1 >= size_t(op - ostart)) {
        d.stopped_offset = s.offset;
        d.stopped_length = s.match_length;
        op_ref = op;
        return sequence_stopped;
    }
    const uint8_t *match = op - s.offset;
    if (s.offset >= s.match_length) {
        __builtin_memcpy(op, match, s.match_length);
    } else {
        for (size_t i = 0; i < s.match_length; ++i) {
            op[i] = match[i];
        }
    }
    op_ref = op + s.match_length;
    return 0;
}

// A sequence that cannot be executed, read after its bitstream ran past its
// start, has junk fields: the frame is refused for the overrun.
size_t sequence_error(zstd_dctx &d, const backward_bits &b, size_t error) {
    if (backward_bits_overrun(b)) {
        d.refusal = zstd_strict_refusal::bitstream_not_consumed;
    }
    return error;
}

// Starts loading the cache line at an address (any value: a prefetch never
// faults, so a damaged offset costs nothing). General registers only.
[[gnu::always_inline]] inline void prefetch(uintptr_t address) {
    asm volatile("prefetcht0 (%0)" : : "r"(address));
}

// The state of sequence decoding: the bitstream, the three FSE states and the
// repeat offsets.
struct sequence_reader {
    backward_bits b;
    const seq_cell *cells;  // the literal-length cells, which the states count from
    uint32_t ll_state;
    uint32_t of_state;
    uint32_t ml_state;
    size_t rep0;
    size_t rep1;
    size_t rep2;
};

// Offset values 1 to 3 name the repeat offsets, shifted by one when the
// sequence has no literals [RFC 8878 §3.1.2.5]; returns the offset and
// updates the repeat offsets. Without branches (selects only) the repeat
// and new offsets cost the same, which pays where they mix unpredictably.
template <bool branchless = false>
[[gnu::always_inline]] inline size_t resolve_offset(size_t offset_value, size_t literal_length,
                                                    size_t &rep0, size_t &rep1, size_t &rep2) {
    if (branchless) {
        // index is 0 to 3 for a repeat offset, more for a new one.
        size_t const index = offset_value - 1 + (literal_length == 0 ? 1 : 0);
        size_t offset = rep0;
        offset = index == 1 ? rep1 : offset;
        offset = index == 2 ? rep2 : offset;
        offset = index == 3 ? rep0 - 1 : offset;
        offset = offset_value > 3 ? offset_value - 3 : offset;
        size_t const old1 = rep1;
        rep2 = index >= 2 ? old1 : rep2;
        rep1 = index >= 1 ? rep0 : old1;
        rep0 = offset;
        return offset;
    }
    if (offset_value > 3) {
        size_t const offset = offset_value - 3;
        rep2 = rep1;
        rep1 = rep0;
        rep0 = offset;
        return offset;
    }
    size_t const index = offset_value - 1 + (literal_length == 0 ? 1 : 0);
    if (index == 0) {
        return rep0;
    }
    size_t const offset = index == 3 ? rep0 - 1 : (index == 1 ? rep1 : rep2);
    // An offset of 0 is left for the execution to refuse.
    if (index != 1) {
        rep2 = rep1;
    }
    rep1 = rep0;
    rep0 = offset;
    return offset;
}

// Where the wide literal copies may still start a run of n literals at lit:
// while lit + n stays at or below it, the copy's overread stays in the
// destination. Kept as a number, as it may lie before the literals.
inline uintptr_t literal_fast_end(const literals &l) {
    return uintptr_t(l.data + l.size) - l.overread_room_needed;
}

// Executes one sequence: wide copies while the output stays clear of the
// literals still to be read by the gap they want, exact copies otherwise.
// fast_end is literal_fast_end(l), which the caller keeps in a register:
// the literals' fields are read again after every store otherwise.
[[gnu::always_inline]] inline size_t execute_sequence(zstd_dctx &d, uint8_t *&op,
                                                      const uint8_t *&lit, uintptr_t fast_end,
                                                      const literals &l, const uint8_t *ostart,
                                                      sequence s) {
    if (s.match_length + literal_gap <= size_t(lit - op) &&
        uintptr_t(lit) + s.literal_length <= fast_end) {
        copy_literals(op, lit, s.literal_length);
        op += s.literal_length;
        lit += s.literal_length;
        if (s.offset - 1 >= size_t(op - ostart)) {
            d.stopped_offset = s.offset;
            d.stopped_length = s.match_length;
            return sequence_stopped;
        }
        wild_match_copy(op, s.offset, s.match_length);
        op += s.match_length;
        return 0;
    }
    return execute_sequence_careful(d, op, lit, l, ostart, s);
}

// The sequence bitstream's reader in locals of decode_batch: container,
// bits consumed from its top, and position.
struct seq_bits {
    uint64_t c;
    uint32_t k;
    const uint8_t *p;
};

// A refill: fast while the stream's start is far (the caller has checked),
// else as backward_bits_reload.
template <bool near_start>
[[gnu::always_inline]] inline void seq_refill(seq_bits &b, const uint8_t *start) {
    if (!near_start) {
        b.p -= b.k >> 3;
        b.k &= 7;
        b.c = load_le64(b.p);
        return;
    }
    if (b.k > 64) {
        return;
    }
    size_t step = b.k >> 3;
    size_t const room = size_t(b.p - start);
    if (step > room) {
        step = room;
    }
    if (step == 0) {
        return;
    }
    b.p -= step;
    b.k -= uint32_t(step * 8);
    b.c = load_le64(b.p);
}

[[gnu::always_inline]] inline size_t seq_take(seq_bits &b, uint32_t n) {
    size_t const v = size_t(((b.c << (b.k & 63)) >> 1) >> (63 - n));
    b.k += n;
    return v;
}

// The bitstream and states as decode_run keeps them in registers.
struct seq_locals {
    seq_bits b;
    size_t ll_state;
    size_t ml_state;
    size_t of_state;
};

// Bits the three fields of a sequence may take and leave the state updates
// (at most 9 + 9 + 8 bits) within the 57 bits one refill guarantees.
constexpr uint32_t one_refill_field_bits = 57 - (ll_max_log + ml_max_log + of_max_log);

// The cell a state names.
[[gnu::always_inline]] inline const seq_cell *seq_cell_at(const seq_cell *cells, size_t state) {
    return reinterpret_cast<const seq_cell *>(reinterpret_cast<const uint8_t *>(cells) +
                                              size_t(state) * (sizeof(seq_cell) / seq_state_step));
}

// The fields of one sequence, all its bits peeked at once into v: from the
// first read, the offset's extra bits, the match length's, the literal
// length's, then the literal length, match length and offset states' (none
// for the last sequence of a block) [RFC 8878 §3.1.1.3.2.1]. They come out
// from the low end of v; bits above them may be left in v, as every field is
// masked.
template <bool update>
[[gnu::always_inline]] inline sequence seq_fields(seq_locals &s, const seq_cell *llc,
                                                  const seq_cell *mlc, const seq_cell *ofc,
                                                  uint64_t v) {
    if (update) {
        s.of_state = ofc->next_base + size_t(v & ofc->state_mask) * seq_state_step;
        v >>= ofc->nb_bits;
        s.ml_state = mlc->next_base + size_t(v & mlc->state_mask) * seq_state_step;
        v >>= mlc->nb_bits;
        s.ll_state = llc->next_base + size_t(v & llc->state_mask) * seq_state_step;
        v >>= llc->nb_bits;
    }
    size_t const literal_length = llc->baseline + size_t(v & llc->extra_mask);
    v >>= llc->extra_bits;
    size_t const match_length = mlc->baseline + size_t(v & mlc->extra_mask);
    v >>= mlc->extra_bits;
    size_t const offset_value = ofc->baseline + size_t(v & ofc->extra_mask);
    return {literal_length, match_length, offset_value};
}

// Bits a sequence reads: its fields', and its states' unless it is the last.
template <bool update>
[[gnu::always_inline]] inline uint32_t seq_bit_count(const seq_cell *llc, const seq_cell *mlc,
                                                     const seq_cell *ofc) {
    return update ? uint32_t(llc->total_bits) + mlc->total_bits + ofc->total_bits
                  : uint32_t(llc->extra_bits) + mlc->extra_bits + ofc->extra_bits;
}

// Reads a sequence field by field with the refills its bits need: the road
// of the rare sequences whose bits do not all lie in the container.
template <bool near_start, bool update>
[[gnu::always_inline]] inline sequence seq_fields_apart(seq_locals &s, const seq_cell *llc,
                                                        const seq_cell *mlc, const seq_cell *ofc,
                                                        const uint8_t *start) {
    seq_cell const ll = *llc;
    seq_cell const ml = *mlc;
    seq_cell const of = *ofc;
    bool const two_refills =
        uint32_t(of.extra_bits) + ml.extra_bits + ll.extra_bits > one_refill_field_bits;
    size_t const offset_value = of.baseline + seq_take(s.b, of.extra_bits);
    if (two_refills) {
        seq_refill<near_start>(s.b, start);
    }
    size_t const match_length = ml.baseline + seq_take(s.b, ml.extra_bits);
    size_t const literal_length = ll.baseline + seq_take(s.b, ll.extra_bits);
    if (update) {
        if (two_refills) {
            seq_refill<near_start>(s.b, start);
        }
        s.ll_state = ll.next_base + seq_take(s.b, ll.nb_bits) * seq_state_step;
        s.ml_state = ml.next_base + seq_take(s.b, ml.nb_bits) * seq_state_step;
        s.of_state = of.next_base + seq_take(s.b, of.nb_bits) * seq_state_step;
    }
    return {literal_length, match_length, offset_value};
}

// Decodes one sequence near the stream's start. When its bits all lie in
// the container and number at most 63 (the most one peek takes), one peek
// takes them; otherwise they are read one by one, so that bits read past the
// start of the stream are the same junk on every road and a damaged frame is
// refused the same way.
template <bool update>
[[gnu::always_inline]] inline sequence decode_one_near(seq_locals &s, const seq_cell *cells,
                                                       const uint8_t *start) {
    seq_refill<true>(s.b, start);
    const seq_cell *const llc = seq_cell_at(cells, s.ll_state);
    const seq_cell *const mlc = seq_cell_at(cells, s.ml_state);
    const seq_cell *const ofc = seq_cell_at(cells, s.of_state);
    uint32_t const bits = seq_bit_count<update>(llc, mlc, ofc);
    if (s.b.k + bits < 64) [[likely]] {
        uint64_t const v = ((s.b.c << (s.b.k & 63)) >> 1) >> (63 - bits);
        s.b.k += bits;
        return seq_fields<update>(s, llc, mlc, ofc, v);
    }
    return seq_fields_apart<true, update>(s, llc, mlc, ofc, start);
}

// Decodes one sequence while the stream's start is far. Only the position
// is kept from one sequence to the next, as the bits before it less 57
// (`low`, counted from the stream's start): each sequence loads its
// container from the byte that puts 57 to 64 bits ahead of the position, so
// a refill is a load and the container is not live across sequences. The
// sequence's bits are shifted down to the low end of v in one step, with the
// bits above them left in v for the fields' masks to clear.
template <bool update>
[[gnu::always_inline]] inline sequence decode_one_far(seq_locals &s, size_t &low,
                                                      const seq_cell *cells, const uint8_t *start) {
    const uint8_t *const p = start + (low >> 3);
    uint64_t const c = load_le64(p);
    // Bits of the container before the position: 57 to 64.
    uint32_t const room = uint32_t(low & 7) + 57;
    const seq_cell *const llc = seq_cell_at(cells, s.ll_state);
    const seq_cell *const mlc = seq_cell_at(cells, s.ml_state);
    const seq_cell *const ofc = seq_cell_at(cells, s.of_state);
    uint32_t const bits = seq_bit_count<update>(llc, mlc, ofc);
    if (bits <= room) [[likely]] {
        // A shift of 64 (no bits, all masks 0) is taken as one of 0.
        uint64_t const v = c >> ((room - bits) & 63);
        low -= bits;
        return seq_fields<update>(s, llc, mlc, ofc, v);
    }
    s.b = {c, 64 - room, p};
    sequence const q = seq_fields_apart<false, update>(s, llc, mlc, ofc, start);
    low = size_t(s.b.p - start) * 8 + 7 - s.b.k;
    return q;
}

// The reader's bitstream and states in locals, for a run of sequences.
[[gnu::always_inline]] inline seq_locals reader_locals(const sequence_reader &r) {
    return {{r.b.container, r.b.consumed, r.b.ptr}, r.ll_state, r.ml_state, r.of_state};
}

// The position as decode_one_far keeps it: the bits before it, less 57.
[[gnu::always_inline]] inline size_t reader_low(const sequence_reader &r) {
    return size_t(r.b.ptr - r.b.start) * 8 + 7 - r.b.consumed;
}

// Decodes one sequence with the reader in locals, on the road for a stream
// whose start is near or far.
template <bool near_start, bool update>
[[gnu::always_inline]] inline sequence decode_one(seq_locals &s, size_t &low, const seq_cell *cells,
                                                  const uint8_t *start) {
    return near_start ? decode_one_near<update>(s, cells, start)
                      : decode_one_far<update>(s, low, cells, start);
}

// Puts the locals of a run back into the reader.
template <bool near_start>
[[gnu::always_inline]] inline void store_reader(sequence_reader &r, const seq_locals &s,
                                                size_t low) {
    if (near_start) {
        r.b.container = s.b.c;
        r.b.consumed = s.b.k;
        r.b.ptr = s.b.p;
    } else {
        // The container as a refill would leave it.
        r.b.ptr = r.b.start + (low >> 3);
        r.b.consumed = 7 - uint32_t(low & 7);
        r.b.container = load_le64(r.b.ptr);
    }
    r.ll_state = uint32_t(s.ll_state);
    r.ml_state = uint32_t(s.ml_state);
    r.of_state = uint32_t(s.of_state);
}

// Decodes n sequences into out with the reader in locals, each with its
// offset value in place of its offset (see resolve_run). The last sequence
// of the block (when ends_block) updates no state.
template <bool near_start>
[[gnu::always_inline]] inline void decode_run(sequence_reader &r, sequence *out, size_t n,
                                              bool ends_block) {
    seq_locals s = reader_locals(r);
    size_t low = reader_low(r);
    const uint8_t *const start = r.b.start;
    const seq_cell *const cells = r.cells;
    sequence *const updating_end = out + (ends_block ? n - 1 : n);
    for (sequence *o = out; o != updating_end; ++o) {
        *o = decode_one<near_start, true>(s, low, cells, start);
    }
    if (ends_block) {
        out[n - 1] = decode_one<near_start, false>(s, low, cells, start);
    }
    store_reader<near_start>(r, s, low);
}

// What execute_batch's check needs to know of a batch.
struct batch_sums {
    size_t literal_sum;
    size_t match_sum;
    // The largest offset less 1, so that an offset of 0 counts as the
    // farthest of all.
    size_t farthest;
};

// Match sources this near were written moments ago and are still cached.
constexpr size_t cached_source_distance = 16 * 1024;

// Turns the offset values of n decoded sequences into offsets, and
// prefetches each match source from where the output will be when it is
// executed (`future`, kept as a number, as a damaged frame may take it
// anywhere). A pass of its own, after the bits are read, so that neither
// loop runs out of registers. Sums up for execute_batch's check what it
// would otherwise read the batch once more for.
template <bool branchless>
[[gnu::always_inline]] inline void resolve_run(sequence_reader &r, sequence *out, size_t n,
                                               uintptr_t &future, batch_sums &sums) {
    size_t rep0 = r.rep0;
    size_t rep1 = r.rep1;
    size_t rep2 = r.rep2;
    uintptr_t f = future;
    uintptr_t const begin = f;
    size_t literal_sum = 0;
    size_t farthest = 0;
    for (sequence *o = out; o != out + n; ++o) {
        size_t const offset =
            resolve_offset<branchless>(o->offset, o->literal_length, rep0, rep1, rep2);
        o->offset = offset;
        literal_sum += o->literal_length;
        farthest = offset - 1 > farthest ? offset - 1 : farthest;
        f += o->literal_length;
        // A near source is in the first-level cache already: the prefetch
        // takes the line of the sequence just read instead, a hit that
        // spends no miss slot (the output's own line ahead would).
        prefetch(offset < cached_source_distance ? uintptr_t(o) : f - offset);
        f += o->match_length;
    }
    future = f;
    sums = {literal_sum, size_t(f - begin) - literal_sum, farthest};
    r.rep0 = rep0;
    r.rep1 = rep1;
    r.rep2 = rep2;
}

// A sequence reads at most 89 bits (offset 31, lengths 16 each, states 9, 9
// and 8), so n sequences move the reader back at most 8 + 12 * n bytes.
constexpr size_t most_bytes_per_sequence = 12;

// Whether the stream's start is far enough for n sequences on the fast road.
inline bool start_far_for(const sequence_reader &r, size_t n) {
    return size_t(r.b.ptr - r.b.start) >= 16 + most_bytes_per_sequence * n && r.b.consumed <= 64;
}

// Decodes n sequences into out and prefetches their match sources (see
// decode_run). The last sequence of the block (when ends_block) updates no
// state. Its own function, apart from execution, so that the reader's fields
// stay in registers.
template <bool branchless>
[[gnu::noinline]] void decode_batch(sequence_reader &r, sequence *out, size_t n, bool ends_block,
                                    uintptr_t &future, batch_sums &sums) {
    if (start_far_for(r, n)) {
        decode_run<false>(r, out, n, ends_block);
    } else {
        decode_run<true>(r, out, n, ends_block);
    }
    resolve_run<branchless>(r, out, n, future, sums);
}

// Executes n decoded sequences; returns 0 or an error code. When the whole
// batch stays clear of the literals still to be read by the gap the wide
// copies want (the distance from the output to the literals shrinks by each
// match length), its literals leave the overread room and its farthest
// offset reaches no further back than the output before the batch (which
// only grows), the sequences are copied without a check; otherwise each is
// checked as it is executed. `sums` are the batch's, taken as it was decoded.
[[gnu::noinline]] size_t execute_batch(zstd_dctx &d, const sequence *in, size_t n, uint8_t *&op,
                                       const uint8_t *&lit_pos, const literals &lit,
                                       const uint8_t *ostart, const batch_sums &sums) {
    uint8_t *o = op;
    const uint8_t *l = lit_pos;
    literals const lv = lit;
    const sequence *const end = in + n;
    size_t const literal_sum = sums.literal_sum;
    size_t const match_sum = sums.match_sum;
    size_t const farthest = sums.farthest;
    uintptr_t const fast_end = literal_fast_end(lv);
    size_t e = 0;
    if (match_sum + literal_gap <= size_t(l - o) && uintptr_t(l) + literal_sum <= fast_end &&
        farthest < size_t(o - ostart)) {
        for (const sequence *s = in; s != end; ++s) {
            // The fields in locals: read through s after the copies' stores,
            // each would be loaded again.
            sequence const q = *s;
            copy_literals(o, l, q.literal_length);
            o += q.literal_length;
            l += q.literal_length;
            // The batch's gap to the literals holds the 31 bytes written
            // past its last match.
            static_assert(literal_gap >= 31);
            wild_match_copy<true>(o, q.offset, q.match_length);
            o += q.match_length;
        }
    } else {
        for (const sequence *s = in; s != end; ++s) {
            e = execute_sequence(d, o, l, fast_end, lv, ostart, *s);
            if (e == sequence_stopped) {
                uint8_t *const after = match_from_older(d, o, ostart);
                if (after == nullptr) {
                    e = error_result(zstd_error_corruption_detected);
                    break;
                }
                o = after;
                e = 0;
            } else if (zstd_is_error(e)) {
                break;
            }
        }
    }
    op = o;
    lit_pos = l;
    return e;
}

// The sequences of the next batch or run when `left` are still to come.
inline size_t batch_size(size_t left) {
    return left < sequences_ahead ? left : sequences_ahead;
}

// Decodes and executes count sequences in batches of sequences_ahead: each
// batch is decoded, its match sources prefetched, while the one before it
// waits, and executed after the next one is decoded. Returns 0 or an error
// code.
template <bool branchless>
[[gnu::always_inline]] inline size_t ahead_batches(zstd_dctx &d, sequence_reader &r, size_t count,
                                                   uint8_t *&op, const uint8_t *&lit_pos,
                                                   const literals &lit, const uint8_t *ostart) {
    uintptr_t future = uintptr_t(op);
    sequence ring[2 * sequences_ahead];
    size_t pending = batch_size(count);
    size_t done = pending;
    batch_sums sums[2];
    // The ring's half (0 or 1) that holds the batch to execute next.
    size_t half = 0;
    decode_batch<branchless>(r, ring, pending, done == count, future, sums[0]);
    while (done < count) {
        size_t const next = batch_size(count - done);
        done += next;
        decode_batch<branchless>(r, ring + (half ^ 1) * sequences_ahead, next, done == count,
                                 future, sums[half ^ 1]);
        size_t const e = execute_batch(d, ring + half * sequences_ahead, pending, op, lit_pos, lit,
                                       ostart, sums[half]);
        if (zstd_is_error(e)) {
            return e;
        }
        half ^= 1;
        pending = next;
    }
    return execute_batch(d, ring + half * sequences_ahead, pending, op, lit_pos, lit, ostart,
                         sums[half]);
}

// Decodes and executes count sequences as ahead_batches does, resolving
// their offsets without branches when `mixed` (see repeat_share_bound).
size_t decode_and_execute_ahead(zstd_dctx &d, sequence_reader &r, size_t count, uint8_t *&op,
                                const uint8_t *&lit_pos, const literals &lit, const uint8_t *ostart,
                                bool mixed) {
    return mixed ? ahead_batches<true>(d, r, count, op, lit_pos, lit, ostart)
                 : ahead_batches<false>(d, r, count, op, lit_pos, lit, ostart);
}

// Decodes n sequences, executing each as soon as it is read, with the reader
// and the first repeat offset in locals. The last sequence of the block (when
// ends_block) updates no state. Returns 0 or an error code.
template <bool near_start>
[[gnu::always_inline]] inline size_t decode_and_execute_run(zstd_dctx &d, sequence_reader &r,
                                                            size_t n, bool ends_block, uint8_t *&op,
                                                            const uint8_t *&lit_pos,
                                                            const literals &lit,
                                                            const uint8_t *ostart) {
    seq_locals s = reader_locals(r);
    size_t low = reader_low(r);
    const uint8_t *const start = r.b.start;
    const seq_cell *const cells = r.cells;
    size_t rep0 = r.rep0;
    // The other two repeat offsets stay in the reader: they are rarely
    // needed, and the loop wants the registers.
    size_t &rep1 = r.rep1;
    size_t &rep2 = r.rep2;
    uint8_t *o = op;
    const uint8_t *l = lit_pos;
    uintptr_t const fast_end = literal_fast_end(lit);
    size_t e = 0;
    size_t i = ends_block ? n - 1 : n;
    for (; i != 0; --i) {
        // The count of sequences left is kept in memory (one read-modify-write
        // a sequence): in a register it pushes the states and more of the
        // loop's other values out to the stack, which costs more.
        asm volatile("" : "+m"(i));
        sequence q = decode_one<near_start, true>(s, low, cells, start);
        q.offset = resolve_offset(q.offset, q.literal_length, rep0, rep1, rep2);
        e = execute_sequence(d, o, l, fast_end, lit, ostart, q);
        if (zstd_is_error(e)) [[unlikely]] {
            break;
        }
    }
    if (ends_block && i == 0) {
        sequence q = decode_one<near_start, false>(s, low, cells, start);
        q.offset = resolve_offset(q.offset, q.literal_length, rep0, rep1, rep2);
        e = execute_sequence(d, o, l, fast_end, lit, ostart, q);
        // Stopped at the block's last sequence, nothing comes after it.
        d.stopped_left = 0;
    } else if (e == sequence_stopped) {
        // Stopped in the loop: the loop's other sequences and the block's
        // last come after it.
        d.stopped_left = i - 1 + (ends_block ? 1 : 0);
    }
    store_reader<near_start>(r, s, low);
    r.rep0 = rep0;
    op = o;
    lit_pos = l;
    return e;
}

// Decodes and executes count sequences one by one, in runs of
// sequences_ahead, each run on the fast road when the stream's start is far
// enough for all of it. Returns 0 or an error code.
size_t decode_and_execute_each(zstd_dctx &d, sequence_reader &r, size_t count, uint8_t *&op,
                               const uint8_t *&lit_pos, const literals &lit,
                               const uint8_t *ostart) {
    size_t done = 0;
    while (done < count) {
        size_t n = batch_size(count - done);
        done += n;
        bool const ends_block = done == count;
        // A run stops at a match that reaches back past the destination's
        // start: the match is taken from the older output, and the run goes
        // on after it.
        for (;;) {
            size_t const e =
                start_far_for(r, n)
                    ? decode_and_execute_run<false>(d, r, n, ends_block, op, lit_pos, lit, ostart)
                    : decode_and_execute_run<true>(d, r, n, ends_block, op, lit_pos, lit, ostart);
            if (e != sequence_stopped) {
                if (zstd_is_error(e)) {
                    return e;
                }
                break;
            }
            op = match_from_older(d, op, ostart);
            if (op == nullptr) {
                return error_result(zstd_error_corruption_detected);
            }
            n = d.stopped_left;
            if (n == 0) {
                break;
            }
        }
    }
    return 0;
}

// Decodes and executes the sequences; returns 0 or an error code.
size_t decode_sequences(zstd_dctx &d, output &out, const literals &lit, const uint8_t *src,
                        size_t size) {
    if (size < 1) {
        return error_result(zstd_error_corruption_detected);
    }
    const uint8_t *p = src;
    const uint8_t *const end = src + size;
    size_t count = *p++;
    if (count >= 128) {
        if (count == 255) {
            if (end - p < 2) {
                return error_result(zstd_error_corruption_detected);
            }
            count = size_t(load_le16(p)) + 0x7F00;
            p += 2;
        } else {
            if (end - p < 1) {
                return error_result(zstd_error_corruption_detected);
            }
            count = ((count - 128) << 8) + *p++;
        }
    }
    if (count == 0) {
        // No sequences: the block is its literals, and the section ends here.
        if (p != end) {
            d.refusal = zstd_strict_refusal::bytes_after_sequence_count;
            return error_result(zstd_error_corruption_detected);
        }
        __builtin_memmove(out.pos, lit.data, lit.size);
        out.pos += lit.size;
        return 0;
    }
    if (end - p < 1) {
        return error_result(zstd_error_corruption_detected);
    }
    // The low two bits of the modes byte are reserved; the zstd library
    // ignores them, and so does this decoder, to accept the same frames.
    uint32_t const modes = *p++;
    seq_table_ref const tables[3] = {
        {d.ll_cells, 0, &d.ll_state, seq_kind::literal_length, ll_max_symbol, ll_max_log,
         ll_default_norm, ll_max_symbol + 1, ll_default_log},
        {d.of_cells, of_cells_from_ll, &d.of_state, seq_kind::offset, of_max_symbol, of_max_log,
         of_default_norm, 29, of_default_log},
        {d.ml_cells, ml_cells_from_ll, &d.ml_state, seq_kind::match_length, ml_max_symbol,
         ml_max_log, ml_default_norm, ml_max_symbol + 1, ml_default_log},
    };
    uint32_t const table_modes[3] = {modes >> 6, (modes >> 4) & 3, (modes >> 2) & 3};
    for (int k = 0; k < 3; ++k) {
        size_t const used = build_seq_table(d, tables[k], table_modes[k], p, size_t(end - p));
        if (zstd_is_error(used)) {
            return used;
        }
        p += used;
    }
    sequence_reader r;
    if (!backward_bits_init(r.b, p, size_t(end - p))) {
        d.refusal = zstd_strict_refusal::bitstream_not_consumed;
        return error_result(zstd_error_corruption_detected);
    }
    r.cells = d.ll_cells;
    r.ll_state = uint32_t(backward_bits_read(r.b, d.ll_state.accuracy_log)) * seq_state_step;
    r.of_state = (of_cells_from_ll + uint32_t(backward_bits_read(r.b, d.of_state.accuracy_log))) *
                 seq_state_step;
    r.ml_state = (ml_cells_from_ll + uint32_t(backward_bits_read(r.b, d.ml_state.accuracy_log))) *
                 seq_state_step;
    r.rep0 = d.repeat_offsets[0];
    r.rep1 = d.repeat_offsets[1];
    r.rep2 = d.repeat_offsets[2];

    uint8_t *op = out.pos;
    const uint8_t *lit_pos = lit.data;
    const uint8_t *const ostart = out.start;
    uint32_t const of_states = 1u << d.of_state.accuracy_log;
    bool const near = d.of_state.far_states * near_block_share <= of_states;
    uint32_t const repeats = d.of_state.repeat_states * repeat_share_bound;
    bool const mixed = repeats >= of_states && repeats <= (repeat_share_bound - 1) * of_states;
    size_t const e = near ? decode_and_execute_each(d, r, count, op, lit_pos, lit, ostart)
                          : decode_and_execute_ahead(d, r, count, op, lit_pos, lit, ostart, mixed);
    if (zstd_is_error(e)) {
        return sequence_error(d, r.b, e);
    }
    backward_bits_reload(r.b);
    if (!backward_bits_finished(r.b)) {
        d.refusal = zstd_strict_refusal::bitstream_not_consumed;
        return error_result(zstd_error_corruption_detected);
    }

    // Literals left after the last sequence end the block; they lie at or
    // after op, inside the destination.
    size_t const rest = size_t(lit.data + lit.size - lit_pos);
    __builtin_memmove(op, lit_pos, rest);
    op += rest;
    d.repeat_offsets[0] = r.rep0;
    d.repeat_offsets[1] = r.rep1;
    d.repeat_offsets[2] = r.rep2;
    out.pos = op;
    return 0;
}

size_t decode_compressed_block(zstd_dctx &d, output &out, const uint8_t *src, size_t size,
                               size_t block_max) {
    literals lit{nullptr, 0, 0, false};
    size_t const used = decode_literals(d, lit, out, src, size, block_max);
    if (zstd_is_error(used)) {
        return used;
    }
    uint8_t *const block_start = out.pos;
    size_t const r = decode_sequences(d, out, lit, src + used, size - used);
    if (zstd_is_error(r)) {
        return r;
    }
    // The block maximum bounds what a block decodes to as well [RFC 8878
    // §3.1.1.2.4]. (The zstd library lets a compressed block write some
    // bytes more, depending on where it keeps the literals.)
    if (size_t(out.pos - block_start) > block_max) {
        d.refusal = zstd_strict_refusal::block_too_large;
        return error_result(zstd_error_corruption_detected);
    }
    return 0;
}

// Walks the blocks of a frame without decoding them; returns the frame's
// compressed size or an error code.
size_t frame_compressed_size(const uint8_t *src, size_t size) {
    if (size < 4) {
        return error_result(zstd_error_src_size_wrong);
    }
    uint32_t const magic = load_le32(src);
    if ((magic & skippable_mask) == skippable_magic) {
        if (size < 8) {
            return error_result(zstd_error_src_size_wrong);
        }
        uint64_t const total = 8 + uint64_t(load_le32(src + 4));
        if (total > size) {
            return error_result(zstd_error_src_size_wrong);
        }
        return size_t(total);
    }
    if (magic != frame_magic) {
        return error_result(zstd_error_prefix_unknown);
    }
    frame_header h;
    size_t const r = parse_frame_header(h, src, size);
    if (zstd_is_error(r)) {
        return r;
    }
    size_t pos = h.header_size;
    for (;;) {
        if (size - pos < 3) {
            return error_result(zstd_error_src_size_wrong);
        }
        block_header const bh = parse_block_header(src + pos);
        pos += 3;
        size_t content = 0;
        switch (bh.type) {
            case block_type::rle:
                content = 1;
                break;
            case block_type::raw:
            case block_type::compressed:
                content = bh.size;
                break;
            default:
                return error_result(zstd_error_corruption_detected);
        }
        if (content > size - pos) {
            return error_result(zstd_error_src_size_wrong);
        }
        pos += content;
        if (bh.last) {
            break;
        }
    }
    if (h.has_checksum) {
        if (size - pos < 4) {
            return error_result(zstd_error_src_size_wrong);
        }
        pos += 4;
    }
    return pos;
}

size_t decode_frame(zstd_dctx &d, uint8_t *dst, size_t capacity, const uint8_t *src, size_t size,
                    const zstd_block_watch *watch) {
    d.older_end = nullptr;
    d.older_size = 0;
    d.refusal = zstd_strict_refusal::none;
    if (size < 4) {
        return error_result(zstd_error_src_size_wrong);
    }
    uint32_t const magic = load_le32(src);
    if ((magic & skippable_mask) == skippable_magic) {
        // A skippable frame carries no content.
        size_t const frame = frame_compressed_size(src, size);
        if (zstd_is_error(frame)) {
            return frame;
        }
        return frame == size ? 0 : error_result(zstd_error_src_size_wrong);
    }
    if (magic != frame_magic) {
        return error_result(zstd_error_prefix_unknown);
    }
    frame_header h;
    size_t const r = parse_frame_header(h, src, size);
    if (zstd_is_error(r)) {
        return r;
    }
    if (h.dictionary_id != 0) {
        return error_result(zstd_error_dictionary_wrong);
    }
    if (h.window_size > window_size_max) {
        return error_result(zstd_error_frame_parameter_window_too_large);
    }
    if (h.has_content_size && h.content_size > capacity) {
        return error_result(zstd_error_dst_size_too_small);
    }
    // The block maximum of the format, min(window, 128 KiB), bounds what a
    // compressed block reads, its literals and what it decodes to. Raw and
    // RLE blocks are bounded by the destination only, as in the zstd library,
    // so that every frame it accepts decodes here too. A single-segment
    // frame's window is its content size, but never less than the format's
    // minimum of 1 KiB.
    uint64_t const window = h.window_size < window_size_min ? window_size_min : h.window_size;
    size_t const block_max = window < block_size_max ? size_t(window) : block_size_max;

    d.ll_state.valid = 0;
    d.ml_state.valid = 0;
    d.of_state.valid = 0;
    d.huf_valid = 0;
    d.repeat_offsets[0] = 1;
    d.repeat_offsets[1] = 4;
    d.repeat_offsets[2] = 8;
    xxh64_reset(d.hash, 0);

    output out{dst, dst, dst + capacity};
    size_t pos = h.header_size;
    for (;;) {
        if (size - pos < 3) {
            return error_result(zstd_error_src_size_wrong);
        }
        block_header const bh = parse_block_header(src + pos);
        pos += 3;
        size_t const left = size - pos;
        uint8_t *const block_start = out.pos;
        switch (bh.type) {
            case block_type::raw:
                if (bh.size > left) {
                    return error_result(zstd_error_src_size_wrong);
                }
                if (bh.size > size_t(out.end - out.pos)) {
                    return error_result(zstd_error_dst_size_too_small);
                }
                __builtin_memcpy(out.pos, src + pos, bh.size);
                out.pos += bh.size;
                pos += bh.size;
                break;
            case block_type::rle:
                if (left < 1) {
                    return error_result(zstd_error_src_size_wrong);
                }
                if (bh.size > size_t(out.end - out.pos)) {
                    return error_result(zstd_error_dst_size_too_small);
                }
                __builtin_memset(out.pos, src[pos], bh.size);
                out.pos += bh.size;
                pos += 1;
                break;
            case block_type::compressed: {
                if (bh.size > left) {
                    return error_result(zstd_error_src_size_wrong);
                }
                if (bh.size > block_max) {
                    d.refusal = zstd_strict_refusal::block_too_large;
                    return error_result(zstd_error_src_size_wrong);
                }
                size_t const b = decode_compressed_block(d, out, src + pos, bh.size, block_max);
                if (zstd_is_error(b)) {
                    return b;
                }
                pos += bh.size;
                break;
            }
            default:
                return error_result(zstd_error_corruption_detected);
        }
        if (h.has_checksum) {
            xxh64_update(d.hash, block_start, size_t(out.pos - block_start));
        }
        if (bh.last) {
            break;
        }
        if (watch != nullptr && d.older_size == 0) {
            zstd_output_split const split =
                watch->after_block(watch->context, size_t(out.pos - dst));
            if (split.older_size != 0) {
                if (split.older_size > size_t(out.pos - dst)) {
                    return error_result(zstd_error_generic);
                }
                out.pos -= split.older_size;
                out.end -= split.older_size;
                d.older_end = split.older + split.older_size;
                d.older_size = split.older_size;
            }
        }
    }
    size_t const produced = d.older_size + size_t(out.pos - dst);
    if (h.has_content_size && produced != h.content_size) {
        return error_result(zstd_error_corruption_detected);
    }
    if (h.has_checksum) {
        if (size - pos < 4) {
            return error_result(zstd_error_src_size_wrong);
        }
        uint32_t const expected = load_le32(src + pos);
        pos += 4;
        if (uint32_t(xxh64_digest(d.hash)) != expected) {
            return error_result(zstd_error_checksum_wrong);
        }
    }
    if (pos != size) {
        return error_result(zstd_error_src_size_wrong);
    }
    return produced;
}

}  // namespace

size_t zstd_dctx_workspace_size() {
    return sizeof(zstd_dctx);
}

zstd_dctx *zstd_init_static_dctx(void *workspace, size_t workspace_size) {
    if (workspace == nullptr || (uintptr_t(workspace) & 7) != 0 ||
        workspace_size < sizeof(zstd_dctx)) {
        return nullptr;
    }
    auto *d = static_cast<zstd_dctx *>(workspace);
    d->magic = dctx_magic;
    return d;
}

size_t zstd_find_frame_compressed_size(const void *src, size_t src_size) {
    if (src == nullptr && src_size != 0) {
        return error_result(zstd_error_generic);
    }
    return frame_compressed_size(static_cast<const uint8_t *>(src), src_size);
}

namespace {

// The arguments' checks of both decoding entries, then the frame.
size_t decode_checked(zstd_dctx *dctx, void *dst, size_t dst_capacity, const void *src,
                      size_t src_size, const zstd_block_watch *watch) {
    if (dctx == nullptr || dctx->magic != dctx_magic) {
        return error_result(zstd_error_init_missing);
    }
    if (src == nullptr && src_size != 0) {
        return error_result(zstd_error_generic);
    }
    if (dst == nullptr && dst_capacity != 0) {
        return error_result(zstd_error_dst_buffer_null);
    }
    return decode_frame(*dctx, static_cast<uint8_t *>(dst), dst_capacity,
                        static_cast<const uint8_t *>(src), src_size, watch);
}

}  // namespace

size_t zstd_decompress_dctx(zstd_dctx *dctx, void *dst, size_t dst_capacity, const void *src,
                            size_t src_size) {
    return decode_checked(dctx, dst, dst_capacity, src, src_size, nullptr);
}

size_t zstd_decompress_dctx_watched(zstd_dctx *dctx, void *dst, size_t dst_capacity,
                                    const void *src, size_t src_size,
                                    const zstd_block_watch &watch) {
    return decode_checked(dctx, dst, dst_capacity, src, src_size, &watch);
}

zstd_strict_refusal zstd_dctx_strict_refusal(const zstd_dctx *dctx) {
    return dctx->refusal;
}

bool zstd_is_error(size_t result) {
    return result > size_t(0) - 120;
}

zstd_error_code zstd_get_error_code(size_t result) {
    if (!zstd_is_error(result)) {
        return zstd_error_no_error;
    }
    return zstd_error_code(size_t(0) - result);
}
