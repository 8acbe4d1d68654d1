/*
 * Checks the GHCB MSR protocol routines, and the read-back check of new tables, against a
 * simulated hypervisor. The simulation logs each request value in hv.requests and answers from its
 * own fields, unless raw_answers supplies a literal answer. Calls expected to end the guest go
 * through run_guest, whose result tells a termination from a halt. The routines share global state
 * such as ghcb_protocol_level, so the fixture resets it before each test.
 */
#include <gtest/gtest.h>

#include "boot/machine/sev_guest.h"
#include "tests/support/sev_test_support.h"

namespace {

struct GhcbMsrProtocol : ::testing::Test {
    simulated_hypervisor hv;
    void SetUp() override { reset_sev_state(hv); }
};

TEST_F(GhcbMsrProtocol, TerminationRequestsCarryTheReasonSetAndCode) {
    // Every reason the loader raises; set 1 code 5 is the worked value.
    const std::pair<uint32_t, uint32_t> reasons[] = {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1},
                                                     {1, 2}, {1, 3}, {1, 4}, {1, 5}, {1, 6},
                                                     {1, 7}, {1, 8}, {1, 9}};
    for (const auto &reason : reasons) {
        const uint32_t set = reason.first, code = reason.second;
        hv.requests.clear();
        guest_end end = run_guest([&] { ghcb_msr_terminate(set, code); });
        EXPECT_TRUE(terminated_with(end, set, code)) << set << "," << code;
        ASSERT_EQ(hv.requests.size(), 1u);
        // Set and code end at bit 23, so the upper half of the request must stay zero.
        EXPECT_EQ(hv.requests[0] >> 32, 0u);
    }
    hv.requests.clear();
    (void)run_guest([] { ghcb_msr_terminate(1, 5); });
    // 1 << 12 is 0x1000 and 5 << 16 is 0x50000; with request code 0x100 that makes 0x51100.
    EXPECT_EQ(hv.requests, std::vector<uint64_t>{0x51100});
    // Out-of-range values are cut to their fields, never spilling into others.
    hv.requests.clear();
    (void)run_guest([] { ghcb_msr_terminate(0x1f, 0x1ff); });
    // Set 0x1f keeps its low four bits (0xf000) and code 0x1ff its low eight (0xff0000).
    EXPECT_EQ(hv.requests, std::vector<uint64_t>{0xfff100});
}

TEST_F(GhcbMsrProtocol, TerminationHaltsWhenTheHypervisorReturns) {
    // With no handler the exit simply returns, so the noreturn routine has to halt by itself,
    // leaving its request in the MSR.
    fake_cpu().on_vmgexit = nullptr;
    guest_end end = run_guest([] { ghcb_msr_terminate(0, 2); });
    EXPECT_TRUE(end.halted);
    EXPECT_EQ(fake_cpu().msr[msr_ghcb], 0x20100u);
}

TEST_F(GhcbMsrProtocol, CpuidAsksTheFourRegistersInOrder) {
    hv.cpuid[7] = {0x11, 0x22, 0x33, 0x44};
    cpuid_leaf leaf = {7, 0, 0, 0, 0, 0};
    ASSERT_EQ(cpuid_msr_protocol(&leaf), 0);
    // The leaf goes in bits 63:32, the register number (0 EAX to 3 EDX) in bits 31:30 and the code
    // 0x004 at the bottom.
    EXPECT_EQ(hv.requests, (std::vector<uint64_t>{0x0000000700000004, 0x0000000740000004,
                                                  0x0000000780000004, 0x00000007c0000004}));
    EXPECT_EQ(leaf.eax, 0x11u);
    EXPECT_EQ(leaf.ebx, 0x22u);
    EXPECT_EQ(leaf.ecx, 0x33u);
    EXPECT_EQ(leaf.edx, 0x44u);

    // A subleaf the protocol cannot carry is refused before any request.
    hv.requests.clear();
    // The answers of these leaves vary with the subleaf, which the request has no field for;
    // sending it anyway would return data for the wrong subleaf.
    for (uint32_t fn : {0x4u, 0x7u, 0xbu, 0xdu, 0x1fu, 0x24u, 0x8000001du}) {
        cpuid_leaf sub = {fn, 1, 0, 0, 0, 0};
        EXPECT_EQ(cpuid_msr_protocol(&sub), -22) << fn;
    }
    EXPECT_TRUE(hv.requests.empty());
    // A leaf whose answer does not depend on the subleaf ignores it.
    cpuid_leaf plain = {1, 5, 0, 0, 0, 0};
    EXPECT_EQ(cpuid_msr_protocol(&plain), 0);
}

TEST_F(GhcbMsrProtocol, CpuidStopsAtTheFirstWrongAnswer) {
    hv.cpuid[1] = {0xa, 0xb, 0xc, 0xd};
    // EAX answered well, EBX answered with another code.
    hv.raw_answers = {0x0000000a00000005, 0x0000000b00000006};
    cpuid_leaf leaf = {1, 0, 0, 0, 0, 0};
    EXPECT_EQ(cpuid_msr_protocol(&leaf), -5);
    // The wrong code 0x006 ends the sequence after two requests: EAX is already stored, EBX keeps
    // its initial 0.
    EXPECT_EQ(hv.requests.size(), 2u);
    EXPECT_EQ(leaf.eax, 0xau);
    EXPECT_EQ(leaf.ebx, 0u);

    // Bits 29:12 of an answer are not looked at in long mode.
    hv.requests.clear();
    // Only bits 11:0 are compared with the code, so 0x3ffff005 still counts as 0x005.
    hv.raw_answers = {0x0000000a3ffff005};
    cpuid_leaf loose = {1, 0, 0, 0, 0, 0};
    EXPECT_EQ(cpuid_msr_protocol(&loose), 0);
    EXPECT_EQ(loose.eax, 0xau);

    // The stage-1 fallback terminates instead of reporting.
    hv.raw_answers = {0x1};
    cpuid_leaf failing = {1, 0, 0, 0, 0, 0};
    EXPECT_TRUE(
        terminated_with(run_guest([&] { cpuid_msr_or_terminate(nullptr, &failing); }), 1, 5));
}

