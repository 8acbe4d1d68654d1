/*
 * Drives decide_paging_levels on a fake processor and fake low memory, then compares the recorded
 * mode, the control registers and the memory it touched with expected values. A switch_fixture
 * sets up CPUID, CR4, CR3 and the boot_params page before each call, and the fake processor
 * records each trampoline call. The borrowed area gets its old bytes back before the function
 * returns, so tests that need its contents during the switch copy them from a hook that runs at
 * the trampoline call. The state is global, so tests that loop over cases reset it at the start of
 * each pass as well as between tests.
 */
#include "boot/machine/paging_switch.h"

#include <gtest/gtest.h>
#include <string.h>

#include <optional>
#include <string>
#include <vector>

#include "boot/common/boot_params.h"
#include "tests/support/machine_test_support.h"

namespace {

// The implementation keeps its own constant in an unnamed namespace, so it cannot be named from
// here.
constexpr uint64_t cr4_la57 = 1ull << 12;

class PagingSwitch : public ::testing::Test {
protected:
    void SetUp() override { reset_machine_state(); }
    void TearDown() override { reset_machine_state(); }
};

// A machine for decide_paging_levels: the page, an optional command line,
// CPUID, CR4 and a current top-level table.
struct switch_fixture {
    host_pages page{1};
    host_pages current_top{1};
    host_pages fourth_level{1};
    host_pages top_page{1};
    // The boot_params page holds the raw address of these characters. The fixture must therefore
    // stay alive and in place until run() returns; a short text may even lie inside the string
    // object itself.
    std::string command_line;

    boot_params *params() { return reinterpret_cast<boot_params *>(page.memory); }

    // A null `cmdline` leaves both pointer fields unwritten, which is how a case says that there
    // is no command line.
    switch_fixture(uint32_t max_leaf, bool la57_offered, const char *cmdline, bool la57_now) {
        fake_cpu_set_cpuid(0, {max_leaf, 0x756e6547, 0x6c65746e, 0x49656e69});
        // The LA57 bit is set here even if `max_leaf` is below 7, so a case can offer it while
        // leaf 0 says that leaf 7 does not exist.
        fake_cpu_set_cpuid(7, {0, 0, la57_offered ? (1u << 16) : 0u, 0}, 0);
        if (cmdline != nullptr) {
            command_line = cmdline;
            // A host pointer may lie above 4 GiB, so its address is split over the header's 32-bit
            // field and the extension field for the high half.
            uint64_t cl = reinterpret_cast<uint64_t>(command_line.c_str());
            params()->hdr.cmd_line_ptr = static_cast<uint32_t>(cl);
            params()->ext_cmd_line_ptr = static_cast<uint32_t>(cl >> 32);
        }
        fake_cpu().cr4 = 0x20 | (la57_now ? cr4_la57 : 0);
        fake_cpu().cr3 = current_top.address();
        // Whatever the mode, entry 0 of the top level names a table.
        *reinterpret_cast<uint64_t *>(current_top.memory) = fourth_level.address() | 0x63;
    }

