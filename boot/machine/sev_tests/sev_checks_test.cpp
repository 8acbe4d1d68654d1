// The SEV checks around bring-up: the acceptance dispatcher's cached SEV-SNP
// answer, the RDRAND requirement, the mapping of the guest blobs and the
// feature gate.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>

#include "boot/common/console.h"
#include "boot/common/cpu_features.h"
#include "boot/common/port_access.h"
#include "boot/common/setup_data.h"
#include "tests/support/machine_test_support.h"
#include "tests/support/sev_test_support.h"

namespace {

// The processor offers SEV with the encryption bit at 51 and bit 31 of EBX clear; each test
// chooses the status and whatever else it needs.
struct SevChecks : ::testing::Test {
    simulated_hypervisor hv;
    void SetUp() override {
        reset_sev_state(hv);
        fake_cpu_set_cpuid(0x80000000, cpuid_regs{0x8000001f, 0, 0, 0});
        fake_cpu_set_cpuid(0x8000001f, cpuid_regs{0x2, 51, 0, 0});
    }
};

TEST_F(SevChecks, SnpGuestCheckCachesOnlyAYes) {
    // The first answer is no, and the same guest then turns into an SNP guest. If the no were
    // cached, the second check would fail.
    fake_cpu().msr[msr_sev_status] = 0x3;
    EXPECT_FALSE(snp_guest_check());
    EXPECT_EQ(touch_after_validate, 1);
    fake_cpu().msr[msr_sev_status] = 0x7;
    EXPECT_TRUE(snp_guest_check());
    // Once seen, neither CPUID nor the status is asked again.
    fake_cpu().msr[msr_sev_status] = 0;
    // With no extended leaves and a zero status a fresh check would say no, so the yes below can
    // only come from the cache.
    fake_cpu_set_cpuid(0x80000000, cpuid_regs{0, 0, 0, 0});
    EXPECT_TRUE(snp_guest_check());
    EXPECT_EQ(guest_privilege_level, 0);
}

TEST_F(SevChecks, SnpGuestCheckNotesAnSvsmBringUpDidNotMeet) {
    struct Case {
        const char *what;
        uint32_t encryption_eax;
        uint8_t level_before;
        uint8_t level_after;
        uint64_t area_after;
    };
    // If CPUID reports an SVSM (bit 28) while the level is still 0, the area comes from the MSR
    // and the level becomes 0xff, non-zero but not a real VMPL. A level already known from the
    // secrets page is left alone, with its area.
    const Case cases[] = {
        {"SVSM reported", 0x2 | (1u << 28), 0, 0xff, 0x7f000},
        {"no SVSM", 0x2, 0, 0, 0},
        {"SVSM known from the secrets page", 0x2 | (1u << 28), 2, 2, 0x3000},
    };
    for (const Case &c : cases) {
        // A yes is cached, so without a reset the first case would answer for those after it.
        reset_sev_state(hv = simulated_hypervisor{});
        fake_cpu_set_cpuid(0x80000000, cpuid_regs{0x8000001f, 0, 0, 0});
        // Bit 31 of EBX is set here, so touching after validation is expected to be off in every
        // case.
        fake_cpu_set_cpuid(0x8000001f, cpuid_regs{c.encryption_eax, 51 | 0x80000000u, 0, 0});
        fake_cpu().msr[msr_sev_status] = 0x7;
        fake_cpu().msr[msr_svsm_calling_area] = 0x7f000;
        guest_privilege_level = c.level_before;
        svsm_area_address = c.level_before != 0 ? 0x3000 : 0;
        EXPECT_TRUE(snp_guest_check()) << c.what;
        EXPECT_EQ(guest_privilege_level, c.level_after) << c.what;
        EXPECT_EQ(svsm_area_address, c.area_after) << c.what;
        EXPECT_EQ(touch_after_validate, 0) << c.what;
    }
}

TEST_F(SevChecks, RdrandIsRequired) {
    cpuid_snapshot = cpu_feature_words{};
    fake_cpu_set_cpuid(0, cpuid_regs{1, 0, 0, 0});
    // RDRAND is bit 30 of ECX in leaf 1. Leaf 0 has to report at least 1 for that leaf to be read.
    fake_cpu_set_cpuid(1, cpuid_regs{0, 0, 1u << 30, 0});
    EXPECT_TRUE(require_rdrand());

    // Features already read stay in the snapshot, so it is emptied before the processor's answer
    // changes.
    cpuid_snapshot = cpu_feature_words{};
    fake_cpu_set_cpuid(1, cpuid_regs{0, 0, 0, 0});
    capture_serial();
    // The halt reaches the test as an exception, which lets it go on to read the console.
    EXPECT_THROW((void)require_rdrand(), fake_halt);
    EXPECT_NE(serial_text().find(
                  "RDRAND instruction not supported - no trusted source of randomness available\n"),
              std::string::npos);
    uart_base_port = 0;
    cpuid_snapshot = cpu_feature_words{};
}

TEST_F(SevChecks, GuestBlobsAreMappedOnlyUnderSnp) {
    // The blob and its CPUID page, far apart below 4 GiB.
    constexpr uint64_t span = 8ull << 20;
    uint8_t *low = static_cast<uint8_t *>(mmap(nullptr, span, PROT_READ | PROT_WRITE,
                                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
    ASSERT_NE(low, MAP_FAILED);
    const uint64_t blob = reinterpret_cast<uint64_t>(low);
    // The last page of the 8 MiB span, too far from the blob for one 2 MiB mapping to cover both;
    // each must be mapped in its own right.
    const uint64_t cpuid_page = blob + span - 4096;
    auto *info = reinterpret_cast<cc_blob_sev_info *>(blob);
    info->cpuid_phys = cpuid_page;
    info->cpuid_len = 4096;
    alignas(4096) static boot_params page;
    page = {};
    page.cc_blob_address = static_cast<uint32_t>(blob);
    active_boot_params = reinterpret_cast<uint64_t>(&page);

    for (uint64_t status : {0x3ull, 0x7ull}) {
        SCOPED_TRACE(status);
        // New tables and a new pool for each status, so that a mapping made in one round cannot
        // pass for one made in the other.
        host_pages top(1);
        host_pages pool(8);
        use_loader_pool(pool);
        top_table_address = top.address();
        guest_encryption_status = status;
        EXPECT_EQ(sev_map_guest_blobs(top.address()), top.address());
        const bool snp = status == 0x7;
        // Offset 39 is the last byte of the 40-byte blob structure and 4095 the last of the CPUID
        // page, so both are mapped to their end.
        EXPECT_EQ(walk_tables(top.address(), blob + 39, false).mapped, snp);
        EXPECT_EQ(walk_tables(top.address(), cpuid_page + 4095, false).mapped, snp);
        if (!snp)
            EXPECT_EQ(table_page_pool.used, 0u);
    }
    // A guest that took no blob has nothing to map.
    page.cc_blob_address = 0;
    host_pages top(1);
    host_pages pool(8);
    use_loader_pool(pool);
    top_table_address = top.address();
    EXPECT_EQ(sev_map_guest_blobs(top.address()), top.address());
    EXPECT_EQ(table_page_pool.used, 0u);
    munmap(low, span);
}

TEST_F(SevChecks, FeatureGateStopsUnsupportedSnpFeatures) {
    struct Case {
        const char *what;
        uint64_t status;
        uint16_t level;
        bool stops;
    };
    // Bit 16 is the unsupported feature, and it stops the guest only together with the SNP bit:
    // 0x10003 passes, 0x10007 does not. In 0x807 bit 11 is set as well, and that one is supported.
    const Case cases[] = {
        {"SEV-ES with unsupported bits", 0x10003, 2, false},
        {"SEV-SNP, all supported", 0x807, 2, false},
        {"unsupported, protocol level 1", 0x10007, 1, true},
        {"unsupported, no GHCB page to be had", 0x10007, 2, true},
    };
    for (const Case &c : cases) {
        reset_sev_state(hv = simulated_hypervisor{});
        guest_encryption_status = c.status;
        ghcb_protocol_level = c.level;
        guest_end end = run_guest(sev_feature_gate);
        if (c.stops) {
            // Both stopping cases end alike: level 1 has no way to report the features in detail,
            // and at level 2 that way needs a GHCB page, so without one the plain termination is
            // used.
            EXPECT_TRUE(terminated_with(end, 0, 2)) << c.what;
        } else {
            EXPECT_TRUE(end.returned) << c.what;
            // A guest that passes the gate does so without asking the hypervisor anything.
            EXPECT_TRUE(hv.requests.empty()) << c.what;
        }
    }
}

}  // namespace
