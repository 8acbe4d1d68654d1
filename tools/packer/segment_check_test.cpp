/*
 * Runs segments_move_cleanly over a table of made-up kernel cores and compares its verdict with
 * the expected one. Each row gives a file size and a segment list, which kernel() turns straight
 * into an elf64::file without going through elf64::parse. The error text is tested too: it must be
 * empty exactly when the row is accepted.
 */
#include "tools/packer/segment_check.h"

#include <vector>

#include "gtest/gtest.h"

namespace {

struct load {
    uint32_t type;
    uint64_t offset;  // in the file
    uint64_t placed;  // physical offset from 0x1000000
    uint64_t filesz;
};

elf64::file kernel(uint64_t file_size, const std::vector<load> &segments) {
    elf64::file f;
    // Zero bytes are enough, because the check uses only the length of the file, as the start of
    // the relocation list, and never reads its contents.
    f.bytes.assign(file_size, 0);
    f.type = elf64::type_exec;
    for (const load &s : segments) {
        elf64::program_header p = {};
        p.type = s.type;
        p.offset = s.offset;
        // The sum wraps modulo 2^64, which lets a row name an address under the base: a placed
        // value of 0 - 0x1000 gives paddr 0xfff000.
        p.paddr = packer::physical_base + s.placed;
        p.vaddr = 0xffffffff81000000 + s.placed;
        p.filesz = s.filesz;
        p.memsz = s.filesz;
        p.align = 0x200000;
        f.programs.push_back(p);
    }
    return f;
}

TEST(PackerSegments, MovesThatWouldCorruptTheUnpackedKernelAreRefused) {
    constexpr uint32_t pt_note = 4;
    struct Case {
        const char *name;
        uint64_t file_size;  // the relocation list starts here
        std::vector<load> segments;
        bool accepted;
    };
    // Several rows sit on a boundary. Placing 0x1000 bytes at 0x2000 ends at 0x3000, just where
    // the list starts, and passes; at 0x2001 only 0xfff bytes are left. In the overlap rows table
    // order decides: a first segment placed at 0x3000 to 0x4000 hits file bytes still waiting at
    // 0x3800, while the reverse order has already moved them.
    const Case cases[] = {
        {"each segment 2 MiB below its file bytes",
         0x400200,
         {{elf64::pt_load, 0x200000, 0, 0x3001},
          {elf64::pt_load, 0x400000, 0x200000, 0x110},
          {pt_note, 0x2025a0, 0x25a0, 0x18}},
         true},
        {"placed segment ending exactly where the list starts",
         0x3000,
         {{elf64::pt_load, 0x1000, 0x2000, 0x1000}},
         true},
        {"placed segment reaching one byte into the list",
         0x3000,
         {{elf64::pt_load, 0x1000, 0x2001, 0x1000}},
         false},
        {"placed segment entirely beyond the list's start",
         0x3000,
         {{elf64::pt_load, 0x1000, 0x8000, 0x10}},
         false},
        {"a note over the list is never moved",
         0x3000,
         {{elf64::pt_load, 0x1000, 0, 0x1000}, {pt_note, 0x2000, 0x5000, 0x100}},
         true},
        {"segment moving up over its own bytes",
         0x3000,
         {{elf64::pt_load, 0x1000, 0x1400, 0x800}},
         true},
        {"earlier segment placed over a later one's file bytes",
         0x5000,
         {{elf64::pt_load, 0x1000, 0x3000, 0x1000}, {elf64::pt_load, 0x3800, 0x0, 0x800}},
         false},
        {"later segment placed over an earlier one's, already moved",
         0x5000,
         {{elf64::pt_load, 0x3000, 0x0, 0x800}, {elf64::pt_load, 0x1000, 0x3000, 0x800}},
         true},
        {"segment bytes beyond the file", 0x3000, {{elf64::pt_load, 0x2800, 0, 0x1000}}, false},
        {"segment below the physical base",
         0x3000,
         {{elf64::pt_load, 0x1000, uint64_t{0} - 0x1000, 0x100}},
         false},
    };
    for (const Case &c : cases) {
        // Needs to be fresh for each row, since the check leaves the string untouched on success
        // and an old message would fail the next accepted row.
        std::string error;
        EXPECT_EQ(packer::segments_move_cleanly(kernel(c.file_size, c.segments), &error),
                  c.accepted)
            << c.name << ": " << error;
        EXPECT_EQ(error.empty(), c.accepted) << c.name;
    }
}

}  // namespace
