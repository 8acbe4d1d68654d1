// What the packer makes sure of before it packs a kernel core: the unpacker
// moves the loadable segments, in table order, from their file offsets to
// their physical offsets inside the one buffer that also holds the
// relocation list right after the file. It checks only that every move stays
// inside its buffer, so a kernel core whose placed segments reach the list,
// or whose earlier moves overwrite a later segment's file bytes before they
// are moved, would be unpacked wrong without any message. Such a file is
// refused here.
#pragma once

#include <stdint.h>

#include <string>

#include "tools/relocs/elf64.h"

namespace packer {

constexpr uint64_t physical_base = 0x1000000;

// True when the loadable segments of `kernel` (the file as it is packed,
// whose size is where the relocation list starts) can be moved in table
// order without touching the list or a later segment's file bytes. False
// with the reason in *error otherwise.
[[nodiscard]] inline bool segments_move_cleanly(const elf64::file &kernel, std::string *error) {
    const uint64_t list_start = kernel.bytes.size();
    const auto name = [](size_t i) { return "loadable segment " + std::to_string(i); };
    for (size_t i = 0; i < kernel.programs.size(); i++) {
        const elf64::program_header &p = kernel.programs[i];
        if (p.type != elf64::pt_load) {
            continue;
        }
        if (p.paddr < physical_base || !elf64::inside(kernel.bytes, p.offset, p.filesz)) {
            *error = name(i) + " lies outside the file or below the physical base 0x1000000";
            return false;
        }
        const uint64_t placed = p.paddr - physical_base;
        if (placed > list_start || p.filesz > list_start - placed) {
            *error = name(i) + " would be placed over the relocation list";
            return false;
        }
    }
    // Every later segment is still at its file offset when one moves.
    for (size_t i = 0; i < kernel.programs.size(); i++) {
        const elf64::program_header &p = kernel.programs[i];
        if (p.type != elf64::pt_load || p.filesz == 0) {
            continue;
        }
        const uint64_t placed = p.paddr - physical_base;
        for (size_t j = i + 1; j < kernel.programs.size(); j++) {
            const elf64::program_header &q = kernel.programs[j];
            if (q.type != elf64::pt_load || q.filesz == 0) {
                continue;
            }
            if (placed < q.offset + q.filesz && q.offset < placed + p.filesz) {
                *error = name(i) + " would be placed over the file bytes of " + name(j) +
                         " before they are moved";
                return false;
            }
        }
    }
    return true;
}

}  // namespace packer
