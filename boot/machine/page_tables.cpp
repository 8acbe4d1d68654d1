/*
 * Builds and edits the loader's identity map. flat_map_setup comes first: it narrows the address
 * mask, chooses the pool that new tables come from, maps what the loader needs and loads CR3.
 * Later ranges go through map_identity_range, which walks down from the top table and fills 2 MiB
 * entries. page_bits_change alters a single 4 KiB page, splitting its 2 MiB entry when there is
 * one. The mapping core takes its allocator, flags and offset from x86_mapping_info, so it can
 * also build a separate map, which release_ident_tables hands back.
 */
#include "boot/machine/page_tables.h"

#include "boot/base/cpu_ops.h"
#include "boot/base/phys.h"
#include "boot/common/boot_params.h"
#include "boot/common/console.h"
#include "boot/common/options.h"
#include "boot/common/setup_data.h"
#include "boot/machine/image_layout.h"
#include "boot/machine/paging_switch.h"
#include "boot/machine/sev.h"

// Starts with all 52 low bits set; flat_map_setup takes the encryption bit out, and entry_table
// gives wrong addresses on an encrypted guest until then.
uint64_t entry_address_mask = 0x000fffffffffffffull;
// The table that map_identity_range and page_bits_change edit. It has to match CR3, or their
// changes have no effect on the running map.
uint64_t top_table_address;
x86_mapping_info flat_map_info;
table_page_pool_state table_page_pool;

namespace {

constexpr uint64_t slot_size_l4 = 1ull << 39;
constexpr uint64_t cache_line_size = 64;
constexpr const char *mapping_failed = "Error: kernel_ident_mapping_init() failed\n";

uint64_t *table_at(uint64_t address) {
    return phys_as<uint64_t>(address);
}

// The table an entry names; never carries the encryption bit once
// flat_map_setup has narrowed the mask.
uint64_t entry_table(uint64_t entry) {
    return entry & entry_address_mask & ~(page_size_4k - 1);
}

// The end of the slot holding `address`, capped at `end`; a boundary that
// wraps past 2^64 is the end too.
uint64_t slot_end(uint64_t address, uint64_t slot_size, uint64_t end) {
    // With 1 GiB slots, address 0x40200000 gives 0x80000000, unless `end` is lower, say
    // 0x60000000, which is then returned. In the topmost slot the sum wraps to 0.
    uint64_t next = (address & ~(slot_size - 1)) + slot_size;
    if (next == 0 || next >= end) {
        return end;
    }
    return next;
}

// Writing CR3 back unchanged makes the processor drop its cached non-global translations.
void reload_cr3() {
    cpu_write_cr3(cpu_read_cr3());
}

// The caller keeps the range within one 1 GiB slot, so the index does not wrap round the table. A
// partly covered 2 MiB slot is mapped whole, because `from` is rounded down.
void fill_2m_entries(const x86_mapping_info *info, uint64_t table, uint64_t from, uint64_t to) {
    uint64_t *entries = table_at(table);
    for (uint64_t address = from & ~(page_size_2m - 1); address < to; address += page_size_2m) {
        uint64_t &entry = entries[(address >> 21) & (table_entries - 1)];
        // Anything the processor or an earlier mapping already uses stays.
        if ((entry & (pte_present | pte_large | pte_global)) == 0) {
            entry = (address - info->offset) | info->page_flag;
        }
        // In the last 2 MiB below 2^64 the step would wrap to 0 and the loop would start over from
        // the bottom.
        if (address + page_size_2m < address) {
            break;
        }
    }
}

int ident_fill_l3(x86_mapping_info *info, uint64_t table, uint64_t from, uint64_t to) {
    for (uint64_t address = from; address < to;) {
        uint64_t next = slot_end(address, page_size_1g, to);
        uint64_t &entry = table_at(table)[(address >> 30) & (table_entries - 1)];
        if (entry & pte_large) {
            // A 1 GiB page already covers the slot.
        } else if (!(entry & pte_present) && info->direct_gbpages &&
                   (address & (page_size_1g - 1)) == 0 && (next & (page_size_1g - 1)) == 0) {
            // A 1 GiB page is used only for a whole, aligned slot that has no table yet. page_flag
            // must then suit a large page at this level as well.
            entry = (address - info->offset) | info->page_flag;
        } else if (entry & pte_present) {
            fill_2m_entries(info, entry_table(entry), address, next);
        } else {
            uint64_t fresh = info->alloc_pgt_page(info->context);
            if (fresh == 0) {
                return table_page_missing;
            }
            // Linked only once filled, so a fault taken meanwhile never
            // meets a half-built table.
            fill_2m_entries(info, fresh, address, next);
            entry = fresh | info->kernpg_flag;
        }
        address = next;
    }
    return 0;
}

// Under 4-level paging the index mask is 0, so `table` is the address of the top-level slot itself
// and the entry written here is a top-level one.
int ident_fill_l4(x86_mapping_info *info, uint64_t table, uint64_t from, uint64_t to) {
    for (uint64_t address = from; address < to;) {
        uint64_t next = slot_end(address, slot_size_l4, to);
        uint64_t &entry = table_at(table)[(address >> 39) & (fourth_level_entries - 1)];
        if (entry & pte_present) {
            int result = ident_fill_l3(info, entry_table(entry), address, next);
            if (result != 0) {
                return result;
            }
        } else {
            uint64_t fresh = info->alloc_pgt_page(info->context);
            if (fresh == 0) {
                return table_page_missing;
            }
            int result = ident_fill_l3(info, fresh, address, next);
            if (result != 0) {
                return result;
            }
            // As on the level below, the link is made after the fill has succeeded; on failure the
            // slot stays empty.
            entry = fresh | info->kernpg_flag | ENTRY_TABLE_MARK;
        }
        address = next;
    }
    return 0;
}

void zero_pages(uint64_t base, uint64_t size) {
    uint64_t *words = phys_as<uint64_t>(base);
    for (uint64_t i = 0; i < size / sizeof(uint64_t); i++) {
        words[i] = 0;
    }
}

}  // namespace

