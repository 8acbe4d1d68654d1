#include "boot/common/unpack.h"

#include <stdint.h>
#include <string.h>
#include <zstd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "boot/common/console.h"
#include "boot/common/heap.h"
#include "boot/common/port_access.h"
#include "gtest/gtest.h"
#include "lib/zstd/zstd_decode.h"
#include "tests/fakes/cpu/fake_cpu.h"
#include "tests/kernel-core/kernel_core_layout.h"
#include "tests/support/unpack_test_support.h"

#include VELTO_TEST_KERNEL_PAYLOAD_SIZES

namespace {

constexpr uint64_t entry_physical = 0x1000123;
constexpr uint64_t entry_offset = 0x123;
constexpr uint64_t unrandomized = 0x1000000;
constexpr uint64_t delta_2m = 0x200000;

// ---------------------------------------------------------------------------
// A hand-made kernel core: ELF header, program headers, segment bytes and the
// relocation list, each one open to the case that wants it wrong.

struct segment {
    uint32_t type = elf_pt_load;
    uint64_t offset = 0;  // in the file
    uint64_t paddr = 0;
    uint64_t align = 0x200000;
    std::vector<uint8_t> bytes;
};

struct kernel_layout {
    bool elf_magic = true;
    uint64_t entry = entry_physical;
    uint64_t phoff = 64;
    // Number of headers written; extra ones beyond the segments are empty
    // (type 0) headers.
    uint32_t phnum = 0;
    std::vector<segment> segments;
    uint64_t file_size = 0x3000;
    std::vector<uint32_t> relocs64;
    std::vector<uint32_t> relocs32;
    // When set, written at the end instead of the two lists.
    std::vector<uint32_t> raw_tail;
    bool use_raw_tail = false;
};

void put64(std::vector<uint8_t> &b, uint64_t at, uint64_t v) {
    for (int i = 0; i < 8; i++) {
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}
void put32(std::vector<uint8_t> &b, uint64_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) {
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}
void put16(std::vector<uint8_t> &b, uint64_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
uint64_t get64(const uint8_t *p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}
uint32_t get32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// A pattern that differs from byte to byte and from segment to segment.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) {
        v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    }
    return v;
}

// Two PT_LOAD segments whose file offsets are not their physical offsets,
// the first moving up over itself, the second moving down, and a note.
kernel_layout default_layout() {
    kernel_layout k;
    segment text;
    text.offset = 0x1000;
    text.paddr = 0x1000000 + 0x1400;  // overlaps its own source
    text.bytes = pattern(0x800, 0x11);
    segment data;
    data.offset = 0x2000;
    data.paddr = 0x1000000 + 0x200;  // below its source
    data.bytes = pattern(0x300, 0x55);
    segment note;
    note.type = 4;  // PT_NOTE: never moved, its alignment never checked
    note.offset = 0x2f00;
    note.paddr = 0x1000000;
    note.align = 4;
    note.bytes = pattern(0x10, 0x99);
    k.segments = {text, data, note};
    return k;
}

std::vector<uint8_t> unpacked_data(const kernel_layout &k) {
    std::vector<uint8_t> b(k.file_size, 0);
    if (k.elf_magic) {
        memcpy(b.data(),
               "\x7f"
               "ELF",
               4);
    }
    b[4] = 2;  // ELF64
    b[5] = 1;  // little-endian
    b[6] = 1;
    put16(b, 0x10, 2);   // ET_EXEC
    put16(b, 0x12, 62);  // x86-64
    put64(b, elf_entry_offset, k.entry);
    put64(b, elf_phoff_offset, k.phoff);
    uint32_t phnum = k.phnum != 0 ? k.phnum : static_cast<uint32_t>(k.segments.size());
    put16(b, elf_phnum_offset, static_cast<uint16_t>(phnum));
    for (size_t i = 0; i < k.segments.size(); i++) {
        const segment &s = k.segments[i];
        uint64_t ph = k.phoff + i * elf_program_header_size;
        if (ph <= b.size() && b.size() - ph >= elf_program_header_size) {
            put32(b, ph + elf_ph_type_offset, s.type);
            put64(b, ph + elf_ph_offset_offset, s.offset);
            put64(b, ph + elf_ph_paddr_offset, s.paddr);
            put64(b, ph + elf_ph_filesz_offset, s.bytes.size());
            put64(b, ph + 0x28, s.bytes.size());
            put64(b, ph + elf_ph_align_offset, s.align);
        }
        if (s.offset + s.bytes.size() <= b.size()) {
            memcpy(b.data() + s.offset, s.bytes.data(), s.bytes.size());
        }
    }
    std::vector<uint32_t> tail;
    if (k.use_raw_tail) {
        tail = k.raw_tail;
    } else {
        tail.push_back(0);
        tail.insert(tail.end(), k.relocs64.begin(), k.relocs64.end());
        tail.push_back(0);
        tail.insert(tail.end(), k.relocs32.begin(), k.relocs32.end());
    }
    for (uint32_t w : tail) {
        b.resize(b.size() + 4);
        put32(b, b.size() - 4, w);
    }
    return b;
}

// Packs as the packer does: one frame, content checksum, no content size,
// then the unpacked length as a little-endian u32.
std::vector<uint8_t> pack(const std::vector<uint8_t> &data) {
    ZSTD_CCtx *cctx = ZSTD_createCCtx();
    EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1)));
    EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0)));
    EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, 27)));
    std::vector<uint8_t> out(ZSTD_compressBound(data.size()) + 64);
    ZSTD_outBuffer o = {out.data(), out.size(), 0};
    ZSTD_inBuffer in = {data.data(), data.size(), 0};
    EXPECT_FALSE(ZSTD_isError(ZSTD_compressStream2(cctx, &o, &in, ZSTD_e_continue)));
    ZSTD_inBuffer none = {nullptr, 0, 0};
    size_t left;
    do {
        left = ZSTD_compressStream2(cctx, &o, &none, ZSTD_e_end);
        EXPECT_FALSE(ZSTD_isError(left));
    } while (left != 0 && !ZSTD_isError(left));
    ZSTD_freeCCtx(cctx);
    out.resize(o.pos);
    out.resize(out.size() + 4);
    put32(out, out.size() - 4, static_cast<uint32_t>(data.size()));
    return out;
}

