// Throws random kernel cores at the unpacker. Each input describes a small
// ELF64 file of a few loadable segments (now and then other headers, empty or
// unsound ones), its relocation list, the zstd library's options for packing
// it, where the payload lies (its own buffer or the top of the destination)
// and the virtual address, and sometimes a damaged byte, a cut frame or a
// wrong recorded length. Every input is some such description: bytes past
// the end read as 0.
//
// A plain reading of the same payload says how the unpack must end: the
// library decodes the frame, every loadable segment is moved in table order
// in a copy of the destination, and the list is walked from the end, each
// field patched before the next entry is read. Then:
//  - the unpacker never touches memory outside its buffers (AddressSanitizer
//    sees the destination and an own-buffer payload at their exact sizes) and
//    gives back every heap block;
//  - where the reading accepts, the unpacker returns its entry, and every
//    byte a segment covers is the reading's. Bytes outside the segments may
//    differ: decoded straight into place, they hold other bytes of the file
//    than the moves leave. The destination as a whole must be that of one of
//    the two readings, the moves' or the straight one (the file from the
//    shift on at offset 0, its first shift bytes at the top of the span, the
//    list walked from there);
//  - where the reading halts, the unpacker halts with the same message, and
//    where the reading's decode fails, the unpacker reports an error of the
//    decoding stage and returns.
// The only refusals the reading does not make are the decoder's own: its
// stricter format rules (zstd_dctx_strict_refusal) and its largest window,
// which a damaged frame header may pass, and a program-header copy too large
// for the loader heap. The library's known refusals of sound frames
// (zstd_reference_errata.h) excuse the unpacker from reporting an error.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zstd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "boot/common/heap.h"
#include "boot/common/unpack.h"
#include "lib/zstd/zstd_decode.h"
#include "lib/zstd/zstd_reference_errata.h"
#include "tests/fakes/cpu/fake_cpu.h"
#include "tests/support/fuzz_input.h"
#include "tests/support/unpack_test_support.h"

namespace {

constexpr uint64_t physical_base = kernel_link_physical_base;

// Bulk bytes (segment contents that do not compress, wild values) come from
// a generator seeded by the input.
struct bulk_bytes {
    uint64_t state;