// Takes a physical range and returns 0, or table_page_missing when the allocator runs dry. Slots
// completed before a failure stay mapped. The allocator must return zeroed pages, since stale bits
// would be taken for existing entries.
int kernel_ident_mapping_init(x86_mapping_info *info, uint64_t top_table, uint64_t first,
                              uint64_t end) {
    // From here on the addresses are virtual; the leaf entries subtract the offset again to get
    // the physical address.
    first += info->offset;
    end += info->offset;
    // A caller that leaves the flags at 0 gets the loader's defaults, written back into its
    // structure.
    if (info->kernpg_flag == 0) {
        info->kernpg_flag = encryption_bit_mask | loader_table_flags;
    }
    if (first >= end) {
        return 0;
    }
    uint64_t slot_size = 1ull << top_level_shift;
    for (uint64_t address = first; address < end;) {
        uint64_t next = slot_end(address, slot_size, end);
        uint64_t slot =
            top_table + sizeof(uint64_t) * ((address >> top_level_shift) & (table_entries - 1));
        int result;
        if (!five_level_active) {
            // With 4-level paging each top-level slot is a one-entry
            // fourth-level table.
            result = ident_fill_l4(info, slot, address, next);
        } else {
            uint64_t &entry = *table_at(slot);
            if (entry & pte_present) {
                result = ident_fill_l4(info, entry_table(entry), address, next);
            } else {
                uint64_t fresh = info->alloc_pgt_page(info->context);
                if (fresh == 0) {
                    return table_page_missing;
                }
                result = ident_fill_l4(info, fresh, address, next);
                if (result == 0) {
                    entry = fresh | info->kernpg_flag | ENTRY_TABLE_MARK;
                }
            }
        }
        if (result != 0) {
            return result;
        }
        address = next;
    }
    return 0;
}

// Hands out pages in rising order and returns 0 once the pool is used up. It does not clear them:
// flat_map_setup zeroes the whole pool beforehand.
uint64_t take_table_page(void *pool) {
    table_page_pool_state *state = static_cast<table_page_pool_state *>(pool);
    if (state->used >= state->size) {
        return 0;
    }
    uint64_t page = state->base + state->used;
    state->used += page_size_4k;
    return page;
}

// Widens the range to 2 MiB borders, the size of the leaf entries: 0x1234567 to 0x1400001 becomes
// 0x1200000 to 0x1600000, while an end already on a border stays. If rounding wraps the end to 0,
// nothing is mapped. Running out of tables halts the loader.
void map_identity_range(uint64_t start, uint64_t end) {
    start &= ~(page_size_2m - 1);
    end = ((end - 1) | (page_size_2m - 1)) + 1;
    if (start >= end) {
        return;
    }
    if (kernel_ident_mapping_init(&flat_map_info, top_table_address, start, end) != 0) {
        fatal_halt(mapping_failed);
    }
}

