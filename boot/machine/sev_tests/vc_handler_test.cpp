// The #VC handlers against the simulated hypervisor: the faulting
// instruction's bytes lie in host memory, the hypervisor reads and answers
// the GHCB page.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>

#include <vector>

#include "boot/machine/exceptions.h"
#include "boot/machine/ghcb.h"
#include "boot/machine/insn.h"
#include "tests/support/sev_test_support.h"

namespace {

// Every byte differs, so each operand width leaves its own trace: AL is 0x88, AX is 0x7788 and EAX
// is 0x55667788.
constexpr uint64_t ax_bits = 0x1122334455667788;
// The bits above DX are filled so that a port taken from more than 16 bits would show up in exit
// info 1.
constexpr uint64_t dx_bits = 0xaaaabbbbcccc03f8;  // port 0x3F8 below
constexpr uint64_t flags_df = 1u << 10;
// CPUID mirrors these two bits: OSXSAVE in leaf 1 ECX bit 27, PKE in leaf 7 ECX bit 4. The lookup
// tests expect the mirrored bits to follow CR4, whatever the table row says.
constexpr uint64_t cr4_osxsave = 1u << 18;
constexpr uint64_t cr4_pke = 1u << 22;

// Builds one table row by position: the inputs leaf, subleaf and XCR0, a fourth input left at
// zero, then the four answered registers. Rows of leaf 0xD differ in `xcr0_in`; for the others the
// default of 1 does.
snp_cpuid_fn entry(uint32_t fn, uint32_t sub, uint32_t eax, uint32_t ebx, uint32_t ecx = 0,
                   uint32_t edx = 0, uint64_t xcr0_in = 1) {
    return {fn, sub, xcr0_in, 0, eax, ebx, ecx, edx, 0};
}

// Replaces the whole table, so no row of an earlier one survives. The entries must fit the
// mirror's array, because the copy loop has no bound of its own.
void use_table(const std::vector<snp_cpuid_fn> &entries) {
    snp_cpuid_mirror = {};
    snp_cpuid_mirror.count = static_cast<uint32_t>(entries.size());
    for (size_t i = 0; i < entries.size(); i++)
        snp_cpuid_mirror.fn[i] = entries[i];
    // These limits set which absent leaves count as inside an announced range: with 0x80000021 as
    // the extended limit, 0x80000008 is inside and 0x80000030 is outside.
    cpuid_limit_std = 0x24;
    cpuid_limit_hv = 0;
    cpuid_limit_ext = 0x80000021;
}

// `code` stands in for guest memory at the faulting RIP, and `regs` is the interrupted state that
// the handlers edit. A test places bytes, sets registers, runs a stage and then checks both the
// registers and the hypervisor's log.
struct VcHandler : ::testing::Test {
    simulated_hypervisor hv;
    alignas(16) uint8_t code[32] = {};
    pt_regs regs = {};

