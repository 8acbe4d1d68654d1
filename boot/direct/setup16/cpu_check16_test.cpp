/*
 * Checks the boot-time CPU requirement test against faked processors. A processor value holds
 * CPUID answers, install() loads them into the shared fake CPU, and the check then reads them
 * back, sometimes after changing an MSR. The large table runs each row twice, once through
 * cpu_requirements_check() for the values it returns and once through cpu_check_report() for the
 * screen text and the final MSRs. Both runs share the fake state and cpuid_snapshot, so the
 * starting state is put back between them. Two smaller tests look at the order of MSR writes and
 * at CR0 and the kept record.
 */
#include <functional>
#include <map>

#include "tests/support/setup16_test_support.h"

namespace {

using cpu_check16 = setup16_test;

constexpr uint32_t required_edx = 0x07008161;  // fpu msr pae cx8 cmov fxsr sse sse2
// Bit of EDX in extended leaf 0x80000001, unlike the constants below, which are bits of EDX in
// leaf 1.
constexpr uint32_t lm = 1u << 29;
constexpr uint32_t fpu = 1u << 0, pae = 1u << 6, cx8 = 1u << 8, cmov = 1u << 15;
constexpr uint32_t sse = 1u << 25, sse2 = 1u << 26;

// Leaf 1 EAX splits the model in two: bits 4-7 give 0xe and bits 16-19 give 9, which join to 0x9e.
// Bits 8-11 hold the family, 6.
constexpr uint32_t family6_model_9e = 0x000906e0;

// The vendor must supply at least 12 characters, because install() copies exactly that many.
struct processor {
    const char *vendor;
    // With 0 here leaf 1 is out of range, so no family can be read; the table expects level 4 for
    // such a processor.
    uint32_t max_leaf;
    uint32_t leaf1_eax;
    uint32_t leaf1_edx;
    // Zero stands for a processor without extended leaves, not merely one without long mode.
    uint32_t ext_edx;
    // Set apart from the fpu bit of leaf1_edx; a row for a processor without an FPU has to change
    // both.
    bool fpu_present = true;
};

// Replaces leaf 1 alone and keeps its EAX, so an MSR hook can change the features in the middle of
// a check while family and model stay the same.
void set_leaf1_edx(const processor &p, uint32_t edx) {
    fake_cpu_set_cpuid(1, {p.leaf1_eax, 0, 0, edx});
}

void install(const processor &p) {
    uint32_t v[3];
    memcpy(v, p.vendor, 12);
    // CPUID returns the vendor text in the order EBX, EDX, ECX, while the fake takes EBX, ECX,
    // EDX; hence the last two words change places.
    fake_cpu_set_cpuid(0, {p.max_leaf, v[0], v[2], v[1]});
    set_leaf1_edx(p, p.leaf1_edx);
    // A highest extended leaf of 0 tells the check not to rely on 0x80000001. That leaf is then
    // not written here, so an earlier answer is not erased by this function.
    fake_cpu_set_cpuid(0x80000000, {p.ext_edx != 0 ? 0x80000008u : 0u, 0, 0, 0});
    if (p.ext_edx != 0) {
        fake_cpu_set_cpuid(0x80000001, {0, 0, 0, p.ext_edx});
    }
    fake_cpu().fpu_present = p.fpu_present;
}

TEST_F(cpu_check16, requirement_check_and_report) {
    struct Case {
        const char *name;
        processor cpu;
        const char *command_line;  // nullptr: none
        // Starting MSR values, stored again before the second run because the first may have
        // changed them.
        std::map<uint32_t, uint64_t> msr;
        // Models a processor whose CPUID answer follows an MSR.
        std::function<void(const processor &, uint32_t, uint64_t)> on_msr_write;
        int result;
        // Expected on failure too: 64 with long mode, otherwise the family, so 0xf27 gives 15
        // although the message still says i686.
        int level;
        const char *screen;
        // State after the report run. In the Centaur model 6 row 0x1 becomes 0x83, so 0x82 is
        // added and the old bit survives; that row passes without a hook that changes leaf 1.
        std::map<uint32_t, uint64_t> msr_after;
    };
    const Case cases[] = {
        {"everything there",
         {"GenuineIntel", 0xd, family6_model_9e, required_edx, lm},
         "",
         {},
         {},
         0,
         64,
         "",
         {}},
        {"no long mode, family 6",
         {"GenuineIntel", 0xd, 0x6f6, required_edx, 0},
         "",
         {},
         {},
         -1,
         6,
         "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\n",
         {}},
        {"no long mode, family 15",
         {"GenuineIntel", 0xd, 0xf27, required_edx, 0},
         "",
         {},
         {},
         -1,
         15,
         "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\n",
         {}},
        {"leaf 1 out of range",
         {"GenuineIntel", 0, 0, 0, 0},
         "",
         {},
         {},
         -1,
         4,
         "This kernel requires an x86-64 CPU, but only detected an i486 CPU.\n",
         {}},
        {"sse2 missing on an Intel processor",
         {"GenuineIntel", 0xd, family6_model_9e, required_edx & ~sse2, lm},
         "",
         {},
         {},
         -1,
         64,
         "This kernel requires the following features not present on the CPU:\nsse2 \n",
         {}},
        {"several missing, no FPU",
         {"GenuineIntel", 0xd, family6_model_9e, required_edx & ~(fpu | cmov), lm, false},
         "",
         {},
         {},
         -1,
         64,
         "This kernel requires the following features not present on the CPU:\nfpu cmov \n",
         {}},
        {"long mode missing too: only the level message",
         {"GenuineIntel", 0xd, family6_model_9e, required_edx & ~sse2, 0},
         "",
         {},
         {},
         -1,
         6,
         "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\n",
         {}},
        {"AMD with SSE hidden behind its MSR",
         {"AuthenticAMD", 0xd, 0xf40, required_edx & ~(sse | sse2), lm},
         "",
         {{0xc0010015, 0x8000 | 0x10}},
         [](const processor &p, uint32_t msr, uint64_t value) {
             // SSE appears only once bit 15 is clear. The row starts at 0x8010 and must end at
             // 0x10, which shows that the other bits are preserved.
             if (msr == 0xc0010015 && (value & 0x8000) == 0)
                 set_leaf1_edx(p, required_edx);
         },
         0,
         64,
         "",
         {{0xc0010015, 0x10}}},
        {"AMD whose MSR does not bring SSE back",
         {"AuthenticAMD", 0xd, 0xf40, required_edx & ~(sse | sse2), lm},
         "",
         {{0xc0010015, 0x8000}},
         {},
         -1,
         64,
         "This kernel requires the following features not present on the CPU:\nsse sse2 \n",
         {{0xc0010015, 0}}},
        {"AMD missing more than SSE: no MSR change",
         {"AuthenticAMD", 0xd, 0xf40, required_edx & ~(sse | cmov), lm},
         "",
         {{0xc0010015, 0x8000}},
         {},
         -1,
         64,
         "This kernel requires the following features not present on the CPU:\ncmov sse \n",
         {{0xc0010015, 0x8000}}},
        {"Centaur model 6 without CX8",
         {"CentaurHauls", 1, 0x660, required_edx & ~cx8, lm},
         "",
         {{0x1107, 0x1}},
         {},
         0,
         64,
         "",
         {{0x1107, 0x83}}},
        {"Centaur model 5 without CX8",
         {"CentaurHauls", 1, 0x650, required_edx & ~cx8, lm},
         "",
         {{0x1107, 0x1}},
         {},
         -1,
         64,
         "This kernel requires the following features not present on the CPU:\ncx8 \n",
         {{0x1107, 0x1}}},
        {"Transmeta with its feature mask closed",
         {"GenuineTMx86", 1, 0x543, required_edx & ~cmov, lm},
         "",
         {{0x80860004, 0x1234567800000000}},
         [](const processor &p, uint32_t msr, uint64_t value) {
             // The full feature word shows only while the low half of the MSR is all ones. Writing
             // the old value back hides cmov again, so the check passes only if it reads leaf 1
             // between the two writes.
             if (msr == 0x80860004)
                 set_leaf1_edx(p, (value & 0xffffffff) == 0xffffffff ? required_edx : p.leaf1_edx);
         },
         0,
         64,
         "",
         {{0x80860004, 0x1234567800000000}}},
        // Long mode is required too, so a processor without it never gets
        // the PAE fix-up (which needs the standard word alone to lack
        // bits): the level message decides.
        {"Pentium M without PAE or long mode",
         {"GenuineIntel", 2, 0x6d8, required_edx & ~pae, 0},
         "forcepae",
         {},
         {},
         -1,
         6,
         "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\n",
         {}},
        {"PAE is not forced above level 6",
         {"GenuineIntel", 2, 0x6d8, required_edx & ~pae, lm},
         "forcepae",
         {},
         {},
         -1,
         64,
         "This kernel requires the following features not present on the CPU:\npae \n",
         {}},
    };
    for (const Case &c : cases) {
        setup16_state_reset();
        install(c.cpu);
        if (c.command_line != nullptr) {
            set_command_line(c.command_line);
        }
        for (const auto &[msr, value] : c.msr) {
            fake_cpu().msr[msr] = value;
        }
        if (c.on_msr_write) {
            // The hook stays installed after this block ends, so it captures copies of the
            // processor and the function.
            const processor cpu = c.cpu;
            auto hook = c.on_msr_write;
            fake_bios().on_msr_write = [cpu, hook](uint32_t msr, uint64_t value) {
                hook(cpu, msr, value);
            };
        }
        int level = 0, required = 0;
        const uint32_t *missing = nullptr;
        EXPECT_EQ(cpu_requirements_check(&level, &required, &missing), c.result) << c.name;
        EXPECT_EQ(level, c.level) << c.name;
        EXPECT_EQ(required, 64) << c.name;
        // A null pointer marks a pass. A processor that fails only for lack of long mode still
        // gets a non-null one.
        EXPECT_EQ(missing == nullptr, c.result == 0) << c.name;

        // The report runs the check again from a clean record, as the
        // program does once.
        fake_bios().screen.clear();
        cpuid_snapshot = {};
        for (const auto &[msr, value] : c.msr) {
            fake_cpu().msr[msr] = value;
        }
        // A hook may have left leaf 1 repaired by the first run. Without this reset the AMD row
        // would already show SSE, the fix-up would have nothing to do, and the MSR would stay at
        // 0x8010 instead of ending at 0x10.
        install(c.cpu);
        EXPECT_EQ(cpu_check_report(), c.result) << c.name;
        std::string screen = fake_bios().screen;
        std::erase(screen, '\r');  // the teletype gets CR LF for every LF
        EXPECT_EQ(screen, c.screen) << c.name;
        for (const auto &[msr, value] : c.msr_after) {
            EXPECT_EQ(fake_cpu().msr[msr], value) << c.name << " MSR " << std::hex << msr;
        }
    }
}

// The table sees only the final MSR value, which equals the starting one, so this test records the
// writes themselves.
TEST_F(cpu_check16, transmeta_mask_is_opened_only_around_the_read) {
    processor cpu = {"GenuineTMx86", 1, 0x543, required_edx & ~cmov, lm};
    install(cpu);
    fake_cpu().msr[0x80860004] = 0x1234567800000000;
    std::vector<uint64_t> written;
    fake_bios().on_msr_write = [&](uint32_t msr, uint64_t value) {
        if (msr == 0x80860004)
            written.push_back(value);
    };
    // The three outputs are optional. The result is ignored, since this hook never changes leaf 1
    // and only the writes matter.
    cpu_requirements_check(nullptr, nullptr, nullptr);
    // Exactly two writes in this order: the low half filled with ones and the high half 0x12345678
    // kept, then the original value.
    EXPECT_EQ(written, (std::vector<uint64_t>{0x12345678ffffffff, 0x1234567800000000}));
}

// A cleared EM or TS bit lets the FPU probe run; the level of the record
// is what the later queries read.
TEST_F(cpu_check16, fpu_probe_clears_em_and_ts_and_the_record_keeps_the_level) {
    install({"GenuineIntel", 0xd, family6_model_9e, required_edx, lm});
    // 0x1c sets bits 2 (EM), 3 (TS) and 4; the mask 0xc below tests just EM and TS.
    fake_cpu().cr0 = 0x1c;
    EXPECT_EQ(cpu_requirements_check(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(fake_cpu().cr0 & 0xc, 0u);
    EXPECT_EQ(cpuid_snapshot.level, 64);
    EXPECT_EQ(cpuid_snapshot.model, 0x9e);
    EXPECT_EQ(cpuid_snapshot.family, 6);
}

}  // namespace