// ---------------------------------------------------------------------------
// Running the unpacker and observing how it ended.

enum class ending { entry, error_return, halt };

std::vector<std::string> reported;
void record_error(const char *message) {
    reported.push_back(message);
}

struct run_result {
    ending how;
    int64_t value;
    std::string serial;  // what fatal_halt printed
};

void reset_machine() {
    reset_unpack_machine();
    reported.clear();
}

run_result run(const std::vector<uint8_t> &payload, uint32_t unpacked_length,
               std::vector<uint8_t> &destination, uint64_t virtual_address) {
    core_payload_view view = {payload.data(), static_cast<uint32_t>(payload.size()),
                              unpacked_length};
    run_result r = {ending::entry, 0, ""};
    try {
        r.value = unpack_kernel_payload(view, destination.data(), destination.size(),
                                        virtual_address, record_error);
        r.how = r.value == -1 ? ending::error_return : ending::entry;
    } catch (const fake_halt &) {
        r.how = ending::halt;
    }
    r.serial = serial_text();
    return r;
}

struct unpack_fixture : ::testing::Test {
    void SetUp() override { reset_machine(); }
    void TearDown() override {
        uart_base_port = 0;
        port_access_table = {};
    }
};

using Unpack = unpack_fixture;

// ---------------------------------------------------------------------------
// Decoding stage.

TEST_F(Unpack, DecodingFailuresReportThroughTheErrorRoutine) {
    struct Case {
        const char *name;
        // Changes the packed payload or the recorded lengths.
        std::function<void(std::vector<uint8_t> &payload, uint32_t &unpacked_length,
                           uint64_t &destination_size)>
            change;
        const char *message;
    };
    std::vector<uint8_t> data = unpacked_data(default_layout());
    const Case cases[] = {
        {"wrong magic", [](std::vector<uint8_t> &p, uint32_t &, uint64_t &) { p[0] ^= 0x01; },
         unpack_message_wrong_magic},
        {"flipped bit only the content checksum catches",
         // The checksum is the frame's last 4 bytes, just before the trailer.
         [](std::vector<uint8_t> &p, uint32_t &, uint64_t &) { p[p.size() - 8] ^= 0x10; },
         unpack_message_corrupt},
        {"recorded length shorter than the data (destination too small)",
         [](std::vector<uint8_t> &, uint32_t &n, uint64_t &) { n -= 1; }, unpack_message_corrupt},
        {"recorded length longer than the data (short decode)",
         [](std::vector<uint8_t> &, uint32_t &n, uint64_t &size) {
             n += 0x1000;
             size = n;
         },
         unpack_message_corrupt},
        {"destination smaller than the recorded length",
         [](std::vector<uint8_t> &, uint32_t &n, uint64_t &size) { size = n - 1; },
         unpack_message_corrupt},
        {"no recorded length and a destination too small for the data",
         [](std::vector<uint8_t> &, uint32_t &n, uint64_t &size) {
             size = n - 4;
             n = 0;
         },
         unpack_message_corrupt},
        {"frame cut short",
         [](std::vector<uint8_t> &p, uint32_t &, uint64_t &) { p.resize(p.size() / 2); },
         unpack_message_probably_corrupt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset_machine();
        std::vector<uint8_t> payload = pack(data);
        uint32_t unpacked_length = static_cast<uint32_t>(data.size());
        uint64_t destination_size = data.size();
        c.change(payload, unpacked_length, destination_size);
        // Sized exactly, so the sanitizer sees any write past the end.
        std::vector<uint8_t> destination(destination_size);
        run_result r = run(payload, unpacked_length, destination, unrandomized);
        EXPECT_EQ(r.how, ending::error_return);
        ASSERT_EQ(reported.size(), 1u);
        EXPECT_STREQ(reported[0].c_str(), c.message);
        // The context's block was given back.
        EXPECT_EQ(loader_heap.live, 0);
    }
}

TEST_F(Unpack, ErrorNumbersMapToTheirMessages) {
    struct Case {
        uint32_t code;
        const char *message;
    };
    const Case cases[] = {
        {zstd_error_memory_allocation, unpack_message_out_of_memory},
        {zstd_error_prefix_unknown, unpack_message_wrong_magic},
        {zstd_error_corruption_detected, unpack_message_corrupt},
        {zstd_error_checksum_wrong, unpack_message_corrupt},
        {zstd_error_dst_size_too_small, unpack_message_corrupt},
        {zstd_error_frame_parameter_window_too_large, unpack_message_probably_corrupt},
        {zstd_error_src_size_wrong, unpack_message_probably_corrupt},
        {zstd_error_dictionary_wrong, unpack_message_probably_corrupt},
    };
    for (const Case &c : cases) {
        EXPECT_STREQ(unpack_decode_error_message(c.code), c.message) << c.code;
    }
}

TEST_F(Unpack, HeapTooSmallForTheContext) {
    alignas(8) static uint8_t arena[4096];
    uint64_t start = reinterpret_cast<uintptr_t>(arena);
    loader_heap_set_bounds(start, start + sizeof(arena));
    std::vector<uint8_t> data = unpacked_data(default_layout());
    std::vector<uint8_t> destination(data.size());
    run_result r = run(pack(data), static_cast<uint32_t>(data.size()), destination, unrandomized);
    EXPECT_EQ(r.how, ending::error_return);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_STREQ(reported[0].c_str(), unpack_message_no_context);
    // Nothing but the advanced cursor changed: no block is counted live and
    // the bounds are the ones set.
    EXPECT_EQ(loader_heap.live, 0);
    EXPECT_EQ(loader_heap.next, start + zstd_dctx_workspace_size());
    EXPECT_EQ(loader_heap.start, start);
    EXPECT_EQ(loader_heap.end, start + sizeof(arena));
}

TEST_F(Unpack, UnsetHeapBoundsAreSetToTheArenaAndEveryBlockIsReleased) {
    std::vector<uint8_t> data = unpacked_data(default_layout());
    std::vector<uint8_t> destination(data.size());
    run_result r = run(pack(data), static_cast<uint32_t>(data.size()), destination, unrandomized);
    ASSERT_EQ(r.how, ending::entry);
    EXPECT_EQ(loader_heap.start, loader_heap_arena_start());
    EXPECT_EQ(loader_heap.end, loader_heap_arena_start() + loader_heap_arena_size);
    EXPECT_EQ(loader_heap.live, 0);
    EXPECT_EQ(loader_heap.next, loader_heap.start);
}

// The packed length covers the trailer, which is not part of the frame: a
// trailer that looks like the start of another frame changes nothing, and a
// recorded length of 0 decodes as far as the destination allows.
TEST_F(Unpack, DecodesOnlyTheFrameIntoTheDestination) {
    struct Case {
        const char *name;
        bool magic_trailer;
        bool record_length;
        uint64_t spare;  // destination bytes beyond the data
    };
    // With a recorded length the decoder's output ends there, and not a byte
    // after it is written; without one, the decoder may use the destination
    // after the data as scratch (a block's literals wait there).
    const Case cases[] = {
        {"plain", false, true, 0x1000},
        {"trailer looks like a frame", true, true, 0},
        {"no recorded length", false, false, 0x1000},
    };
    kernel_layout k = default_layout();
    k.relocs64 = {0x81000000 + 0x1400};
    std::vector<uint8_t> data = unpacked_data(k);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset_machine();
        std::vector<uint8_t> payload = pack(data);
        if (c.magic_trailer) {
            memcpy(payload.data() + payload.size() - 4, "\x28\xb5\x2f\xfd", 4);
        }
        std::vector<uint8_t> destination(data.size() + c.spare, 0xee);
        run_result r = run(payload, c.record_length ? static_cast<uint32_t>(data.size()) : 0,
                           destination, unrandomized + delta_2m);
        ASSERT_EQ(r.how, ending::entry) << r.serial;
        EXPECT_EQ(r.value, static_cast<int64_t>(entry_offset));
        EXPECT_TRUE(reported.empty());
        // The relocation list was found at the end of the data.
        uint64_t expected = get64(k.segments[0].bytes.data()) + delta_2m;
        EXPECT_EQ(get64(destination.data() + 0x1400), expected);
        // Nothing written beyond the recorded length.
        for (uint64_t i = data.size(); c.record_length && i < destination.size(); i++) {
            ASSERT_EQ(destination[i], 0xee) << i;
        }
    }
}

