/*
 * Checks both halves of the paging switch on a fake processor and fake firmware. The setup tests
 * choose CPUID answers and firmware width, call efi_setup_5level_paging and inspect the pages it
 * leaves behind trampoline_page. The switch test skips setup: it points trampoline_page at host
 * memory, builds CR3, CR4 and the tables by hand, and reads what the fake processor recorded. All
 * of this goes through globals, so reset_paging_state runs before each case and at the end of each
 * test.
 */
#include "boot/efistub/stub_paging.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "boot/base/phys.h"
#include "boot/efistub/fw_call.h"
#include "boot/efistub/stub_main.h"
#include "boot/efistub/stub_options.h"
#include "boot/machine/page_tables.h"
#include "boot/machine/paging_switch.h"
#include "boot/machine/sev.h"
#include "tests/fakes/cpu/fake_cpu.h"
#include "tests/fakes/firmware/fake_firmware.h"

namespace {

// The CR4 bit that is set while 5-level paging is active.
constexpr uint64_t cr4_la57 = 1ull << 12;

// Leaf 0 reports the highest leaf in EAX, and LA57 is bit 16 of ECX in leaf 7. The two are set
// apart so that a case can have the bit present while leaf 0 stops at 6; the bit must not count
// then.
void offer_la57(bool max_leaf_7, bool la57) {
    fake_cpu_set_cpuid(0, cpuid_regs{max_leaf_7 ? 7u : 6u, 0, 0, 0});
    fake_cpu_set_cpuid(7, cpuid_regs{0, 0, la57 ? 1u << 16 : 0u, 0}, 0);
}

// Clears the protocol pointers too, as they would point into an earlier fake firmware. It does not
// reset the firmware itself; tests do that separately.
void reset_paging_state() {
    fake_cpu_reset();
    trampoline_page = 0;
    no5lvl_seen = 0;
    memattr_protocol = 0;
    dxe_services_table = 0;
    entry_address_mask = 0x000fffffffffffffull;
    encryption_bit_mask = 0;
}

// The trampoline is prepared only on 64-bit firmware with an LA57
// processor; a missing LA57 is no failure.
TEST(stub_paging, setup_needs_64bit_firmware_and_la57) {
    struct Case {
        const char *what;
        fake_fw_width width;
        bool max_leaf_7;
        bool la57;
        bool prepared;
    };
    const Case cases[] = {
        {"64-bit firmware, LA57", fake_fw_width::x64, true, true, true},
        {"32-bit firmware", fake_fw_width::ia32, true, true, false},
        {"no leaf 7", fake_fw_width::x64, false, true, false},
        {"leaf 7 without LA57", fake_fw_width::x64, true, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        reset_paging_state();
        fake_fw_reset(c.width);
        offer_la57(c.max_leaf_7, c.la57);
        fake_fw_run_low([] { EXPECT_EQ(efi_setup_5level_paging(), EFI_SUCCESS); });
        EXPECT_EQ(trampoline_page != 0, c.prepared);
        // The unprepared cases must return before they ask for pages, not allocate and then give
        // up.
        EXPECT_EQ(fake_fw().page_calls.size(), c.prepared ? 1u : 0u);
    }
    reset_paging_state();
}

// Two pages below 4 GiB: the code with its far jump made absolute, NOPs to
// the end of the page, and the code page made executable.
TEST(stub_paging, setup_copies_and_relocates_the_trampoline) {
    reset_paging_state();
    fake_fw_reset(fake_fw_width::x64);
    offer_la57(true, true);
    fake_fw_offer_memattr();
    // The global is filled by hand here, so that the attribute calls checked at the end reach the
    // fake.
    memattr_protocol = fake_fw().memattr;
    ASSERT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);

    ASSERT_EQ(fake_fw().page_calls.size(), 1u);
    const fake_fw_page_call call = fake_fw().page_calls[0];
    EXPECT_EQ(call.allocate_type, EFI_ALLOCATE_MAX_ADDRESS);
    // The limit is the highest address allowed, inclusive, hence 4 GiB - 1. The two pages are the
    // code page and the scratch page.
    EXPECT_EQ(call.max_or_address, 0xffffffffu);
    EXPECT_EQ(call.pages, 2u);
    ASSERT_EQ(trampoline_page, call.result);
    ASSERT_LT(trampoline_page, 0x100000000ull);

    const uint8_t *code = phys_as<const uint8_t>(trampoline_page);
    // The patch word holds the offset, from the trampoline's start, of the 32-bit far-jump target
    // that has to be relocated.
    uint16_t field = 0;
    memcpy(&field, paging_switch_trampoline + paging_trampoline_patch_word, sizeof field);
    ASSERT_EQ(field, 0x60);
    uint32_t linked = 0;
    uint32_t copied = 0;
    memcpy(&linked, paging_switch_trampoline + field, sizeof linked);
    memcpy(&copied, code + field, sizeof copied);
    // The linked target is relative to the trampoline's start, and the copy adds the page address:
    // a target of 0x40 in a page at 0x7e000 would become 0x7e040. The field has 32 bits, one
    // reason why the page must lie below 4 GiB.
    EXPECT_EQ(copied, linked + static_cast<uint32_t>(trampoline_page));
    for (uint32_t i = 0; i < paging_trampoline_code_size; i++) {
        // All bytes but the four patched ones, 0x60 to 0x63, must equal the source.
        if (i < field || i >= field + 4u) {
            ASSERT_EQ(code[i], paging_switch_trampoline[i]) << i;
        }
    }
    for (uint32_t i = paging_trampoline_code_size; i < 0x1000; i++) {
        ASSERT_EQ(code[i], 0x90) << i;
    }

    ASSERT_EQ(fake_fw().memattr_calls.size(), 2u);
    EXPECT_EQ(fake_fw().memattr_calls[0].base, trampoline_page);
    // One page only. The scratch page after it is left out because switch_paging_levels may still
    // write a top-level table there.
    EXPECT_EQ(fake_fw().memattr_calls[0].length, 0x1000u);
    EXPECT_EQ(fake_fw().memattr_calls[1].attributes, EFI_MEMORY_XP);
    reset_paging_state();
}

TEST(stub_paging, setup_fails_only_without_pages) {
    struct Case {
        const char *what;
        // The service that is made to fail; `status` is what setup returns in spite of it.
        fake_fw_service refused;
        efi_status status;
        bool prepared;
    };
    const Case cases[] = {
        {"no pages below 4 GiB", fake_fw_service::allocate_pages, EFI_OUT_OF_RESOURCES, false},
        {"the code page stays protected", fake_fw_service::memattr_set, EFI_SUCCESS, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        reset_paging_state();
        fake_fw_reset(fake_fw_width::x64);
        offer_la57(true, true);
        fake_fw_offer_memattr();
        memattr_protocol = fake_fw().memattr;
        fake_fw_fail(c.refused, EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(efi_setup_5level_paging(), c.status);
        // After a failed allocation trampoline_page is still 0, which makes switch_paging_levels
        // return at once. A refused attribute change is ignored and the trampoline stays usable.
        EXPECT_EQ(trampoline_page != 0, c.prepared);
    }
    reset_paging_state();
}

// Page-aligned host memory standing for physical pages.
struct pages {
    explicit pages(uint64_t count) {
        memory = static_cast<uint8_t *>(aligned_alloc(0x1000, count * 0x1000));
        // Filled with a non-zero pattern, so that zeros found later in the scratch table must have
        // been written by the switch.
        memset(memory, 0xa5, count * 0x1000);
    }
    ~pages() { free(memory); }
    // A copy would free the same block twice.
    pages(const pages &) = delete;
    pages &operator=(const pages &) = delete;
    uint64_t address(uint64_t page = 0) const {
        return reinterpret_cast<uintptr_t>(memory) + page * 0x1000;
    }
    uint64_t *table(uint64_t page = 0) const { return phys_as<uint64_t>(address(page)); }
    uint8_t *memory;
};

// This bit must be clear in the table addresses used below, because masking it out has to give the
// plain address back.
constexpr uint64_t encryption_bit = 1ull << 47;

// After boot services: the mode the kernel core is entered in, and the
// table the trampoline loads for it.
TEST(stub_paging, switch_between_four_and_five_levels) {
    // What the trampoline is given as its new top table: nothing at all, the scratch page linking
    // to the old top, the old fourth-level table itself, or its copy in the scratch page.
    enum class loaded : uint8_t { none, scratch_link, fourth_in_place, fourth_copied };
    struct Case {
        const char *what;
        bool prepared;
        bool firmware_la57;
        uint8_t no5lvl;
        bool fourth_level_low;  // the table under entry 0 lies below 4 GiB
        loaded expect;
    };
    const Case cases[] = {
        {"4-level firmware: up to 5 levels", true, false, 0, false, loaded::scratch_link},
        {"4-level firmware with \"no5lvl\"", true, false, 1, false, loaded::none},
        {"5-level firmware with \"no5lvl\": a low table in place", true, true, 1, true,
         loaded::fourth_in_place},
        {"5-level firmware with \"no5lvl\": a high table copied low", true, true, 1, false,
         loaded::fourth_copied},
        {"5-level firmware", true, true, 0, false, loaded::none},
        {"no trampoline", false, false, 0, false, loaded::none},
        {"no trampoline, 5-level firmware with \"no5lvl\"", false, true, 1, false, loaded::none},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Also clears trampoline_page, which after a prepared case still points at pages that the
        // case has freed.
        reset_paging_state();
        fake_fw_reset(fake_fw_width::x64);
        // The encryption bit and the flag bits of CR3 and of the entry do
        // not belong to the table addresses (the address mask keeps its
        // file value on this road).
        encryption_bit_mask = encryption_bit;

        const pages trampoline(2);
        const pages top(1);
        const pages high_fourth(1);
        // Taken from the fake firmware, since the host allocations are expected above 4 GiB. The
        // two asserts below check both sides of that limit, on which the choice between in place
        // and copied rests.
        const uint64_t low_fourth =
            fake_fw_add_memory(EFI_CONVENTIONAL_MEMORY, 0x1000, EFI_MEMORY_WB, true);
        ASSERT_LT(low_fourth, 0x100000000ull);
        ASSERT_GE(high_fourth.address(), 0x100000000ull);
        const uint64_t fourth = c.fourth_level_low ? low_fourth : high_fourth.address();
        memset(phys_to_ptr(low_fourth), 0x3c, 0x1000);
        // The low bits 0x63 are present, writable, accessed and dirty. They and the encryption bit
        // must be stripped before the entry is used as an address.
        top.table()[0] = fourth | encryption_bit | 0x63;
        if (c.prepared) {
            trampoline_page = trampoline.address();
        }
        no5lvl_seen = c.no5lvl;
        // Bits 3 and 4 of CR3 are cache controls, not address bits.
        fake_cpu().cr3 = top.address() | encryption_bit | 0x18;
        // 0x20 is PAE, which long mode needs; LA57 tells which mode the firmware left on.
        fake_cpu().cr4 = 0x20 | (c.firmware_la57 ? cr4_la57 : 0);
        fake_cpu().interrupts_enabled = true;

        switch_paging_levels();

        const uint64_t scratch = trampoline.address(1);
        // When the mode already fits or there is no trampoline, not even the GDT may be touched.
        if (c.expect == loaded::none) {
            EXPECT_TRUE(fake_cpu().trampoline_calls.empty());
            EXPECT_EQ(fake_cpu().gdt_loads, 0);
            EXPECT_EQ((fake_cpu().cr4 & cr4_la57) != 0, c.firmware_la57);
            continue;
        }
        ASSERT_EQ(fake_cpu().trampoline_calls.size(), 1u);
        EXPECT_EQ(fake_cpu().trampoline_calls[0].first, trampoline.address());
        const uint64_t argument = fake_cpu().trampoline_calls[0].second;
        switch (c.expect) {
            case loaded::scratch_link:
                EXPECT_EQ(argument, scratch);
                // The link holds the old top without the bits that CR3 carried, plus present,
                // writable, user, accessed and dirty (0x67).
                EXPECT_EQ(trampoline.table(1)[0], top.address() | 0x67);
                // A leftover 0xa5 pattern has bit 0 set and would count as a present entry, so the
                // other 511 entries have to be cleared.
                for (uint32_t i = 1; i < 512; i++) {
                    ASSERT_EQ(trampoline.table(1)[i], 0u) << i;
                }
                break;
            case loaded::fourth_in_place:
                // The table is already within the trampoline's reach, so its own address is
                // passed, free of flags.
                EXPECT_EQ(argument, low_fourth);
                break;
            case loaded::fourth_copied:
                EXPECT_EQ(argument, scratch);
                EXPECT_EQ(memcmp(trampoline.table(1), high_fourth.table(), 0x1000), 0);
                break;
            case loaded::none:
                break;
        }
        // The kernel core is entered in the wanted mode.
        EXPECT_EQ((fake_cpu().cr4 & cr4_la57) != 0, c.no5lvl == 0);
        EXPECT_FALSE(fake_cpu().interrupts_enabled);

        // The trampoline's GDT: null, 32-bit code at 8, 64-bit code at 0x10.
        ASSERT_EQ(fake_cpu().gdt_loads, 1);
        // The operand is a 2-byte limit followed by an 8-byte base. The base sits at offset 2, so
        // it is copied out instead of read through a pointer.
        uint16_t limit = 0;
        uint64_t base = 0;
        memcpy(&limit, fake_cpu().gdt, 2);
        memcpy(&base, fake_cpu().gdt + 2, 8);
        // 0x17 is 3 * 8 - 1, so the array's fourth entry lies outside the table.
        EXPECT_EQ(limit, 0x17);
        const uint64_t *gdt = phys_as<const uint64_t>(base);
        EXPECT_EQ(gdt[0], 0u);
        EXPECT_EQ(gdt[1], 0x00cf9b000000ffffull);
        EXPECT_EQ(gdt[2], 0x00af9b000000ffffull);
    }
    reset_paging_state();
}

}  // namespace
