#include "boot/common/unpack.h"

#include "boot/common/byte_loads.h"
#include "boot/common/console.h"
#include "boot/common/heap.h"
#include "boot/common/memory.h"
#include "lib/zstd/zstd_decode.h"

namespace {

void store_u32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

void store_u64(uint8_t *p, uint64_t v) {
    store_u32(p, static_cast<uint32_t>(v));
    store_u32(p + 4, static_cast<uint32_t>(v >> 32));
}

uint64_t min_u64(uint64_t a, uint64_t b) {
    return a < b ? a : b;
}

// Whether [offset, offset + length) lies inside [0, limit), without
// overflowing on hostile values.
bool range_inside(uint64_t offset, uint64_t length, uint64_t limit) {
    return offset <= limit && length <= limit - offset;
}

// Decodes the frame into the destination, telling the watch after every
// block. Returns the number of bytes the placing stage works on, or 0 after
// the error routine returned.
uint64_t decode_payload(const core_payload_view &payload, uint8_t *destination,
                        uint64_t destination_size, const zstd_block_watch &watch,
                        unpack_error_routine error) {
    // The decoder never writes past the destination: an unpacked length of 0
    // would otherwise leave it without any bound. A recorded length the
    // destination cannot hold is what the decoder itself would report as a
    // destination too small.
    uint64_t capacity = destination_size;
    if (payload.unpacked_length != 0) {
        if (payload.unpacked_length > destination_size) {
            error(unpack_message_corrupt);
            return 0;
        }
        capacity = payload.unpacked_length;
    }

    loader_heap_use_arena_if_unset();
    size_t workspace_size = zstd_dctx_workspace_size();
    void *workspace =
        workspace_size <= 0x7fffffff ? loader_alloc(static_cast<int32_t>(workspace_size)) : nullptr;
    if (workspace == nullptr) {
        error(unpack_message_no_context);
        return 0;
    }
    zstd_dctx *dctx = zstd_init_static_dctx(workspace, workspace_size);
    if (dctx == nullptr) {
        loader_free(workspace);
        error(unpack_message_no_context);
        return 0;
    }

    // The packed length covers the trailer; asking for the first frame's own
    // size keeps the trailer away from the decoder.
    size_t result = zstd_find_frame_compressed_size(payload.payload, payload.packed_length);
    if (!zstd_is_error(result)) {
        result = zstd_decompress_dctx_watched(dctx, destination, capacity, payload.payload, result,
                                              watch);
    }
    loader_free(workspace);
    if (zstd_is_error(result)) {
        error(unpack_decode_error_message(zstd_get_error_code(result)));
        return 0;
    }
    if (payload.unpacked_length != 0) {
        // The placing stage reads the recorded length: a frame that yields
        // fewer bytes would leave it working on stale destination bytes.
        if (result != payload.unpacked_length) {
            error(unpack_message_corrupt);
            return 0;
        }
        return payload.unpacked_length;
    }
    // Nothing decoded and no recorded length: there is no ELF file to place.
    if (result == 0) {
        fatal_halt(unpack_message_not_elf);
    }
    return result;
}

// Copies the program headers to the heap: the segments overwrite the
// headers' place in the file, so the placing stage works on the copy.
uint8_t *copy_program_headers(const uint8_t *destination, uint64_t data_length, uint64_t phoff,
                              uint16_t phnum) {
    uint64_t table_size = uint64_t{phnum} * elf_program_header_size;
    if (!range_inside(phoff, table_size, data_length)) {
        fatal_halt(unpack_message_not_elf);
    }
    auto *headers = static_cast<uint8_t *>(loader_alloc(static_cast<int32_t>(table_size)));
    if (headers == nullptr) {
        fatal_halt(unpack_message_no_phdrs);
    }
    loader_memcpy(headers, destination + phoff, table_size);
    return headers;
}

// One loadable segment's move: size bytes from the file offset source to the
// physical offset target, both counted from the destination's first byte.
struct segment_move {
    uint64_t source;
    uint64_t target;
    uint64_t size;
};

// The move a program header asks for; false for a header of another type.
bool load_segment_move(const uint8_t *ph, segment_move *move) {
    if (load_u32(ph + elf_ph_type_offset) != elf_pt_load) {
        return false;
    }
    move->source = load_u64(ph + elf_ph_offset_offset);
    move->target = load_u64(ph + elf_ph_paddr_offset) - kernel_link_physical_base;
    move->size = load_u64(ph + elf_ph_filesz_offset);
    return true;
}

// The move of the table's header i when it is a loadable segment with bytes
// to move; false otherwise.
bool nonempty_segment_move(const uint8_t *headers, uint16_t i, segment_move *move) {
    return load_segment_move(headers + uint64_t{i} * elf_program_header_size, move) &&
           move->size != 0;
}

// Whether every loadable segment with bytes ends at or below the limit.
bool segments_end_by(const uint8_t *headers, uint16_t phnum, uint64_t limit) {
    for (uint16_t i = 0; i < phnum; i++) {
        segment_move m;
        if (nonempty_segment_move(headers, i, &m) && m.target + m.size > limit) {
            return false;
        }
    }
    return true;
}

// Whether the unpacked data starts with the ELF magic bytes.
bool has_elf_magic(const uint8_t *data) {
    return data[0] == 0x7f && data[1] == 'E' && data[2] == 'L' && data[3] == 'F';
}

// The message the first unsound loadable segment halts with, in table order,
// or null when every one is sound. The checks read only the copy of the
// headers, never the bytes a move changes, so checking them all before the
// first move halts on the same header with the same message as checking each
// just before its own move.
const char *unsound_load_segment(const uint8_t *headers, uint16_t phnum, uint64_t data_length,
                                 uint64_t destination_size) {
    for (uint16_t i = 0; i < phnum; i++) {
        const uint8_t *ph = headers + uint64_t{i} * elf_program_header_size;
        segment_move move;
        if (!load_segment_move(ph, &move)) {
            continue;
        }
        uint64_t align = load_u64(ph + elf_ph_align_offset);
        if ((static_cast<uint32_t>(align) & (kernel_segment_alignment - 1)) != 0) {
            return unpack_message_alignment;
        }
        // The segment's bytes must come from the unpacked data and land in
        // the destination.
        uint64_t paddr = load_u64(ph + elf_ph_paddr_offset);
        if (!range_inside(move.source, move.size, data_length) ||
            paddr < kernel_link_physical_base ||
            !range_inside(move.target, move.size, destination_size)) {
            return unpack_message_not_elf;
        }
    }
    return nullptr;
}

void check_load_segments(const uint8_t *headers, uint16_t phnum, uint64_t data_length,
                         uint64_t destination_size) {
    const char *message = unsound_load_segment(headers, phnum, data_length, destination_size);
    if (message != nullptr) {
        fatal_halt(message);
    }
}

// Moves every loadable segment to its physical offset, in table order. The
// file offset and the physical offset may overlap either way.
void move_segments(uint8_t *destination, const uint8_t *headers, uint16_t phnum) {
    for (uint16_t i = 0; i < phnum; i++) {
        segment_move move;
        if (load_segment_move(headers + uint64_t{i} * elf_program_header_size, &move)) {
            loader_memmove(destination + move.target, destination + move.source, move.size);
        }
    }
}

// ---------------------------------------------------------------------------
// Decoding straight into place.
//
// A kernel core's loadable segments all lie the same distance further into
// the file than they land in the destination: the file's first 2 MiB hold the
// ELF headers and padding. Moving them after the frame fetches the whole
// kernel core from memory once more. When the headers allow, the frame is
// decoded straight into place instead: once the output passes that distance
// (the shift) at a block's end, its first shift bytes are set apart at the
// top of the unpacked data's span, [length - shift, length), the rest moves
// down by the shift, and the decoder goes on there, reading the matches that
// reach back into the set-apart bytes from their copy. The destination then
// holds the file from the shift on at offset 0, which puts every segment's
// bytes where the moves would put them, and the file's first bytes above it;
// the relocation list ends shift bytes below the unpacked length.
//
// The segments' bytes are those of moving after the frame. Bytes that no
// segment covers hold other bytes of the file than they would after the
// moves; they are the kernel core's uninitialised space. Anything the
// placing stage could read differently (a segment reading another's bytes, a
// list that a segment or a field overlaps, a list the road cannot find, a
// field that reaches into a segment from the bytes below it) puts the file
// back in its own layout and takes the moves.

// The road compares every pair of segments: a kernel core has a handful.
constexpr uint16_t straight_road_header_limit = 64;

struct straight_road {
    uint8_t *destination;
    uint64_t data_length;  // the recorded unpacked length
    uint64_t destination_size;
    // The frame: unpacked in place, it lies inside the destination, and the
    // set-apart bytes must not land on it.
    const uint8_t *payload;
    uint64_t packed_length;
    // The program headers' copy and the entry, taken once they are decoded;
    // null before that.
    uint8_t *headers;
    uint16_t phnum;
    uint64_t entry;
    uint64_t shift;
    // Set when the road is not taken: the frame decodes in the file's own
    // layout.
    bool closed;
    // Set once the file's first shift bytes are set apart.
    bool split;
};

// The one distance every non-empty loadable segment moves down by, or 0 when
// they move by different distances, any moves up, there is none, or a move
// writes bytes that a later move reads (after which the later segment's bytes
// would differ).
uint64_t common_shift(const uint8_t *headers, uint16_t phnum) {
    uint64_t shift = 0;
    for (uint16_t i = 0; i < phnum; i++) {
        segment_move m;
        if (!nonempty_segment_move(headers, i, &m)) {
            continue;
        }
        if (m.source <= m.target || (shift != 0 && m.source - m.target != shift)) {
            return 0;
        }
        shift = m.source - m.target;
        for (uint16_t j = 0; j < i; j++) {
            segment_move earlier;
            if (nonempty_segment_move(headers, j, &earlier) && earlier.target < m.source + m.size &&
                m.source < earlier.target + earlier.size) {
                return 0;
            }
        }
    }
    return shift;
}

// Takes the ELF header's fields and a copy of the program headers once they
// are decoded, and finds the shift. Anything the placing stage would halt on
// closes the road, so that it halts after the decoding stage's checks.
void take_headers(straight_road *r, uint64_t produced) {
    const uint8_t *d = r->destination;
    if (produced < elf_header_size) {
        return;
    }
    uint64_t phoff = load_u64(d + elf_phoff_offset);
    uint16_t phnum = load_u16(d + elf_phnum_offset);
    uint64_t table_size = uint64_t{phnum} * elf_program_header_size;
    if (!has_elf_magic(d) || phnum > straight_road_header_limit ||
        !range_inside(phoff, table_size, r->data_length)) {
        r->closed = true;
        return;
    }
    if (!range_inside(phoff, table_size, produced)) {
        return;
    }
    auto *headers = static_cast<uint8_t *>(loader_alloc(static_cast<int32_t>(table_size)));
    if (headers == nullptr) {
        r->closed = true;
        return;
    }
    loader_memcpy(headers, d + phoff, table_size);
    bool sound =
        unsound_load_segment(headers, phnum, r->data_length, r->destination_size) == nullptr;
    uint64_t shift = sound ? common_shift(headers, phnum) : 0;
    // The set-apart bytes take the top shift bytes of the span, clear of the
    // frame.
    uintptr_t top = reinterpret_cast<uintptr_t>(d) + (r->data_length - shift);
    uintptr_t frame = reinterpret_cast<uintptr_t>(r->payload);
    if (shift == 0 || shift > r->data_length / 2 ||
        (frame < top + shift && top < frame + r->packed_length)) {
        loader_free(headers);
        r->closed = true;
        return;
    }
    r->headers = headers;
    r->phnum = phnum;
    r->entry = load_u64(d + elf_entry_offset);
    r->shift = shift;
}

zstd_output_split after_block(void *context, size_t produced) {
    auto *r = static_cast<straight_road *>(context);
    if (r->closed) {
        return {nullptr, 0};
    }
    if (r->headers == nullptr) {
        take_headers(r, produced);
        if (r->headers == nullptr) {
            return {nullptr, 0};
        }
    }
    if (produced < r->shift) {
        return {nullptr, 0};
    }
    // The set-apart bytes must land above everything decoded so far.
    uint64_t top = r->data_length - r->shift;
    if (produced > top) {
        loader_free(r->headers);
        r->headers = nullptr;
        r->closed = true;
        return {nullptr, 0};
    }
    uint8_t *d = r->destination;
    loader_memcpy(d + top, d, r->shift);
    copy_bytes_forward(d, d + r->shift, produced - r->shift);
    r->split = true;
    return {d + top, r->shift};
}

void reverse_bytes(uint8_t *p, uint64_t n) {
    for (uint64_t i = 0, j = n; i + 1 < j; i++, j--) {
        uint8_t t = p[i];
        p[i] = p[j - 1];
        p[j - 1] = t;
    }
}

// Puts the file back in its own layout: its first shift bytes lie at the top
// of the span, the rest below them.
void restore_file_layout(uint8_t *destination, uint64_t data_length, uint64_t shift) {
    reverse_bytes(destination, data_length - shift);
    reverse_bytes(destination + data_length - shift, shift);
    reverse_bytes(destination, data_length);
}

// Starts loading the cache line at an address into the second-level cache;
// a prefetch never faults, so any value will do. The fields' lines come from
// memory: a prefetch into the first-level cache holds one of its few miss
// slots until the line arrives and, beside the loads the processor already
// runs ahead, adds nothing, while the second level keeps more lines in
// flight (the walk takes about 40% less time).
inline void prefetch(uint64_t address) {
    asm volatile("prefetcht1 (%0)" : : "r"(address));
}

// The fields are scattered over the kernel core: each one's cache line is
// asked for this many entries before it is patched.
constexpr uint64_t relocation_prefetch_distance = 64;

// The offset from the destination of the field an entry names, modulo 2^64.
inline uint64_t relocation_target(uint32_t entry) {
    return kernel_relocation_bias +
           static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(entry)));
}