// ---------------------------------------------------------------------------
// Placing stage.

TEST_F(Unpack, SegmentsAreMovedToTheirPhysicalOffsets) {
    kernel_layout k = default_layout();
    std::vector<uint8_t> data = unpacked_data(k);
    std::vector<uint8_t> destination(data.size());
    run_result r = run(pack(data), static_cast<uint32_t>(data.size()), destination, unrandomized);
    ASSERT_EQ(r.how, ending::entry) << r.serial;
    EXPECT_EQ(r.value, static_cast<int64_t>(entry_offset));
    // In table order: the text moves up over itself, then the data moves
    // down to 0x200; the note stays where the file had it.
    std::vector<uint8_t> expected = data;
    memmove(expected.data() + 0x1400, expected.data() + 0x1000, 0x800);
    memmove(expected.data() + 0x200, expected.data() + 0x2000, 0x300);
    EXPECT_TRUE(destination == expected);
    EXPECT_EQ(memcmp(destination.data() + 0x1400, k.segments[0].bytes.data(), 0x800), 0);
    EXPECT_EQ(memcmp(destination.data() + 0x200, k.segments[1].bytes.data(), 0x300), 0);
    EXPECT_EQ(r.serial, "");
}

TEST_F(Unpack, PlacingChecks) {
    struct Case {
        const char *name;
        std::function<void(kernel_layout &)> change;
        const char *halt_message;  // null: the unpack succeeds
    };
    const Case cases[] = {
        {"p_align 0x1000 halts", [](kernel_layout &k) { k.segments[1].align = 0x1000; },
         unpack_message_alignment},
        {"p_align 0 passes", [](kernel_layout &k) { k.segments[1].align = 0; }, nullptr},
        {"p_align 0x400000 passes", [](kernel_layout &k) { k.segments[0].align = 0x400000; },
         nullptr},
        {"p_align with bit 12 set in the low half halts",
         [](kernel_layout &k) { k.segments[0].align = 0x100001000ull; }, unpack_message_alignment},
        {"an odd alignment on a note is not checked",
         [](kernel_layout &k) { k.segments[2].align = 3; }, nullptr},
        {"wrong ELF magic", [](kernel_layout &k) { k.elf_magic = false; }, unpack_message_not_elf},
        {"program headers beyond the data", [](kernel_layout &k) { k.phoff = 0x2ff0; },
         unpack_message_not_elf},
        {"program headers at a wrapping offset", [](kernel_layout &k) { k.phoff = ~0ull - 8; },
         unpack_message_not_elf},
        {"segment bytes beyond the data",
         [](kernel_layout &k) {
             k.segments[1].offset = 0x2e00;
             k.segments[1].bytes.resize(0x1000);
         },
         unpack_message_not_elf},
        {"segment placed beyond the destination",
         [](kernel_layout &k) { k.segments[1].paddr = 0x1000000 + 0x2f00; },
         unpack_message_not_elf},
        {"segment below the physical base",
         [](kernel_layout &k) { k.segments[1].paddr = 0xfff000; }, unpack_message_not_elf},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset_machine();
        kernel_layout k = default_layout();
        c.change(k);
        std::vector<uint8_t> data = unpacked_data(k);
        std::vector<uint8_t> destination(data.size());
        run_result r =
            run(pack(data), static_cast<uint32_t>(data.size()), destination, unrandomized);
        if (c.halt_message == nullptr) {
            EXPECT_EQ(r.how, ending::entry) << r.serial;
            EXPECT_EQ(r.value, static_cast<int64_t>(entry_offset));
        } else {
            EXPECT_EQ(r.how, ending::halt);
            EXPECT_EQ(r.serial, halted_with(c.halt_message));
        }
        EXPECT_TRUE(reported.empty());
    }
}