TEST_F(GhcbMsrProtocol, VersionNegotiation) {
    struct Case {
        const char *what;
        uint16_t lowest, highest;
        std::optional<uint64_t> raw;
        bool ok;
        uint16_t level;
    };
    // Level 2 is chosen whenever the range includes it, and 1 when the highest is 1. The last row
    // offers a usable range, 1 to 2, so only its code 0x003 in place of 0x001 can cause the
    // refusal.
    const Case cases[] = {
        {"versions 1 to 2", 1, 2, {}, true, 2},
        {"versions 1 to 5", 1, 5, {}, true, 2},
        {"versions 2 to 7", 2, 7, {}, true, 2},
        {"versions 1 to 1", 1, 1, {}, true, 1},
        {"versions 3 to 5", 3, 5, {}, false, 0},
        {"highest 0", 0, 0, {}, false, 0},
        {"another answer code", 1, 2, 0x0002000100000003, false, 0},
    };
    for (const Case &c : cases) {
        // A fresh state per row brings the level back to 0, so a level left by an earlier row
        // cannot hide a failure.
        reset_sev_state(hv = simulated_hypervisor{});
        hv.version_lowest = c.lowest;
        hv.version_highest = c.highest;
        if (c.raw)
            hv.raw_answers = {*c.raw};
        EXPECT_EQ(ghcb_protocol_handshake(), c.ok) << c.what;
        EXPECT_EQ(ghcb_protocol_level, c.level) << c.what;
        EXPECT_EQ(hv.requests, std::vector<uint64_t>{0x002}) << c.what;
    }
}

TEST_F(GhcbMsrProtocol, HypervisorFeaturesNeedVersionTwo) {
    hv.features = 0x21;
    ghcb_protocol_level = 1;
    EXPECT_EQ(hypervisor_feature_bits(), 0u);
    EXPECT_TRUE(hv.requests.empty());

    ghcb_protocol_level = 2;
    EXPECT_EQ(hypervisor_feature_bits(), 0x21u);
    EXPECT_EQ(hv.requests, std::vector<uint64_t>{0x080});

    // The data is again 0x21, but code 0x082 is not the expected 0x081, so the bitmap reads as 0.
    hv.raw_answers = {0x21082};
    EXPECT_EQ(hypervisor_feature_bits(), 0u);
}

TEST_F(GhcbMsrProtocol, RegistrationMustEchoThePage) {
    ghcb_address_announce(0x7654321000);
    // The page address fills bits 63:12 unshifted, with request code 0x012 below it.
    EXPECT_EQ(hv.requests, std::vector<uint64_t>{0x7654321012});
    EXPECT_FALSE(hv.terminated);

    // The answer names the next page frame, 0x7654322 instead of 0x7654321.
    hv.register_answer_frame = 0x7654322;
    EXPECT_TRUE(terminated_with(run_guest([] { ghcb_address_announce(0x7654321000); }), 1, 0));

    hv.register_answer_frame.reset();
    // Here the frame is right and only the code, 0x014 instead of 0x013, is wrong.
    hv.raw_answers = {0x7654321014};
    EXPECT_TRUE(terminated_with(run_guest([] { ghcb_address_announce(0x7654321000); }), 1, 0));
}

TEST_F(GhcbMsrProtocol, ReadBackCheckRunsOnlyWithAnEncryptionBit) {
    // Either value being zero must skip the check; the untouched RDRAND count shows that it did.
    const std::pair<uint64_t, uint64_t> inactive[] = {{0, 0}, {1ull << 51, 0}, {0, 1}};
    for (auto [mask, status] : inactive) {
        fake_cpu().cr3 = 0x1000;
        fake_cpu().cr4 = 0xa0;
        encryption_bit_mask = mask;
        guest_encryption_status = status;
        EXPECT_EQ(encryption_readback_check(0x5000), 0x5000u);
        EXPECT_EQ(fake_cpu().cr3, 0x1000u);
        EXPECT_EQ(fake_cpu().rdrand_calls, 0);
    }

    // Active: RDRAND is retried until it gives a value, which is written and
    // read back; CR3 and CR4 are restored.
    encryption_bit_mask = 1ull << 51;
    guest_encryption_status = 1;
    // Two empty results and then a value account for the three calls expected below.
    fake_cpu().rdrand = {std::nullopt, std::nullopt, 0x1234abcd5678ef90ull};
    EXPECT_EQ(encryption_readback_check(0x5000), 0x5000u);
    EXPECT_EQ(fake_cpu().rdrand_calls, 3);
    EXPECT_EQ(encryption_check_scratch, 0x1234abcd5678ef90ull);
    // 0x1000 and 0xa0 are still the values set in the last round of the loop above.
    EXPECT_EQ(fake_cpu().cr3, 0x1000u);
    EXPECT_EQ(fake_cpu().cr4, 0xa0u);
}

}  // namespace