    void SetUp() override {
        // This call stays first, because the settings below are laid over the state it leaves.
        reset_sev_state(hv);
        guest_encryption_status = 0x3;  // SEV and SEV-ES
        // The page must carry this same version, which CpuidWithoutTableGoesOverThePage checks.
        ghcb_protocol_level = 2;
        fill_attribute_tables();
        memset(ghcb_area, 0, sizeof ghcb_area);
        active_ghcb = reinterpret_cast<uint64_t>(ghcb_area);
    }
    // Points RIP at a fresh copy of the instruction, at most 32 bytes long, and pads the rest with
    // 0xCC so that no bytes of an earlier instruction follow it. The other registers keep their
    // values, and several tests carry RCX or RDX from one instruction to the next that way.
    void place(const std::vector<uint8_t> &bytes) {
        memset(code, 0xcc, sizeof code);
        memcpy(code, bytes.data(), bytes.size());
        regs.ip = reinterpret_cast<uint64_t>(code);
    }
    // Runs the handler through `run_guest`, so that a termination, which the simulated hypervisor
    // raises as an exception, comes back as a result the test can examine.
    guest_end stage2(uint64_t exit_code) {
        return run_guest([&] { vc_handler_ghcb(&regs, exit_code); });
    }
    guest_end stage1(uint64_t exit_code) {
        return run_guest([&] { vc_handler_early(&regs, exit_code); });
    }
    // Bytes RIP has moved since `place`. Zero means the instruction was not completed: the guest
    // was ended, or a REP form still has elements to move.
    uint64_t advanced() const { return regs.ip - reinterpret_cast<uint64_t>(code); }
};

// ---------------------------------------------------------------------------
// Stage 1.

TEST_F(VcHandler, EarlyHandlerServesCpuidOnly) {
    // 0x1b has bits 1 and 3 set, SEV and SEV-ES, which the early handler wants to see in this
    // leaf. The next test answers 0x1 instead and expects the guest to end.
    hv.cpuid[0x8000001f] = {0x1b, 0x33, 0, 0};
    hv.cpuid[0x80000000] = {0x80000021, 0, 0, 0};
    place({0x0f, 0xa2});
    // The upper half is filled because CPUID takes its leaf from EAX alone and clears bits 63:32
    // of its results. The check for exactly 0x1b fails if either half of that is missed.
    regs.ax = 0xffffffff00000000 | 0x8000001f;
    // RCX of all ones is a nonzero subleaf, and this leaf is served all the same.
    regs.bx = regs.cx = regs.dx = ~0ull;
    guest_end end = stage1(0x72);
    ASSERT_TRUE(end.returned);
    EXPECT_EQ(regs.ax, 0x1bu);
    EXPECT_EQ(regs.bx, 0x33u);
    EXPECT_EQ(regs.cx, 0u);
    EXPECT_EQ(regs.dx, 0u);
    EXPECT_EQ(advanced(), 2u);

    // With a table the answer comes from it, without a request.
    use_table({entry(0x80000000, 0, 0x80000021, 1, 2, 3)});
    // The first half logged its own requests, so the log is emptied to make the final check speak
    // for the table path alone.
    hv.requests.clear();
    place({0x0f, 0xa2});
    regs.ax = 0x80000000;
    ASSERT_TRUE(stage1(0x72).returned);
    EXPECT_EQ(regs.ax, 0x80000021u);
    EXPECT_EQ(regs.dx, 3u);
    EXPECT_TRUE(hv.requests.empty());
}

TEST_F(VcHandler, EarlyHandlerTerminatesWhatItCannotServe) {
    // No table is installed here, so CPUID has to go over the MSR protocol. Each case must end
    // with the reason (0, 0) and leave RIP at the instruction.
    struct Case {
        const char *what;
        uint64_t exit_code;
        std::vector<uint8_t> bytes;
        uint32_t fn, subfn;
    };
    // 0x8000001e is one short of the encryption leaf 0x8000001f, so this answer alone has to end
    // the guest. Likewise 0x1 in the next line has the SEV and SEV-ES bits clear.
    hv.cpuid[0x80000000] = {0x8000001e, 0, 0, 0};
    hv.cpuid[0x8000001f] = {0x1, 0, 0, 0};
    const Case cases[] = {
        {"port exit", 0x7b, {0x0f, 0xa2}, 0, 0},
        {"CPUID exit at RDTSC", 0x72, {0x0f, 0x31}, 0, 0},
        {"subleaf the MSR protocol cannot carry", 0x72, {0x0f, 0xa2}, 7, 1},
        {"extended range ends below the encryption leaf", 0x72, {0x0f, 0xa2}, 0x80000000, 0},
        {"encryption leaf without SEV-ES", 0x72, {0x0f, 0xa2}, 0x8000001f, 0},
    };
    for (const Case &c : cases) {
        place(c.bytes);
        regs.ax = c.fn;
        regs.cx = c.subfn;
        guest_end end = stage1(c.exit_code);
        EXPECT_TRUE(terminated_with(end, 0, 0)) << c.what;
        EXPECT_EQ(advanced(), 0u) << c.what;
    }
}

// ---------------------------------------------------------------------------
// The table lookup.

struct recorded_fallback {
    // Each request as the lookup passed it in, in order; tests use it to prove which leaf and
    // subleaf were asked, or that nothing was.
    std::vector<cpuid_leaf> asked;
    // Only the four registers are handed back. The first two values in a test's initialiser are
    // the leaf and subleaf, and they are ignored.
    cpuid_leaf answer = {};
    // `context` is the object itself, passed through the lookup as a plain pointer. The request is
    // recorded before the answer overwrites its registers.
    static void call(void *context, cpuid_leaf *leaf) {
        auto *self = static_cast<recorded_fallback *>(context);
        self->asked.push_back(*leaf);
        leaf->eax = self->answer.eax;
        leaf->ebx = self->answer.ebx;
        leaf->ecx = self->answer.ecx;
        leaf->edx = self->answer.edx;
    }
};

// Fills the outputs with 0xdead first, so that a zero in a result proves the lookup wrote it. The
// status is 0 for an answer, including an all-zero one, -95 without a table and -22 for an XSAVE
// size that cannot be worked out.
int lookup(recorded_fallback &fb, uint32_t fn, uint32_t subfn, cpuid_leaf *out) {
    *out = {fn, subfn, 0xdead, 0xdead, 0xdead, 0xdead};
    return cpuid_from_snp_table(recorded_fallback::call, &fb, out);
}

TEST_F(VcHandler, TableLookupMatchesLeavesAndRanges) {
    recorded_fallback fb;
    cpuid_leaf leaf;
    EXPECT_EQ(lookup(fb, 0, 0, &leaf), -95);

    // The order of the rows matters. The 0xD row for XCR0 7 and the leaf 4 row for subleaf 1 stand
    // before the ones wanted, so a lookup that took the first row of the right leaf would return
    // 0x11 and 0x41.
    use_table({entry(0xd, 0, 0x11, 0, 0, 0, 7), entry(0xd, 0, 0x22, 0, 0, 0, 3),
               entry(0x4, 1, 0x41, 0, 0, 0), entry(0x4, 0, 0x40, 0, 0, 0),
               entry(0x80000002, 0, 0x5, 0x6, 0x7, 0x8)});
    // Leaf 0xD subleaf 0: the entry of the base XSAVE area.
    ASSERT_EQ(lookup(fb, 0xd, 0, &leaf), 0);
    EXPECT_EQ(leaf.eax, 0x22u);
    // 0x240 is 576, the 512-byte legacy area plus the 64-byte XSAVE header. The row holds 0 in
    // EBX, so the size is computed and not copied.
    EXPECT_EQ(leaf.ebx, 0x240u);
    // A subleaf-dependent leaf matches on the subleaf; another ignores it.
    ASSERT_EQ(lookup(fb, 0x4, 0, &leaf), 0);
    EXPECT_EQ(leaf.eax, 0x40u);
    // The row has subleaf 0 and the request subleaf 9; this leaf has no subleaves, so the row
    // still matches.
    ASSERT_EQ(lookup(fb, 0x80000002, 9, &leaf), 0);
    EXPECT_EQ(leaf.edx, 0x8u);
    // Absent inside and outside an announced range: zeros, and only inside
    // does post-processing ask the hypervisor.
    fb.answer = {0, 0, 0x77, 0x188, 0x299, 0};
    // With the limit at 0x80000021 the first leaf is inside the range and the other two are beyond
    // it. All three succeed with zeros.
    for (uint32_t fn : {0x80000008u, 0x80000030u, 0x8000005eu}) {
        ASSERT_EQ(lookup(fb, fn, 0, &leaf), 0) << fn;
        EXPECT_EQ(leaf.eax | leaf.ebx | leaf.ecx | leaf.edx, 0u) << fn;
    }
    EXPECT_TRUE(fb.asked.empty());
    // 0x8000001E absent: the extended APIC ID and the low bytes of EBX and
    // ECX from the hypervisor.
    ASSERT_EQ(lookup(fb, 0x8000001e, 0, &leaf), 0);
    ASSERT_EQ(fb.asked.size(), 1u);
    EXPECT_EQ(fb.asked[0].fn, 0x8000001eu);
    EXPECT_EQ(leaf.eax, 0x77u);
    // 0x188 and 0x299 have a bit set above the low byte, which must be cut off: 0x88 and 0x99
    // remain over the zeros of the absent row.
    EXPECT_EQ(leaf.ebx, 0x88u);
    EXPECT_EQ(leaf.ecx, 0x99u);
}

TEST_F(VcHandler, TableLookupCorrectsApicIdsAndOsBits) {
    // The rows set up both directions of the CR4 fix-up: leaf 1 has OSXSAVE clear and must gain it
    // when CR4 has it, while leaf 7 has OSPKE (0x10) set and must lose it when CR4.PKE is clear.
    use_table({entry(0x1, 0, 0x806f0, 0x00ab1234, 0x100, 0x1fb), entry(0x7, 0, 0, 0, 0x10, 0),
               entry(0xb, 3, 1, 2, 3, 4)});
    recorded_fallback fb;
    // The low 24 bits of EBX are all ones so that anything taken beyond the top byte would show:
    // 0x07ffffff over 0x00ab1234 must give 0x07ab1234.
    fb.answer = {0, 0, 0x11, 0x07ffffff, 0, 0x00000200};
    cpuid_leaf leaf;
    struct Case {
        uint64_t cr4;
        uint32_t leaf1_ecx, leaf7_ecx;
    };
    for (const Case &c : {Case{0, 0x100, 0}, Case{cr4_osxsave | cr4_pke, 0x08000100, 0x10}}) {
        fake_cpu().cr4 = c.cr4;
        ASSERT_EQ(lookup(fb, 0x1, 0, &leaf), 0);
        EXPECT_EQ(leaf.ebx, 0x07ab1234u);  // the APIC ID from the hypervisor
        // Bit 9, the APIC flag, comes from the hypervisor and joins the table's 0x1fb.
        EXPECT_EQ(leaf.edx, 0x1fbu | 0x200u);
        EXPECT_EQ(leaf.ecx, c.leaf1_ecx);
        ASSERT_EQ(lookup(fb, 0x7, 0, &leaf), 0);
        EXPECT_EQ(leaf.ecx, c.leaf7_ecx);
    }
    // 0xB: the x2APIC ID of subleaf 0 from the hypervisor.
    fb.asked.clear();
    // The three nines must not reach the result; only EDX may be replaced.
    fb.answer = {0, 0, 9, 9, 9, 0x42};
    ASSERT_EQ(lookup(fb, 0xb, 3, &leaf), 0);
    ASSERT_EQ(fb.asked.size(), 1u);
    // The request went out for subleaf 0 although the caller asked for 3, while EAX below still
    // comes from the row of subleaf 3.
    EXPECT_EQ(fb.asked[0].subfn, 0u);
    EXPECT_EQ(leaf.eax, 1u);
    EXPECT_EQ(leaf.edx, 0x42u);
}

TEST_F(VcHandler, XsaveSizesComeFromTheTableForTheEnabledComponents) {
    struct Case {
        const char *what;
        std::vector<snp_cpuid_fn> table;
        uint32_t subfn;
        int status;
        uint32_t ebx;
    };
    // This row and the next carry XCR0 3 as their input and still serve a guest running with XCR0
    // 7. The size for the components really enabled is then built from the per-component rows.
    const snp_cpuid_fn base0 = entry(0xd, 0, 0x7, 0, 0, 0, 3);
    const snp_cpuid_fn base1 = entry(0xd, 1, 0xf, 0, 0, 0, 3);  // XSAVEC and XSAVES
    // Component 2, AVX: 256 bytes at offset 576. The standard size is 576 + 256 = 832, and the
    // compacted size is the same because AVX directly follows the header.
    const snp_cpuid_fn avx = entry(0xd, 2, 256, 576, 0, 0, 7);
    // Counting the doubled row twice would give 1088 instead of 832. A missing row for an enabled
    // component yields -22 and not a size that is too small.
    const Case cases[] = {
        {"standard, XCR0 7", {base0, avx}, 0, 0, 832},
        {"compacted, XCR0 7", {base1, avx}, 1, 0, 832},
        {"a component counted once", {base0, avx, avx}, 0, 0, 832},
        {"component 2 missing", {base0}, 0, -22, 0},
        {"subleaf 1 without XSAVEC or XSAVES", {entry(0xd, 1, 0x1, 0, 0, 0, 3), avx}, 1, -22, 0},
        {"subleaf 2 unchanged", {avx}, 2, 0, 576},
    };
    // XCR0 is only consulted with OSXSAVE on; without it the guest counts as having XCR0 1, and no
    // case would need component 2.
    fake_cpu().cr4 = cr4_osxsave;
    fake_cpu().xcr[0] = 7;
    recorded_fallback fb;
    for (const Case &c : cases) {
        use_table(c.table);
        cpuid_leaf leaf;
        // The registers are compared only on success, since a failed lookup promises nothing about
        // them.
        EXPECT_EQ(lookup(fb, 0xd, c.subfn, &leaf), c.status) << c.what;
        if (c.status == 0)
            EXPECT_EQ(leaf.ebx, c.ebx) << c.what;
    }
    // XSS joins XCR0 for the compacted size when XSAVES is there.
    use_table({base1, avx, entry(0xd, 11, 16, 0, 1, 0, 0)});
    // MSR 0xDA0 is IA32_XSS. Bit 11 enables the component of the row above, whose ECX bit 0 marks
    // it as managed through XSS and whose size is 16 bytes.
    fake_cpu().msr[0xda0] = 1u << 11;
    cpuid_leaf leaf;
    ASSERT_EQ(lookup(fb, 0xd, 1, &leaf), 0);
    EXPECT_EQ(leaf.ebx, 832u + 16u);
    // One fallback served every case, so this shows that no size was ever asked of the hypervisor.
    EXPECT_TRUE(fb.asked.empty());
}

// ---------------------------------------------------------------------------
// Stage 2: CPUID, RDTSC, RDTSCP.

TEST_F(VcHandler, CpuidWithoutTableGoesOverThePage) {
    // EAX is answered with bit 32 set to show that the handler copies the page's full 64-bit field
    // into RAX, which is checked below.
    hv.ghcb_cpuid[{0xb, 1}] = {0x100000001, 2, 3, 4};
    for (bool osxsave : {false, true}) {
        fake_cpu().cr4 = osxsave ? cr4_osxsave : 0;
        fake_cpu().xcr[0] = 0x207;
        hv.ghcb_exits.clear();
        place({0x0f, 0xa2});
        // The upper halves are junk that has to reach the page unchanged: the handler sends whole
        // registers and leaves it to the hypervisor to use the low halves.
        regs.ax = 0xdead00000000000b;
        regs.cx = 0xbeef000000000001;
        ASSERT_TRUE(stage2(0x72).returned);
        ASSERT_EQ(hv.ghcb_exits.size(), 1u);
        const auto &seen = hv.ghcb_exits[0];
        EXPECT_EQ(seen.exit_code, 0x72u);
        EXPECT_EQ(seen.rax, 0xdead00000000000bu);
        EXPECT_EQ(seen.rcx, 0xbeef000000000001u);
        // Offsets in the page of the fields marked valid: RAX, RCX and XCR0.
        EXPECT_TRUE(seen.has(0x1f8) && seen.has(0x308) && seen.has(0x3e8));
        // XGETBV faults while CR4.OSXSAVE is clear, so the handler must then send 1, the reset
        // value of XCR0, instead of reading 0x207.
        EXPECT_EQ(seen.xcr0, osxsave ? 0x207u : 1u);
        EXPECT_EQ(seen.protocol_version, 2u);
        EXPECT_EQ(seen.usage, 0u);
        EXPECT_EQ(regs.ax, 0x100000001u);
        EXPECT_EQ(regs.dx, 4u);
        EXPECT_EQ(advanced(), 2u);
        // The MSR has to hold the page's address at VMGEXIT, because that is how the hypervisor
        // finds the page.
        EXPECT_EQ(fake_cpu().msr[msr_ghcb], active_ghcb);
    }
    // An answer without RBX marked valid ends the guest.
    hv.ghcb_withheld_bits = {99};
    place({0x0f, 0xa2});
    EXPECT_TRUE(terminated_with(stage2(0x72), 0, 0));
}

TEST_F(VcHandler, CpuidFromTheTableAsksTheHypervisorOverThePage) {
    fake_cpu().cr4 = cr4_osxsave;
    fake_cpu().xcr[0] = 7;
    use_table({entry(0x1, 0, 0x806f0, 0x00001234, 0, 0), entry(0xd, 0, 0x7, 0, 0, 0, 3),
               entry(0xd, 2, 256, 576, 0, 0, 7)});
    // Leaf 1 needs the hypervisor for the APIC ID, so it costs one exchange even with a table: the
    // top byte 0x05 joins the row's 0x1234.
    hv.ghcb_cpuid[{1, 0}] = {0, 0x05000000, 0, 0x200};
    place({0x0f, 0xa2});
    regs.ax = 1;
    ASSERT_TRUE(stage2(0x72).returned);
    EXPECT_EQ(regs.bx, 0x05001234u);
    // The row has ECX 0; bit 27 is OSXSAVE, taken from CR4.
    EXPECT_EQ(regs.cx, 1u << 27);
    EXPECT_EQ(regs.dx, 0x200u);
    ASSERT_EQ(hv.ghcb_exits.size(), 1u);

    // The XSAVE size of the enabled components, no exchange.
    hv.ghcb_exits.clear();
    place({0x0f, 0xa2});
    regs.ax = 0xd;
    // The previous answer left 1 << 27 in RCX, which leaf 0xD would read as a subleaf.
    regs.cx = 0;
    ASSERT_TRUE(stage2(0x72).returned);
    EXPECT_EQ(regs.bx, 832u);
    EXPECT_TRUE(hv.ghcb_exits.empty());

    // A failed fallback ends the guest with (1, 5); an XSAVE leaf that
    // cannot be answered with (0, 0).
    hv.ghcb_withheld_bits = {98};
    place({0x0f, 0xa2});
    regs.ax = 1;
    EXPECT_TRUE(terminated_with(stage2(0x72), 1, 5));
    // XCR0 0xf enables component 3, which has no row, so the size lookup returns -22. RDX is still
    // withheld, but this path makes no exchange that it could spoil.
    fake_cpu().xcr[0] = 0xf;
    place({0x0f, 0xa2});
    regs.ax = 0xd;
    EXPECT_TRUE(terminated_with(stage2(0x72), 0, 0));
}

TEST_F(VcHandler, TimeStampCounterReads) {
    // More than 32 bits wide, so that the split shows: 0x3456789a goes to EAX and 0x12 to EDX,
    // each clearing the upper half of its register.
    hv.tsc = 0x123456789a;
    hv.tsc_aux = 0x55;
    place({0x0f, 0x31});
    regs.ax = regs.dx = regs.cx = ~0ull;
    ASSERT_TRUE(stage2(0x6e).returned);
    EXPECT_EQ(regs.ax, 0x3456789au);
    EXPECT_EQ(regs.dx, 0x12u);
    // Plain RDTSC must leave RCX alone; only RDTSCP, below, puts the auxiliary value there.
    EXPECT_EQ(regs.cx, ~0ull);
    EXPECT_EQ(advanced(), 2u);

    place({0x0f, 0x01, 0xf9});
    ASSERT_TRUE(stage2(0x87).returned);
    EXPECT_EQ(regs.cx, 0x55u);
    EXPECT_EQ(advanced(), 3u);

    // RDTSCP's answer must carry RCX; Secure TSC never asks.
    hv.ghcb_withheld_bits = {97};
    place({0x0f, 0x01, 0xf9});
    EXPECT_TRUE(terminated_with(stage2(0x87), 0, 0));
    // Without this, the termination checked next could come from the missing RCX and prove nothing
    // about Secure TSC.
    hv.ghcb_withheld_bits.clear();
    hv.ghcb_exits.clear();
    // Bit 11 of the SEV status is Secure TSC. The empty exit log shows that the guest ended before
    // any exchange was made.
    guest_encryption_status |= 1u << 11;
    place({0x0f, 0x31});
    EXPECT_TRUE(terminated_with(stage2(0x6e), 0, 0));
    EXPECT_TRUE(hv.ghcb_exits.empty());
}

// ---------------------------------------------------------------------------
// Stage 2: port I/O.

TEST_F(VcHandler, PortInstructionsOfEveryWidth) {
    struct Case {
        std::vector<uint8_t> bytes;
        // Exit info 1: port in bits 31:16, address size in bits 9:7, operand size in bits 6:4, REP
        // in bit 3, string in bit 2, input in bit 0. So 0x03f80221 is port 0x3F8, 64-bit
        // addressing (0x200), 16 bits (0x20), input. The 0x67 prefix turns 0x200 into 0x100.
        uint64_t info;
        uint32_t input;     // what the port gives (input forms)
        // Outputs send only the bytes of the operand, zero-extended, so the rest of RAX does not
        // leak to the hypervisor. Inputs send 0.
        uint64_t sent_rax;  // rax in the page
        uint64_t ax_after;
    };
    const Case cases[] = {
        // OUT DX, AL / AX / EAX; OUT imm8; with a 32-bit address size.
        {{0xee}, 0x03f80210, 0, 0x88, ax_bits},
        {{0x66, 0xef}, 0x03f80220, 0, 0x7788, ax_bits},
        {{0xef}, 0x03f80240, 0, 0x55667788, ax_bits},
        {{0xe6, 0x80}, 0x00800210, 0, 0x88, ax_bits},
        {{0x66, 0xe7, 0x80}, 0x00800220, 0, 0x7788, ax_bits},
        {{0xe7, 0x80}, 0x00800240, 0, 0x55667788, ax_bits},
        {{0x67, 0xee}, 0x03f80110, 0, 0x88, ax_bits},
        // IN: AL and AX keep the rest of RAX; EAX clears bits 63:32.
        {{0xec}, 0x03f80211, 0x1234, 0, 0x1122334455667734},
        {{0x66, 0xed}, 0x03f80221, 0xabcd1234, 0, 0x1122334455661234},
        {{0xed}, 0x03f80241, 0xabcd1234, 0, 0xabcd1234},
        {{0xe4, 0x71}, 0x00710211, 0x1234, 0, 0x1122334455667734},
        {{0x66, 0xe5, 0x71}, 0x00710221, 0xabcd1234, 0, 0x1122334455661234},
        {{0xe5, 0x71}, 0x00710241, 0xabcd1234, 0, 0xabcd1234},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "info " << std::hex << c.info);
        hv.ghcb_exits.clear();
        hv.port_log.clear();
        // The port is taken from the expected info, so the immediate forms use 0x80 and 0x71
        // although DX still says 0x3F8.
        const uint16_t port = static_cast<uint16_t>(c.info >> 16);
        hv.port_input[port] = {c.input};
        place(c.bytes);
        regs.ax = ax_bits;
        regs.dx = dx_bits;
        ASSERT_TRUE(stage2(0x7b).returned);
        ASSERT_EQ(hv.ghcb_exits.size(), 1u);
        EXPECT_EQ(hv.ghcb_exits[0].info1, c.info);
        EXPECT_EQ(hv.ghcb_exits[0].info2, 0u);
        EXPECT_TRUE(hv.ghcb_exits[0].has(0x1f8));
        EXPECT_EQ(hv.ghcb_exits[0].rax, c.sent_rax);
        EXPECT_EQ(regs.ax, c.ax_after);
        EXPECT_EQ(regs.dx, dx_bits);
        // Prefixes and immediates count towards the length, so RIP must land just past all of the
        // bytes.
        EXPECT_EQ(advanced(), c.bytes.size());
        ASSERT_EQ(hv.port_log.size(), 1u);
        EXPECT_EQ(hv.port_log[0].port, port);
    }
}

