// Builds the kernel core's relocation list from its ELF file linked with
// --emit-relocs: every absolute 64-bit field and every sign-extended 32-bit
// field of the loaded sections that names an address inside the kernel core
// (absolute symbols and PC-relative fields need no adjusting).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "tools/relocs/elf64.h"

struct relocation_lists {
    // Low 32 bits of each field's virtual address, ascending.
    std::vector<uint32_t> entries64;
    std::vector<uint32_t> entries32;
};

// The kernel core's link addresses, and the window every relocated field
// must lie in (the unpacker refuses anything beyond it).
constexpr uint64_t relocs_virtual_base = 0xffffffff81000000;
constexpr uint64_t relocs_window = 0x300d000;

// False with the reason in *error for a file that cannot be relocated: not an
// executable, no relocation sections, a field outside the window or a
// relocation kind that cannot be adjusted by adding the virtual offset.
[[nodiscard]] bool build_relocation_lists(const elf64::file &kernel, relocation_lists *out,
                                          std::string *error);

// The list as the unpacker reads it from the end of the unpacked data
// backwards: a 0 word, the 64-bit entries, a 0 word, the 32-bit entries, all
// little-endian u32.
[[nodiscard]] std::vector<uint8_t> relocation_tail_bytes(const relocation_lists &lists);