    uint64_t next() {
        state += 0x9e3779b97f4a7c15;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
        z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
        return z ^ (z >> 31);
    }
};

void put16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}
void put64(uint8_t *p, uint64_t v) {
    put32(p, static_cast<uint32_t>(v));
    put32(p + 4, static_cast<uint32_t>(v >> 32));
}
uint32_t get32(const uint8_t *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint64_t get64(const uint8_t *p) {
    return uint64_t{get32(p)} | uint64_t{get32(p + 4)} << 32;
}

[[noreturn]] void finding(const char *what) {
    fprintf(stderr, "unpack_fuzz: %s\n", what);
    fflush(stderr);
    abort();
}

// ---------------------------------------------------------------------------
// The kernel core.

struct program_header {
    uint32_t type;
    uint64_t offset;
    uint64_t paddr;
    uint64_t filesz;
    uint64_t align;
};

// Fills [from, to) of the file with runs of bytes that do not compress,
// copies of earlier bytes (often of the file's first shift bytes, so that
// matches reach back across the point where the straight road splits the
// output), runs of one byte and bytes of the input.
void fill_contents(std::vector<uint8_t> &file, uint64_t from, uint64_t to, uint64_t shift,
                   fuzz_input &in, bulk_bytes &bulk) {
    uint64_t pos = from;
    while (pos < to) {
        uint8_t kind = in.byte();
        uint64_t length =
            std::min<uint64_t>(to - pos, uint64_t{1 + in.byte() % 16u} << (3 + kind % 8));
        uint8_t *out = file.data() + pos;
        switch ((kind >> 3) % 4) {
            case 0:
                for (uint64_t i = 0; i < length; i++) {
                    out[i] = static_cast<uint8_t>(bulk.next());
                }
                break;
            case 1: {
                uint64_t source = (kind & 0x20) != 0 && shift != 0
                                      ? bulk.next() % std::min(shift, pos)
                                      : pos - 1 - bulk.next() % std::min<uint64_t>(pos, 0x40000);
                // Byte by byte: a copy that overlaps itself repeats.
                for (uint64_t i = 0; i < length; i++) {
                    out[i] = file[source + i];
                }
                break;
            }
            case 2:
                memset(out, in.byte(), length);
                break;
            default:
                for (uint64_t i = 0; i < length; i++) {
                    out[i] = in.byte();
                }
                break;
        }
        pos += length;
    }
}

// Headers other than loadable segments with bytes: notes, a stack marker,
// null entries and empty loadable segments.
program_header other_header(fuzz_input &in) {
    static constexpr uint32_t types[] = {4, 0x6474e551, 0, elf_pt_load};
    uint8_t pick = in.byte();
    program_header h = {types[pick % 4], 16u * in.byte(), physical_base + 16u * in.byte(), 0,
                        (pick & 4) != 0 && pick % 4 != 3 ? 4 : kernel_segment_alignment};
    if (h.type != elf_pt_load) {
        h.filesz = 16u * in.byte();
    }
    return h;
}

// A loadable segment at the cursor in the file, moving down by the shift,
// now and then changed so that it moves otherwise or is unsound.
program_header load_header(fuzz_input &in, bulk_bytes &bulk, uint64_t shift, uint64_t *cursor) {
    uint8_t shape = in.byte();
    uint8_t count = in.byte();
    uint64_t size = uint64_t{1 + count % 64u} * (16u << (shape % 9));
    if ((shape >> 4) == 15) {
        size = 0;
    }
    uint64_t gap = ((shape >> 4) & 3) == 3 ? 16u * in.byte() : 0;
    program_header h = {elf_pt_load, *cursor + gap, 0, size, kernel_segment_alignment};
    h.paddr = physical_base + h.offset - shift;
    *cursor = h.offset + size;
    static constexpr uint64_t aligns[] = {0x1000, 0, 0x400000, 0x100001000, 1, 0x100200000};
    uint8_t change = in.byte();
    switch (change % 128) {
        case 1:
            h.paddr += 16u * in.byte();
            break;
        case 2:
            h.paddr = std::max(physical_base, h.paddr - 16u * in.byte());
            break;
        case 3:
            h.paddr = physical_base + 16u * in.u16();
            break;
        case 4:
            h.paddr = physical_base - 16u * (1 + in.byte());
            break;
        case 5:
            h.align = aligns[(change >> 6) % 6];
            break;
        case 6:
            h.type = 4;
            break;
        case 7:
            h.offset += 16u * in.byte();
            break;
        case 8:
            h.filesz = uint64_t{in.u32()} << 12;
            break;
        case 9:
            h.paddr = physical_base + h.offset;
            break;
        case 10:
            h.offset = 16u * in.u16();
            break;
        case 11:
            h.paddr = bulk.next();
            break;
        default:
            break;
    }
    return h;
}

uint32_t entry_for(uint64_t offset) {
    return static_cast<uint32_t>(0x81000000 + offset);
}

// Relocation entries of one width, mostly for fields inside the loadable
// segments' places, in ascending order without overlapping fields; now and
// then anywhere, wild, overlapping or unsorted.
std::vector<uint32_t> relocation_entries(fuzz_input &in, bulk_bytes &bulk,
                                         const std::vector<program_header> &loads, uint64_t span,
                                         uint64_t width) {
    uint8_t shape = in.byte();
    uint32_t count = (shape & 7) * (1 + in.byte() % 8u);
    if ((shape & 8) != 0) {
        count *= 16;
    }
    std::vector<uint32_t> entries;
    for (uint32_t i = 0; i < count; i++) {
        uint8_t pick = in.byte();
        uint64_t r = bulk.next();
        // Most lists name only fields inside the segments' places.
        bool strays = (shape & 0xc0) == 0xc0;
        if ((!strays || pick % 16 < 13) && !loads.empty()) {
            const program_header &h = loads[(pick >> 3) % loads.size()];
            uint64_t room = h.filesz >= width ? h.filesz - width + 1 : 1;
            entries.push_back(entry_for(h.paddr - physical_base + r % room));
        } else if (pick % 16 == 13 && !loads.empty()) {
            // Across the start of a segment's place: the bytes below it are
            // not the segment's.
            const program_header &h = loads[(pick >> 4) % loads.size()];
            entries.push_back(entry_for(h.paddr - physical_base - 1 - r % (width - 1)));
        } else if (pick % 16 == 14) {
            entries.push_back(entry_for(r % (span + 64)));
        } else {
            entries.push_back(static_cast<uint32_t>(r));
        }
    }
    switch ((shape >> 4) % 8) {
        case 0:
            break;
        case 1:
            std::sort(entries.begin(), entries.end());
            break;
        default: {
            std::sort(entries.begin(), entries.end());
            std::vector<uint32_t> apart;
            for (uint32_t e : entries) {
                if (apart.empty() || e == apart.back() || e >= apart.back() + width) {
                    apart.push_back(e);
                }
            }
            entries = apart;
            break;
        }
    }
    return entries;
}

struct kernel_core {
    // The ELF file followed by its relocation list.
    std::vector<uint8_t> data;
    // Bytes of destination that every sound segment's place fits in.
    uint64_t span;
};

kernel_core build_core(fuzz_input &in, bulk_bytes &bulk) {
    uint8_t layout = in.byte();
    uint32_t loads = 1 + layout % 4;
    uint32_t others = (layout >> 2) % 3;
    uint8_t header_change = in.byte();
    if (header_change % 32 == 2) {
        // Past the number of headers the straight road compares.
        others += 62;
    } else if (header_change % 32 == 6) {
        // More segments with bytes than the moves' one pass plans for.
        loads += 6;
    }
    uint32_t count = loads + others;
    uint64_t table_end = elf_header_size + uint64_t{count} * elf_program_header_size;

    uint8_t shift_pick = in.byte();
    uint64_t shift;
    switch (shift_pick % 8) {
        case 4:
        case 5:
            shift = table_end + 16u * in.byte();
            break;
        case 6:
            // May put segments over the headers.
            shift = 8u * in.byte();
            break;
        case 7:
            shift = (shift_pick >> 3) % 4 == 0 ? 0x200000 : 0x20000;
            break;
        default:
            shift = 0x1000u * (1 + (shift_pick >> 3) % 16);
            break;
    }
    if (shift_pick % 8 != 6) {
        shift = std::max(shift, table_end);
    }

    std::vector<program_header> headers;
    std::vector<program_header> load_list;
    uint64_t cursor = shift;
    for (uint32_t i = 0; i < loads; i++) {
        headers.push_back(load_header(in, bulk, shift, &cursor));
        if (headers.back().type == elf_pt_load) {
            load_list.push_back(headers.back());
        }
    }
    // Segments that lie in the file in the other order than in the table:
    // moving down by the same distance, a later one reads bytes an earlier
    // one has written.
    if ((layout & 0x20) != 0) {
        std::reverse(headers.begin(), headers.end());
    }
    for (uint32_t i = 0; i < others; i++) {
        uint32_t at = in.byte() % (headers.size() + 1);
        headers.insert(headers.begin() + at, other_header(in));
    }
    uint64_t file_size = std::max(cursor, table_end);
    if ((layout & 0x10) != 0) {
        file_size += 16u * in.byte();
    }

    std::vector<uint8_t> file(file_size, 0);
    memcpy(file.data(),
           "\x7f"
           "ELF\x02\x01\x01",
           7);
    if (header_change % 32 == 3) {
        file[1 + header_change / 16 % 3] ^= 0x20;
    }
    put16(&file[0x10], 2);   // ET_EXEC
    put16(&file[0x12], 62);  // x86-64
    uint64_t entry = header_change / 16 == 15 ? bulk.next() : physical_base + 16u * in.u16();
    put64(&file[elf_entry_offset], entry);
    uint64_t phoff = header_change % 32 == 4 ? 8u * in.u16() : elf_header_size;
    uint16_t phnum = static_cast<uint16_t>(header_change % 32 == 5 ? in.u16() : count);
    put64(&file[elf_phoff_offset], phoff);
    put16(&file[elf_phnum_offset], phnum);
    auto write_table = [&] {
        for (uint32_t i = 0; i < count; i++) {
            uint64_t at = phoff + uint64_t{i} * elf_program_header_size;
            if (at > file_size || file_size - at < elf_program_header_size) {
                break;
            }
            const program_header &h = headers[i];
            put32(&file[at + elf_ph_type_offset], h.type);
            put64(&file[at + elf_ph_offset_offset], h.offset);
            put64(&file[at + elf_ph_paddr_offset], h.paddr);
            put64(&file[at + elf_ph_filesz_offset], h.filesz);
            put64(&file[at + 0x28], h.filesz);
            put64(&file[at + elf_ph_align_offset], h.align);
        }
    };
    write_table();
    // The file's first shift bytes are mostly headers and zeros, as in a
    // kernel core; now and then they hold contents of their own.
    if ((shift_pick & 0x80) != 0) {
        fill_contents(file, table_end, std::min(shift, file_size), shift, in, bulk);
    }
    fill_contents(file, std::min(std::max(shift, table_end), file_size), file_size, shift, in,
                  bulk);
    if (phoff != elf_header_size) {
        write_table();
    }

    uint64_t span = file_size;
    for (const program_header &h : headers) {
        if (h.type == elf_pt_load && h.paddr >= physical_base &&
            h.paddr - physical_base < 0x800000 && h.filesz < 0x800000) {
            span = std::max(span, h.paddr - physical_base + h.filesz);
        }
    }
    std::vector<uint32_t> relocs32 = relocation_entries(in, bulk, load_list, span, 4);
    std::vector<uint32_t> relocs64 = relocation_entries(in, bulk, load_list, span, 8);
    uint8_t tail = in.byte();
    std::vector<uint32_t> words;
    // Without its leading 0 word the 64-bit list runs on into the file.
    if (tail % 32 != 31) {
        words.push_back(0);
    }
    words.insert(words.end(), relocs64.begin(), relocs64.end());
    if (tail % 32 != 30) {
        words.push_back(0);
    }
    words.insert(words.end(), relocs32.begin(), relocs32.end());
    file.resize(file_size + 4 * words.size());
    for (size_t i = 0; i < words.size(); i++) {
        put32(&file[file_size + 4 * i], words[i]);
    }
    // The last header's segment reaches to the end of the data, over the
    // list.
    uint64_t last = phoff + uint64_t{count - 1} * elf_program_header_size;
    if (tail % 32 == 29 && headers.back().offset < file.size() && last < file_size &&
        file_size - last >= elf_program_header_size) {
        put64(&file[last + elf_ph_filesz_offset], file.size() - headers.back().offset);
    }
    span = std::max<uint64_t>(span, file.size());
    return {std::move(file), span};
}

// ---------------------------------------------------------------------------
// Packing.

struct pack_options {
    int level;
    bool checksum;
    int window_log;  // 0: the level's own
    // Input bytes between flushes, each of which ends a block; 0: none.
    size_t flush_every;
    // One call for the whole file, which records the content size.
    bool one_shot;
};

// The choices of a run other than the kernel core's.
struct run_choices {
    uint8_t pack_flags;
    uint8_t level;
    uint8_t window;
    uint8_t flush;
    // Bits 0-1: in place (3) or in its own buffer; 2-3: the virtual
    // address; 4-6: the destination's room.
    uint8_t place;
    uint8_t room;
    uint32_t address;
    uint8_t damage;
    uint8_t damage_value;
    uint32_t damage_at;
};

run_choices read_choices(fuzz_input &in) {
    run_choices c;
    c.pack_flags = in.byte();
    c.level = in.byte();
    c.window = in.byte();
    c.flush = in.byte();
    c.place = in.byte();
    c.room = in.byte();
    c.address = in.u32();
    c.damage = in.byte();
    c.damage_value = in.byte();
    c.damage_at = in.u32();
    return c;
}

pack_options packing(const run_choices &c, size_t size) {
    int level = 1 + c.level % 19;
    // The higher levels are slow on larger files.
    if (size > 0x40000 && level > 3) {
        level = 1 + level % 3;
    } else if (size > 0x8000 && level > 9) {
        level = 1 + level % 9;
    }
    pack_options o = {level, (c.pack_flags & 1) != 0, 0, 0, (c.pack_flags >> 4) % 8 == 7};
    if ((c.pack_flags & 2) != 0) {
        o.window_log = 10 + c.window % 18;
    }
    if ((c.pack_flags >> 2) % 4 != 0) {
        o.flush_every = size_t{512} << (c.flush % 8);
    }
    return o;
}

void check_zstd(size_t result) {
    if (ZSTD_isError(result)) {
        finding(ZSTD_getErrorName(result));
    }
}

// The frame and the 4-byte trailer that holds the unpacked length.
std::vector<uint8_t> pack(const std::vector<uint8_t> &data, const pack_options &o) {
    static ZSTD_CCtx *cctx = ZSTD_createCCtx();
    check_zstd(ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters));
    check_zstd(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, o.level));
    check_zstd(ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, o.checksum ? 1 : 0));
    if (o.window_log != 0) {
        check_zstd(ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, o.window_log));
    }
    std::vector<uint8_t> out(ZSTD_compressBound(data.size()) + data.size() / 64 + 4096);
    size_t frame_size = 0;
    if (o.one_shot) {
        frame_size = ZSTD_compress2(cctx, out.data(), out.size(), data.data(), data.size());
        check_zstd(frame_size);
    } else {
        check_zstd(ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0));
        ZSTD_outBuffer sink = {out.data(), out.size(), 0};
        size_t step = o.flush_every != 0 ? o.flush_every : data.size();
        for (size_t pos = 0; pos < data.size(); pos += step) {
            ZSTD_inBuffer source = {data.data() + pos, std::min(step, data.size() - pos), 0};
            ZSTD_EndDirective mode = o.flush_every != 0 ? ZSTD_e_flush : ZSTD_e_continue;
            size_t left;
            do {
                left = ZSTD_compressStream2(cctx, &sink, &source, mode);
                check_zstd(left);
            } while (source.pos < source.size || (mode == ZSTD_e_flush && left != 0));
        }
        ZSTD_inBuffer none = {nullptr, 0, 0};
        size_t left;
        do {
            left = ZSTD_compressStream2(cctx, &sink, &none, ZSTD_e_end);
            check_zstd(left);
        } while (left != 0);
        frame_size = sink.pos;
    }
    out.resize(frame_size + 4);
    put32(&out[frame_size], static_cast<uint32_t>(data.size()));
    return out;
}

