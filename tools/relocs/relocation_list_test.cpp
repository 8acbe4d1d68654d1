/*
 * Checks the list builder and the byte packing against small ELF images made in memory. Each table
 * row supplies relocations, executable() lays them out as a file image, elf64::parse reads that
 * image and build_relocation_lists gets the result. One test compares the lists, one expects
 * refusals, and the last packs hand-written lists without any ELF file.
 */
#include "tools/relocs/relocation_list.h"

#include <string.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

// A hand-made executable: a loaded .text at the kernel's link address, a
// debug section that is not loaded, one relocation section for each, and a
// symbol table with a text symbol, an absolute symbol and an undefined one.
constexpr uint64_t text_address = 0xffffffff81000000;
// These are indexes into the syms table in executable(), so the order there must match.
constexpr uint32_t symbol_text = 1;
constexpr uint32_t symbol_absolute = 2;
constexpr uint32_t symbol_undefined = 3;

struct relocation {
    bool in_debug;  // applies to the debug section
    uint64_t offset;
    uint32_t type;
    uint32_t symbol;
};

// Copies in the host's byte order, which has to be little-endian to match the header written
// below. There is no bounds check: at + sizeof(T) must stay within b.
template <typename T>
void put(std::vector<uint8_t> &b, uint64_t at, T v) {
    memcpy(b.data() + at, &v, sizeof(T));
}

// Relocation entries take 24 bytes, so the gap from 0x100 to 0x400 holds 32 for .text and the one
// from 0x400 to 0x800 holds 42 for debug. More would overwrite the next area.
std::vector<uint8_t> executable(const std::vector<relocation> &relocations, uint16_t type = 2) {
    std::vector<uint8_t> b(0x1000, 0);
    // The literal is split because \x takes every hex digit that follows and would swallow the E
    // of ELF.
    memcpy(b.data(),
           "\x7f"
           "ELF\x02\x01\x01",
           7);
    put<uint16_t>(b, 0x10, type);
    put<uint16_t>(b, 0x12, 62);
    // Section contents: relocations at 0x100 (text) and 0x400 (debug),
    // symbols at 0x800, names at 0x900; headers at 0xa00.
    uint64_t text_rela = 0x100, debug_rela = 0x400;
    uint64_t counts[2] = {0, 0};
    for (const relocation &r : relocations) {
        // in_debug indexes counts as 0 or 1, so each section fills separately: the second .text
        // relocation lands at 0x118.
        uint64_t at = (r.in_debug ? debug_rela : text_rela) + 24 * counts[r.in_debug]++;
        put<uint64_t>(b, at, r.offset);
        // The symbol index goes in the upper half and the type in the lower, so symbol 1 with type
        // 1 gives 0x100000001. The addend at +16 stays zero.
        put<uint64_t>(b, at + 8, (uint64_t{r.symbol} << 32) | r.type);
    }
    // Names start at 1, 3 and 5, the name offsets used in syms.
    const char names[] = "\0t\0a\0u";
    memcpy(b.data() + 0x900, names, sizeof(names));
    // Section 1 is .text, 0xfff1 marks an absolute symbol and 0 an undefined one. Entry 0 is the
    // null symbol every ELF symbol table begins with.
    struct sym {
        uint32_t name;
        uint16_t section;
        uint64_t value;
    } syms[4] = {{0, 0, 0}, {1, 1, text_address}, {3, 0xfff1, 0x1234}, {5, 0, 0}};
    for (int i = 0; i < 4; i++) {
        put<uint32_t>(b, 0x800 + 24 * i, syms[i].name);
        put<uint16_t>(b, 0x800 + 24 * i + 6, syms[i].section);
        put<uint64_t>(b, 0x800 + 24 * i + 8, syms[i].value);
    }
    // Sizes come from counts, so this table must follow the relocation loop. With no relocations
    // both relocation sections still exist, with size 0. In those, link 5 selects the symbols and
    // info selects the section being relocated.
    struct shdr {
        uint32_t type;
        uint64_t flags, addr, offset, size;
        uint32_t link, info;
    } sections[7] = {
        {0, 0, 0, 0, 0, 0, 0},
        {1, 0x6, text_address, 0x80, 0x80, 0, 0},        // .text, loaded
        {1, 0, 0, 0x80, 0x40, 0, 0},                     // debug, not loaded
        {4, 0x40, 0, text_rela, 24 * counts[0], 5, 1},   // relocations of .text
        {4, 0x40, 0, debug_rela, 24 * counts[1], 5, 2},  // relocations of debug
        {2, 0, 0, 0x800, 24 * 4, 6, 1},                  // symbols
        {3, 0, 0, 0x900, sizeof(names), 0, 0},           // names
    };
    // Tells the parser where the section headers start, how large each one is and how many follow;
    // the count must match sections.
    put<uint64_t>(b, 0x28, 0xa00);
    put<uint16_t>(b, 0x3a, 64);
    put<uint16_t>(b, 0x3c, 7);
    for (int i = 0; i < 7; i++) {
        uint64_t h = 0xa00 + 64 * i;
        put<uint32_t>(b, h + 4, sections[i].type);
        put<uint64_t>(b, h + 8, sections[i].flags);
        put<uint64_t>(b, h + 0x10, sections[i].addr);
        put<uint64_t>(b, h + 0x18, sections[i].offset);
        put<uint64_t>(b, h + 0x20, sections[i].size);
        put<uint32_t>(b, h + 0x28, sections[i].link);
        put<uint32_t>(b, h + 0x2c, sections[i].info);
    }
    return b;
}