// Runs a string instruction until it completes (at most `limit` exceptions),
// returning how many exceptions it took.
int run_string(VcHandler &t, int limit) {
    // An unchanged RIP means that the processor would run the instruction again and fault again,
    // which the loop imitates. The result is -1 if the guest ended and 0 if the limit was reached
    // first.
    const uint64_t start = t.regs.ip;
    for (int i = 1; i <= limit; i++) {
        guest_end end = t.stage2(0x7b);
        if (!end.returned)
            return -1;
        if (t.regs.ip != start)
            return i;
    }
    return 0;
}

TEST_F(VcHandler, RepOutsbLongerThanTheBufferTakesOneExceptionPerChunk) {
    std::vector<uint8_t> data(5000);
    // The pattern repeats every 256 bytes and 2032 is no multiple of that, so a chunk sent twice
    // or from the wrong offset does not match.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i * 7);
    place({0xf3, 0x6e});
    regs.si = reinterpret_cast<uint64_t>(data.data());
    regs.cx = 5000;
    regs.dx = dx_bits;
    EXPECT_EQ(run_string(*this, 5), 3);
    ASSERT_EQ(hv.ghcb_exits.size(), 3u);
    // The page's shared buffer runs from 0x800 to 0xff0, which is 2032 bytes; 5000 - 2 * 2032
    // leaves 936 for the last exception.
    const uint64_t counts[] = {2032, 2032, 936};
    for (int i = 0; i < 3; i++) {
        // 0xe1c is 0x200 for 64-bit addressing, 0x10 for bytes, 0x8 for REP, 0x4 for string and
        // 0xc00 for segment DS.
        EXPECT_EQ(hv.ghcb_exits[i].info1, 0x03f80e1cu);
        EXPECT_EQ(hv.ghcb_exits[i].info2, counts[i]);
        EXPECT_EQ(hv.ghcb_exits[i].scratch, active_ghcb + 0x800);
        // 0x3a8 is the scratch field, which tells the hypervisor where the data lies and has to be
        // marked valid to count.
        EXPECT_TRUE(hv.ghcb_exits[i].has(0x3a8));
    }
    ASSERT_EQ(hv.port_log.size(), 5000u);
    for (size_t i = 0; i < data.size(); i++)
        ASSERT_EQ(hv.port_log[i].value, data[i]) << i;
    EXPECT_EQ(regs.si, reinterpret_cast<uint64_t>(data.data()) + 5000);
    EXPECT_EQ(regs.cx, 0u);
    EXPECT_EQ(advanced(), 2u);
}