// The lowest offset from the destination's start at which the frame may lie
// when it is unpacked in place: while a block is decoded, the decoder writes
// up to the block maximum and 32 bytes past its output so far, which must
// stay below the block's header. The output before each block comes from the
// library's streaming decoder fed block by block. False when the frame is not
// one to unpack in place.
bool lowest_in_place_start(const std::vector<uint8_t> &payload, uint64_t length, uint64_t *lowest) {
    const uint8_t *frame = payload.data();
    size_t size = payload.size() - 4;
    size_t pos = 0;
    bool single_segment = false;
    uint64_t content_size = 0;
    if (!zstd_errata::frame_header_of(frame, size, pos, single_segment, content_size)) {
        return false;
    }
    uint64_t window = content_size;
    if (!single_segment) {
        uint64_t base = uint64_t{1} << (10 + (frame[5] >> 3));
        window = base + base / 8 * (frame[5] & 7);
    }
    uint64_t block_max = std::min<uint64_t>(std::max<uint64_t>(window, 1024), 0x20000);
    bool checksum = (frame[4] & 4) != 0;

    static ZSTD_DCtx *dctx = ZSTD_createDCtx();
    check_zstd(ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only));
    std::vector<uint8_t> out(length);
    ZSTD_outBuffer sink = {out.data(), out.size(), 0};
    ZSTD_inBuffer source = {frame, pos, 0};
    uint64_t need = 0;
    for (;;) {
        if (size - pos < 3) {
            return false;
        }
        uint32_t header =
            uint32_t{frame[pos]} | uint32_t{frame[pos + 1]} << 8 | uint32_t{frame[pos + 2]} << 16;
        uint32_t type = (header >> 1) & 3;
        bool last = (header & 1) != 0;
        if (type == 3) {
            return false;
        }
        uint64_t reach = sink.pos + block_max + 32;
        if (reach > pos) {
            need = std::max(need, reach - pos);
        }
        size_t end = pos + 3 + (type == 1 ? 1 : header >> 3) + (last && checksum ? 4 : 0);
        if (end > size) {
            return false;
        }
        source.size = end;
        while (source.pos < source.size) {
            size_t r = ZSTD_decompressStream(dctx, &sink, &source);
            if (ZSTD_isError(r) || (r == 0 && source.pos < source.size)) {
                return false;
            }
        }
        if (last) {
            break;
        }
        pos = end;
    }
    if (sink.pos != length) {
        return false;
    }
    *lowest = need;
    return true;
}