    void run() { decide_paging_levels(page.address(), top_page.address()); }
};

// Crosses what the processor offers, what the command line says and the mode in force. A row with
// no5lvl or without a command line must end in 4-level mode even though LA57 is offered.
TEST_F(PagingSwitch, ChoosesTheModeAndSwitchesOnlyWhenItDiffers) {
    struct Case {
        const char *name;
        uint32_t max_leaf;
        bool la57_offered;
        const char *command_line;
        bool la57_now;
        bool five_level;
        // True in exactly the rows where `five_level` differs from `la57_now`.
        bool switches;
    };
    const Case cases[] = {
        {"LA57 offered, 4-level now", 7, true, "console=ttyS0", false, true, true},
        {"LA57 offered, 5-level now", 0xd, true, "quiet", true, true, false},
        {"no5lvl keeps 4-level", 7, true, "quiet no5lvl", false, false, false},
        {"no5lvl switches a 5-level processor down", 7, true, "no5lvl", true, false, true},
        {"no command line counts as no5lvl", 7, true, nullptr, false, false, false},
        {"no command line on a 5-level processor", 7, true, nullptr, true, false, true},
        {"a word containing no5lvl is not it", 7, true, "no5lvlx", false, true, true},
        {"no leaf 7", 6, true, "", false, false, false},
        {"no LA57", 7, false, "", false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // decide_paging_levels writes the three mode globals only when it wants five levels.
        // Without a reset, the 48 and 512 of one row would still be there in a following 4-level
        // row.
        reset_machine_state();
        switch_fixture f(c.max_leaf, c.la57_offered, c.command_line, c.la57_now);
        // With no BIOS words and no memory map the boundary stays at 0x9f000, so the area starts
        // at 0x9f000 - 0x2000 = 0x9d000. The fill is non-zero because the function clears the area
        // before using it, and a missed restore would otherwise not show.
        memset(fake_low_memory() + 0x9d000, 0x5a, 0x2000);

        f.run();

        EXPECT_EQ(active_boot_params, f.page.address());
        EXPECT_EQ(five_level_active, c.five_level ? 1u : 0u);
        EXPECT_EQ(top_level_shift, c.five_level ? 48u : 39u);
        EXPECT_EQ(fourth_level_entries, c.five_level ? 512u : 1u);
        // The function itself never writes CR4, so a changed bit can come only from the trampoline
        // call.
        EXPECT_EQ((fake_cpu().cr4 & cr4_la57) != 0, c.five_level);
        EXPECT_EQ(fake_cpu().trampoline_calls.size(), c.switches ? 1u : 0u);
        // After a switch CR3 must name the image's own page, since the borrowed page that held the
        // new table is overwritten by the restore.
        EXPECT_EQ(fake_cpu().cr3, c.switches ? f.top_page.address() : f.current_top.address());
        // The borrowed area holds its old bytes either way.
        const uint8_t *area = fake_low_memory() + 0x9d000;
        EXPECT_TRUE(std::all_of(area, area + 0x2000, [](uint8_t b) { return b == 0x5a; }));
    }
}

// The expected area is the final boundary, rounded down to a page, minus 0x2000.
TEST_F(PagingSwitch, BorrowsEightKilobytesOfLowRamBelowTheBiosAreas) {
    struct e820 {
        uint64_t addr, size;
        uint32_t type;
    };
    struct Case {
        const char *name;
        uint32_t signature;
        // Shifted left by 4 to give an address: 0x9000 becomes 0x90000, and the area starts at
        // 0x8e000. Segment 0x2000 is just under the accepted minimum of 0x2001.
        uint16_t ebda_segment;
        // In KiB: 543 is 0x87c00, which rounds down to 0x87000 and puts the area at 0x85000. 127
        // (0x1fc00) and 640 (0xa0000) fall outside the accepted range and leave the ceiling in
        // force.
        uint16_t base_kib;
        // Walked from the last entry to the first. The entry at 0x70000 ends at 0x71000, and
        // 0x6f000 lies before its start, so the walk moves on to the one ending at 0x60000. For an
        // entry from 0 to 0x1000 the subtraction wraps to a huge value, so it is not skipped; the
        // walk stops there and the 0x40000 entry before it is never looked at.
        std::vector<e820> entries;
        std::optional<uint8_t> count;  // e820_entries when not the list's size
        uint64_t area;
    };
    const Case cases[] = {
        {"no BIOS data, no memory map", 0, 0, 0, {}, {}, 0x9d000},
        {"base memory 512 KiB", 0, 0, 512, {}, {}, 0x7e000},
        {"base memory not page aligned", 0, 0, 543, {}, {}, 0x85000},
        {"base memory 640 KiB is above the ceiling", 0, 0, 640, {}, {}, 0x9d000},
        {"base memory 127 KiB is below the floor", 0, 0, 127, {}, {}, 0x9d000},
        {"EBDA segment 0x2000 is ignored", 0, 0x2000, 640, {}, {}, 0x9d000},
        {"EBDA at 0x90000 lowers the boundary", 0, 0x9000, 640, {}, {}, 0x8e000},
        {"EBDA above the base memory", 0, 0x9000, 512, {}, {}, 0x7e000},
        {"UEFI loader: BIOS data not read", efi_signature_el64, 0x9000, 512, {}, {}, 0x9d000},
        {"UEFI loader: memory map still read",
         efi_signature_el32,
         0,
         0,
         {{0, 0x80000, E820_TYPE_RAM}},
         {},
         0x7e000},
        {"RAM entry ending unaligned", 0, 0, 0, {{0x1000, 0x7e800, E820_TYPE_RAM}}, {}, 0x7d000},
        {"RAM entry reaching past the boundary",
         0,
         0,
         0,
         {{0, 0x100000, E820_TYPE_RAM}},
         {},
         0x9d000},
        {"a 4 KiB entry is skipped for the one before",
         0,
         0,
         0,
         {{0, 0x60000, E820_TYPE_RAM}, {0x70000, 0x1000, E820_TYPE_RAM}},
         {},
         0x5e000},
        {"reserved and high entries are skipped",
         0,
         0,
         0,
         {{0, 0x50000, E820_TYPE_RAM},
          {0x60000, 0x10000, E820_TYPE_RESERVED},
          {0x100000, 0x7ee0000, E820_TYPE_RAM}},
         {},
         0x4e000},
        {"an end under 8 KiB ends the walk, boundary kept",
         0,
         0,
         0,
         {{0, 0x40000, E820_TYPE_RAM}, {0, 0x1000, E820_TYPE_RAM}},
         {},
         0x9d000},
        {"no RAM entry below the boundary",
         0,
         0,
         0,
         {{0x9f000, 0x1000, E820_TYPE_RAM}},
         {},
         0x9d000},
        {"entries beyond the count are not read",
         0,
         0,
         0,
         {{0, 0x60000, E820_TYPE_RAM}, {0x70000, 0x10000, E820_TYPE_RAM}},
         1,
         0x5e000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset_machine_state();
        switch_fixture f(7, true, "", false);
        f.params()->efi_info.efi_loader_signature = c.signature;
        // The word at 0x413 is at an odd address, so both are stored with memcpy rather than
        // through a uint16_t pointer.
        memcpy(fake_low_memory() + 0x40e, &c.ebda_segment, 2);
        memcpy(fake_low_memory() + 0x413, &c.base_kib, 2);
        for (size_t i = 0; i < c.entries.size(); i++) {
            f.params()->e820_table[i] = {c.entries[i].addr, c.entries[i].size, c.entries[i].type};
        }
        f.params()->e820_entries = c.count.value_or(static_cast<uint8_t>(c.entries.size()));

        f.run();

        EXPECT_EQ(low_trampoline_area, c.area);
        // Fatal on failure, because the next two checks index the first call.
        ASSERT_EQ(fake_cpu().trampoline_calls.size(), 1u);
        EXPECT_EQ(fake_cpu().trampoline_calls[0].first, c.area + 0x1000);
        EXPECT_EQ(fake_cpu().trampoline_calls[0].second, c.area);
    }
}

TEST_F(PagingSwitch, AnEntryCountBeyondTheTableIsClampedToIt) {
    // More entries claimed than the table holds: the walk starts at the
    // table's last entry, not at the bytes after the table, which here look
    // like a RAM entry.
    for (uint8_t count : {uint8_t{129}, uint8_t{255}}) {
        SCOPED_TRACE(static_cast<int>(count));
        reset_machine_state();
        switch_fixture f(7, true, "", false);
        // The entry the walk must start at: it ends at 0x80000, giving an area at 0x7e000.
        f.params()->e820_table[127] = {0x10000, 0x70000, E820_TYPE_RAM};
        // If a count of 129 were taken as it is, this entry would be used first and give 0x50000 -
        // 0x2000 = 0x4e000.
        boot_e820_entry past_the_table = {0x1000, 0x4f000, E820_TYPE_RAM};
        memcpy(reinterpret_cast<uint8_t *>(f.params()) + offsetof(boot_params, e820_table) +
                   e820_table_capacity * sizeof(boot_e820_entry),
               &past_the_table, sizeof past_the_table);
        f.params()->e820_entries = count;
        f.run();
        EXPECT_EQ(low_trampoline_area, 0x7e000u);
    }
}

TEST_F(PagingSwitch, SwitchToFiveLevelPutsTheCurrentTopUnderANewFifthLevel) {
    use_encryption_bit(0);
    encryption_bit_mask = 1ull << 51;  // not yet removed from the mask
    switch_fixture f(7, true, "", false);
    // Bit 51 and the low flag bits must both be gone from the address that goes into the new entry
    // 0.
    fake_cpu().cr3 = f.current_top.address() | (1ull << 51) | 0x18;
    uint8_t *area = fake_low_memory() + 0x9d000;
    // Neighbouring bytes differ, so a restore shifted by one byte would show, which a constant
    // fill would hide.
    for (int i = 0; i < 0x2000; i++)
        area[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> before(area, area + 0x2000);

    std::vector<uint64_t> table_at_call;
    std::vector<uint8_t> code_at_call;
    fake_cpu().on_trampoline_call = [&](uint64_t, uint64_t) {
        const uint64_t *t = reinterpret_cast<const uint64_t *>(area);
        table_at_call.assign(t, t + 512);
        code_at_call.assign(area + 0x1000, area + 0x2000);
    };

    f.run();

    ASSERT_EQ(table_at_call.size(), 512u);
    EXPECT_EQ(table_at_call[0], f.current_top.address() | 0x67);
    for (int i = 1; i < 512; i++)
        EXPECT_EQ(table_at_call[i], 0u) << i;
    // The copied code with its far jump aimed at the copy's 64-bit return
    // path; the rest of the page stays zero.
    std::vector<uint8_t> expected_code(paging_switch_trampoline,
                                       paging_switch_trampoline + PAGING_TRAMPOLINE_CODE_SIZE);
    // The copy lies in the second page of the area, 0x9d000 + 0x1000, and that address is added to
    // the offset stored in the jump's target field.
    uint32_t target = PAGING_TRAMPOLINE_RETURN_64 + 0x9e000;
    memcpy(expected_code.data() + PAGING_TRAMPOLINE_TARGET_FIELD, &target, 4);
    expected_code.resize(0x1000, 0);
    EXPECT_EQ(code_at_call, expected_code);

    const uint64_t *top = reinterpret_cast<const uint64_t *>(f.top_page.memory);
    EXPECT_EQ(std::vector<uint64_t>(top, top + 512), table_at_call);
    EXPECT_EQ(fake_cpu().cr3, f.top_page.address());
    EXPECT_EQ(std::vector<uint8_t>(area, area + 0x2000), before);
}

// Going down, the page that entry 0 points to is copied whole into the area, rather than linked
// from a new table.
TEST_F(PagingSwitch, SwitchToFourLevelMakesTheFourthLevelTheTop) {
    for (uint64_t encryption_bit : {0ull, 1ull << 51}) {
        SCOPED_TRACE(encryption_bit);
        reset_machine_state();
        encryption_bit_mask = encryption_bit;
        switch_fixture f(7, true, "no5lvl", true);
        fake_cpu().cr3 = f.current_top.address() | encryption_bit;
        // Entry 0 of the fifth level carries the encryption bit as SEV's
        // tables do; the mask does not exclude it yet.
        *reinterpret_cast<uint64_t *>(f.current_top.memory) =
            f.fourth_level.address() | encryption_bit | 0x67;
        uint64_t *fourth = reinterpret_cast<uint64_t *>(f.fourth_level.memory);
        // Each entry gets a different address, entry 1 being 0x40000063, so a partial or misplaced
        // copy cannot compare equal.
        for (int i = 0; i < 512; i++)
            fourth[i] = (static_cast<uint64_t>(i) << 30) | 0x63;

        std::vector<uint64_t> table_at_call;
        // Reads the table through the address handed to the trampoline, which ties the check to
        // what the processor would load.
        fake_cpu().on_trampoline_call = [&](uint64_t, uint64_t argument) {
            const uint64_t *t = static_cast<const uint64_t *>(phys_to_ptr(argument));
            table_at_call.assign(t, t + 512);
        };

        f.run();

        EXPECT_EQ(table_at_call, std::vector<uint64_t>(fourth, fourth + 512));
        const uint64_t *top = reinterpret_cast<const uint64_t *>(f.top_page.memory);
        EXPECT_EQ(std::vector<uint64_t>(top, top + 512), table_at_call);
        EXPECT_EQ(fake_cpu().cr4 & cr4_la57, 0u);
    }
}

// The processor starts in 5-level mode. If the command line were lost in sanitising, that would
// count as no5lvl and cause a switch down, so the last two checks also prove that the pointer
// survived.
TEST_F(PagingSwitch, APageWithItsSentinelSetIsSanitisedFirst) {
    for (uint8_t sentinel : {uint8_t{0}, uint8_t{1}}) {
        SCOPED_TRACE(static_cast<int>(sentinel));
        reset_machine_state();
        // A command line below 4 GiB, named by the header alone: the high
        // half of its address does not survive sanitising.
        switch_fixture f(7, true, nullptr, true);
        strcpy(reinterpret_cast<char *>(fake_low_memory() + 0x8000), "quiet");
        boot_params *p = f.params();
        p->hdr.cmd_line_ptr = 0x8000;
        p->sentinel = sentinel;
        // This field and the RSDP address stand for what sanitising clears; the memory map and the
        // header's command line pointer below must come through in both passes.
        p->kbd_status = 5;
        p->acpi_rsdp_addr = 0xe0000;
        p->e820_entries = 1;
        p->e820_table[0] = {0, 0x9f000, E820_TYPE_RAM};

        f.run();

        EXPECT_EQ(p->sentinel, 0);
        EXPECT_EQ(p->kbd_status, sentinel ? 0 : 5);
        EXPECT_EQ(p->acpi_rsdp_addr, sentinel ? 0u : 0xe0000u);
        EXPECT_EQ(p->e820_entries, 1);
        EXPECT_EQ(p->e820_table[0].size, 0x9f000u);
        EXPECT_EQ(p->hdr.cmd_line_ptr, 0x8000u);
        // The command line was read from the sanitised page: 5-level kept.
        EXPECT_EQ(five_level_active, 1u);
        EXPECT_TRUE(fake_cpu().trampoline_calls.empty());
    }
}

}  // namespace