TEST_F(VcHandler, StringPortFormsAndDirections) {
    // OUTSB without REP: one byte, CX untouched.
    uint8_t out[4] = {0x5a, 1, 2, 3};
    place({0x6e});
    regs.si = reinterpret_cast<uint64_t>(out);
    regs.cx = 7;
    regs.dx = dx_bits;
    ASSERT_TRUE(stage2(0x7b).returned);
    // The same bits as for REP OUTSB less 0x8, and the count in info 2 is 1 whatever RCX holds.
    EXPECT_EQ(hv.ghcb_exits.back().info1, 0x03f80e14u);
    EXPECT_EQ(hv.ghcb_exits.back().info2, 1u);
    EXPECT_EQ(hv.port_log,
              (std::vector<simulated_hypervisor::port_access>{{0x3f8, 1, 0x5a, false}}));
    EXPECT_EQ(regs.si, reinterpret_cast<uint64_t>(out) + 1);
    EXPECT_EQ(regs.cx, 7u);
    EXPECT_EQ(advanced(), 1u);

    // INSB without REP: one byte at DI.
    uint8_t byte_in[2] = {};
    // One bit more than a byte holds: only 0xc7 may arrive, and the neighbouring byte must stay 0.
    hv.port_input[0x3f8] = {0x1c7};
    place({0x6c});
    regs.di = reinterpret_cast<uint64_t>(byte_in);
    ASSERT_TRUE(stage2(0x7b).returned);
    // Input sets bit 0 and leaves the segment bits at zero, which stands for ES, the fixed
    // destination segment of INS.
    EXPECT_EQ(hv.ghcb_exits.back().info1, 0x03f80215u);
    EXPECT_EQ(byte_in[0], 0xc7);
    EXPECT_EQ(byte_in[1], 0);
    EXPECT_EQ(regs.di, reinterpret_cast<uint64_t>(byte_in) + 1);
    EXPECT_EQ(regs.cx, 7u);

    // REP OUTSW.
    uint16_t words_out[2] = {0xbeef, 0x0102};
    hv.port_log.clear();
    place({0x66, 0xf3, 0x6f});
    regs.si = reinterpret_cast<uint64_t>(words_out);
    regs.cx = 2;
    EXPECT_EQ(run_string(*this, 2), 1);
    EXPECT_EQ(hv.ghcb_exits.back().info1, 0x03f80e2cu);
    EXPECT_EQ(hv.port_log, (std::vector<simulated_hypervisor::port_access>{
                               {0x3f8, 2, 0xbeef, false}, {0x3f8, 2, 0x0102, false}}));
    EXPECT_EQ(regs.si, reinterpret_cast<uint64_t>(words_out) + 4);

    // REP INSW with DF set: DI, DI - 2, DI - 4.
    uint16_t words[4] = {};
    hv.port_input[0x3f8] = {0x1111, 0x2222, 0x3333};
    place({0x66, 0xf3, 0x6d});
    // With DF set the copy starts at the last element and runs down, so `words[0]` lies just past
    // the end and must stay 0. RDI ends 3 * 2 = 6 bytes lower.
    regs.di = reinterpret_cast<uint64_t>(&words[3]);
    regs.cx = 3;
    regs.flags = flags_df | 2;
    EXPECT_EQ(run_string(*this, 2), 1);
    EXPECT_EQ(hv.ghcb_exits.back().info1, 0x03f8022du);
    EXPECT_EQ(words[3], 0x1111);
    EXPECT_EQ(words[2], 0x2222);
    EXPECT_EQ(words[1], 0x3333);
    EXPECT_EQ(words[0], 0);
    EXPECT_EQ(regs.di, reinterpret_cast<uint64_t>(&words[3]) - 6);
    EXPECT_EQ(regs.cx, 0u);

    // REP OUTSD and REP INSD upward.
    uint32_t dwords[2] = {0xa1b2c3d4, 0x01020304};
    hv.port_log.clear();
    place({0xf3, 0x6f});
    regs.si = reinterpret_cast<uint64_t>(dwords);
    regs.cx = 2;
    // Registers persist between instructions, so DF has to be cleared again here. Bit 1 of RFLAGS
    // is always set.
    regs.flags = 2;
    EXPECT_EQ(run_string(*this, 2), 1);
    EXPECT_EQ(hv.ghcb_exits.back().info1, 0x03f80e4cu);
    EXPECT_EQ(hv.port_log, (std::vector<simulated_hypervisor::port_access>{
                               {0x3f8, 4, 0xa1b2c3d4, false}, {0x3f8, 4, 0x01020304, false}}));
    uint32_t in[3] = {};
    hv.port_input[0x3f8] = {0xcafef00d, 0x12345678};
    place({0xf3, 0x6d});
    regs.di = reinterpret_cast<uint64_t>(in);
    regs.cx = 2;
    EXPECT_EQ(run_string(*this, 2), 1);
    EXPECT_EQ(in[0], 0xcafef00du);
    EXPECT_EQ(in[1], 0x12345678u);
    EXPECT_EQ(in[2], 0u);
    EXPECT_EQ(regs.di, reinterpret_cast<uint64_t>(in) + 8);
}