// ---------------------------------------------------------------------------
// The plain reading.

enum class ending { entry, error_return, halt };

// Walks the list that ends at `end` from there backwards: the 32-bit entries
// up to a 0 word, then the 64-bit entries up to another, each field patched
// before the next entry is read. Returns the message of the halt the walk
// comes to, or null.
const char *walk_relocations(std::vector<uint8_t> &d, uint64_t end, uint64_t delta) {
    uint64_t cursor = end;
    for (uint64_t width : {uint64_t{4}, uint64_t{8}}) {
        const char *outside = width == 4 ? unpack_message_reloc32 : unpack_message_reloc64;
        for (;;) {
            if (cursor < 4) {
                return outside;
            }
            cursor -= 4;
            uint32_t e = get32(&d[cursor]);
            if (e == 0) {
                break;
            }
            uint64_t at = kernel_relocation_bias +
                          static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(e)));
            if (at > kernel_relocation_window || at > d.size() || d.size() - at < width) {
                return outside;
            }
            if (width == 4) {
                put32(&d[at], get32(&d[at]) + static_cast<uint32_t>(delta));
            } else {
                put64(&d[at], get64(&d[at]) + delta);
            }
        }
    }
    return nullptr;
}

struct reading {
    ending how;
    const char *halt;  // the halt's message
    int64_t entry;
    // The program-header copy may not fit the loader heap, which the
    // unpacker then halts on.
    bool headers_beyond_heap;
    uint64_t length;               // unpacked bytes
    std::vector<uint8_t> decoded;  // the file and its list
    std::vector<uint8_t> placed;   // the destination afterwards
    // Where each loadable segment lands: (offset, size).
    std::vector<std::pair<uint64_t, uint64_t>> places;
    // The distance the first loadable segment with bytes moves down; 0 when
    // it moves up or there is none.
    uint64_t first_shift;
};