// Starts loading the cache line of the field an entry names.
inline void prefetch_field(const uint8_t *destination, uint32_t entry) {
    prefetch(reinterpret_cast<uintptr_t>(destination) + relocation_target(entry));
}

inline void add_to_field(uint8_t *field, uint64_t width, uint64_t delta) {
    if (width == 4) {
        store_u32(field, load_u32(field) + static_cast<uint32_t>(delta));
    } else {
        store_u64(field, load_u64(field) + delta);
    }
}

// Walks one relocation list backwards from the cursor up to its 0 word,
// adding the virtual offset to each field of the given width. Returns the
// cursor at that 0 word.
uint64_t apply_relocation_list(uint8_t *destination, uint64_t cursor, uint64_t destination_size,
                               uint64_t delta, uint64_t width, const char *outside_message) {
    for (;;) {
        // A list that runs off the start of the data has lost its 0 word.
        if (cursor < 4) {
            fatal_halt(outside_message);
        }
        cursor -= 4;
        // The word that far ahead may lie past the list's end (in the other
        // list or the data): its line is fetched for nothing, harmlessly.
        if (cursor >= 4 * relocation_prefetch_distance) {
            uint32_t ahead = load_u32(destination + cursor - 4 * relocation_prefetch_distance);
            prefetch_field(destination, ahead);
        }
        uint32_t entry = load_u32(destination + cursor);
        if (entry == 0) {
            return cursor;
        }
        uint64_t target = relocation_target(entry);
        if (target > kernel_relocation_window || !range_inside(target, width, destination_size)) {
            fatal_halt(outside_message);
        }
        add_to_field(destination + target, width, delta);
    }
}