void flat_map_setup(uint64_t page) {
    // Comes before the first use of entry_table and of the CR3 value below, both of which rely on
    // the narrowed mask.
    entry_address_mask &= ~encryption_bit_mask;

    flat_map_info.alloc_pgt_page = take_table_page;
    flat_map_info.free_pgt_page = nullptr;
    flat_map_info.context = &table_page_pool;
    flat_map_info.page_flag = encryption_bit_mask | loader_leaf_flags;
    flat_map_info.offset = 0;
    // page_bits_change follows third-level entries as tables without testing for a large page, so
    // this must stay false.
    flat_map_info.direct_gbpages = false;
    flat_map_info.kernpg_flag = encryption_bit_mask | loader_table_flags;
    table_page_pool.used = 0;

    top_table_address =
        cpu_read_cr3() & ~encryption_bit_mask & entry_address_mask & ~(page_size_4k - 1);
    // With 5-level paging the start-up tables are recognised by the fourth-level table under the
    // first top-level slot, since the top table itself may lie elsewhere.
    uint64_t fourth_level =
        five_level_active ? entry_table(table_at(top_table_address)[0]) : top_table_address;

    uint64_t area = page_table_area_address();
    if (fourth_level == area) {
        // The 32-bit start-up tables are in force: keep them and hand out
        // the rest of the area.
        table_page_pool.base = area + startup_tables_size;
        table_page_pool.size = page_table_area_size - startup_tables_size;
        zero_pages(table_page_pool.base, table_page_pool.size);
    } else {
        // A 64-bit boot loader's tables: start afresh in the whole area.
        table_page_pool.base = area;
        table_page_pool.size = page_table_area_size;
        zero_pages(table_page_pool.base, table_page_pool.size);
        // The first page of the pool becomes the top table, so the pool must be zeroed and `used`
        // reset before this.
        top_table_address = take_table_page(&table_page_pool);
    }

    // The image has to be in the new tables before CR3 is loaded, or the next instruction fetch
    // would fault.
    map_identity_range(image_start_address(), image_end_address());
    active_boot_params = page;
    map_identity_range(page, page + sizeof(boot_params));
    uint64_t command_line = command_line_address();
    map_identity_range(command_line, command_line + 2048);
    // The records may lie outside the map they came with: from here on the
    // page-fault handler must be able to map into the tables in force.
    cpu_write_cr3(top_table_address);
    const boot_params *params = phys_as<const boot_params>(page);
    setup_data_walk walk = setup_data_walk_start(params->hdr.setup_data);
    for (uint64_t record = setup_data_walk_next(walk); record != 0;
         record = setup_data_walk_next(walk)) {
        uint64_t end;
        if (setup_data_span(record, phys_as<const setup_data>(record)->len, &end)) {
            map_identity_range(record, end);
        }
    }

    // The call returns the top table to use from here on, so CR3 is loaded again with that value.
    top_table_address = sev_map_guest_blobs(top_table_address);
    cpu_write_cr3(top_table_address);
    sev_feature_gate();
}