bool inside(uint64_t offset, uint64_t length, uint64_t limit) {
    return offset <= limit && length <= limit - offset;
}

bool legacy_magic(const uint8_t *p, size_t n) {
    return n >= 4 && get32(p) >= 0xfd2fb51e && get32(p) <= 0xfd2fb527;
}

reading plain_reading(const uint8_t *payload, uint32_t packed_length, uint32_t recorded,
                      const std::vector<uint8_t> &destination, uint64_t delta) {
    static ZSTD_DCtx *dctx = ZSTD_createDCtx();
    reading r = {ending::error_return, nullptr, -1, false, 0, {}, {}, {}, 0};
    uint64_t capacity = recorded != 0 ? recorded : destination.size();
    if (capacity > destination.size() || legacy_magic(payload, packed_length)) {
        return r;
    }
    size_t frame = ZSTD_findFrameCompressedSize(payload, packed_length);
    if (ZSTD_isError(frame)) {
        return r;
    }
    r.decoded.resize(capacity);
    check_zstd(ZSTD_DCtx_reset(dctx, ZSTD_reset_session_and_parameters));
    size_t length = ZSTD_decompressDCtx(dctx, r.decoded.data(), capacity, payload, frame);
    if (ZSTD_isError(length) || (recorded != 0 && length != recorded)) {
        return r;
    }
    r.decoded.resize(length);
    r.length = length;

    r.how = ending::halt;
    r.halt = unpack_message_not_elf;
    const uint8_t *file = r.decoded.data();
    if (length < elf_header_size || memcmp(file, "\x7f\x45\x4c\x46", 4) != 0) {
        return r;
    }
    uint64_t phoff = get64(file + elf_phoff_offset);
    uint32_t phnum = uint32_t{file[elf_phnum_offset]} | uint32_t{file[elf_phnum_offset + 1]} << 8;
    uint64_t table_size = uint64_t{phnum} * elf_program_header_size;
    if (!inside(phoff, table_size, length)) {
        return r;
    }
    r.headers_beyond_heap = table_size >= loader_heap_arena_size / 2;
    std::vector<uint8_t> table(file + phoff, file + phoff + table_size);
    for (uint32_t i = 0; i < phnum; i++) {
        const uint8_t *ph = &table[uint64_t{i} * elf_program_header_size];
        if (get32(ph + elf_ph_type_offset) != elf_pt_load) {
            continue;
        }
        uint64_t source = get64(ph + elf_ph_offset_offset);
        uint64_t paddr = get64(ph + elf_ph_paddr_offset);
        uint64_t size = get64(ph + elf_ph_filesz_offset);
        if ((get64(ph + elf_ph_align_offset) & (kernel_segment_alignment - 1)) != 0) {
            r.halt = unpack_message_alignment;
            return r;
        }
        if (!inside(source, size, length) || paddr < physical_base ||
            !inside(paddr - physical_base, size, destination.size())) {
            return r;
        }
        if (r.first_shift == 0 && size != 0 && source > paddr - physical_base) {
            r.first_shift = source - (paddr - physical_base);
        }
    }

    r.placed = destination;
    memcpy(r.placed.data(), file, length);
    for (uint32_t i = 0; i < phnum; i++) {
        const uint8_t *ph = &table[uint64_t{i} * elf_program_header_size];
        if (get32(ph + elf_ph_type_offset) == elf_pt_load) {
            uint64_t source = get64(ph + elf_ph_offset_offset);
            uint64_t target = get64(ph + elf_ph_paddr_offset) - physical_base;
            uint64_t size = get64(ph + elf_ph_filesz_offset);
            memmove(&r.placed[target], &r.placed[source], size);
            r.places.push_back({target, size});
        }
    }
    if (delta != 0) {
        r.halt = walk_relocations(r.placed, length, delta);
        if (r.halt != nullptr) {
            return r;
        }
    }
    r.how = ending::entry;
    r.halt = nullptr;
    r.entry = static_cast<int64_t>(get64(file + elf_entry_offset) - physical_base);
    return r;
}