// The list is read from the end of the unpacked data backwards: the 32-bit
// entries up to a 0 word, then the 64-bit entries up to another.
void apply_relocations(uint8_t *destination, uint64_t data_length, uint64_t destination_size,
                       uint64_t delta) {
    uint64_t cursor = apply_relocation_list(destination, data_length, destination_size, delta, 4,
                                            unpack_message_reloc32);
    apply_relocation_list(destination, cursor, destination_size, delta, 8, unpack_message_reloc64);
}

// ---------------------------------------------------------------------------
// Moves and relocations in one pass.
//
// Moving the segments streams the whole kernel core through the caches, and
// the relocation walk after it fetches most of it once more, a line for every
// field. The pass below patches each field right after the move has written
// it, while its line is still cached. It gives the same bytes as moving
// everything and then walking the list, and is taken only when that is
// certain:
//  - each list is in ascending order in memory (descending in the walk),
//    every field inside the relocation window and below the list, and no two
//    fields of one list overlap unless they are the same field (adds of one
//    width to one field give the same sum in any order);
//  - no segment lands on the list, so the moves leave the list as it was
//    read;
//  - a field is patched only once no move reads or writes any of its bytes
//    again (below the frontier, the lowest offset the remaining moves touch);
//  - a 64-bit field is patched only after every 32-bit field that may
//    overlap it, as the walk's order has it.
// Anything else takes the moves and then the walk, which halt as they must.