TEST_F(Unpack, ProgramHeadersThatDoNotFitTheHeapHalt) {
    // Room for the context but not for a copy of this many headers.
    size_t context = zstd_dctx_workspace_size();
    std::vector<uint8_t> arena(context + 256);
    uint64_t start = (reinterpret_cast<uintptr_t>(arena.data()) + 7) & ~uint64_t{7};
    kernel_layout k = default_layout();
    k.phnum = static_cast<uint32_t>(context / elf_program_header_size + 16);
    k.file_size = 64 + uint64_t{k.phnum} * elf_program_header_size + 0x3000;
    std::vector<uint8_t> data = unpacked_data(k);
    std::vector<uint8_t> destination(data.size());
    std::vector<uint8_t> payload = pack(data);
    loader_heap_set_bounds(start, start + context + 128);
    run_result r = run(payload, static_cast<uint32_t>(data.size()), destination, unrandomized);
    EXPECT_EQ(r.how, ending::halt);
    EXPECT_EQ(r.serial, halted_with(unpack_message_no_phdrs));
}

// ---------------------------------------------------------------------------
// Relocation walk.

// Offsets in the destination of the fields the cases patch, inside the
// placed text segment.
constexpr uint64_t field64_at = 0x1400;
constexpr uint64_t field32_at = 0x1408;
constexpr uint32_t entry_for(uint64_t offset) {
    return static_cast<uint32_t>(0x81000000 + offset);
}

TEST_F(Unpack, RelocationWalk) {
    struct Case {
        const char *name;
        uint64_t virtual_address;
        std::vector<uint32_t> relocs64;
        std::vector<uint32_t> relocs32;
        uint64_t value64;  // field contents before and after
        uint32_t value32;
        uint64_t after64;
        uint32_t after32;
        const char *halt_message;
    };
    const uint64_t v64 = 0xffffffff81234567;
    const uint32_t v32 = 0x81234567;
    const Case cases[] = {
        {"delta 0x200000 adds the offset to both widths",
         unrandomized + delta_2m,
         {entry_for(field64_at)},
         {entry_for(field32_at)},
         v64,
         v32,
         0xffffffff81434567,
         0x81434567,
         nullptr},
        {"the 32-bit add wraps",
         unrandomized + delta_2m,
         {},
         {entry_for(field32_at)},
         v64,
         0xfff00000,
         v64,
         0x00100000,
         nullptr},
        {"a large delta reaches the high half of a 64-bit field",
         unrandomized + 0x7e000000,
         {entry_for(field64_at)},
         {},
         0xffffffff81000000,
         v32,
         0xffffffffff000000,
         v32,
         nullptr},
        {"empty 32-bit list goes on to the 64-bit list",
         unrandomized + delta_2m,
         {entry_for(field64_at)},
         {},
         v64,
         v32,
         v64 + delta_2m,
         v32,
         nullptr},
        {"both lists empty", unrandomized + delta_2m, {}, {}, v64, v32, v64, v32, nullptr},
        {"32-bit target below the destination",
         unrandomized + delta_2m,
         {},
         {0x80ffffff},
         v64,
         v32,
         0,
         0,
         unpack_message_reloc32},
        {"64-bit target below the destination",
         unrandomized + delta_2m,
         {0x80fffff8},
         {},
         v64,
         v32,
         0,
         0,
         unpack_message_reloc64},
        {"32-bit target past the window",
         unrandomized + delta_2m,
         {},
         {entry_for(kernel_relocation_window + 1)},
         v64,
         v32,
         0,
         0,
         unpack_message_reloc32},
        {"64-bit target past the window",
         unrandomized + delta_2m,
         {entry_for(kernel_relocation_window + 1)},
         {},
         v64,
         v32,
         0,
         0,
         unpack_message_reloc64},
        // Both ends of the list are good fields; the one between them is
        // not.
        {"32-bit target past the window between two good ones",
         unrandomized + delta_2m,
         {},
         {entry_for(field64_at), entry_for(kernel_relocation_window + 1), entry_for(field32_at)},
         v64,
         v32,
         0,
         0,
         unpack_message_reloc32},
        {"32-bit target in the window but past the destination",
         unrandomized + delta_2m,
         {},
         {entry_for(0x10000)},
         v64,
         v32,
         0,
         0,
         unpack_message_reloc32},
        // The data is 0x3000 bytes of file and three list words: a field at
        // its last word reaches 4 bytes past the destination.
        {"64-bit field reaching past the destination",
         unrandomized + delta_2m,
         {entry_for(0x3000 + 8)},
         {},
         v64,
         v32,
         0,
         0,
         unpack_message_reloc64},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset_machine();
        kernel_layout k = default_layout();
        put64(k.segments[0].bytes, 0, c.value64);
        put32(k.segments[0].bytes, 8, c.value32);
        k.relocs64 = c.relocs64;
        k.relocs32 = c.relocs32;
        std::vector<uint8_t> data = unpacked_data(k);
        // Enough room for the data and nothing more, so no field can sit
        // beyond it unnoticed.
        std::vector<uint8_t> destination(data.size());
        run_result r =
            run(pack(data), static_cast<uint32_t>(data.size()), destination, c.virtual_address);
        if (c.halt_message != nullptr) {
            EXPECT_EQ(r.how, ending::halt);
            EXPECT_EQ(r.serial, halted_with(c.halt_message));
            continue;
        }
        ASSERT_EQ(r.how, ending::entry) << r.serial;
        EXPECT_EQ(r.value, static_cast<int64_t>(entry_offset));
        EXPECT_EQ(get64(destination.data() + field64_at), c.after64);
        EXPECT_EQ(get32(destination.data() + field32_at), c.after32);
    }
}