// The destination as the straight road leaves it for a file whose segments
// all move down by the shift; false when that walk would halt.
bool straight_reading(const reading &r, uint64_t shift, const std::vector<uint8_t> &destination,
                      uint64_t delta, std::vector<uint8_t> *placed) {
    *placed = destination;
    uint64_t span = r.length - shift;
    memcpy(placed->data(), r.decoded.data() + shift, span);
    memcpy(placed->data() + span, r.decoded.data(), shift);
    return delta == 0 || walk_relocations(*placed, span, delta) == nullptr;
}

// ---------------------------------------------------------------------------
// Running the unpacker.

struct unpack_run {
    ending how;
    int64_t value;
    std::vector<std::string> reported;
    std::string serial;
};

std::vector<std::string> *reported_messages;
void record_error(const char *message) {
    reported_messages->push_back(message);
}

bool decoding_stage_message(const std::string &m) {
    for (const char *known :
         {unpack_message_no_context, unpack_message_out_of_memory, unpack_message_wrong_magic,
          unpack_message_corrupt, unpack_message_probably_corrupt}) {
        if (m == known) {
            return true;
        }
    }
    return false;
}

unpack_run run_unpacker(const uint8_t *payload, uint32_t packed_length, uint32_t recorded,
                        uint8_t *destination, uint64_t destination_size, uint64_t virtual_address) {
    reset_unpack_machine();
    unpack_run u = {ending::entry, 0, {}, ""};
    reported_messages = &u.reported;
    core_payload_view view = {payload, packed_length, recorded};
    try {
        u.value = unpack_kernel_payload(view, destination, destination_size, virtual_address,
                                        record_error);
        u.how = u.reported.empty() ? ending::entry : ending::error_return;
    } catch (const fake_halt &) {
        u.how = ending::halt;
    }
    u.serial = serial_text();
    reported_messages = nullptr;

    if (u.how == ending::error_return &&
        (u.value != -1 || u.reported.size() != 1 || !decoding_stage_message(u.reported[0]))) {
        finding("an error return without exactly one message of the decoding stage");
    }
    if (u.how == ending::halt && !u.reported.empty()) {
        finding("a halt after an error report");
    }
    // Every block is given back on both returns. A halt may leave the
    // program-header copy live: the machine stops there.
    if (u.how != ending::halt && (loader_heap.live != 0 || loader_heap.next != loader_heap.start)) {
        finding("the unpacker returned with heap blocks live");
    }
    if (u.how == ending::halt && loader_heap.live > 1) {
        finding("a halt with more than the program-header copy live");
    }
    return u;
}