// Where the two lists' entries not yet applied lie: offsets from the
// destination, in ascending memory order (lowest field first). Found whole
// by find_orderly_lists; the one pass advances next32 and next64.
struct relocation_lists {
    uint64_t next64;
    uint64_t end64;
    uint64_t next32;
    uint64_t end32;
};

// Walks one list back from the cursor to its 0 word without patching
// anything. True when the list has its 0 word, each field lies at or below
// the one walked before it (the same field, or at least a width lower) and
// none lies below the destination; gives the offset of the 0 word and the
// highest field's offset (INT64_MIN for an empty list, which every bound
// passes).
bool scan_orderly_list(const uint8_t *destination, uint64_t cursor, uint64_t width,
                       uint64_t *zero_word, int64_t *highest) {
    // Signed offsets from the destination are exact for every entry, and
    // order the fields as the entries are ordered.
    constexpr int64_t bias = static_cast<int64_t>(kernel_relocation_bias);
    int64_t step = static_cast<int64_t>(width);
    if (cursor < 4) {
        return false;
    }
    cursor -= 4;
    uint32_t entry = load_u32(destination + cursor);
    if (entry == 0) {
        *zero_word = cursor;
        *highest = INT64_MIN;
        return true;
    }
    int64_t top = bias + static_cast<int32_t>(entry);
    int64_t above = top;
    for (;;) {
        if (cursor < 4) {
            return false;
        }
        cursor -= 4;
        entry = load_u32(destination + cursor);
        if (entry == 0) {
            break;
        }
        int64_t target = bias + static_cast<int32_t>(entry);
        if (target != above && target > above - step) {
            return false;
        }
        above = target;
    }
    // The last field walked is the lowest.
    if (above < 0) {
        return false;
    }
    *zero_word = cursor;
    *highest = top;
    return true;
}

