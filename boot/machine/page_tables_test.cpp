/*
 * Runs the identity-map code on page tables held in host memory and checks the result by walking
 * those tables from the top. A typical test resets the global machine state, picks four or five
 * levels, points the loader's pool at host pages, calls the code, and then compares mappings,
 * flags and the number of pool bytes used. The order matters, because flat_map_info,
 * table_page_pool and top_table_address are globals that the calls read and change. Processor and
 * SEV effects are recorded by doubles, so the tests can also check flushes, the CR3 value and the
 * order of steps.
 */
#include "boot/machine/page_tables.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "boot/common/boot_params.h"
#include "boot/common/setup_data.h"
#include "boot/machine/image_layout.h"
#include "tests/support/machine_test_support.h"

namespace {

constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t GiB = 1ull << 30;
constexpr uint64_t TiB = 1ull << 40;

// The mapping info, pool, address mask and level count are shared globals, so state is reset on
// both sides of a test. Tests that loop over cases reset again inside the loop, since SetUp runs
// once per test and not once per case.
class PageTables : public ::testing::Test {
protected:
    void SetUp() override { reset_machine_state(); }
    void TearDown() override { reset_machine_state(); }
};

// Every table entry of every level reachable from `top`, visited top-down,
// as (level, entry) pairs; used to check the flags of links.
void collect_links(uint64_t table, int level, std::vector<std::pair<int, uint64_t>> &out) {
    // Entries hold physical addresses, so each table is reached through phys_to_ptr, the same way
    // the code under test reaches it.
    const uint64_t *entries = static_cast<const uint64_t *>(phys_to_ptr(table));
    for (int i = 0; i < 512; i++) {
        uint64_t e = entries[i];
        if (!(e & pte_present))
            continue;
        // Bit 7 means "large page" only at levels 2 and 3. In a 4 KiB entry the same bit has
        // another meaning, so every present level 1 entry counts as a leaf whatever its bit 7
        // says.
        bool leaf = level == 1 || ((level == 2 || level == 3) && (e & pte_large));
        if (leaf)
            continue;
        out.push_back({level, e});
        // The mask keeps bits 12 to 51, which drops the flags and the software mark in bit 58. It
        // would keep an encryption bit in that range, so this helper suits tables built without
        // one.
        collect_links(e & 0x000ffffffffff000ull, level - 1, out);
    }
}

TEST_F(PageTables, MapsRangesWithTwoMegabytePagesAtEveryLevelCount) {
    struct Case {
        const char *name;
        bool five_level;
        uint64_t first;
        uint64_t end;
        // A 4-level map needs at least one third-level and one second-level table, hence 2; five
        // levels add a fourth-level table, hence 3. Each boundary crossed adds tables below it:
        // crossing 512 GiB with four levels takes two third-level and two second-level tables, 4
        // in all, and crossing 256 TiB with five levels doubles all three, giving 6.
        uint64_t pages_used;  // table pages taken, the top level not counted
    };
    const Case cases[] = {
        {"one 2 MiB page", false, 0, 2 * MiB, 2},
        {"unaligned ends widen to 2 MiB", false, 0x1ff000, 0x201000, 2},
        {"across a 1 GiB boundary", false, GiB - 2 * MiB, GiB + 2 * MiB, 3},
        {"across a 512 GiB boundary", false, 512 * GiB - 2 * MiB, 512 * GiB + 4 * MiB, 4},
        {"a whole 1 GiB", false, 3 * GiB, 4 * GiB, 2},
        {"high in the 4-level space", false, 100 * TiB, 100 * TiB + 6 * MiB, 2},
        {"5-level, one page", true, 16 * MiB, 18 * MiB, 3},
        {"5-level, across 512 GiB", true, 512 * GiB - 2 * MiB, 512 * GiB + 2 * MiB, 5},
        {"5-level, across 256 TiB", true, (1ull << 48) - 2 * MiB, (1ull << 48) + 2 * MiB, 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The reset has to come before use_five_level and use_loader_pool, or it would undo them.
        // It also keeps a 5-level case from affecting the ones after it.
        reset_machine_state();
        if (c.five_level)
            use_five_level();
        host_pages top(1);
        // The largest case takes 6 pages, so 16 leave room and a failure here cannot come from an
        // exhausted pool.
        host_pages pool(16);
        use_loader_pool(pool);

        ASSERT_EQ(kernel_ident_mapping_init(&flat_map_info, top.address(), c.first, c.end), 0);

        // The pool counts bytes, not pages. The top-level table is allocated separately and so is
        // not part of the count.
        EXPECT_EQ(table_page_pool.used, c.pages_used * page_size_4k);
        EXPECT_TRUE(identity_mapped_2m(top.address(), c.first, c.end, c.five_level));
        walked inside = walk_tables(top.address(), c.first, c.five_level);
        EXPECT_EQ(inside.leaf_entry & 0xfff, loader_leaf_flags);
        // The first 2 MiB page on either side must stay unmapped. For [0x1ff000, 0x201000) the
        // mapped part is [0, 0x400000), so above is 0x400000; below is 0 minus 2 MiB, which wraps
        // to the last 2 MiB of the 64-bit space and is still a valid place to probe.
        uint64_t below = (c.first & ~(page_size_2m - 1)) - page_size_2m;
        uint64_t above = ((c.end - 1) | (page_size_2m - 1)) + 1;
        EXPECT_FALSE(walk_tables(top.address(), below, c.five_level).mapped);
        EXPECT_FALSE(walk_tables(top.address(), above, c.five_level).mapped);
    }
}

TEST_F(PageTables, LinksCarryTheTableMarkOnlyAboveTheThirdLevel) {
    for (bool five_level : {false, true}) {
        SCOPED_TRACE(five_level ? "5-level" : "4-level");
        reset_machine_state();
        if (five_level)
            use_five_level();
        host_pages top(1);
        host_pages pool(16);
        use_loader_pool(pool);
        // Crossing the 1 GiB boundary gives two second-level tables, so links exist on both sides
        // of the rule: with four levels, one marked top-level entry and two unmarked third-level
        // entries.
        ASSERT_EQ(
            kernel_ident_mapping_init(&flat_map_info, top.address(), GiB - 2 * MiB, GiB + 2 * MiB),
            0);
        std::vector<std::pair<int, uint64_t>> links;
        collect_links(top.address(), five_level ? 5 : 4, links);
        // Without this check an empty list would let the loop below pass without testing anything.
        ASSERT_FALSE(links.empty());
        for (auto [level, entry] : links) {
            SCOPED_TRACE(level);
            EXPECT_EQ(entry & 0xfff, loader_table_flags);
            // The level is that of the table holding the entry, not of the table it names. A
            // fourth-level entry naming a third-level table is marked; a third-level entry naming
            // a second-level table is not.
            EXPECT_EQ((entry & ENTRY_TABLE_MARK) != 0, level >= 4);
        }
    }
}

TEST_F(PageTables, EmptyRangesMapNothing) {
    struct Case {
        uint64_t first, end;
    } cases[] = {{4 * MiB, 4 * MiB}, {6 * MiB, 2 * MiB}, {0, 0}};
    // The three ranges are an end equal to the start, an end below the start, and zero to zero.
    // Each must succeed without taking a page, so a reversed range is treated as empty and not as
    // an error.
    for (const Case &c : cases) {
        host_pages top(1);
        host_pages pool(4);
        use_loader_pool(pool);
        EXPECT_EQ(kernel_ident_mapping_init(&flat_map_info, top.address(), c.first, c.end), 0);
        EXPECT_EQ(table_page_pool.used, 0u);
    }
    // Rounded: an end of 0 and an end equal to an aligned start are empty.
    host_pages top(1);
    host_pages pool(4);
    use_loader_pool(pool);
    top_table_address = top.address();
    // This function returns nothing and halts on failure, so the unchanged pool count is what
    // shows that no table was built.
    map_identity_range(8 * MiB, 8 * MiB);
    map_identity_range(8 * MiB, 0);
    EXPECT_EQ(table_page_pool.used, 0u);
}

TEST_F(PageTables, ExistingEntriesAreNeverOverwritten) {
    host_pages top(1);
    host_pages pool(8);
    use_loader_pool(pool);
    ASSERT_EQ(kernel_ident_mapping_init(&flat_map_info, top.address(), 0, 4 * MiB), 0);
    uint64_t used = table_page_pool.used;
    // The copy covers the lower tables, which live in the pool. The top-level table is outside it.
    std::vector<uint8_t> before(pool.memory, pool.memory + pool.size);

    // Mapping the same range again, or one inside it, takes no page and
    // changes no byte.
    ASSERT_EQ(kernel_ident_mapping_init(&flat_map_info, top.address(), 2 * MiB, 4 * MiB), 0);
    EXPECT_EQ(table_page_pool.used, used);
    EXPECT_EQ(std::vector<uint8_t>(pool.memory, pool.memory + pool.size), before);

    // A second-level entry with only the global bit counts as present.
    uint64_t third = *reinterpret_cast<uint64_t *>(top.memory) & 0x000ffffffffff000ull;
    // Entry 0 at each level covers address 0, so following it twice from the top reaches the
    // second-level table for the first 1 GiB.
    uint64_t second = static_cast<uint64_t *>(phys_to_ptr(third))[0] & 0x000ffffffffff000ull;
    uint64_t *second_entries = static_cast<uint64_t *>(phys_to_ptr(second));
    // Slot 2 covers 4 to 6 MiB, just past the range mapped so far. The present bit is clear, so a
    // filler that tested only that bit would overwrite the entry.
    second_entries[2] = pte_global;
    // A 1 GiB entry keeps its whole slot.
    static_cast<uint64_t *>(phys_to_ptr(third))[1] = GiB | 0x83;
    // The range spans both planted entries. It needs no new page: the second-level table for the
    // first 1 GiB exists already, and the 1 GiB leaf fills the slot that would otherwise need a
    // second one.
    ASSERT_EQ(kernel_ident_mapping_init(&flat_map_info, top.address(), 0, 2 * GiB), 0);
    EXPECT_EQ(second_entries[2], pte_global);
    EXPECT_EQ(static_cast<uint64_t *>(phys_to_ptr(third))[1], GiB | 0x83);
    EXPECT_EQ(table_page_pool.used, used);
}

TEST_F(PageTables, PoolExhaustionFailsAndNeverLinksAnUnfilledTable) {
    // One 2 MiB page needs two pool pages with four levels and three with five, so the cases sit
    // on both sides of each limit.
    struct Case {
        bool five_level;
        uint64_t pool_pages;
        int expected;
    } cases[] = {
        {false, 0, -12}, {false, 1, -12}, {false, 2, 0}, {true, 2, -12}, {true, 3, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.five_level << " " << c.pool_pages);
        reset_machine_state();
        if (c.five_level)
            use_five_level();
        host_pages top(1);
        // One page more than the case allows is allocated, so the case with 0 pages still has real
        // memory behind the pool. The smaller size set below is what makes the pool run out.
        host_pages pool(c.pool_pages + 1);
        use_loader_pool(pool);
        table_page_pool.size = c.pool_pages * page_size_4k;
        EXPECT_EQ(kernel_ident_mapping_init(&flat_map_info, top.address(), 0, 2 * MiB), c.expected);
        if (c.expected != 0) {
            // The top-level entry stays empty: the lower tables were never
            // completed, so they are not linked.
            EXPECT_EQ(*reinterpret_cast<uint64_t *>(top.memory), 0u);
        }
    }
}

TEST_F(PageTables, MappingInfoOffsetGigabytePagesAndDefaultLinkFlags) {
    host_pages top(1);
    host_pages pool(8);
    use_loader_pool(pool);
    // Zero asks the filler for its default link flags. The filler writes that default back into
    // the structure, which is checked after the call.
    flat_map_info.kernpg_flag = 0;
    flat_map_info.direct_gbpages = true;
    flat_map_info.offset = 8 * GiB;
    use_encryption_bit(1ull << 51);
    // Bit 51 lies inside the usual address field, so it must be removed from the mask or every
    // address read from an entry would be wrong by 2^51.
    uint64_t bits = 0x000ffffffffff000ull & ~encryption_bit_mask;

    // [1 GiB, 2 GiB) is a whole slot: one 1 GiB leaf; [2 GiB, 2 GiB + 2 MiB)
    // is not: 2 MiB leaves. Both are mapped at physical + offset.
    ASSERT_EQ(kernel_ident_mapping_init(&flat_map_info, top.address(), GiB, 2 * GiB + 2 * MiB), 0);
    EXPECT_EQ(flat_map_info.kernpg_flag, (1ull << 51) | loader_table_flags);
    // The offset is added to physical addresses, so physical 1 GiB + 12345 appears at 9 GiB +
    // 12345, and physical 2 GiB at 10 GiB. The unshifted address 1 GiB must not be mapped at all.
    walked big = walk_tables(top.address(), 9 * GiB + 12345, false, bits);
    EXPECT_TRUE(big.mapped);
    EXPECT_EQ(big.leaf_size, page_size_1g);
    EXPECT_EQ(big.physical, GiB + 12345);
    walked small = walk_tables(top.address(), 10 * GiB, false, bits);
    EXPECT_EQ(small.leaf_size, page_size_2m);
    EXPECT_EQ(small.physical, 2 * GiB);
    EXPECT_FALSE(walk_tables(top.address(), GiB, false, bits).mapped);
}

TEST_F(PageTables, TakeTablePageHandsOutPagesInOrderUntilEmpty) {
    // Pages are not cleared when they are handed out, so the pool can be described by plain
    // numbers with no memory behind its base.
    table_page_pool_state pool = {0x100000, 3 * page_size_4k, 0};
    EXPECT_EQ(take_table_page(&pool), 0x100000u);
    EXPECT_EQ(take_table_page(&pool), 0x101000u);
    EXPECT_EQ(take_table_page(&pool), 0x102000u);
    EXPECT_EQ(take_table_page(&pool), 0u);
    // The failed fourth call must leave the count at three pages, so that further calls keep
    // failing and the count never passes the size.
    EXPECT_EQ(pool.used, 3 * page_size_4k);
}

TEST_F(PageTables, MapIdentityRangeHaltsWhenThePoolRunsOut) {
    host_pages top(1);
    // The end of 1 rounds up to 2 MiB, which needs a third-level and a second-level table. The
    // single page covers the first of them and the second request fails.
    host_pages pool(1);
    use_loader_pool(pool);
    top_table_address = top.address();
    capture_serial();
    // The halt is turned into an exception, so control returns to the test and the message can be
    // compared.
    EXPECT_THROW(map_identity_range(0, 1), fake_halt);
    EXPECT_EQ(serial_text(),
              "\n\nError: kernel_ident_mapping_init() failed\n\n\n -- System halted");
}

// flat_map_setup over a host page, command line and setup_data chain.
struct flat_map_fixture {
    host_pages page{1};
    host_pages records{2};
    std::string command_line = "console=ttyS0";
    boot_params *params() { return reinterpret_cast<boot_params *>(page.memory); }

    void fill(bool with_command_line) {
        if (with_command_line) {
            // Host pointers can lie above 4 GiB, so the address is split: the low 32 bits go in
            // the header field and the high 32 bits in the extension field.
            uint64_t cl = reinterpret_cast<uint64_t>(command_line.c_str());
            params()->hdr.cmd_line_ptr = static_cast<uint32_t>(cl);
            params()->ext_cmd_line_ptr = static_cast<uint32_t>(cl >> 32);
        }
        // Two records: the second one's payload runs past its page.
        setup_data *first = reinterpret_cast<setup_data *>(records.memory);
        // Only the record's header is backed by the fixture's memory. Its 3 MiB payload is just a
        // length, which is enough because the test checks that the range is mapped and never reads
        // it.
        setup_data *second = reinterpret_cast<setup_data *>(records.memory + page_size_4k);
        first->next = records.address(1);
        first->len = 8;
        second->next = 0;
        second->len = 3 * MiB;
        params()->hdr.setup_data = records.address(0);
    }
};

TEST_F(PageTables, FlatMapSetupKeepsStartupTablesOrStartsAfresh) {
    struct Case {
        const char *name;
        bool five_level;
        bool startup_tables;
        uint64_t encryption_bit;
    };
    const Case cases[] = {
        {"start-up tables, 4-level", false, true, 0},
        {"boot loader's tables, 4-level", false, false, 0},
        {"start-up tables, 5-level", true, true, 0},
        {"boot loader's tables, 5-level", true, false, 0},
        {"start-up tables with an encryption bit", false, true, 1ull << 51},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset_machine_state();
        if (c.five_level)
            use_five_level();
        // Only the mask is set here. flat_map_setup has to derive the address mask and both flag
        // fields from it, as checked after the call.
        encryption_bit_mask = c.encryption_bit;
        flat_map_fixture f;
        f.fill(true);
        host_pages loader_tables(1);
        host_pages fifth(1);
        uint64_t area = page_table_area_address();
        // The nonzero filler makes clearing visible: any pool byte that flat_map_setup failed to
        // clear would still read 0xee.
        memset(phys_to_ptr(area), 0xee, page_table_area_size);
        uint64_t top;
        if (c.five_level) {
            // A fifth level whose entry 0 names the fourth level in use.
            uint64_t fourth = c.startup_tables ? area : loader_tables.address();
            *reinterpret_cast<uint64_t *>(fifth.memory) = fourth | 0x7;
            // The fifth-level table lies outside page_table_area in both cases. What tells them
            // apart is whether its entry 0 names a fourth-level table inside the area.
            top = fifth.address();
        } else {
            top = c.startup_tables ? area : loader_tables.address();
        }
        if (c.startup_tables) {
            // The start-up part becomes a set of empty tables, ready to be extended. The rest of
            // the area keeps the filler, and clearing it is left to flat_map_setup.
            memset(phys_to_ptr(area), 0, startup_tables_size);
        }
        // The value carries low flag bits (0x18) and, in one case, the encryption bit. Neither may
        // end up in top_table_address, which must compare equal to the plain table address.
        fake_cpu().cr3 = top | c.encryption_bit | 0x18;

        flat_map_setup(f.page.address());

        EXPECT_EQ(entry_address_mask, 0x000fffffffffffffull & ~c.encryption_bit);
        EXPECT_EQ(flat_map_info.page_flag, c.encryption_bit | 0x1e3);
        EXPECT_EQ(flat_map_info.kernpg_flag, c.encryption_bit | 0x63);
        EXPECT_EQ(flat_map_info.alloc_pgt_page, take_table_page);
        EXPECT_EQ(flat_map_info.context, &table_page_pool);
        if (c.startup_tables) {
            EXPECT_EQ(top_table_address, top);
            // Kept tables take the first 0x6000 bytes, so the pool starts behind them with 0x20000
            // - 0x6000 = 0x1a000 bytes. Starting the pool at the area's base would hand out tables
            // that are in use.
            EXPECT_EQ(table_page_pool.base, area + 0x6000);
            EXPECT_EQ(table_page_pool.size, 0x1a000u);
        } else {
            // A fresh set takes its top-level table from the pool as well, so the top is the
            // pool's first page and the pool spans the whole area.
            EXPECT_EQ(top_table_address, area);
            EXPECT_EQ(table_page_pool.base, area);
            EXPECT_EQ(table_page_pool.size, 0x20000u);
        }
        // Pages not yet handed out are zero: the pool was cleared.
        const uint8_t *unused =
            static_cast<uint8_t *>(phys_to_ptr(table_page_pool.base + table_page_pool.used));
        uint64_t unused_size = table_page_pool.size - table_page_pool.used;
        EXPECT_TRUE(std::all_of(unused, unused + unused_size, [](uint8_t b) { return b == 0; }));

        EXPECT_EQ(fake_cpu().cr3, top_table_address);
        EXPECT_EQ(active_boot_params, f.page.address());
        uint64_t t = top_table_address;
        uint64_t bits = 0x000ffffffffff000ull & ~c.encryption_bit;
        // Being mapped is not enough: the address must also translate to itself, since the loader
        // uses physical addresses as pointers.
        auto mapped = [&](uint64_t a) {
            walked w = walk_tables(t, a, c.five_level, bits);
            return w.mapped && w.physical == a;
        };
        EXPECT_TRUE(mapped(image_start_address()));
        EXPECT_TRUE(mapped(image_end_address() - 1));
        EXPECT_TRUE(mapped(f.page.address()));
        // The string has only 13 characters, but a full 2048 bytes from its start must be mapped,
        // so its last byte is probed.
        EXPECT_TRUE(mapped(reinterpret_cast<uint64_t>(f.command_line.c_str()) + 2047));
        EXPECT_TRUE(mapped(f.records.address(0)));
        // The record's header is 16 bytes, so this is the last byte of the payload. It shows that
        // the mapped size comes from the record's length and does not stop at the page holding the
        // header.
        EXPECT_TRUE(mapped(f.records.address(1) + 16 + 3 * MiB - 1));
        // With the address bits and the low nine flag bits removed, only the encryption bit may
        // remain, and it must be there exactly when the case has one.
        EXPECT_EQ(
            walk_tables(t, f.page.address(), c.five_level, bits).leaf_entry & ~bits & ~0x1ffull,
            c.encryption_bit);

        // The SEV steps come last: blobs with the new tables, then the
        // gate after CR3 holds them.
        EXPECT_EQ(sev_double().blobs_top, top_table_address);
        EXPECT_EQ(sev_double().calls,
                  (std::vector<std::string>{"map_guest_blobs", "feature_gate"}));
    }
}

TEST_F(PageTables, FlatMapSetupWithoutCommandLineMapsTheFirstTwoMegabytes) {
    flat_map_fixture f;
    f.fill(false);
    host_pages loader_tables(1);
    // CR3 names a table outside page_table_area, so a fresh set is started. The check therefore
    // walks from top_table_address and not from this table.
    fake_cpu().cr3 = loader_tables.address();
    flat_map_setup(f.page.address());
    // With no command line its address is 0, and that address is mapped like any other: the range
    // starting there rounds up to the first 2 MiB.
    EXPECT_TRUE(identity_mapped_2m(top_table_address, 0, 2 * MiB, false));
}

// A small mapping to change pages in: [buffer, buffer + 4 MiB) of host
// memory, mapped with 2 MiB pages; the buffer itself can be read.
TEST_F(PageTables, PageBitsChangeSplitsTwoMegabytePagesOnce) {
    for (bool five_level : {false, true}) {
        SCOPED_TRACE(five_level ? "5-level" : "4-level");
        reset_machine_state();
        if (five_level)
            use_five_level();
        use_encryption_bit(1ull << 47);
        page_change_fixture f;
        f.map();
        // The offset of 0x123 into the sixth 4 KiB page shows that an address need not be aligned
        // to select its page.
        uint64_t target = f.buffer.address() + 5 * page_size_4k + 0x123;
        uint64_t region = target & ~(page_size_2m - 1);
        uint64_t used = table_page_pool.used;
        uint64_t bits = 0x000ffffffffff000ull & ~encryption_bit_mask;

        ASSERT_EQ(page_cbit_clear(target), 0);
        // The split takes one page: a table of 512 entries that together cover the old 2 MiB.
        EXPECT_EQ(table_page_pool.used, used + page_size_4k);
        walked changed = walk_tables(f.top.address(), target, five_level, bits);
        ASSERT_TRUE(changed.mapped);
        EXPECT_EQ(changed.leaf_size, page_size_4k);
        EXPECT_EQ(changed.physical, target);
        // 0x163 is the 2 MiB leaf's 0x1e3 without 0x80, the large bit, which must not be carried
        // into a 4 KiB entry. The encryption bit is gone because it was just cleared.
        EXPECT_EQ(changed.leaf_entry & ~bits, 0x163u);
        // The last 4 KiB page of the same 2 MiB region must keep its address and its encryption
        // bit, which shows that the split alone changes no translation.
        walked neighbour = walk_tables(f.top.address(), region + 0x1ff000, five_level, bits);
        EXPECT_EQ(neighbour.leaf_size, page_size_4k);
        EXPECT_EQ(neighbour.physical, region + 0x1ff000);
        EXPECT_EQ(neighbour.leaf_entry & ~bits, (1ull << 47) | 0x163);

        // A second change in the same 2 MiB reuses the split table.
        ASSERT_EQ(page_cbit_set(target + page_size_4k), 0);
        ASSERT_EQ(page_cbit_set(target), 0);
        // The count is still one page above the start: once the region has a 4 KiB table, later
        // changes edit its entries.
        EXPECT_EQ(table_page_pool.used, used + page_size_4k);
        EXPECT_EQ(walk_tables(f.top.address(), target, five_level, bits).leaf_entry & ~bits,
                  (1ull << 47) | 0x163);
    }
}

TEST_F(PageTables, EncryptionChangesFlushThePageAndChangeItsStateInOrder) {
    use_encryption_bit(1ull << 51);
    page_change_fixture f;
    f.map();
    uint64_t target = f.buffer.address() + 0x3456;
    uint64_t page = target & ~0xfffull;
    uint64_t bits = 0x000ffffffffff000ull & ~encryption_bit_mask;
    // The hook runs during the page-state change and looks at the live entry, so it fails if the
    // encryption bit is cleared before that step.
    sev_double().on_to_shared = [&](uint64_t) {
        // Still encrypted while the page state changes.
        walked w = walk_tables(f.top.address(), target, false, bits);
        EXPECT_NE(w.leaf_entry & encryption_bit_mask, 0u);
    };

    ASSERT_EQ(page_cbit_clear(target), 0);
    EXPECT_EQ(fake_cpu().memory_fences, 1);
    // A 4 KiB page is 64 cache lines of 64 bytes. The flush must start at the page's base and not
    // at the address passed in, which lies 0x456 bytes into the page.
    ASSERT_EQ(fake_cpu().flushed_lines.size(), 64u);
    for (uint64_t i = 0; i < 64; i++)
        EXPECT_EQ(fake_cpu().flushed_lines[i], page + 64 * i);
    EXPECT_EQ(sev_double().shared_pages, std::vector<uint64_t>{page});
    EXPECT_EQ(walk_tables(f.top.address(), target, false, bits).leaf_entry & encryption_bit_mask,
              0u);

    ASSERT_EQ(page_cbit_set(target), 0);
    EXPECT_EQ(sev_double().private_pages, std::vector<uint64_t>{page});
    EXPECT_EQ(sev_double().calls, (std::vector<std::string>{"to_shared", "to_private"}));

    // Clearing the present bit touches neither the caches nor page states.
    fake_cpu().flushed_lines.clear();
    sev_double().calls.clear();
    ASSERT_EQ(page_present_clear(target), 0);
    EXPECT_TRUE(fake_cpu().flushed_lines.empty());
    EXPECT_TRUE(sev_double().calls.empty());
    EXPECT_FALSE(walk_tables(f.top.address(), target, false, bits).mapped);
    // The next 4 KiB page shares the split table, so it shows that only one entry lost its present
    // bit.
    EXPECT_TRUE(walk_tables(f.top.address(), target + page_size_4k, false, bits).mapped);
}

TEST_F(PageTables, PageBitsChangeRefusesEntriesThatNameNoTable) {
    // Physical page 0 holds what looks like a table of present entries: a
    // walk that followed a non-present entry's (zero) address would find it
    // and write through it.
    struct Case {
        const char *name;
        bool five_level;
        int level_to_clear;  // 5 .. 2: which level's entry for the address is emptied
    };
    const Case cases[] = {
        {"top level, 4-level", false, 4},
        {"fifth level", true, 5},
        {"fourth level under a fifth", true, 4},
        {"third level", false, 3},
        {"second level", false, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset_machine_state();
        if (c.five_level)
            use_five_level();
        page_change_fixture f;
        f.map();
        uint64_t target = f.buffer.address() + 0x1000;
        uint64_t *low = reinterpret_cast<uint64_t *>(fake_low_memory());
        for (int i = 0; i < 512; i++)
            low[i] = 0x2000 | 0x83;
        // The copy spans 0x0000 to 0x3fff, which takes in both the false table at page 0 and the
        // page at 0x2000 that its entries name, so a stray write to either is seen.
        std::vector<uint8_t> low_before(fake_low_memory(), fake_low_memory() + 0x4000);

        uint64_t table = f.top.address();
        for (int level = c.five_level ? 5 : 4; level >= 2; level--) {
            // Each level indexes nine address bits above the 12-bit page offset: the shift is 21
            // at level 2, 30 at level 3, 39 at level 4 and 48 at level 5.
            uint64_t *entry = static_cast<uint64_t *>(phys_to_ptr(table)) +
                              ((target >> (12 + 9 * (level - 1))) & 511);
            if (level == c.level_to_clear) {
                *entry = 0;
                break;
            }
            table = *entry & 0x000ffffffffff000ull;
        }
        uint64_t used = table_page_pool.used;
        EXPECT_EQ(page_present_clear(target), -12);
        // The refusal must come before a page is taken for a split, because the pool has no way to
        // take one back.
        EXPECT_EQ(table_page_pool.used, used);
        EXPECT_EQ(std::vector<uint8_t>(fake_low_memory(), fake_low_memory() + 0x4000), low_before);
    }
}

TEST_F(PageTables, PageBitsChangeFailsWhenNoPageIsLeftForTheSplit) {
    page_change_fixture f;
    f.map();
    // Making the size equal to what is already used leaves nothing to hand out, while the tables
    // built so far stay intact.
    table_page_pool.size = table_page_pool.used;
    EXPECT_EQ(page_present_clear(f.buffer.address()), -12);
    // The failed split must leave the old 2 MiB mapping in place, so the call changes nothing when
    // it returns -12.
    EXPECT_TRUE(walk_tables(f.top.address(), f.buffer.address(), false).mapped);
}

// Frees recorded by release_ident_tables.
std::vector<uint64_t> freed_pages;
// Only notes the address and leaves the page untouched, so the tables can still be read after the
// release to check the order.
void record_free(uint64_t page, void *) {
    freed_pages.push_back(page);
}

TEST_F(PageTables, ReleaseGivesBackEveryTablePageLowestLevelFirst) {
    for (bool five_level : {false, true}) {
        SCOPED_TRACE(five_level ? "5-level" : "4-level");
        reset_machine_state();
        if (five_level)
            use_five_level();
        page_change_fixture f;
        f.map();
        ASSERT_EQ(kernel_ident_mapping_init(&flat_map_info, f.top.address(), 0, 2 * MiB), 0);
        // 600 GiB falls in the second 512 GiB slot, so it gets its own third-level and
        // second-level tables. The release then has to follow several branches and not just one.
        ASSERT_EQ(kernel_ident_mapping_init(&flat_map_info, f.top.address(), 600 * GiB,
                                            600 * GiB + 2 * MiB),
                  0);
        ASSERT_EQ(page_present_clear(f.buffer.address()), 0);  // adds a 4 KiB table

        // The list is global and the loop runs twice, so pages from the 4-level pass would
        // otherwise be counted again in the 5-level pass.
        freed_pages.clear();
        flat_map_info.free_pgt_page = record_free;
        release_ident_tables(&flat_map_info, f.top.address());

        std::set<uint64_t> taken;
        // The pool hands out pages front to back and never takes one back, so the pages below the
        // used mark are exactly the tables built. The top-level table comes from elsewhere and is
        // added by hand.
        for (uint64_t p = 0; p < table_page_pool.used; p += page_size_4k) {
            taken.insert(table_page_pool.base + p);
        }
        taken.insert(f.top.address());
        EXPECT_EQ(std::set<uint64_t>(freed_pages.begin(), freed_pages.end()), taken);
        // The set comparison hides duplicates. Equal counts show that no page was given back
        // twice.
        EXPECT_EQ(freed_pages.size(), taken.size());
        EXPECT_EQ(freed_pages.back(), f.top.address());
        // A table is freed only after every table it names.
        std::map<uint64_t, size_t> order;
        for (size_t i = 0; i < freed_pages.size(); i++)
            order[freed_pages[i]] = i;
        for (uint64_t parent : freed_pages) {
            const uint64_t *entries = static_cast<const uint64_t *>(phys_to_ptr(parent));
            for (int i = 0; i < 512; i++) {
                uint64_t child = entries[i] & 0x000ffffffffff000ull;
                // Entries of the 4 KiB table are present and not large, but they name buffer pages
                // and not tables. Looking the address up among the freed pages filters them out.
                if ((entries[i] & pte_present) && !(entries[i] & pte_large) && order.count(child)) {
                    EXPECT_LT(order[child], order[parent]);
                }
            }
        }
    }
}

}  // namespace