// Whether this decoder refuses the frame by one of its own stricter rules or
// for a window beyond its largest, which the library's one-shot decoder does
// not look at.
bool refused_by_own_rules(const uint8_t *payload, uint32_t packed_length, uint64_t capacity) {
    static std::vector<uint64_t> workspace((zstd_dctx_workspace_size() + 7) / 8);
    zstd_dctx *dctx = zstd_init_static_dctx(workspace.data(), workspace.size() * 8);
    size_t frame = zstd_find_frame_compressed_size(payload, packed_length);
    if (zstd_is_error(frame)) {
        return false;
    }
    std::vector<uint8_t> out(capacity);
    size_t r = zstd_decompress_dctx(dctx, out.data(), capacity, payload, frame);
    return zstd_is_error(r) &&
           (zstd_dctx_strict_refusal(dctx) != zstd_strict_refusal::none ||
            zstd_get_error_code(r) == zstd_error_frame_parameter_window_too_large);
}

// Whether the library refuses the frame by one of its known errata.
bool library_erratum(const uint8_t *payload, uint32_t packed_length) {
    size_t frame = zstd_find_frame_compressed_size(payload, packed_length);
    if (zstd_is_error(frame)) {
        return false;
    }
    return zstd_errata::zero_sequences_in_two_bytes(payload, frame) ||
           zstd_errata::compressed_block_beyond_small_content(payload, frame);
}

// Compares what the unpack leaves with a reading: with a recorded length the
// whole destination; without one the decoder may have used the bytes past
// the data as scratch, so only the data's span, and the segments' places
// beyond it when no field was patched.
bool same_destination(const uint8_t *destination, const std::vector<uint8_t> &placed,
                      const reading &r, bool recorded, uint64_t delta) {
    if (recorded) {
        return memcmp(destination, placed.data(), placed.size()) == 0;
    }
    if (memcmp(destination, placed.data(), r.length) != 0) {
        return false;
    }
    if (delta != 0) {
        return true;
    }
    for (const auto &[at, size] : r.places) {
        if (memcmp(destination + at, placed.data() + at, size) != 0) {
            return false;
        }
    }
    return true;
}

