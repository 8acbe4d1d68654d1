// The GHCB page's set-up and release over tables built by the page-table
// code, and the termination request it carries.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "boot/common/cpu_features.h"
#include "boot/machine/exceptions.h"
#include "boot/machine/ghcb.h"
#include "boot/machine/insn.h"
#include "tests/support/machine_test_support.h"
#include "tests/support/sev_test_support.h"

namespace {

const uint64_t ghcb_page = reinterpret_cast<uint64_t>(ghcb_area);
constexpr uint64_t cbit = 1ull << 51;
constexpr uint64_t address_bits = 0x000ffffffffff000ull & ~cbit;

// The 4 KiB entry for `va` in 4-level tables, present or not.
uint64_t leaf_entry(uint64_t top, uint64_t va) {
    uint64_t table = top;
    for (int shift = 39; shift >= 12; shift -= 9) {
        const uint64_t entry = static_cast<uint64_t *>(phys_to_ptr(table))[(va >> shift) & 511];
        if (shift == 12)
            return entry;
        if (!(entry & 1) || (entry & 0x80))
            return 0;
        table = entry & address_bits;
    }
    return 0;
}

struct GhcbPage : ::testing::Test {
    simulated_hypervisor hv;
    host_pages top{1};
    host_pages pool{8};

    void SetUp() override { reset(false, true); }
    void reset(bool snp, bool rdrand) {
        reset_sev_state(hv = simulated_hypervisor{});
        five_level_active = 0;
        top_level_shift = 39;
        fourth_level_entries = 1;
        entry_address_mask = 0x000fffffffffffffull;
        encryption_bit_mask = 0;
        top_table_address = 0;
        flat_map_info = {};
        table_page_pool = {};
        cpuid_snapshot = {};
        guest_encryption_status = snp ? 0x7 : 0x3;
        ghcb_protocol_level = 2;
        fake_cpu_set_cpuid(0, {1, 0, 0, 0});
        fake_cpu_set_cpuid(1, {0, 0, rdrand ? 1u << 30 : 0, 0});
        memset(top.memory, 0, top.size);
        memset(pool.memory, 0, pool.size);
    }
    void TearDown() override { reset(false, true); }
    // The loader's tables over the 2 MiB that hold the GHCB page, encrypted.
    void map_ghcb_page() {
        use_encryption_bit(cbit);
        use_loader_pool(pool);
        top_table_address = top.address();
        fake_cpu().cr3 = top.address();
        ASSERT_EQ(
            kernel_ident_mapping_init(&flat_map_info, top.address(), ghcb_page, ghcb_page + 4096),
            0);
    }
    walked walk(uint64_t va) const { return walk_tables(top.address(), va, false, address_bits); }
};

TEST_F(GhcbPage, PrepareAndReleaseFlipTheEncryptionBit) {
    for (bool snp : {false, true}) {
        SCOPED_TRACE(snp ? "SEV-SNP" : "SEV-ES");
        reset(snp, true);
        map_ghcb_page();
        memset(ghcb_area, 0xa5, sizeof ghcb_area);
        ASSERT_NE(walk(ghcb_page).leaf_entry & cbit, 0u);
        // The decoder's address arrays as the image holds them before the
        // first GHCB exception: empty.
        memset(escape_attr_tables, 0, sizeof escape_attr_tables);
        memset(group_attr_tables, 0, sizeof group_attr_tables);
        memset(avx_attr_tables, 0, sizeof avx_attr_tables);
        memset(xop_attr_tables, 0, sizeof xop_attr_tables);

        ASSERT_TRUE(run_guest([] { ASSERT_TRUE(ghcb_prepare()); }).returned);
        EXPECT_EQ(active_ghcb, ghcb_page);
        const walked shared = walk(ghcb_page);
        ASSERT_TRUE(shared.mapped);
        EXPECT_EQ(shared.leaf_size, 4096u);
        EXPECT_EQ(shared.physical, ghcb_page);
        EXPECT_EQ(shared.leaf_entry & cbit, 0u);
        EXPECT_NE(walk(ghcb_page + 4096).leaf_entry & cbit, 0u);
        for (uint8_t byte : ghcb_area)
            ASSERT_EQ(byte, 0);
        std::vector<std::string> page_events;
        for (const std::string &e : hv.events) {
            if (e.rfind("psc", 0) == 0 || e.rfind("register", 0) == 0)
                page_events.push_back(e);
        }
        if (snp) {
            // Shared in the reverse map first, then registered.
            ASSERT_EQ(page_events.size(), 2u);
            EXPECT_EQ(page_events[0].rfind("psc", 0), 0u);
            EXPECT_EQ(page_events[1].rfind("register", 0), 0u);
            EXPECT_EQ(hv.page_state[ghcb_page], "shared");
        } else {
            EXPECT_TRUE(page_events.empty());
        }

        // The decoder's tables are filled: RDTSC, of the two-byte map,
        // decodes and is served.
        alignas(16) uint8_t rdtsc[16] = {0x0f, 0x31};
        pt_regs regs = {};
        regs.ip = reinterpret_cast<uint64_t>(rdtsc);
        ASSERT_TRUE(run_guest([&] { vc_handler_ghcb(&regs, 0x6e); }).returned);
        EXPECT_EQ(regs.ip, reinterpret_cast<uint64_t>(rdtsc) + 2);

        ASSERT_TRUE(run_guest(ghcb_release).returned);
        EXPECT_EQ(active_ghcb, 0u);
        const uint64_t released = leaf_entry(top.address(), ghcb_page);
        EXPECT_EQ(released & 1, 0u);  // not present
        EXPECT_NE(released & cbit, 0u);
        EXPECT_EQ(released & address_bits, ghcb_page);
        if (snp) {
            EXPECT_EQ(hv.page_state[ghcb_page], "private");
            EXPECT_TRUE(hv.validated[ghcb_page]);
        }
    }
}

TEST_F(GhcbPage, PreparationAndReleaseFailures) {
    // No tables map the page: no GHCB page, and the stage-2 handler ends the
    // guest through the MSR protocol.
    EXPECT_FALSE(ghcb_prepare());
    EXPECT_EQ(active_ghcb, 0u);
    alignas(16) uint8_t cpuid[16] = {0x0f, 0xa2};
    pt_regs regs = {};
    regs.ip = reinterpret_cast<uint64_t>(cpuid);
    EXPECT_TRUE(terminated_with(run_guest([&] { vc_handler_ghcb(&regs, 0x72); }), 0, 0));
    EXPECT_EQ(hv.requests, std::vector<uint64_t>{0x100});

    // Release without a page in use does nothing, not even asking for RDRAND.
    reset(false, false);
    EXPECT_TRUE(run_guest(ghcb_release).returned);
    EXPECT_TRUE(fake_cpu().cpuid.size() == 2 && cpuid_snapshot.gathered == 0);

    // With a page in use and no RDRAND, release halts before the page changes.
    map_ghcb_page();
    ASSERT_TRUE(ghcb_prepare());
    EXPECT_TRUE(run_guest(ghcb_release).halted);
    EXPECT_EQ(leaf_entry(top.address(), ghcb_page) & (cbit | 1), 1u);

    // Tables that lost the page's mapping: the first message.
    reset(false, true);
    map_ghcb_page();
    ASSERT_TRUE(ghcb_prepare());
    memset(top.memory, 0, top.size);
    capture_serial();
    EXPECT_TRUE(run_guest(ghcb_release).halted);
    EXPECT_NE(serial_text().find("Can't map GHCB page encrypted"), std::string::npos);
}

TEST_F(GhcbPage, PageMembership) {
    struct Case {
        uint64_t address;
        bool in;
    };
    const Case cases[] = {{ghcb_page, true},
                          {ghcb_page + 0xfff, true},
                          {ghcb_page + 0x1000, false},
                          {ghcb_page - 1, false}};
    for (const Case &c : cases)
        EXPECT_EQ(is_ghcb_page(c.address), c.in) << std::hex << c.address;
}

TEST_F(GhcbPage, TerminationRequestOverThePage) {
    // The feature gate of an SEV-SNP guest with features the loader lacks
    // names them in the request.
    reset(true, true);
    map_ghcb_page();
    guest_encryption_status = 0x10007;
    ghcb *page = reinterpret_cast<ghcb *>(ghcb_area);
    guest_end end = run_guest(sev_feature_gate);
    ASSERT_TRUE(terminated_with(end, 0, 2));
    ASSERT_TRUE(hv.termination_info2.has_value());
    EXPECT_EQ(*hv.termination_info2, sev_missing_features(0x10007));
    const auto &seen = hv.ghcb_exits.back();
    EXPECT_EQ(seen.exit_code, 0x8000fffeu);
    EXPECT_EQ(seen.info1, 0x20u);
    std::array<uint8_t, 16> only_exit_fields = {};
    only_exit_fields[114 / 8] = (1 << (114 % 8)) | (1 << (115 % 8)) | (1 << (116 % 8));
    EXPECT_EQ(seen.valid, only_exit_fields);
    EXPECT_EQ(fake_cpu().msr[msr_ghcb], ghcb_page);

    // Version and usage are left as they were; a hypervisor that returns
    // leaves the guest halted.
    page->protocol_version = 0x7777;
    page->ghcb_usage = 0x5555;
    page->save.valid_bitmap[0] = 0xff;
    fake_cpu().on_vmgexit = nullptr;
    EXPECT_TRUE(run_guest([] { ghcb_terminate_request(ghcb_page, 9); }).halted);
    EXPECT_EQ(page->protocol_version, 0x7777);
    EXPECT_EQ(page->ghcb_usage, 0x5555u);
    EXPECT_EQ(page->save.valid_bitmap[0], 0);
    EXPECT_EQ(page->save.sw_exit_info_2, 9u);
}

}  // namespace
