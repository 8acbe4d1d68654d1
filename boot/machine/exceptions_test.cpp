/*
 * Runs the loader's exception code on the host: the three table stages, the NMI counter and the
 * page-fault handler. LIDT, CR2, CR3 and the GHCB calls go to test doubles, so a test sets the
 * fake processor's registers, calls the function directly and reads back the table, the loaded
 * descriptor or the serial text. A fatal halt arrives as a thrown fake_halt, which lets the
 * reports be compared as text. The table, its descriptor and the tally are globals shared by the
 * tests, so the fixture resets them before each one.
 */
#include "boot/machine/exceptions.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "boot/machine/image_layout.h"
#include "tests/support/machine_test_support.h"

namespace {

constexpr uint64_t MiB = 1ull << 20;

// The installers write only the gates they serve and the descriptor's address, so whatever an
// earlier test left elsewhere would still be there. SetUp puts back zeroed gates and the limit
// that retire_boot_idt sets to 0.
class EarlyExceptions : public ::testing::Test {
protected:
    void SetUp() override {
        reset_machine_state();
        memset(loader_idt, 0, sizeof loader_idt);
        // 32 gates of 16 bytes make 512, and the limit is one less: 0x1ff. Address 0 makes a
        // missing address update visible.
        loader_idt_desc = {0x1ff, 0};
        nmi_tally = 0;
    }
    void TearDown() override { reset_machine_state(); }
};

// Undoes the split made by set_gate: a handler at 0x1122334455667788 is stored as 0x7788, 0x5566
// and 0x11223344.
uint64_t gate_handler(const gate_struct &g) {
    return g.offset_low | (static_cast<uint64_t>(g.offset_middle) << 16) |
           (static_cast<uint64_t>(g.offset_high) << 32);
}

// The descriptor the fake processor holds after LIDT, unpacked.
struct idt_register {
    uint16_t size;
    uint64_t address;
};
// The operand of LIDT is packed, with the address at offset 2; the copy into idt_register gives
// fields with their natural alignment to compare.
idt_register loaded_idt() {
    desc_ptr d;
    memcpy(&d, fake_cpu().idt, sizeof d);
    return {d.size, d.address};
}

void expect_gate(uint32_t vector, uint64_t handler) {
    SCOPED_TRACE(vector);
    const gate_struct &g = loader_idt[vector];
    EXPECT_EQ(gate_handler(g), handler);
    // Written as literals, so that a changed constant in the headers fails here. 0x8f00 is present
    // (bit 15), DPL 0, type 0xf (trap gate) and IST 0, which means no stack switch.
    EXPECT_EQ(g.segment, 0x10);
    EXPECT_EQ(g.bits, 0x8f00);
    EXPECT_EQ(g.reserved, 0u);
}

TEST_F(EarlyExceptions, EarlyTableHoldsOnlyTheEarlyVcGate) {
    install_early_idt();
    expect_gate(29, reinterpret_cast<uint64_t>(&vc_entry_early));
    // The other 31 gates must be zero throughout, not just without a handler: set bits would show
    // that a gate had been written.
    for (uint32_t v = 0; v < loader_idt_gates; v++) {
        if (v != 29) {
            gate_struct empty{};
            EXPECT_EQ(memcmp(&loader_idt[v], &empty, sizeof empty), 0) << v;
        }
    }
    EXPECT_EQ(loaded_idt().size, 0x1ff);
    EXPECT_EQ(loaded_idt().address, reinterpret_cast<uint64_t>(loader_idt));
}

// Vector 29 already holds the early stub when the full stage runs, so a guest without SEV-ES must
// get handler 0 written over it. Only the handler differs there; expect_gate still wants the usual
// selector and type bits.
TEST_F(EarlyExceptions, FullTableRewritesTheVcGateForEveryGuest) {
    struct Case {
        const char *name;
        uint64_t status;
        uint64_t vc_handler;
    };
    const Case cases[] = {
        {"not a guest", 0, 0},
        {"SEV without SEV-ES", 1, 0},
        {"SEV-ES", 3, reinterpret_cast<uint64_t>(&vc_entry)},
        {"SEV-SNP", 7, reinterpret_cast<uint64_t>(&vc_entry)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        memset(loader_idt, 0, sizeof loader_idt);
        install_early_idt();
        // As after the self-copy: the descriptor names the old location.
        loader_idt_desc.address = 0x1234000;
        // Only install_full_idt reads the status, so it can be set after the early stage.
        guest_encryption_status = c.status;

        install_full_idt();

        expect_gate(14, reinterpret_cast<uint64_t>(&pf_entry));
        expect_gate(2, reinterpret_cast<uint64_t>(&nmi_entry));
        expect_gate(29, c.vc_handler);
        EXPECT_EQ(loaded_idt().size, 0x1ff);
        EXPECT_EQ(loaded_idt().address, reinterpret_cast<uint64_t>(loader_idt));
    }
}

TEST_F(EarlyExceptions, RetiringReleasesTheGhcbBeforeLoadingAnEmptyTable) {
    install_full_idt();
    idt_register during_release{};
    // The hook runs inside the fake ghcb_release and records the descriptor in force at that
    // moment. If the empty table were loaded first, during_release would hold address 0.
    sev_double().on_ghcb_release = [&] { during_release = loaded_idt(); };
    retire_boot_idt();
    EXPECT_EQ(sev_double().calls, std::vector<std::string>{"ghcb_release"});
    EXPECT_EQ(during_release.address, reinterpret_cast<uint64_t>(loader_idt));
    EXPECT_EQ(loaded_idt().size, 0);
    EXPECT_EQ(loaded_idt().address, 0u);
}

TEST_F(EarlyExceptions, NmisAreCounted) {
    pt_regs regs{};
    for (int i = 0; i < 3; i++)
        note_stray_nmi(&regs, 0);
    EXPECT_EQ(nmi_tally, 3u);
}

// The loader's tables as flat_map_setup leaves them, over host pages.
struct fault_fixture {
    host_pages top{1};
    host_pages pool{8};
    fault_fixture() {
        use_loader_pool(pool);
        top_table_address = top.address();
        // The low bits 0x18 are CR3 cache-control flags, not part of the address. The handler must
        // mask them off before it compares CR3 with top_table_address, or each fault here would be
        // reported.
        fake_cpu().cr3 = top.address() | 0x18;
    }
};

// None of these error codes touches the mask 0xd, so each address is mapped by its 2 MiB region:
// 0x3456789 gives 0x3400000 up to 0x3600000, and 0x5fffff gives 0x400000 up to 0x600000.
TEST_F(EarlyExceptions, OrdinaryFaultsMapExactlyTheirTwoMegabytes) {
    struct Case {
        const char *name;
        uint64_t address;
        uint64_t error_code;
    };
    const Case cases[] = {
        {"read", 0x3456789, 0x0},
        {"write", 0x7ffe00010, 0x2},
        {"instruction fetch", 0x40000000, 0x10},
        {"last byte of a region", 0x5fffff, 0x0},
        {"high in the 4-level space", 0x7fffffe00000, 0x0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset_machine_state();
        // Fresh tables for each row, so that a region mapped by an earlier row cannot make a
        // neighbour look mapped.
        fault_fixture f;
        fake_cpu().cr2 = c.address;
        pt_regs regs{};
        on_demand_page_fault(&regs, c.error_code);

        uint64_t region = c.address & ~(2 * MiB - 1);
        walked w = walk_tables(f.top.address(), c.address, false);
        EXPECT_TRUE(w.mapped);
        EXPECT_EQ(w.physical, c.address);
        EXPECT_EQ(w.leaf_size, 2 * MiB);
        // The byte just below the region and the first byte after it must stay unmapped, which
        // catches a wrongly rounded start or end.
        EXPECT_FALSE(walk_tables(f.top.address(), region - 1, false).mapped);
        EXPECT_FALSE(walk_tables(f.top.address(), region + 2 * MiB, false).mapped);
    }
}

// Covers the ways into report_page_fault. The error code and the unmappable cases are tested
// before the GHCB page, so a GHCB fault with the present bit gets the "Unexpected" text. The
// number printed after CR2 is the 2 MiB region, not the faulting address: 0x1234567 shows as
// 0x1200000.
TEST_F(EarlyExceptions, FaultsThatCannotBeMappedAreReported) {
    struct Case {
        const char *name;
        uint64_t address;
        uint64_t error_code;
        uint64_t ghcb_page;
        uint64_t encryption_bit;
        const char *message;
        uint64_t reported_region;
        bool other_tables_live = false;
    };
    const Case cases[] = {
        {"write to a present page", 0x1234567, 0x3, 0, 0, "Unexpected page-fault:", 0x1200000},
        {"user-mode access", 0x1234567, 0x4, 0, 0, "Unexpected page-fault:", 0x1200000},
        {"reserved bit set", 0x1234567, 0x9, 0, 0, "Unexpected page-fault:", 0x1200000},
        {"GHCB page, ordinary error code", 0x3ff2010, 0x2, 0x3ff2000, 0,
         "Page-fault on GHCB page:", 0x3e00000},
        {"GHCB page, present", 0x3ff2010, 0x1, 0x3ff2000, 0, "Unexpected page-fault:", 0x3e00000},
        // The end of the region wraps to 0: mapping it would change nothing
        // and the access would fault again for ever.
        {"top 2 MiB of the address space", 0xffffffffffe01234, 0x0, 0, 0,
         "Unexpected page-fault:", 0xffffffffffe00000},
        {"beyond the address mask", 0x0010000000200000, 0x0, 0, 0,
         "Unexpected page-fault:", 0x0010000000200000},
        {"on the encryption bit", (1ull << 51) | 0x400000, 0x0, 0, 1ull << 51,
         "Unexpected page-fault:", (1ull << 51) | 0x400000},
        // A mapping into tables that are not in CR3 would not end the fault.
        {"tables in force are not the loader's", 0x140000010, 0x0, 0, 0,
         "Unexpected page-fault:", 0x140000000, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset_machine_state();
        use_encryption_bit(c.encryption_bit);
        fault_fixture f;
        sev_double().ghcb_page = c.ghcb_page;
        if (c.other_tables_live)
            fake_cpu().cr3 = f.pool.address();
        fake_cpu().cr2 = c.address;
        pt_regs regs{};
        // The report subtracts the image start, so the expected text holds 0xabcd wherever the
        // test binary is loaded.
        regs.ip = image_start_address() + 0xabcd;
        capture_serial();

        EXPECT_THROW(on_demand_page_fault(&regs, c.error_code), fake_halt);

        char expected[512];
        // The blank lines around "Stopping." and the closing "System halted" come from fatal_halt;
        // the lines before them come from report_page_fault.
        snprintf(expected, sizeof expected,
                 "%s\nError Code: %016llx\nCR2: 0x%016llx\nRIP relative to _head: "
                 "0x000000000000abcd\n\n\nStopping.\n\n\n -- System halted",
                 c.message, static_cast<unsigned long long>(c.error_code),
                 static_cast<unsigned long long>(c.reported_region));
        EXPECT_EQ(serial_text(), expected);
        // The report must come before any mapping work, so no table page may have been taken.
        EXPECT_EQ(table_page_pool.used, 0u);
    }
}

// The pool's single page goes to the first missing level and the next request fails, so
// kernel_ident_mapping_init returns nonzero. The handler must then halt, since returning would
// repeat the same fault.
TEST_F(EarlyExceptions, FaultHaltsWhenNoTablePageIsLeft) {
    fault_fixture f;
    table_page_pool.size = page_size_4k;  // a third level, but no second
    fake_cpu().cr2 = 0x5000000;
    capture_serial();
    pt_regs regs{};
    EXPECT_THROW(on_demand_page_fault(&regs, 0), fake_halt);
    EXPECT_EQ(serial_text(),
              "\n\nError: kernel_ident_mapping_init() failed\n\n\n -- System halted");
}

}  // namespace