// At the virtual address 0x1000000 not one word of the list is read: a list
// that would halt at once at any other address changes nothing.
TEST_F(Unpack, UnrandomizedAddressReadsNoRelocationWord) {
    struct Case {
        const char *name;
        std::vector<uint32_t> tail;
    };
    const Case cases[] = {
        {"targets far outside the window", {0x12345678, 0x7fffffff, 0x80000000}},
        {"no 0 words of its own", {entry_for(field64_at), entry_for(field64_at)}},
        {"only garbage", {0xdeadbeef}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset_machine();
        kernel_layout k = default_layout();
        k.use_raw_tail = true;
        k.raw_tail = c.tail;
        std::vector<uint8_t> data = unpacked_data(k);
        std::vector<uint8_t> destination(data.size());
        run_result r =
            run(pack(data), static_cast<uint32_t>(data.size()), destination, unrandomized);
        ASSERT_EQ(r.how, ending::entry) << r.serial;
        EXPECT_EQ(r.value, static_cast<int64_t>(entry_offset));
        EXPECT_EQ(memcmp(destination.data() + 0x1400, k.segments[0].bytes.data(), 0x800), 0);
        // The same list at any other address halts or patches the text.
        reset_machine();
        std::vector<uint8_t> again(data.size());
        run_result moved =
            run(pack(data), static_cast<uint32_t>(data.size()), again, unrandomized + delta_2m);
        EXPECT_TRUE(moved.how == ending::halt || again != destination);
    }
}

// The two ends of the window, in a destination as large as the window: the
// last address is patched, one byte beyond halts.
TEST_F(Unpack, RelocationWindowEdges) {
    struct Case {
        const char *name;
        bool wide;
        uint64_t offset;
        const char *halt_message;
    };
    const Case cases[] = {
        {"32-bit at the window's first byte", false, 0, nullptr},
        {"32-bit at the window's last address", false, kernel_relocation_window, nullptr},
        {"32-bit one byte beyond", false, kernel_relocation_window + 1, unpack_message_reloc32},
        {"64-bit at the window's last address", true, kernel_relocation_window, nullptr},
        {"64-bit one byte beyond", true, kernel_relocation_window + 1, unpack_message_reloc64},
    };
    kernel_layout base = default_layout();
    // The text segment goes to the start, so offset 0 is a field of it.
    base.segments[0].paddr = 0x1000000;
    base.segments[1].paddr = 0x1000000 + 0x1000;
    std::vector<uint8_t> destination(kernel_relocation_window + 8);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset_machine();
        kernel_layout k = base;
        (c.wide ? k.relocs64 : k.relocs32) = {entry_for(c.offset)};
        std::vector<uint8_t> data = unpacked_data(k);
        memset(destination.data(), 0, destination.size());
        put64(destination, kernel_relocation_window, 0x1111111111111111);
        run_result r = run(pack(data), static_cast<uint32_t>(data.size()), destination,
                           unrandomized + delta_2m);
        if (c.halt_message != nullptr) {
            EXPECT_EQ(r.how, ending::halt);
            EXPECT_EQ(r.serial, halted_with(c.halt_message));
            continue;
        }
        ASSERT_EQ(r.how, ending::entry) << r.serial;
        if (c.offset == 0) {
            EXPECT_EQ(get32(destination.data()), get32(k.segments[0].bytes.data()) + delta_2m);
        } else if (c.wide) {
            EXPECT_EQ(get64(destination.data() + c.offset), 0x1111111111111111 + delta_2m);
        } else {
            EXPECT_EQ(get32(destination.data() + c.offset), 0x11111111 + delta_2m);
        }
    }
}

// ---------------------------------------------------------------------------
// Moves and relocations of large kernel cores. The unpacker either moves the
// segments after the frame, and then every byte of the destination must be
// that of the plain reading (every segment moved in table order, then the
// list walked from the end, 32-bit entries first), or decodes the file
// straight into place, and then every byte must be that of the straight
// reading: the file from the shift on at offset 0, its first shift bytes at
// the top of the span, the list walked from shift bytes below the unpacked
// length. Both give the segments the same bytes.

// Walks the relocation list at the end of [data, data + length) as the
// unpacker does, reading each entry only after the field before it was
// handed to the routine (which may change the list).
void walk_relocation_list(const uint8_t *data, uint64_t length,
                          const std::function<void(uint64_t width, uint64_t offset)> &field) {
    uint64_t cursor = length;
    for (uint64_t width : {uint64_t{4}, uint64_t{8}}) {
        for (;;) {
            cursor -= 4;
            uint32_t e = get32(data + cursor);
            if (e == 0) {
                break;
            }
            field(width, static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(e))) +
                             kernel_relocation_bias);
        }
    }
}

// The plain reading, on a copy of the unpacked data in a destination of the
// given size.
std::vector<uint8_t> plainly_placed(const std::vector<uint8_t> &data, const kernel_layout &k,
                                    uint64_t destination_size, uint64_t delta) {
    std::vector<uint8_t> d(destination_size, 0);
    memcpy(d.data(), data.data(), data.size());
    for (const segment &s : k.segments) {
        if (s.type == elf_pt_load) {
            memmove(d.data() + (s.paddr - 0x1000000), d.data() + s.offset, s.bytes.size());
        }
    }
    walk_relocation_list(d.data(), data.size(), [&](uint64_t width, uint64_t at) {
        if (width == 4) {
            put32(d, at, get32(d.data() + at) + static_cast<uint32_t>(delta));
        } else {
            put64(d, at, get64(d.data() + at) + delta);
        }
    });
    return d;
}

// The straight reading, for segments that all move down by shift.
std::vector<uint8_t> straightly_placed(const std::vector<uint8_t> &data, uint64_t shift,
                                       uint64_t destination_size, uint64_t delta) {
    std::vector<uint8_t> d(destination_size, 0);
    uint64_t span = data.size() - shift;
    memcpy(d.data(), data.data() + shift, span);
    memcpy(d.data() + span, data.data(), shift);
    walk_relocation_list(d.data(), span, [&](uint64_t width, uint64_t at) {
        if (width == 4) {
            put32(d, at, get32(d.data() + at) + static_cast<uint32_t>(delta));
        } else {
            put64(d, at, get64(d.data() + at) + delta);
        }
    });
    return d;
}