TEST_F(VcHandler, RepCountIsTakenAtTheAddressSize) {
    // The longest chunk moves 2032 bytes, so 4096 is enough even for the huge counts: each case
    // runs just one exception.
    std::vector<uint8_t> data(4096, 0x33);
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        uint64_t cx;
        uint64_t moved;     // by the first exception
        uint64_t cx_after;  // after it
        bool done;          // the first exception completes the instruction
    };
    const Case cases[] = {
        // 64-bit addressing: all of RCX counts; a count of 2^32 or more is
        // not read as its low half (which would move nothing, forever).
        {"2^32 + 3", {0xf3, 0x6e}, (1ull << 32) + 3, 2032, (1ull << 32) + 3 - 2032, false},
        {"2^32", {0xf3, 0x6e}, 1ull << 32, 2032, (1ull << 32) - 2032, false},
        // 32-bit addressing: ECX counts, the upper half stays.
        {"67, ECX 3", {0x67, 0xf3, 0x6e}, 0xabcd000000000003, 3, 0xabcd000000000000, true},
        // A zero count moves nothing and completes.
        {"count 0", {0xf3, 0x6e}, 0, 0, 0, true},
    };
    for (const Case &c : cases) {
        hv.ghcb_exits.clear();
        place(c.bytes);
        regs.si = reinterpret_cast<uint64_t>(data.data());
        regs.cx = c.cx;
        regs.dx = dx_bits;
        ASSERT_TRUE(stage2(0x7b).returned) << c.what;
        // Even a zero count makes one exchange, with 0 in info 2, and the instruction then
        // completes.
        ASSERT_EQ(hv.ghcb_exits.size(), 1u) << c.what;
        EXPECT_EQ(hv.ghcb_exits[0].info2, c.moved) << c.what;
        EXPECT_EQ(regs.cx, c.cx_after) << c.what;
        EXPECT_EQ(advanced() != 0, c.done) << c.what;
    }
}

