// Just enough of ELF64 for the build tools that read the kernel core: the
// file header, program headers, section headers, symbols and RELA entries
// [ELF-64 Object File Format], with every offset checked against the file.
#pragma once

#include <stdint.h>
#include <string.h>

#include <optional>
#include <string>
#include <vector>

namespace elf64 {

constexpr uint16_t type_exec = 2;
constexpr uint16_t machine_x86_64 = 62;
constexpr uint32_t pt_load = 1;
constexpr uint32_t sht_symtab = 2;
constexpr uint32_t sht_rela = 4;
constexpr uint64_t shf_alloc = 0x2;
constexpr uint16_t shn_undef = 0;
constexpr uint16_t shn_abs = 0xfff1;

// x86-64 relocation types [System V ABI AMD64 §4.4.1].
constexpr uint32_t r_none = 0;
// These numbers are compared with the low 32 bits of a RELA entry's info word, which relas()
// stores as the type.
constexpr uint32_t r_64 = 1;
constexpr uint32_t r_pc32 = 2;
constexpr uint32_t r_got32 = 3;
constexpr uint32_t r_plt32 = 4;
constexpr uint32_t r_gotpcrel = 9;
constexpr uint32_t r_32 = 10;
constexpr uint32_t r_32s = 11;
constexpr uint32_t r_16 = 12;
constexpr uint32_t r_pc16 = 13;
constexpr uint32_t r_8 = 14;
constexpr uint32_t r_pc8 = 15;
constexpr uint32_t r_pc64 = 24;
constexpr uint32_t r_gotoff64 = 25;
constexpr uint32_t r_gotpc32 = 26;
constexpr uint32_t r_gotpcrelx = 41;
constexpr uint32_t r_rex_gotpcrelx = 42;

// The fields follow the order of the 56-byte entry in the file, and parse() fills them by
// position, so reordering them here would silently mix up values.
struct program_header {
    uint32_t type;
    uint32_t flags;
    uint64_t offset;
    uint64_t vaddr;
    uint64_t paddr;
    uint64_t filesz;
    uint64_t memsz;
    uint64_t align;
};

// Filled by position like program_header, from a 64-byte entry.
struct section_header {
    uint32_t name;
    uint32_t type;
    uint64_t flags;
    uint64_t addr;
    uint64_t offset;
    uint64_t size;
    // For a symbol table, the index of the section that holds its names.
    uint32_t link;
    uint32_t info;
    uint64_t addralign;
    uint64_t entsize;
};

struct symbol {
    std::string name;
    uint64_t value;
    uint16_t section;
};

// The type comes before the symbol here, the order in which relas() fills the two halves of the
// info word.
struct rela {
    uint64_t offset;
    uint32_t type;
    uint32_t symbol;
    int64_t addend;
};

// Owns the raw bytes; the offsets in its headers are positions in that vector. Programs and
// sections keep their table order.
struct file {
    std::vector<uint8_t> bytes;
    uint16_t type = 0;
    uint64_t entry = 0;
    std::vector<program_header> programs;
    std::vector<section_header> sections;
    std::vector<symbol> symbols;  // from the first symbol table, if any
};

// Subtracting instead of adding avoids overflow with huge values from a file. For 0x3000 bytes,
// offset 0x2800 and length 0x1000, only 0x800 bytes remain, so the result is false. The first test
// keeps the subtraction from wrapping.
inline bool inside(const std::vector<uint8_t> &b, uint64_t offset, uint64_t length) {
    return offset <= b.size() && length <= b.size() - offset;
}

// Does no bounds check, so callers must have passed the range through inside() first. memcpy
// permits unaligned offsets, and the bytes are taken in the host's order.
template <typename T>
T load(const std::vector<uint8_t> &b, uint64_t offset) {
    T v;
    memcpy(&v, b.data() + offset, sizeof(T));
    return v;
}

// Parses an x86-64 ELF64 little-endian file; on failure returns nullopt with
// the reason in *error.
inline std::optional<file> parse(std::vector<uint8_t> bytes, std::string *error) {
    file f;
    f.bytes = std::move(bytes);
    const auto &b = f.bytes;
    // The size test comes first because the later header reads, up to offset 0x3d, rely on these
    // 64 bytes. The magic is split in two literals since the E would otherwise be read as another
    // hex digit of \x7f. Bytes 4 and 5 select 64-bit and little-endian.
    if (!inside(b, 0, 64) ||
        memcmp(b.data(),
               "\x7f"
               "ELF",
               4) != 0 ||
        b[4] != 2 || b[5] != 1) {
        *error = "not a little-endian ELF64 file";
        return std::nullopt;
    }
    f.type = load<uint16_t>(b, 0x10);
    if (load<uint16_t>(b, 0x12) != machine_x86_64) {
        *error = "not an x86-64 file";
        return std::nullopt;
    }
    f.entry = load<uint64_t>(b, 0x18);
    uint64_t phoff = load<uint64_t>(b, 0x20);
    uint64_t shoff = load<uint64_t>(b, 0x28);
    uint16_t phentsize = load<uint16_t>(b, 0x36);
    uint16_t phnum = load<uint16_t>(b, 0x38);
    uint16_t shentsize = load<uint16_t>(b, 0x3a);
    uint16_t shnum = load<uint16_t>(b, 0x3c);
    // An empty table is accepted whatever its offset says. Entries may be larger than 56 bytes, as
    // the loop steps by phentsize. Widening to 64 bits keeps the product of two 16-bit values from
    // overflowing int.
    if (phnum != 0 && (phentsize < 56 || !inside(b, phoff, uint64_t{phnum} * phentsize))) {
        *error = "program headers outside the file";
        return std::nullopt;
    }
    for (uint16_t i = 0; i < phnum; i++) {
        uint64_t o = phoff + uint64_t{i} * phentsize;
        f.programs.push_back({load<uint32_t>(b, o), load<uint32_t>(b, o + 4),
                              load<uint64_t>(b, o + 8), load<uint64_t>(b, o + 0x10),
                              load<uint64_t>(b, o + 0x18), load<uint64_t>(b, o + 0x20),
                              load<uint64_t>(b, o + 0x28), load<uint64_t>(b, o + 0x30)});
    }
    if (shnum != 0 && (shentsize < 64 || !inside(b, shoff, uint64_t{shnum} * shentsize))) {
        *error = "section headers outside the file";
        return std::nullopt;
    }
    for (uint16_t i = 0; i < shnum; i++) {
        uint64_t o = shoff + uint64_t{i} * shentsize;
        f.sections.push_back({load<uint32_t>(b, o), load<uint32_t>(b, o + 4),
                              load<uint64_t>(b, o + 8), load<uint64_t>(b, o + 0x10),
                              load<uint64_t>(b, o + 0x18), load<uint64_t>(b, o + 0x20),
                              load<uint32_t>(b, o + 0x28), load<uint32_t>(b, o + 0x2c),
                              load<uint64_t>(b, o + 0x30), load<uint64_t>(b, o + 0x38)});
    }
    for (const section_header &s : f.sections) {
        if (s.type != sht_symtab) {
            continue;
        }
        if (!inside(b, s.offset, s.size) || s.link >= f.sections.size()) {
            *error = "symbol table outside the file";
            return std::nullopt;
        }
        const section_header &strings = f.sections[s.link];
        if (!inside(b, strings.offset, strings.size)) {
            *error = "symbol names outside the file";
            return std::nullopt;
        }
        // Steps by the fixed 24-byte symbol size and drops an incomplete entry at the end.
        for (uint64_t o = s.offset; o + 24 <= s.offset + s.size; o += 24) {
            uint32_t name = load<uint32_t>(b, o);
            std::string text;
            // A name stops at its null byte or at the end of the string section, so an
            // unterminated one cannot run on, and a name offset past the section gives an empty
            // name.
            for (uint64_t p = strings.offset + name; p < strings.offset + strings.size && b[p] != 0;
                 p++) {
                text.push_back(static_cast<char>(b[p]));
            }
            f.symbols.push_back({text, load<uint64_t>(b, o + 8), load<uint16_t>(b, o + 6)});
        }
        // Only the first symbol table is used.
        break;
    }
    return f;
}

// The RELA entries of one section.
inline std::vector<rela> relas(const file &f, const section_header &s) {
    std::vector<rela> out;
    // parse() checks the ranges of the symbol table and its names but not of RELA sections, so the
    // caller has to make sure that s lies inside the file.
    for (uint64_t o = s.offset; o + 24 <= s.offset + s.size; o += 24) {
        // The low half is the type and the high half the symbol index: 0x0000000500000002 gives
        // type 2, r_pc32, and symbol 5.
        uint64_t info = load<uint64_t>(f.bytes, o + 8);
        out.push_back({load<uint64_t>(f.bytes, o), static_cast<uint32_t>(info),
                       static_cast<uint32_t>(info >> 32), load<int64_t>(f.bytes, o + 16)});
    }
    return out;
}

// Returns the first defined symbol of that name. Undefined entries are skipped, so a mere
// reference gives nullopt rather than a value of 0.
inline std::optional<uint64_t> symbol_value(const file &f, const std::string &name) {
    for (const symbol &s : f.symbols) {
        if (s.name == name && s.section != shn_undef) {
            return s.value;
        }
    }
    return std::nullopt;
}

}  // namespace elf64
