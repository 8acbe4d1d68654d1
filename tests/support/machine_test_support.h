// Shared helpers of the machine tests: a page-table walker written apart from
// the code under test, a pool of host table pages, serial capture, and a
// reset of the globals the machine code keeps.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "boot/base/fake_phys.h"
#include "boot/base/phys.h"
#include "boot/common/boot_params.h"
#include "boot/common/console.h"
#include "boot/common/port_access.h"
#include "boot/machine/page_tables.h"
#include "boot/machine/paging_switch.h"
#include "boot/machine/sev.h"
#include "tests/fakes/cpu/fake_cpu.h"
#include "tests/fakes/sev/sev_double.h"
#include "tests/support/serial_capture.h"

// What the processor would find for one virtual address.
struct walked {
    bool mapped = false;
    uint64_t physical = 0;
    uint64_t leaf_size = 0;  // 4 KiB, 2 MiB or 1 GiB
    uint64_t leaf_entry = 0;
};

// Walks the tables at `top` the way the processor does [SDM vol3 §4.5]:
// five or four levels, large pages at the 1 GiB and 2 MiB levels. Address
// bits are taken with `address_bits` (clear the encryption bit from it).
inline walked walk_tables(uint64_t top, uint64_t virt, bool five_level,
                          uint64_t address_bits = 0x000ffffffffff000ull) {
    uint64_t table = top;
    for (int level = five_level ? 5 : 4; level >= 1; level--) {
        int shift = 12 + 9 * (level - 1);
        uint64_t entry = static_cast<uint64_t *>(phys_to_ptr(table))[(virt >> shift) & 511];
        if (!(entry & 1)) {
            return {};
        }
        if (level == 1 || ((level == 2 || level == 3) && (entry & 0x80))) {
            uint64_t size = 1ull << shift;
            return {true, (entry & address_bits & ~(size - 1)) | (virt & (size - 1)), size, entry};
        }
        table = entry & address_bits;
    }
    return {};
}

// True when every 2 MiB step of [first, end) maps to itself with 2 MiB pages.
inline bool identity_mapped_2m(uint64_t top, uint64_t first, uint64_t end, bool five_level) {
    for (uint64_t a = first & ~(page_size_2m - 1); a < end; a += page_size_2m) {
        walked w = walk_tables(top, a, five_level);
        if (!w.mapped || w.physical != a || w.leaf_size != page_size_2m) {
            return false;
        }
    }
    return true;
}

// Zeroed, page-aligned host memory standing for physical table pages.
struct host_pages {
    explicit host_pages(uint64_t count) : size(count * page_size_4k) {
        memory = static_cast<uint8_t *>(aligned_alloc(page_size_4k, size));
        memset(memory, 0, size);
    }
    ~host_pages() { free(memory); }
    host_pages(const host_pages &) = delete;
    host_pages &operator=(const host_pages &) = delete;
    uint64_t address(uint64_t page = 0) const {
        return reinterpret_cast<uint64_t>(memory) + page * page_size_4k;
    }
    uint8_t *memory;
    uint64_t size;
};

// The machine globals as the image file holds them, 4-level paging, no
// encryption, a fresh fake processor and SEV double.
inline void reset_machine_state() {
    fake_cpu_reset();
    fake_low_memory_reset();
    sev_double_reset();
    five_level_active = 0;
    top_level_shift = 39;
    fourth_level_entries = 1;
    low_trampoline_area = 0;
    entry_address_mask = 0x000fffffffffffffull;
    encryption_bit_mask = 0;
    guest_encryption_status = 0;
    top_table_address = 0;
    flat_map_info = {};
    table_page_pool = {};
    uart_base_port = 0;
    screen_rows = 0;
    screen_columns = 0;
    active_boot_params = 0;
}

// An encryption bit as SEV bring-up sets it, with the address mask narrowed
// as flat_map_setup narrows it.
inline void use_encryption_bit(uint64_t bit) {
    encryption_bit_mask = bit;
    entry_address_mask &= ~bit;
}

inline void use_five_level() {
    five_level_active = 1;
    top_level_shift = 48;
    fourth_level_entries = 512;
}

// The loader's mapping parameters over a pool of host pages, as
// flat_map_setup fills them.
inline void use_loader_pool(const host_pages &pool) {
    table_page_pool = {pool.address(), pool.size, 0};
    flat_map_info = {};
    flat_map_info.alloc_pgt_page = take_table_page;
    flat_map_info.context = &table_page_pool;
    flat_map_info.page_flag = encryption_bit_mask | loader_leaf_flags;
    flat_map_info.kernpg_flag = encryption_bit_mask | loader_table_flags;
}

// The loader's tables over a 4 MiB host buffer, loaded, for changing the
// entries of single pages.
struct page_change_fixture {
    host_pages top{1};
    // Room for the worst case of the tests' mappings: with five levels, the
    // buffer's 4 MiB across a 1 GiB line and two more mappings elsewhere
    // take nine tables.
    host_pages pool{16};
    host_pages buffer{1024};

    void map() {
        use_loader_pool(pool);
        top_table_address = top.address();
        fake_cpu().cr3 = top.address();
        ASSERT_EQ(kernel_ident_mapping_init(&flat_map_info, top.address(), buffer.address(),
                                            buffer.address() + buffer.size),
                  0);
    }
};