TEST_F(VcHandler, InstructionAtTheEndOfAMappingIsReadNoFurther) {
    // Two pages, the second inaccessible: the instruction ends at the last
    // byte of the first, and nothing past it may be touched.
    const long page = 4096;
    uint8_t *area = static_cast<uint8_t *>(
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    // Any read of the second page now faults, so a decoder that fetched a fixed 15 bytes without
    // allowing for this would crash the test.
    ASSERT_EQ(mprotect(area + page, page, PROT_NONE), 0);
    for (const std::vector<uint8_t> &bytes :
         {std::vector<uint8_t>{0xee}, {0x66, 0xef}, {0xe6, 0x80}, {0x0f, 0xa2}}) {
        uint8_t *at = area + page - bytes.size();
        memcpy(at, bytes.data(), bytes.size());
        // Set directly and not through `place`, whose padding would put readable bytes behind the
        // instruction.
        regs.ip = reinterpret_cast<uint64_t>(at);
        regs.dx = dx_bits;
        const uint64_t exit_code = bytes[0] == 0x0f ? 0x72 : 0x7b;
        ASSERT_TRUE(stage2(exit_code).returned);
        // RIP ends on the first byte of the inaccessible page. That is only a number here; nothing
        // reads from it.
        EXPECT_EQ(regs.ip, reinterpret_cast<uint64_t>(area + page));
    }
    munmap(area, 2 * page);
}

// ---------------------------------------------------------------------------
// Stage 2: what it does not serve.

TEST_F(VcHandler, UnservedExitsAndMismatchesTerminate) {
    struct Case {
        const char *what;
        uint64_t exit_code;
        std::vector<uint8_t> bytes;
    };
    // Each pair is well formed on one side only: 0F 01 F8 is SWAPGS, one byte away from RDTSCP,
    // 0x06 was PUSH ES before 64-bit mode, and 0x4d is the exit for exception 13.
    const Case cases[] = {
        {"RDMSR exit", 0x7c, {0x0f, 0x32}},
        {"CPUID exit at OUT", 0x72, {0xee}},
        {"RDTSC exit at CPUID", 0x6e, {0x0f, 0xa2}},
        {"RDTSCP exit at another 0F 01 form", 0x87, {0x0f, 0x01, 0xf8}},
        {"port exit at CPUID", 0x7b, {0x0f, 0xa2}},
        {"port exit at an opcode not valid in 64-bit code", 0x7b, {0x06}},
        {"exception exit", 0x4d, {0xee}},
    };
    for (const Case &c : cases) {
        hv.ghcb_exits.clear();
        place(c.bytes);
        EXPECT_TRUE(terminated_with(stage2(c.exit_code), 0, 0)) << c.what;
        // The mismatch has to be caught before the exchange, or the hypervisor would act on a
        // request that the instruction never made.
        EXPECT_TRUE(hv.ghcb_exits.empty()) << c.what;
        EXPECT_EQ(advanced(), 0u) << c.what;
    }
    // The hypervisor reports a #GP: recorded, not delivered; the guest ends.
    hv.ghcb_result = {{1, 0x80000b0d}};
    place({0xee});
    EXPECT_TRUE(terminated_with(stage2(0x7b), 0, 0));
    EXPECT_EQ(hv.ghcb_exits.size(), 1u);
}

TEST_F(VcHandler, ExchangeResultCheck) {
    struct Case {
        // Only the low half of info 1 decides: 0 is success whatever info 2 says, 1 means that
        // info 2 may hold an event, and other values are errors.
        uint64_t info1, info2;
        es_result result;
        uint64_t vector, error_code;
    };
    // In 0x0000000580000b0d the upper half is the error code 5. 0x306 has bit 11 clear, so the
    // same 5 is dropped, and 0xc0d has type 4, a software interrupt.
    const Case cases[] = {
        {0, 0xffffffff, ES_OK, 0, 0},
        {0xffffffff00000000, 0, ES_OK, 0, 0},
        {1, 0x80000b0d, ES_EXCEPTION, 13, 0},
        {1, 0x0000000580000b0d, ES_EXCEPTION, 13, 5},
        {1, 0x0000000580000306, ES_EXCEPTION, 6, 0},  // no error code valid
        {1, 0x80000b0e, ES_VMM_ERROR, 0, 0},          // #PF is not forwarded
        {1, 0x00000b0d, ES_VMM_ERROR, 0, 0},          // report not valid
        {1, 0x80000c0d, ES_VMM_ERROR, 0, 0},          // not an exception type
        {2, 0x80000b0d, ES_VMM_ERROR, 0, 0},
    };
    ghcb *page = reinterpret_cast<ghcb *>(ghcb_area);
    for (const Case &c : cases) {
        // A fresh context for each case, so the zero vector and error code expected for the
        // non-exception results show that nothing was recorded.
        es_em_ctxt ctxt = {};
        page->save.sw_exit_info_1 = c.info1;
        page->save.sw_exit_info_2 = c.info2;
        EXPECT_EQ(ghcb_fault_report_check(page, &ctxt), c.result) << std::hex << c.info2;
        EXPECT_EQ(ctxt.fi.vector, c.vector);
        EXPECT_EQ(ctxt.fi.error_code, c.error_code);
    }
}

}  // namespace