// Whether every byte a segment covers is the same in both.
bool same_segments(const uint8_t *destination, const std::vector<uint8_t> &placed, const reading &r,
                   bool recorded, uint64_t delta) {
    for (const auto &[at, size] : r.places) {
        uint64_t checked =
            recorded || delta == 0 ? size : std::min(size, r.length - std::min(at, r.length));
        if (memcmp(destination + at, placed.data() + at, checked) != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_input in{data, size};
    uint64_t seed = in.u32();
    bulk_bytes bulk{seed | uint64_t{in.u32()} << 32};
    // The choices of the run come first, so that short inputs make them too;
    // 0 is the plain choice everywhere.
    run_choices choice = read_choices(in);
    kernel_core core = build_core(in, bulk);
    pack_options options = packing(choice, core.data.size());
    std::vector<uint8_t> payload = pack(core.data, options);
    uint32_t length = static_cast<uint32_t>(core.data.size());

    uint32_t recorded = length;
    uint32_t packed_length = static_cast<uint32_t>(payload.size());
    uint32_t frame_size = packed_length - 4;
    switch (choice.damage % 32) {
        case 31:
            payload[choice.damage_at % frame_size] ^=
                static_cast<uint8_t>(1 + choice.damage_value % 255);
            break;
        case 30:
            packed_length = choice.damage_at % packed_length;
            break;
        case 29:
            recorded = static_cast<uint32_t>(static_cast<int64_t>(length) +
                                             static_cast<int8_t>(choice.damage_value | 1));
            break;
        case 28:
            recorded = 0;
            break;
        default:
            break;
    }
    bool damaged_frame = choice.damage % 32 >= 30;

    uint64_t virtual_address = physical_base;
    switch ((choice.place >> 2) % 4) {
        case 1:
            virtual_address += 0x200000u * (1 + choice.address % 256);
            break;
        case 2:
            virtual_address += uint64_t{choice.address} << 12;
            break;
        case 3:
            virtual_address = bulk.next();
            break;
        default:
            break;
    }
    uint64_t delta = virtual_address - physical_base;

    uint64_t destination_size = std::max<uint64_t>(core.span, recorded);
    switch ((choice.place >> 4) % 8) {
        case 2:
        case 3:
            destination_size += 16u * choice.room;
            break;
        case 4:
        case 5:
            destination_size += 0x1000u << (choice.room % 6);
            break;
        case 6:
            destination_size -= std::min<uint64_t>(destination_size - 1, 1 + choice.room);
            break;
        default:
            break;
    }
    // In place, the frame and its trailer end the destination, far enough
    // ahead of the output. A damaged frame could decode past its own bytes:
    // it stays in its own buffer.
    uint64_t lowest_frame = 0;
    bool in_place = choice.place % 4 == 3 && !damaged_frame &&
                    lowest_in_place_start(payload, length, &lowest_frame);
    if (in_place) {
        destination_size = std::max(destination_size, lowest_frame + packed_length);
    }

    // What lies in the destination before the unpack: stale bytes, and the
    // frame when it is unpacked in place.
    std::vector<uint8_t> before(destination_size, static_cast<uint8_t>(choice.place));
    uint64_t frame_at = destination_size - packed_length;
    if (in_place) {
        memcpy(&before[frame_at], payload.data(), packed_length);
    }
    const uint8_t *pristine = in_place ? &before[frame_at] : payload.data();
    reading model = plain_reading(pristine, packed_length, recorded, before, delta);

    // Exact sizes, so that the sanitizer sees any access past either.
    std::vector<uint8_t> destination = before;
    std::vector<uint8_t> own(payload.begin(), payload.begin() + packed_length);
    const uint8_t *frame = in_place ? &destination[frame_at] : own.data();
    unpack_run u = run_unpacker(frame, packed_length, recorded, destination.data(),
                                destination_size, virtual_address);

    if (u.how == ending::error_return && model.how != ending::error_return) {
        if (refused_by_own_rules(pristine, packed_length,
                                 recorded != 0 ? recorded : destination_size)) {
            return 0;
        }
        finding("a decoding error on a frame the library decodes");
    }
    switch (model.how) {
        case ending::entry:
            if (u.how == ending::halt) {
                if (model.headers_beyond_heap && u.serial == halted_with(unpack_message_no_phdrs)) {
                    return 0;
                }
                fprintf(stderr, "%s\n", u.serial.c_str());
                finding("a halt where the plain reading places the kernel core");
            }
            if (u.value != model.entry) {
                finding("a wrong entry");
            }
            if (!same_segments(destination.data(), model.placed, model, recorded != 0, delta)) {
                finding("a segment's bytes differ from the plain reading");
            }
            if (!same_destination(destination.data(), model.placed, model, recorded != 0, delta)) {
                std::vector<uint8_t> straight;
                if (recorded == 0 || model.first_shift == 0 || model.first_shift >= model.length ||
                    !straight_reading(model, model.first_shift, before, delta, &straight) ||
                    !same_destination(destination.data(), straight, model, true, delta)) {
                    finding("the destination is neither the moves' nor the straight reading");
                }
            }
            break;
        case ending::error_return:
            if (u.how != ending::error_return && !library_erratum(pristine, packed_length)) {
                finding("no decoding error on a frame the library refuses");
            }
            break;
        case ending::halt:
            if (u.how == ending::halt && model.headers_beyond_heap &&
                u.serial == halted_with(unpack_message_no_phdrs)) {
                break;
            }
            if (u.how != ending::halt || u.serial != halted_with(model.halt)) {
                fprintf(stderr, "expected halt: %s\ngot %s: %s%s\n", model.halt,
                        u.how == ending::entry ? "an entry" : "an error return",
                        u.reported.empty() ? "" : u.reported[0].c_str(), u.serial.c_str());
                finding("not the plain reading's halt");
            }
            break;
    }
    return 0;
}
