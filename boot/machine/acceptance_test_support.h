// Helpers of the tests of memory acceptance on both roads: what an
// unaccepted-memory table marks, read apart from the code under test.
#pragma once

#include <stdint.h>

#include <vector>

#include "boot/common/phys.h"
#include "boot/common/setup_data.h"

// Indices of the set bits of the table's bitmap (bit i is bit i % 8 of byte
// i / 8), over its `size` bytes.
inline std::vector<uint64_t> table_marked_bits(uint64_t table) {
    const efi_unaccepted_memory *t = phys_as<const efi_unaccepted_memory>(table);
    const uint8_t *bitmap = phys_as<const uint8_t>(table + sizeof(efi_unaccepted_memory));
    std::vector<uint64_t> out;
    for (uint64_t i = 0; i < t->size * 8; i++) {
        if (bitmap[i / 8] & (1u << (i % 8))) {
            out.push_back(i);
        }
    }
    return out;
}
