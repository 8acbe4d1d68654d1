// Helpers of the tests of memory acceptance on both roads: a TDX guest with
// the acceptance state as a road starts it, and what an unaccepted-memory
// table marks, read apart from the code under test.
#pragma once

#include <stdint.h>

#include <vector>

#include "boot/base/phys.h"
#include "boot/common/setup_data.h"
#include "boot/machine/acceptance_map.h"
#include "boot/machine/memory_acceptance.h"
#include "tests/fakes/cpu/fake_cpu.h"
#include "tests/fakes/fake_tdx_module.h"

// A fresh fake processor that is a TDX guest, a fresh TDX module, no table
// in use and a dispatcher that has not looked at the platform yet.
inline void reset_to_tdx_guest() {
    fake_cpu_reset();
    fake_tdx_reset();
    fake_cpu_become_tdx_guest();
    tdx_probe_done = 0;
    tdx_guest_seen = 0;
    acceptance_map = 0;
}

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