// Changes flags in the entry of one 4 KiB page and returns 0, or table_page_missing when the walk
// meets no table or a split gets no page. With an encryption mask of 0 the flush and both
// page-state steps drop out.
int page_bits_change(uint64_t address, uint64_t set, uint64_t clear) {
    // Touch the address first so that an unmapped one is mapped by the
    // page-fault handler before the walk.
    (void)*phys_as<volatile uint64_t>(address);

    // A non-present entry above the lowest levels names no table: following
    // its address bits would read whatever lies at physical page 0.
    uint64_t entry =
        table_at(top_table_address)[(address >> top_level_shift) & (table_entries - 1)];
    if (!(entry & pte_present)) {
        return table_page_missing;
    }
    if (five_level_active) {
        entry = table_at(entry_table(entry))[(address >> 39) & (table_entries - 1)];
        if (!(entry & pte_present)) {
            return table_page_missing;
        }
    }
    // The loader never builds 1 GiB pages: a third-level entry names a table.
    entry = table_at(entry_table(entry))[(address >> 30) & (table_entries - 1)];
    if (!(entry & pte_present)) {
        return table_page_missing;
    }
    uint64_t &second = table_at(entry_table(entry))[(address >> 21) & (table_entries - 1)];

    uint64_t lowest;
    if (second & pte_large) {
        lowest = flat_map_info.alloc_pgt_page(flat_map_info.context);
        if (lowest == 0) {
            return table_page_missing;
        }
        // Splits the 2 MiB entry. For address 0x345678 the region is 0x200000, and entry 0x145
        // gets page 0x345000. The addresses come from the virtual address, which is right only
        // because this map has offset 0.
        uint64_t region = address & ~(page_size_2m - 1);
        uint64_t *entries = table_at(lowest);
        // The new entries take the loader's flags, not those of the 2 MiB
        // entry they replace.
        for (uint32_t i = 0; i < table_entries; i++) {
            entries[i] = (region + i * page_size_4k) | (flat_map_info.page_flag & ~pte_large);
        }
        // The new table is complete before it replaces the large entry, so the code and stack
        // within the region stay mapped throughout.
        second = lowest | flat_map_info.kernpg_flag;
        reload_cr3();
    } else {
        if (!(second & pte_present) || entry_table(second) == 0) {
            return table_page_missing;
        }
        lowest = entry_table(second);
    }

    uint64_t &leaf = table_at(lowest)[(address >> 12) & (table_entries - 1)];
    uint64_t page = address & ~(page_size_4k - 1);
    if ((set | clear) & encryption_bit_mask) {
        // No line of the page may be written back under the other key after
        // the change.
        cpu_memory_fence();
        for (uint64_t line = 0; line < page_size_4k; line += cache_line_size) {
            cpu_cache_line_flush(page + line);
        }
        // Going shared, the page state changes before the entry does; going private, it changes
        // after the entry has the encryption bit.
        if (clear != 0) {
            page_state_to_shared(page);
        }
    }
    leaf = (leaf | set) & ~clear;
    if (set & encryption_bit_mask) {
        page_state_to_private(page);
    }
    // Without this the processor could go on using the old flags from its cached translation.
    reload_cr3();
    return 0;
}

int page_cbit_clear(uint64_t address) {
    return page_bits_change(address, 0, encryption_bit_mask);
}

int page_cbit_set(uint64_t address) {
    return page_bits_change(address, encryption_bit_mask, 0);
}

// Neighbouring pages of the same 2 MiB region stay mapped, since a large entry is split first.
int page_present_clear(uint64_t address) {
    return page_bits_change(address, 0, pte_present);
}

// Frees tables from the bottom up, as a table must stay readable until its entries have been
// followed. Mapped memory is left alone. `info` needs a free_pgt_page, which flat_map_info lacks,
// and the map must no longer be in CR3.
void release_ident_tables(x86_mapping_info *info, uint64_t top_table) {
    for (uint32_t slot = 0; slot < table_entries; slot++) {
        uint64_t fourth_level;
        if (five_level_active) {
            uint64_t entry = table_at(top_table)[slot];
            if (!(entry & pte_present)) {
                continue;
            }
            fourth_level = entry_table(entry);
        } else {
            // The slot lies inside the top table, so it is not freed by itself below.
            fourth_level = top_table + sizeof(uint64_t) * slot;
        }
        for (uint32_t i = 0; i < fourth_level_entries; i++) {
            uint64_t entry4 = table_at(fourth_level)[i];
            if (!(entry4 & pte_present)) {
                continue;
            }
            uint64_t third_level = entry_table(entry4);
            for (uint32_t j = 0; j < table_entries; j++) {
                uint64_t entry3 = table_at(third_level)[j];
                if (!(entry3 & pte_present) || (entry3 & pte_large)) {
                    continue;
                }
                uint64_t second_level = entry_table(entry3);
                for (uint32_t k = 0; k < table_entries; k++) {
                    uint64_t entry2 = table_at(second_level)[k];
                    // A large entry maps memory and has no table beneath it; what remains points
                    // to a 4 KiB-level table, which is freed.
                    if ((entry2 & (pte_present | pte_large | pte_global)) &&
                        !(entry2 & pte_large)) {
                        info->free_pgt_page(entry_table(entry2), info->context);
                    }
                }
                info->free_pgt_page(second_level, info->context);
            }
            info->free_pgt_page(third_level, info->context);
        }
        if (five_level_active) {
            info->free_pgt_page(fourth_level, info->context);
        }
    }
    info->free_pgt_page(top_table, info->context);
}