// The entries sorted, without fields that overlap another of the same list
// (the same field named twice stays).
std::vector<uint32_t> in_order(std::vector<uint32_t> v, uint64_t width) {
    std::sort(v.begin(), v.end());
    std::vector<uint32_t> out;
    for (uint32_t e : v) {
        if (out.empty() || e == out.back() || e >= out.back() + width) {
            out.push_back(e);
        }
    }
    return out;
}

// Entries for fields of one width at random places in [from, to), some
// named twice.
std::vector<uint32_t> random_entries(std::mt19937 &rng, size_t count, uint64_t from, uint64_t to,
                                     uint64_t width) {
    std::vector<uint32_t> v;
    for (size_t i = 0; i < count; i++) {
        v.push_back(entry_for(from + rng() % (to - from - width)));
        if (i % 16 == 0) {
            v.push_back(v.back());
        }
    }
    return in_order(v, width);
}

// Segments of several 64 KiB steps, so that fields fall on both sides of the
// points where a move pauses, and a file of several frame blocks.
constexpr uint64_t text_size = 0x31000;
constexpr uint64_t data_size = 0x1a000;
constexpr uint64_t gap = 0x4000;  // file offset minus physical offset

// A text and a data segment, each moving down by the gap, with fields all
// over both.
kernel_layout large_core(std::mt19937 &rng) {
    kernel_layout k;
    k.file_size = gap + text_size + data_size;
    segment text;
    text.offset = gap;
    text.paddr = 0x1000000;
    text.bytes = pattern(text_size, 0x21);
    segment data;
    data.offset = gap + text_size;
    data.paddr = 0x1000000 + text_size;
    data.bytes = pattern(data_size, 0x63);
    k.segments = {text, data};
    k.relocs64 = random_entries(rng, 3000, 0, text_size + data_size, 8);
    k.relocs32 = random_entries(rng, 2000, 0, text_size + data_size, 4);
    return k;
}