// Expected entries are the low 32 bits of the field addresses. Offsets may lie past the 0x80 bytes
// of .text, because the builder checks the window and not the section's size.
TEST(RelocationList, WhichFieldsAreListed) {
    struct Case {
        const char *name;
        std::vector<relocation> relocations;
        std::vector<uint32_t> entries64;
        std::vector<uint32_t> entries32;
    };
    const uint64_t t = text_address;
    const Case cases[] = {
        {"absolute 64-bit", {{false, t + 0x10, 1, symbol_text}}, {0x81000010}, {}},
        {"sign-extended and zero-extended 32-bit",
         {{false, t + 0x20, 11, symbol_text}, {false, t + 0x18, 10, symbol_text}},
         {},
         {0x81000018, 0x81000020}},
        {"PC-relative kinds need nothing",
         {{false, t + 0x10, 2, symbol_text},
          {false, t + 0x14, 4, symbol_text},
          {false, t + 0x18, 24, symbol_text},
          {false, t + 0x20, 42, symbol_text}},
         {},
         {}},
        {"an absolute symbol names no place", {{false, t + 0x10, 1, symbol_absolute}}, {}, {}},
        {"sections that are not loaded are left out", {{true, 0x10, 1, symbol_text}}, {}, {}},
        {"sorted and without duplicates",
         {{false, t + 0x30, 1, symbol_text},
          {false, t + 0x10, 1, symbol_text},
          {false, t + 0x30, 1, symbol_text}},
         {0x81000010, 0x81000030},
         {}},
        {"the window's last address",
         {{false, t + relocs_window, 1, symbol_text}},
         {static_cast<uint32_t>(0x81000000 + relocs_window)},
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        auto file = elf64::parse(executable(c.relocations), &error);
        ASSERT_TRUE(file) << error;
        // Fresh lists for each case, since the builder appends and earlier entries would carry
        // over.
        relocation_lists lists;
        ASSERT_TRUE(build_relocation_lists(*file, &lists, &error)) << error;
        EXPECT_EQ(lists.entries64, c.entries64);
        EXPECT_EQ(lists.entries32, c.entries32);
    }
}

TEST(RelocationList, RefusesWhatTheUnpackerCannotApply) {
    struct Case {
        const char *name;
        std::vector<relocation> relocations;
        uint16_t type;
    };
    // The window cases sit just outside its edges: relocs_window + 1 is one byte past the last
    // accepted address, and t - 8 falls below the base.
    const uint64_t t = text_address;
    const Case cases[] = {
        {"a 16-bit absolute field", {{false, t + 0x10, 12, symbol_text}}, 2},
        {"an undefined symbol", {{false, t + 0x10, 1, symbol_undefined}}, 2},
        {"a field past the window", {{false, t + relocs_window + 1, 1, symbol_text}}, 2},
        {"a field below the link address", {{false, t - 8, 1, symbol_text}}, 2},
        {"a relocatable object rather than an executable", {}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        auto file = elf64::parse(executable(c.relocations, c.type), &error);
        // Parsing has to succeed, so that the refusal below comes from the builder and not from a
        // malformed image.
        ASSERT_TRUE(file) << error;
        relocation_lists lists;
        EXPECT_FALSE(build_relocation_lists(*file, &lists, &error));
        EXPECT_FALSE(error.empty());
    }
}

// Read from the end, the words give 0x81000030, a 0 that ends the 32-bit list, then 0x81000020,
// 0x81000010 and the final 0.
TEST(RelocationList, TailIsReadBackwardsAsTheUnpackerReadsIt) {
    relocation_lists lists;
    lists.entries64 = {0x81000010, 0x81000020};
    lists.entries32 = {0x81000030};
    std::vector<uint8_t> tail = relocation_tail_bytes(lists);
    std::vector<uint32_t> words(tail.size() / 4);
    memcpy(words.data(), tail.data(), tail.size());
    EXPECT_EQ(words, (std::vector<uint32_t>{0, 0x81000010, 0x81000020, 0, 0x81000030}));
}

}  // namespace