// Finds both lists and checks that they are in the shape the one-pass walk
// needs: in order, every field inside the window and below the lists.
bool find_orderly_lists(const uint8_t *destination, uint64_t data_length, relocation_lists *lists) {
    uint64_t zero32 = 0;
    uint64_t zero64 = 0;
    int64_t highest32 = 0;
    int64_t highest64 = 0;
    if (!scan_orderly_list(destination, data_length, 4, &zero32, &highest32) ||
        !scan_orderly_list(destination, zero32, 8, &zero64, &highest64)) {
        return false;
    }
    constexpr int64_t window = static_cast<int64_t>(kernel_relocation_window);
    int64_t below = static_cast<int64_t>(zero64);
    if (highest32 > window || highest32 + 4 > below || highest64 > window ||
        highest64 + 8 > below) {
        return false;
    }
    *lists = {zero64 + 4, zero32, zero32 + 4, data_length};
    return true;
}

// The moves the one pass can make, in table order: each with the lowest
// offset that the moves after it touch.
constexpr uint32_t one_pass_move_limit = 8;
struct move_plan {
    segment_move moves[one_pass_move_limit];
    uint64_t later_lowest[one_pass_move_limit];
    uint32_t count;
};

// Past every field the lists can name: patching below it patches them all.
constexpr uint64_t frontier_past_all = kernel_relocation_window + 8;

// False when a segment lands on the lists or there are more moves than the
// plan holds.
bool plan_moves(const uint8_t *headers, uint16_t phnum, uint64_t lists_start, move_plan *plan) {
    if (!segments_end_by(headers, phnum, lists_start)) {
        return false;
    }
    plan->count = 0;
    for (uint16_t i = 0; i < phnum; i++) {
        segment_move move;
        if (!nonempty_segment_move(headers, i, &move)) {
            continue;
        }
        if (plan->count == one_pass_move_limit) {
            return false;
        }
        plan->moves[plan->count++] = move;
    }
    uint64_t lowest = frontier_past_all;
    for (uint32_t i = plan->count; i-- > 0;) {
        plan->later_lowest[i] = lowest;
        const segment_move &m = plan->moves[i];
        lowest = min_u64(lowest, min_u64(m.source, m.target));
    }
    return true;
}

