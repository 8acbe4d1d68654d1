// The loader's identity page tables and the pool their pages come from.
//
// On the direct road the loader runs with every address it touches mapped to
// itself. After the self-copy flat_map_setup either keeps the tables that the
// 32-bit start-up code built in page_table_area or starts a fresh set there,
// maps the ranges the loader is sure to touch, and loads them; everything
// else is mapped on first touch by the page-fault handler, 2 MiB at a time.
// Table pages are reached through phys_to_ptr, so host tests hand the code
// tables of their own.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Page-table entry bits [SDM vol3 §4.5].
constexpr uint64_t pte_present = 1ull << 0;
constexpr uint64_t pte_writable = 1ull << 1;
constexpr uint64_t pte_user = 1ull << 2;
constexpr uint64_t pte_accessed = 1ull << 5;
constexpr uint64_t pte_dirty = 1ull << 6;
constexpr uint64_t pte_large = 1ull << 7;
constexpr uint64_t pte_global = 1ull << 8;
// Set in the top-level and fourth-level entries this code creates, never
// below: a software bit the processor ignores.
constexpr uint64_t ENTRY_TABLE_MARK = 1ull << 58;

// Flags of a 2 MiB leaf (present, writable, accessed, dirty, large, global)
// and of an entry naming a lower table (present, writable, accessed, dirty),
// both before the encryption bit is added.
constexpr uint64_t loader_leaf_flags = 0x1e3;
constexpr uint64_t loader_table_flags = 0x63;
static_assert(loader_leaf_flags ==
              (pte_present | pte_writable | pte_accessed | pte_dirty | pte_large | pte_global));
static_assert(loader_table_flags == (pte_present | pte_writable | pte_accessed | pte_dirty));

constexpr uint64_t page_size_4k = 0x1000;
constexpr uint64_t page_size_2m = 0x200000;
constexpr uint64_t page_size_1g = 0x40000000;
constexpr uint32_t table_entries = 512;

// Size of page_table_area, and the part of it the 32-bit start-up code fills
// (one fourth-level, one third-level and four second-level tables).
constexpr uint64_t page_table_area_size = 0x20000;
constexpr uint64_t startup_tables_size = 0x6000;

// Error of the fillers when no table page can be had.
constexpr int table_page_missing = -12;

// How a caller's tables are built: where table pages come from and what goes
// into the entries.
struct x86_mapping_info {
    // One zeroed 4 KiB table page, or 0 when none is left.
    uint64_t (*alloc_pgt_page)(void *context);
    // Takes a table page back.
    void (*free_pgt_page)(uint64_t page, void *context);
    void *context;
    // Flags of a leaf entry (1 GiB or 2 MiB page).
    uint64_t page_flag;
    // Added to physical addresses to form the mapped addresses.
    uint64_t offset;
    // 1 GiB leaf entries allowed.
    bool direct_gbpages;
    // Flags of an entry that names a lower table; 0 asks for the default.
    uint64_t kernpg_flag;
};

// A run of table pages handed out front to back and never returned.
struct table_page_pool_state {
    uint64_t base;
    uint64_t size;
    uint64_t used;
};

// Bits of an entry that hold a physical address. flat_map_setup removes the
// encryption bit from it, so an address taken from an entry never carries it.
extern uint64_t entry_address_mask;
// The loader's top-level table: the value loaded into CR3.
extern uint64_t top_table_address;
extern x86_mapping_info flat_map_info;
extern table_page_pool_state table_page_pool;

// Maps [first, end) and returns 0, or -12 when a table page could not be had
// (part of the range may be mapped then). Existing entries are never
// overwritten. `top_table` is the physical address of the top-level table.
[[nodiscard]] int kernel_ident_mapping_init(x86_mapping_info *info, uint64_t top_table,
                                            uint64_t first, uint64_t end);

// Maps [start rounded down to 2 MiB, end rounded up to 2 MiB) into the
// loader's tables; halts through fatal_halt when that fails.
void map_identity_range(uint64_t start, uint64_t end);

// The pool's next page, or 0 when it is used up. The page is not cleared
// here: the pool is cleared as a whole when it is set up.
[[nodiscard]] uint64_t take_table_page(void *pool);

// Sets up the loader's own identity map for the boot_params page at `page`
// and loads it. Run once, in the copy, after the full exception table is in.
extern "C" void flat_map_setup(uint64_t page);

// Change the 4 KiB entry that maps the page holding the address (splitting a
// 2 MiB page first): 0, or -12 when no table page is available or the walk
// meets an entry that names no table.
[[nodiscard]] int page_bits_change(uint64_t address, uint64_t set, uint64_t clear);
[[nodiscard]] int page_cbit_clear(uint64_t address);
[[nodiscard]] int page_cbit_set(uint64_t address);
[[nodiscard]] int page_present_clear(uint64_t address);

// Gives every table page reachable from `top_table` to free_pgt_page, lowest
// level first and the top-level table last.
void release_ident_tables(x86_mapping_info *info, uint64_t top_table);