TEST_F(Unpack, LargeCoresPlaceAndRelocateAsMovesThenTheWalk) {
    enum class road { straight, moves };
    struct Case {
        const char *name;
        road expected;
        std::function<void(kernel_layout &, std::mt19937 &)> change;
    };
    const Case cases[] = {
        {"a kernel core's layout: both segments move down", road::straight,
         [](kernel_layout &, std::mt19937 &) {}},
        {"segments apart in the file, each moving down as far", road::straight,
         [](kernel_layout &k, std::mt19937 &) {
             // The bytes between them are not the kernel core's.
             k.segments[1].offset += 0x2000;
             k.segments[1].paddr += 0x2000;
             k.file_size += 0x2000;
         }},
        {"a 32-bit field reaching past a 64-bit one across a pause", road::straight,
         [](kernel_layout &k, std::mt19937 &) {
             // The moves pause each 64 KiB. A 64-bit field ends at the
             // first pause and a 32-bit field overlaps its top 3 bytes and
             // the next byte. With these bytes the result depends on the
             // order of the two adds: the walk's, 32-bit first.
             constexpr uint64_t at = 0x10000 - 8;
             const uint8_t bytes[] = {0x00, 0xdf, 0xe0, 0xff, 0xff, 0xff,
                                      0xff, 0xff, 0x7f, 0xfe, 0xdf, 0x00};
             memcpy(k.segments[0].bytes.data() + at, bytes, sizeof bytes);
             for (std::vector<uint32_t> *list : {&k.relocs64, &k.relocs32}) {
                 std::erase_if(*list, [](uint32_t e) {
                     return e + 16 > entry_for(at) && e < entry_for(at + 16);
                 });
             }
             k.relocs64.push_back(entry_for(at));
             k.relocs32.push_back(entry_for(at + 5));
             k.relocs64 = in_order(k.relocs64, 8);
             k.relocs32 = in_order(k.relocs32, 4);
         }},
        {"a field reaching into a segment from below: the moves", road::moves,
         [](kernel_layout &k, std::mt19937 &) {
             // The data lies apart from the text, and a 32-bit field begins
             // 3 bytes below the data's place. After the moves those 3 bytes
             // are text bytes of the file, 0xff each, and the add carries
             // into the data's first byte; decoded straight into place they
             // are the zeros between the segments in the file, and nothing
             // carries.
             constexpr uint64_t apart = 0x2000;
             constexpr uint64_t field = text_size + apart - 3;
             k.segments[1].offset += apart;
             k.segments[1].paddr += apart;
             k.file_size += apart;
             memset(k.segments[0].bytes.data() + field - gap, 0xff, 3);
             for (std::vector<uint32_t> *list : {&k.relocs64, &k.relocs32}) {
                 std::erase_if(*list, [](uint32_t e) {
                     return e + 8 > entry_for(field) && e < entry_for(field + 4);
                 });
             }
             k.relocs32.push_back(entry_for(field));
             k.relocs32 = in_order(k.relocs32, 4);
         }},
        {"fields past the segments and in the stale bytes", road::moves,
         [](kernel_layout &k, std::mt19937 &rng) {
             // Some fields lie where the straight road keeps the list.
             k.relocs64 = random_entries(rng, 3000, 0, text_size + data_size + gap, 8);
         }},
        {"a later segment reads what an earlier one wrote", road::moves,
         [](kernel_layout &k, std::mt19937 &) {
             // The data's bytes are taken from the text's new place; the
             // fields there must not be patched before they are copied.
             k.segments[1].offset = 0x8000;
             k.segments[1].paddr = 0x1000000 + text_size + 0x3000;
         }},
        {"the first segment moves up over itself", road::moves,
         [](kernel_layout &k, std::mt19937 &) {
             k.segments[0].offset = 0x1000;
             k.segments[0].paddr = 0x1000000 + 0x1800;
         }},
        {"segments in descending order", road::moves,
         [](kernel_layout &k, std::mt19937 &) {
             k.segments[0].paddr = 0x1000000 + data_size;
             k.segments[1].paddr = 0x1000000;
         }},
        {"an unsorted list: the file goes back to its own layout", road::moves,
         [](kernel_layout &k, std::mt19937 &) {
             std::swap(k.relocs32[10], k.relocs32[k.relocs32.size() - 10]);
             std::swap(k.relocs64[3], k.relocs64[k.relocs64.size() - 3]);
         }},
        {"a segment lands on the list: the walk reads the list as moved", road::moves,
         [](kernel_layout &k, std::mt19937 &) {
             // Zeros moved first over the middle of the 64-bit entries end
             // that list early.
             segment zeros;
             zeros.offset = 0x200;
             zeros.paddr = 0x1000000 + k.file_size + 4 + 4 * (k.relocs64.size() / 2);
             zeros.bytes.assign(64, 0);
             k.segments.insert(k.segments.begin(), zeros);
         }},
        {"a 32-bit field inside the list: the walk reads the patched entry", road::moves,
         [](kernel_layout &k, std::mt19937 &) {
             // The field is the lowest 64-bit entry, which then names a
             // field 0x200000 higher: past the data, still inside the
             // destination. Both lists stay in order.
             k.relocs64[0] = entry_for(0);
             k.relocs64 = in_order(k.relocs64, 8);
             k.relocs32.push_back(entry_for(k.file_size + 4));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset_machine();
        std::mt19937 rng(7);
        kernel_layout k = large_core(rng);
        c.change(k, rng);
        std::vector<uint8_t> data_bytes = unpacked_data(k);
        uint64_t size = data_bytes.size() + 0x200000 + 8;
        std::vector<uint8_t> expected = c.expected == road::moves
                                            ? plainly_placed(data_bytes, k, size, delta_2m)
                                            : straightly_placed(data_bytes, gap, size, delta_2m);
        std::vector<uint8_t> destination(size);
        run_result r = run(pack(data_bytes), static_cast<uint32_t>(data_bytes.size()), destination,
                           unrandomized + delta_2m);
        ASSERT_EQ(r.how, ending::entry) << r.serial;
        EXPECT_EQ(r.value, static_cast<int64_t>(entry_offset));
        size_t first_difference = 0;
        while (first_difference < size &&
               destination[first_difference] == expected[first_difference]) {
            first_difference++;
        }
        EXPECT_EQ(first_difference, size);
        EXPECT_EQ(loader_heap.live, 0);
    }
}

// Unpacking in place: the frame lies at the top of the destination, where
// the straight road would set the file's first bytes apart, and the output
// chases it from below. The unpacker must leave the frame alone and take the
// moves. A frame decoded straight into place that fails after the split is
// reported as any other and releases the unpacker's blocks.
TEST_F(Unpack, StraightRoadLeavesTheFrameAloneAndFailsCleanly) {
    std::mt19937 rng(11);
    kernel_layout k = large_core(rng);
    // Bytes that do not compress, so that the frame is nearly as long as
    // the file and reaches down into the span's top.
    for (segment &s : k.segments) {
        for (uint8_t &b : s.bytes) {
            b = static_cast<uint8_t>(rng());
        }
    }
    std::vector<uint8_t> data_bytes = unpacked_data(k);
    std::vector<uint8_t> payload = pack(data_bytes);
    // The output must stay a block and a little ahead of the frame.
    uint64_t size = data_bytes.size() + 0x30000;
    ASSERT_GT(payload.size() + gap, size - data_bytes.size() + 0x20000);
    std::vector<uint8_t> expected = plainly_placed(data_bytes, k, size, delta_2m);
    std::vector<uint8_t> destination(size);
    uint8_t *frame = destination.data() + size - payload.size();
    memcpy(frame, payload.data(), payload.size());
    core_payload_view view = {frame, static_cast<uint32_t>(payload.size()),
                              static_cast<uint32_t>(data_bytes.size())};
    int64_t entry = unpack_kernel_payload(view, destination.data(), destination.size(),
                                          unrandomized + delta_2m, record_error);
    EXPECT_TRUE(reported.empty()) << reported[0];
    EXPECT_EQ(entry, static_cast<int64_t>(entry_offset));
    for (const segment &s : k.segments) {
        uint64_t at = s.paddr - 0x1000000;
        EXPECT_TRUE(std::equal(destination.begin() + at, destination.begin() + at + s.bytes.size(),
                               expected.begin() + at));
    }
    EXPECT_EQ(loader_heap.live, 0);

    // The same file in its own buffer takes the straight road, and its
    // checksum no longer matches.
    reset_machine();
    std::vector<uint8_t> damaged = payload;
    damaged[damaged.size() - 5] ^= 1;
    std::vector<uint8_t> straight(data_bytes.size() + 0x200000);
    run_result r =
        run(damaged, static_cast<uint32_t>(data_bytes.size()), straight, unrandomized + delta_2m);
    EXPECT_EQ(r.how, ending::error_return);
    EXPECT_EQ(reported, std::vector<std::string>{unpack_message_corrupt});
    EXPECT_EQ(memcmp(straight.data() + data_bytes.size() - gap,
                     "\x7f"
                     "ELF",
                     4),
              0);
    EXPECT_EQ(loader_heap.live, 0);
    EXPECT_EQ(loader_heap.next, loader_heap.start);
}

// ---------------------------------------------------------------------------
// The test kernel core's own payload, as the build packs it.

std::vector<uint8_t> read_file(const char *path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

uint64_t round_up_2m(uint64_t v) {
    return (v + 0x1fffff) & ~uint64_t{0x1fffff};
}

// The loader's arena on the direct road: placement's command-line copy (at
// most 2,047 bytes and its NUL) is released before the unpack, but even if
// it were still live, so that releasing the context rewinds nothing, the
// context and the program-header copy fit beside it.
TEST_F(Unpack, ArenaHoldsTheUnpackersBlocksBesideALiveCommandLineCopy) {
    std::vector<uint8_t> payload = read_file(VELTO_TEST_KERNEL_PAYLOAD);
    ASSERT_EQ(payload.size(), CORE_PAYLOAD_PACKED_LENGTH);
    uint64_t size = round_up_2m(std::max<uint64_t>(CORE_PAYLOAD_UNPACKED_LENGTH, CORE_MEM_SIZE));
    std::vector<uint8_t> destination(size);
    loader_heap_use_arena();
    ASSERT_NE(loader_alloc(2048), nullptr);
    run_result r = run(payload, CORE_PAYLOAD_UNPACKED_LENGTH, destination, unrandomized + delta_2m);
    ASSERT_EQ(r.how, ending::entry) << r.serial;
    EXPECT_TRUE(reported.empty());
    EXPECT_EQ(loader_heap.live, 1);
    EXPECT_LT(loader_heap.next, loader_heap.end);
}

TEST_F(Unpack, TestKernelCorePlacedAndRelocatedFieldByField) {
    std::vector<uint8_t> payload = read_file(VELTO_TEST_KERNEL_PAYLOAD);
    ASSERT_EQ(payload.size(), CORE_PAYLOAD_PACKED_LENGTH);
    ASSERT_EQ(get32(payload.data() + payload.size() - 4), CORE_PAYLOAD_UNPACKED_LENGTH);
    // The frame header the image expects [RFC 8878 §3.1.1.1].
    EXPECT_EQ(memcmp(payload.data(), "\x28\xb5\x2f\xfd\x04\x88", 6), 0);

    uint64_t size = round_up_2m(std::max<uint64_t>(CORE_PAYLOAD_UNPACKED_LENGTH, CORE_MEM_SIZE));
    std::vector<uint8_t> at0(size), moved(size);
    run_result r0 = run(payload, CORE_PAYLOAD_UNPACKED_LENGTH, at0, unrandomized);
    reset_machine();
    run_result r1 = run(payload, CORE_PAYLOAD_UNPACKED_LENGTH, moved, unrandomized + delta_2m);
    ASSERT_EQ(r0.how, ending::entry) << r0.serial;
    ASSERT_EQ(r1.how, ending::entry) << r1.serial;
    EXPECT_EQ(r0.value, CORE_ENTRY_OFFSET);
    EXPECT_EQ(r1.value, CORE_ENTRY_OFFSET);

    // The text segment moved to the destination's first byte, decoded
    // straight into place: the file's first 2 MiB lie at the top of the span.
    EXPECT_EQ(memcmp(at0.data(), "VeltoTestKernelCore", 19), 0);
    EXPECT_EQ(memcmp(at0.data() + CORE_PAYLOAD_UNPACKED_LENGTH - 0x200000,
                     "\x7f"
                     "ELF",
                     4),
              0);

    // Every field the list names changed by exactly the delta; every other
    // byte of the destination is the same in both. The list is read from the
    // unpacked file: where it lies in the destination afterwards depends on
    // the unpacker's road.
    std::vector<uint8_t> file(CORE_PAYLOAD_UNPACKED_LENGTH);
    ASSERT_EQ(ZSTD_decompress(file.data(), file.size(), payload.data(), payload.size() - 4),
              file.size());
    std::vector<bool> relocated(size, false);
    uint32_t fields = 0;
    walk_relocation_list(
        file.data(), CORE_PAYLOAD_UNPACKED_LENGTH, [&](uint64_t width, uint64_t off) {
            ASSERT_LE(off + width, CORE_MEM_SIZE);
            if (width == 4) {
                EXPECT_EQ(get32(moved.data() + off) - get32(at0.data() + off), delta_2m) << off;
            } else {
                EXPECT_EQ(get64(moved.data() + off) - get64(at0.data() + off), delta_2m) << off;
            }
            for (uint64_t i = 0; i < width; i++) {
                relocated[off + i] = true;
            }
            fields++;
        });
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    // The table's 13 fields and the two immediates of kc_code_refs.
    EXPECT_EQ(fields, KC_RELOC64_COUNT + KC_RELOC32_COUNT + 2u);
    for (uint64_t i = 0; i < size; i++) {
        if (!relocated[i]) {
            ASSERT_EQ(at0[i], moved[i]) << "unrelocated byte changed at " << i;
        }
    }

    // The check table: each unrelocated absolute reference holds its
    // target's link address, which the PC-relative half names, and the
    // block of unrelocated differences is the same in both.
    const uint8_t *found =
        static_cast<const uint8_t *>(memmem(at0.data(), CORE_MEM_SIZE, KC_TABLE_MAGIC_TEXT, 8));
    ASSERT_NE(found, nullptr);
    uint64_t table = static_cast<uint64_t>(found - at0.data());
    EXPECT_EQ(get32(found + KC_TABLE_COUNT64_OFFSET), uint32_t{KC_RELOC64_COUNT});
    EXPECT_EQ(get32(found + KC_TABLE_COUNT32_OFFSET), uint32_t{KC_RELOC32_COUNT});
    uint64_t e = table + KC_TABLE_HEADER_SIZE;
    for (int i = 0; i < KC_RELOC64_COUNT + KC_RELOC32_COUNT; i++, e += KC_ENTRY_SIZE) {
        SCOPED_TRACE(i);
        uint64_t pc = e + KC_ENTRY_PC_OFFSET;
        uint64_t link = kernel_link_virtual_base + pc + get64(at0.data() + pc);
        EXPECT_EQ(get64(moved.data() + pc), get64(at0.data() + pc));
        if (i < KC_RELOC64_COUNT) {
            EXPECT_EQ(get64(at0.data() + e), link);
            EXPECT_EQ(get64(moved.data() + e), link + delta_2m);
        } else {
            EXPECT_EQ(get32(at0.data() + e), static_cast<uint32_t>(link));
            EXPECT_EQ(get32(moved.data() + e), static_cast<uint32_t>(link + delta_2m));
        }
    }
    EXPECT_EQ(memcmp(at0.data() + e, moved.data() + e, KC_UNRELOC_SIZE), 0);
    EXPECT_EQ(get64(at0.data() + e + KC_UNRELOC_CONSTANT), KC_UNRELOC_CONSTANT_VALUE);
    EXPECT_EQ(get64(at0.data() + e + KC_UNRELOC_ABS_TEXT_TO_DATA), table);
}

}  // namespace