// Patches the fields of one width from the cursor up to the first that ends
// above the frontier; returns the cursor there.
template <uint64_t width>
uint64_t patch_list_below(uint8_t *destination, uint64_t next, uint64_t end, uint64_t frontier,
                          uint64_t delta) {
    // The fields ascend with the entries: when the last of a run of them
    // ends below the frontier, so does every one before it.
    constexpr uint64_t run = 16;
    while (end - next >= 4 * run &&
           relocation_target(load_u32(destination + next + 4 * (run - 1))) + width <= frontier) {
        // Fields lie far apart, and a core decoded straight into place has
        // long left the caches: the lines of the fields that many entries
        // ahead are asked for while this run is patched.
        if (end - next >= 4 * (run + relocation_prefetch_distance)) {
            for (uint64_t i = 0; i < run; i++) {
                uint32_t ahead =
                    load_u32(destination + next + 4 * (relocation_prefetch_distance + i));
                prefetch_field(destination, ahead);
            }
        }
        for (uint64_t i = 0; i < run; i++, next += 4) {
            add_to_field(destination + relocation_target(load_u32(destination + next)), width,
                         delta);
        }
    }
    for (; next != end; next += 4) {
        uint64_t target = relocation_target(load_u32(destination + next));
        if (target + width > frontier) {
            break;
        }
        add_to_field(destination + target, width, delta);
    }
    return next;
}

// Patches every field that ends at or below the frontier and has not been
// patched yet.
void patch_below(uint8_t *destination, relocation_lists *c, uint64_t frontier, uint64_t delta) {
    c->next32 = patch_list_below<4>(destination, c->next32, c->end32, frontier, delta);
    // A 64-bit field waits for the 32-bit fields that begin below its end:
    // the walk would patch them first.
    if (c->next32 != c->end32) {
        frontier = min_u64(frontier, relocation_target(load_u32(destination + c->next32)));
    }
    c->next64 = patch_list_below<8>(destination, c->next64, c->end64, frontier, delta);
}

// Bytes a move copies between two patching rounds: small enough that the
// lines just written are still in the nearest caches.
constexpr uint64_t move_step = 0x10000;

// Makes the planned moves in table order and patches each field as soon as
// the moves are done with it.
void place_and_relocate(uint8_t *destination, const move_plan &plan, relocation_lists cursor,
                        uint64_t delta) {
    for (uint32_t i = 0; i < plan.count; i++) {
        const segment_move &m = plan.moves[i];
        uint8_t *to = destination + m.target;
        const uint8_t *from = destination + m.source;
        uint64_t distance = m.target - m.source;
        if (distance < m.size && distance != 0) {
            // Moving up over itself: only the finished move frees its bytes.
            copy_bytes_backward(to, from, m.size);
        } else {
            // Moving down or apart: the bytes below the step just made are
            // done with.
            uint64_t lowest = min_u64(m.source, m.target);
            for (uint64_t done = 0; done < m.size;) {
                uint64_t step = min_u64(move_step, m.size - done);
                copy_bytes_forward(to + done, from + done, step);
                done += step;
                patch_below(destination, &cursor, min_u64(lowest + done, plan.later_lowest[i]),
                            delta);
            }
        }
        patch_below(destination, &cursor, plan.later_lowest[i], delta);
    }
    // Without any move, this patches every field.
    patch_below(destination, &cursor, frontier_past_all, delta);
}

// Whether a field of an ascending list [next, end) begins below the offset
// and reaches past it. Only the last field that begins below it can.
template <uint64_t width>
bool field_reaches_across(const uint8_t *destination, uint64_t next, uint64_t end,
                          uint64_t offset) {
    uint64_t below = 0;
    uint64_t count = (end - next) / 4;
    while (below < count) {
        uint64_t middle = below + (count - below) / 2;
        if (relocation_target(load_u32(destination + next + 4 * middle)) < offset) {
            below = middle + 1;
        } else {
            count = middle;
        }
    }
    return below != 0 &&
           relocation_target(load_u32(destination + next + 4 * (below - 1))) + width > offset;
}

