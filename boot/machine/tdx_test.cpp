// TDX guest support and the acceptance dispatcher against the fake TDX
// module of tests/fakes, which answers from the module's interface (page
// accept levels, the TDVMCALL mask, the port-I/O request) rather than from
// this code.
#include "boot/machine/tdx.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "boot/base/fake_phys.h"
#include "boot/common/boot_params.h"
#include "boot/common/console.h"
#include "boot/common/port_access.h"
#include "boot/machine/memory_acceptance.h"
#include "tests/fakes/cpu/fake_cpu.h"
#include "tests/fakes/fake_tdx_module.h"
#include "tests/support/machine_test_support.h"

namespace {

// These sizes are written out as plain numbers rather than computed with the shift that
// tdcall_accept_span uses, so an error in that shift shows up as a mismatch here.
constexpr uint64_t KiB4 = 0x1000;
constexpr uint64_t MiB2 = 0x200000;
constexpr uint64_t GiB = 0x40000000;
constexpr uint16_t com1 = 0x3f8;

// The code under test keeps its state in globals, so the fixture clears the probe result, port
// table, serial port and screen size before each test. A test that needs port operations or a TDX
// guest has to set them up itself.
struct Tdx : ::testing::Test {
    void SetUp() override {
        fake_cpu_reset();
        fake_low_memory_reset();
        fake_tdx_reset();
        tdx_probe_done = 0;
        tdx_guest_seen = 0;
        port_access_table = {};
        uart_base_port = 0;
        screen_rows = 0;
        screen_columns = 0;
    }
    void TearDown() override {
        // This check has to come before the fake is reset below. The streamed front() is evaluated
        // only when the expectation fails, so it never touches an empty list.
        EXPECT_TRUE(fake_tdx().violations.empty()) << fake_tdx().violations.front();
        fake_cpu_reset();
        fake_tdx_reset();
        port_access_table = {};
        uart_base_port = 0;
    }
};

// Gives the accept requests in the order they were made, refused ones included, so a test can see
// each fallback step and not just the pages that were finally accepted.
std::vector<std::pair<uint64_t, uint32_t>> accept_calls() {
    std::vector<std::pair<uint64_t, uint32_t>> out;
    for (const fake_tdx_accept &a : fake_tdx().accepts) {
        out.emplace_back(a.address, a.level);
    }
    return out;
}

// ---------------------------------------------------------------------------
// The probe.

TEST_F(Tdx, ProbeReplacesThePortOperationsOnlyForTheWholeSignature) {
    // Registers hold text with the lowest byte first: 0x65746e49 gives 0x49 'I', 0x6e 'n', 0x74
    // 't', 0x65 'e'.
    constexpr uint32_t inte = 0x65746e49, ltdx = 0x5844546c, blanks = 0x20202020;
    struct Case {
        const char *name;
        cpuid_regs leaf21;
        bool tdx;
    };
    // The rows list EAX, EBX, ECX, EDX, while the signature runs EBX, EDX, ECX, so the blanks
    // stand before the "lTDX" word. Clearing the top byte of ECX spoils just the twelfth
    // character, and inte ^ 1 turns the first letter from 0x49 into 0x48.
    const Case cases[] = {
        {"IntelTDX and four blanks", {0, inte, blanks, ltdx}, true},
        {"without the blanks", {0, inte, 0, ltdx}, false},
        {"last blank differs", {0, inte, 0x00202020, ltdx}, false},
        {"first letter differs", {0, inte ^ 1, blanks, ltdx}, false},
        {"EDX and ECX swapped", {0, inte, ltdx, blanks}, false},
        {"nothing in the leaf", {0, 0, 0, 0}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake_cpu_reset();
        // The highest basic leaf is below 0x21: the probe asks anyway.
        fake_cpu_set_cpuid(0, cpuid_regs{0x1f, 0, 0, 0});
        fake_cpu_set_cpuid(0x21, c.leaf21, 0);
        // The defaults go back in for each row because a probe that finds no match leaves the
        // table alone; the entries set by the matching row would otherwise still be there.
        install_default_port_access();
        tdx_guest_probe();
        if (c.tdx) {
            EXPECT_EQ(port_access_table.read_byte, &tdx_pio_read8);
            EXPECT_EQ(port_access_table.write_byte, &tdx_pio_write8);
            EXPECT_EQ(port_access_table.write_word, &tdx_pio_write16);
        } else {
            EXPECT_EQ(port_access_table.read_byte, &port_read_byte);
            EXPECT_EQ(port_access_table.write_byte, &port_write_byte);
            EXPECT_EQ(port_access_table.write_word, &port_write_word);
        }
    }
    // The probe must decide from CPUID alone, without a TDCALL, because it also runs on machines
    // that are not TDX guests.
    EXPECT_TRUE(fake_tdx().calls.empty());
}

// ---------------------------------------------------------------------------
// Port I/O through the host.

TEST_F(Tdx, PortRequestsReachTheHostAsTheProtocolSpellsThem) {
    fake_tdx().host_read = [](uint16_t port, uint32_t) -> uint64_t {
        return port == 0x3fd ? 0x1260 : 0;
    };
    EXPECT_EQ(tdx_pio_read8(0x3fd), 0x60);  // the host's noise above the byte is dropped
    tdx_pio_write8(0xab, 0x3f8);
    tdx_pio_write16(0xbeef, 0x4d0);

    // A fatal assertion is needed here, since the loop below indexes three calls and would run
    // past the end if fewer had been made.
    ASSERT_EQ(fake_tdx().calls.size(), 3u);
    struct Expected {
        uint64_t size, direction, port, value;
    };
    // The numbers are literals rather than the constants of tdx.h, so a wrong constant there fails
    // the test. A read still fills the value field, with 0.
    const Expected expected[] = {{1, 0, 0x3fd, 0}, {1, 1, 0x3f8, 0xab}, {2, 1, 0x4d0, 0xbeef}};
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        const fake_tdcall &call = fake_tdx().calls[i];
        EXPECT_EQ(call.wrapper, fake_tdcall_wrapper::full);
        EXPECT_EQ(call.leaf, 0u);
        // 0xffcc has bits 2, 3, 6, 7 and 8 to 15 set, which stand for RDX, RBX, RSI, RDI and R8 to
        // R15.
        EXPECT_EQ(call.in.rcx, 0xffccu);
        EXPECT_EQ(call.in.r10, 0u);
        EXPECT_EQ(call.in.r11, 30u);
        EXPECT_EQ(call.in.r12, expected[i].size);
        EXPECT_EQ(call.in.r13, expected[i].direction);
        EXPECT_EQ(call.in.r14, expected[i].port);
        EXPECT_EQ(call.in.r15, expected[i].value);
        // Nothing else is shown to the host.
        EXPECT_EQ(call.in.rdx | call.in.r8 | call.in.r9 | call.in.rbx | call.in.rdi | call.in.rsi,
                  0u);
    }
    // This is the same traffic as the fake host understood it: port, size, write flag and value.
    // The read is recorded as 0x60, the byte that was asked for, not 0x1260.
    const std::vector<fake_tdx_port_access> seen = {
        {0x3fd, 1, false, 0x60}, {0x3f8, 1, true, 0xab}, {0x4d0, 2, true, 0xbeef}};
    EXPECT_EQ(fake_tdx().port_accesses, seen);
}

// Here the TDCALL itself succeeds and only the host's status in R10 is non-zero, so nothing halts.
// The host's data is 0, which means the 0xff can only come from the refusal path.
TEST_F(Tdx, RefusedReadGivesAllOnesAndRefusedWritesAreSilent) {
    fake_tdx().host_status = [](uint16_t, uint32_t, bool) -> uint64_t { return 1; };
    fake_tdx().host_read = [](uint16_t, uint32_t) -> uint64_t { return 0; };
    EXPECT_EQ(tdx_pio_read8(0x60), 0xff);
    tdx_pio_write8(1, 0x80);
    tdx_pio_write16(2, 0x80);
    EXPECT_EQ(fake_tdx().calls.size(), 3u);
    EXPECT_EQ(fake_cpu().halts, 0);
}

// A failing TDCALL halts; the halt's message must not go back to the host
// through the same failing call.
TEST_F(Tdx, FailedTdvmcallHaltsOnceWithItsMessageOnTheScreen) {
    // The guest must look like TDX before the probe runs, and the defaults must be installed
    // before it, since the probe overwrites table entries only on a match.
    fake_cpu_become_tdx_guest();
    install_default_port_access();
    tdx_guest_probe();
    alignas(16) uint8_t page[4096] = {};
    active_boot_params = reinterpret_cast<uint64_t>(page);
    // Both console outputs are switched on. With the serial port configured, printing the message
    // would lead straight back into tdx_pio_write8 if tdvmcall_fail did not empty the table first.
    uart_base_port = com1;
    screen_rows = 25;
    screen_columns = 80;
    text_buffer = 0xb8000;
    // From here the TDCALL fails as a whole, unlike a host refusal, so tdvmcall_checked goes to
    // tdvmcall_fail and never returns a status.
    fake_tdx().tdcall_status = fake_tdx_operand_invalid;

    EXPECT_THROW(port_access_write_byte('x', com1), fake_halt);
    EXPECT_EQ(fake_cpu().halts, 1);
    // The one call is the write of 'x'. A second would mean that the halt message had gone to the
    // host too.
    EXPECT_EQ(fake_tdx().calls.size(), 1u);
    EXPECT_TRUE(fake_tdx().port_accesses.empty());
    std::string screen;
    const uint8_t *vga = fake_low_memory() + 0xb8000;
    // A text cell takes two bytes, the character first and its attribute second, so only the even
    // offsets are collected.
    for (uint32_t i = 0; i < 25 * 80; i++) {
        screen.push_back(static_cast<char>(vga[2 * i]));
    }
    EXPECT_NE(screen.find("TDVMCALL failed. TDX module bug?"), std::string::npos);
    // The page is a local of this test and the fixture does not reset this pointer, so it must be
    // cleared before the page goes away.
    active_boot_params = 0;
}

// ---------------------------------------------------------------------------
// Page acceptance.

TEST_F(Tdx, AcceptSpanUsesTheLargestPageAndFallsBack) {
    using calls = std::vector<std::pair<uint64_t, uint32_t>>;
    // None of the starts below 1 GiB is aligned for a 1 GiB page, and at 1 GiB only 2 MiB remain,
    // so all 512 steps use level 1.
    calls from_2m;
    for (uint64_t a = MiB2; a < GiB + MiB2; a += MiB2) {
        from_2m.emplace_back(a, 1);
    }
    // A refused 1 GiB page at 0, then a refused 2 MiB page at 2 MiB: the
    // same starts are retried one size smaller.
    calls fallback = {{0, 2}, {0, 1}, {MiB2, 1}};
    // The refused 2 MiB page is covered by 512 pages of 4 KiB. At 4 MiB the start is aligned again
    // and the larger size is tried anew, which gives 510 more calls up to 1 GiB.
    for (uint64_t a = MiB2; a < 2 * MiB2; a += KiB4) {
        fallback.emplace_back(a, 0);
    }
    for (uint64_t a = 2 * MiB2; a < GiB; a += MiB2) {
        fallback.emplace_back(a, 1);
    }
    struct Case {
        const char *name;
        uint64_t start, end;
        std::function<uint64_t(uint64_t, uint32_t)> refuse;
        std::vector<std::pair<uint64_t, uint64_t>> accepted_before;
        bool result;
        calls made;  // empty: not compared
        // Counts refused requests too, and is the check that covers the rows whose list is empty.
        size_t call_count;
    };
    // Alignment and remaining length rule out sizes before any call is made. 0x1800 has its low
    // bits 0x800 set, so no level fits; with an end of 0x1800, one 4 KiB page is accepted and the
    // last 0x800 bytes fit nothing.
    const Case cases[] = {
        {"1 GiB then 4 KiB", 0, GiB + KiB4, {}, {}, true, {{0, 2}, {GiB, 0}}, 2},
        {"2 MiB steps; at 1 GiB only 2 MiB remain", MiB2, GiB + MiB2, {}, {}, true, from_2m, 512},
        {"refused sizes fall back for the same start",
         0,
         GiB,
         [](uint64_t a, uint32_t level) -> uint64_t {
             return (level == 2 && a == 0) || (level == 1 && a == MiB2) ? 1 : 0;
         },
         {},
         true,
         fallback,
         fallback.size()},
        {"unaligned start: no call", 0x1800, 0x10000, {}, {}, false, {}, 0},
        {"a tail below 4 KiB stops with false", 0, 0x1800, {}, {}, false, {{0, 0}}, 1},
        {"an already accepted page is a failure",
         0,
         3 * KiB4,
         {},
         {{KiB4, 2 * KiB4}},
         false,
         {{0, 0}, {KiB4, 0}},
         2},
        {"every size refused",
         0,
         GiB,
         [](uint64_t, uint32_t) -> uint64_t { return 1; },
         {},
         false,
         {{0, 2}, {0, 1}, {0, 0}},
         3},
        {"empty range", 0x5000, 0x5000, {}, {}, true, {}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Several rows start at 0, and a page accepted in an earlier row would be refused as
        // already accepted in the next.
        fake_tdx_reset();
        fake_tdx().refuse = c.refuse;
        fake_tdx().accepted_ranges = c.accepted_before;
        EXPECT_EQ(tdcall_accept_span(c.start, c.end), c.result);
        EXPECT_EQ(fake_tdx().accepts.size(), c.call_count);
        if (!c.made.empty()) {
            EXPECT_EQ(accept_calls(), c.made);
        }
        for (const fake_tdcall &call : fake_tdx().calls) {
            EXPECT_EQ(call.wrapper, fake_tdcall_wrapper::plain);
            EXPECT_EQ(call.leaf, 6u);
            // The request travels in RCX alone, so the rest of the record must stay zero.
            EXPECT_EQ(call.in.rdx | call.in.r8 | call.in.r9 | call.in.r10 | call.in.r11, 0u);
        }
        if (c.result) {
            EXPECT_TRUE(fake_tdx_accepted(c.start, c.end));
        }
    }
    // Pages accepted before a failure stay accepted.
    fake_tdx_reset();
    // The page at 0 is accepted before the short tail makes the call return false.
    EXPECT_FALSE(tdcall_accept_span(0, 0x1800));
    EXPECT_TRUE(fake_tdx_accepted(0, KiB4));
}

// ---------------------------------------------------------------------------
// The dispatcher.

TEST_F(Tdx, DispatcherAsksCpuidOnceAndAcceptsThroughTheModule) {
    fake_cpu_become_tdx_guest();
    memory_acceptance_dispatch(0x40000000, 0x40400000);
    EXPECT_EQ(tdx_probe_done, 1);
    EXPECT_EQ(tdx_guest_seen, 1);
    // The leaf no longer spells TDX: a second look would halt.
    fake_cpu_reset();
    // The TDX module's fake is not reset between the two calls, so the range checked below spans
    // both of them.
    memory_acceptance_dispatch(0x40400000, 0x40600000);
    EXPECT_TRUE(fake_tdx_accepted(0x40000000, 0x40600000));
    EXPECT_EQ(fake_cpu().halts, 0);
}

// The row with an empty range shows that the platform is settled before the range is looked at:
// with no known platform the dispatcher halts even when there is nothing to accept.
TEST_F(Tdx, DispatcherHaltsWithThePlatformsMessage) {
    struct Case {
        const char *name;
        bool tdx;
        uint64_t start, end;
        const char *message;
    };
    const Case cases[] = {
        {"TDX range that cannot be accepted", true, 0x1800, 0x3000,
         "\n\nTDX: Failed to accept memory\n\n -- System halted"},
        {"neither TDX nor SEV-SNP", false, 0x100000, 0x200000,
         "\n\nCannot accept memory: unknown platform\n\n\n -- System halted"},
        {"neither, with an empty range", false, 0x100000, 0x100000,
         "\n\nCannot accept memory: unknown platform\n\n\n -- System halted"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake_cpu_reset();
        fake_tdx_reset();
        // Without this the dispatcher would keep the answer of the TDX row and not ask CPUID again
        // for the rows that follow.
        tdx_probe_done = 0;
        if (c.tdx) {
            fake_cpu_become_tdx_guest();
        }
        capture_serial();
        EXPECT_THROW(memory_acceptance_dispatch(c.start, c.end), fake_halt);
        EXPECT_EQ(serial_text(), c.message);
        // On an unknown platform the halt must come without a single TDCALL.
        if (!c.tdx) {
            EXPECT_TRUE(fake_tdx().calls.empty());
        }
    }
}

}  // namespace