// Whether a field begins below a segment's place and reaches into it: its
// add carries from bytes outside the segments, which differ from those the
// moves leave there.
bool field_reaches_into_a_segment(const straight_road &r, const relocation_lists &lists) {
    for (uint16_t i = 0; i < r.phnum; i++) {
        segment_move m;
        if (nonempty_segment_move(r.headers, i, &m) &&
            (field_reaches_across<4>(r.destination, lists.next32, lists.end32, m.target) ||
             field_reaches_across<8>(r.destination, lists.next64, lists.end64, m.target))) {
            return true;
        }
    }
    return false;
}

// Relocates a kernel core decoded straight into place. False, with nothing
// changed, when the lists are not in the shape the walk over them needs, a
// segment lands on the list where the moves would have left it or a field
// reaches into a segment from below.
bool relocate_in_place(const straight_road &r, uint64_t delta) {
    uint64_t span = r.data_length - r.shift;
    relocation_lists lists;
    if (!find_orderly_lists(r.destination, span, &lists)) {
        return false;
    }
    // The list lies shift bytes higher after the moves.
    if (!segments_end_by(r.headers, r.phnum, lists.next64 - 4 + r.shift)) {
        return false;
    }
    if (field_reaches_into_a_segment(r, lists)) {
        return false;
    }
    patch_below(r.destination, &lists, frontier_past_all, delta);
    return true;
}

}  // namespace

const char *unpack_decode_error_message(uint32_t zstd_error) {
    switch (zstd_error) {
        case zstd_error_memory_allocation:
            return unpack_message_out_of_memory;
        case zstd_error_prefix_unknown:
            return unpack_message_wrong_magic;
        case zstd_error_corruption_detected:
        case zstd_error_checksum_wrong:
        case zstd_error_dst_size_too_small:
            return unpack_message_corrupt;
        default:
            return unpack_message_probably_corrupt;
    }
}

int64_t unpack_kernel_payload(const core_payload_view &payload, uint8_t *destination,
                              uint64_t destination_size, uint64_t virtual_address,
                              unpack_error_routine error) {
    // Without a recorded length the top of the span is not known before
    // the frame ends.
    straight_road road = {destination,
                          payload.unpacked_length,
                          destination_size,
                          payload.payload,
                          payload.packed_length,
                          nullptr,
                          0,
                          0,
                          0,
                          payload.unpacked_length == 0,
                          false};
    zstd_block_watch watch = {after_block, &road};
    uint64_t data_length = decode_payload(payload, destination, destination_size, watch, error);
    if (data_length == 0) {
        if (road.headers != nullptr) {
            loader_free(road.headers);
        }
        return -1;
    }
    uint64_t delta = virtual_address - kernel_link_physical_base;
    if (road.split) {
        if (delta == 0 || relocate_in_place(road, delta)) {
            loader_free(road.headers);
            return static_cast<int64_t>(road.entry - kernel_link_physical_base);
        }
        restore_file_layout(destination, data_length, road.shift);
    }
    if (road.headers != nullptr) {
        loader_free(road.headers);
    }

    if (data_length < elf_header_size || !has_elf_magic(destination)) {
        fatal_halt(unpack_message_not_elf);
    }
    uint64_t entry = load_u64(destination + elf_entry_offset);
    uint16_t phnum = load_u16(destination + elf_phnum_offset);
    uint8_t *headers = copy_program_headers(destination, data_length,
                                            load_u64(destination + elf_phoff_offset), phnum);
    check_load_segments(headers, phnum, data_length, destination_size);
    int64_t entry_offset = static_cast<int64_t>(entry - kernel_link_physical_base);

    relocation_lists lists;
    move_plan plan;
    if (delta != 0 && find_orderly_lists(destination, data_length, &lists) &&
        plan_moves(headers, phnum, lists.next64 - 4, &plan)) {
        loader_free(headers);
        place_and_relocate(destination, plan, lists, delta);
        return entry_offset;
    }
    move_segments(destination, headers, phnum);
    loader_free(headers);
    if (delta == 0) {
        return entry_offset;
    }
    apply_relocations(destination, data_length, destination_size, delta);
    return entry_offset;
}
