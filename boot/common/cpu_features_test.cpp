/*
 * Runs the capability gathering and the random placement value against a fake processor whose
 * CPUID answers, FPU words, RDRAND results, time-stamp counter and port reads are scripted. A test
 * scripts the answers first and then calls the loader, because the first gathering fills
 * cpuid_snapshot and later calls reuse it. The fixture clears that snapshot and fills a page that
 * serves as the boot parameters. Random values are compared with expected_random, which repeats
 * the calculation by another route.
 */
#include "boot/common/cpu_features.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <bit>
#include <deque>
#include <optional>
#include <vector>

#include "boot/common/boot_params.h"
#include "boot/common/port_access.h"
#include "tests/fakes/cpu/fake_cpu.h"

namespace {

// Bit positions inside the leaf 1 registers. ECX lands in word 4, so bit 30 is capability 4 * 32 +
// 30 = 158; EDX lands in word 0, so bit 4 is capability 4.
constexpr uint32_t rdrand_ecx = 1u << 30;
constexpr uint32_t tsc_edx = 1u << 4;

class CpuFeatures : public ::testing::Test {
protected:
    alignas(4096) uint8_t page[4096];

    // Table-driven tests call this again for each row. Without the cleared snapshot the next row
    // would be answered from the words of the row before.
    void SetUp() override {
        fake_cpu_reset();
        cpuid_snapshot = cpu_feature_words{};
        port_access_table = port_access_ops{};
        // An aperiodic fill: a periodic one could cancel out in the rotate
        // and XOR walk and hide the page's part in the value.
        uint64_t x = 0x9e3779b97f4a7c15;
        // The seed is a constant, so each call produces the same page and results can be compared
        // between runs.
        for (size_t i = 0; i < sizeof page; i++) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            page[i] = static_cast<uint8_t>(x);
        }
        active_boot_params = reinterpret_cast<uintptr_t>(page);
    }
    void TearDown() override {
        cpuid_snapshot = cpu_feature_words{};
        port_access_table = port_access_ops{};
        active_boot_params = 0;
        fake_cpu_reset();
    }
};

// A scripted CPUID result; the registers are given in the order EAX, EBX, ECX, EDX.
struct leaf_answer {
    uint32_t leaf;
    cpuid_regs regs;
};

TEST_F(CpuFeatures, GatherFillsWordsFamilyModelAndVendor) {
    // Leaf 0 of an Intel part: "Genu" in EBX, "ntel" in ECX, "ineI" in EDX.
    constexpr cpuid_regs intel0{0x16, 0x756e6547, 0x6c65746e, 0x49656e69};
    struct Case {
        const char *name;
        std::vector<leaf_answer> leaves;
        bool fpu;
        int32_t family, model;
        // Sources: w0 is EDX and w4 is ECX of leaf 1, w1 is EDX and w6 is ECX of leaf 0x80000001,
        // w16 is ECX of leaf 7.
        uint32_t w0, w1, w4, w6, w16;
        // Stored in the order EBX, EDX, ECX, which makes the twelve bytes read as text; leaf 0
        // itself reports ECX before EDX.
        uint32_t vendor[3];
    };
    // Signature 0x000916ea has family 6 in bits 8-11, model 0xe in bits 4-7 and extended model 9
    // in bits 16-19, giving 0x9e. In 0x00a50f00 the model is 0x50, while the extended family 0x0a
    // leaves the family at 15. That row also has a working FPU but expects word 0 to be 0x10, so
    // EDX of leaf 1 replaces the bit set by the FPU probe; the probe's bit stays only when leaf 1
    // is skipped.
    const Case cases[] = {
        {"family 6 adds the extended model",
         {{0, intel0},
          {1, {0x000916ea, 0, rdrand_ecx | 1, 0x178bfbff}},  // type bits 12-13 set
          {7, {0, 0x11111111, 0x00400004, 0x22222222}},
          {0x80000000, {0x80000008, 0, 0, 0}},
          {0x80000001, {0, 0, 0x00000121, 0x2c100800}}},
         true,
         6,
         0x9e,
         0x178bfbff,
         0x2c100800,
         rdrand_ecx | 1,
         0x121,
         0x00400004,
         {0x756e6547, 0x49656e69, 0x6c65746e}},  // "GenuineIntel"
        {"family 5 ignores the extended model",
         {{0, {1, 1, 2, 3}}, {1, {0x000f0543, 0, 0x5, 0x8001bf}}},
         true,
         5,
         4,
         0x8001bf,
         0,
         0x5,
         0,
         0,
         {1, 3, 2}},
        {"family 15: the extended family is not added",
         {{0, {0xd, 0, 0, 0}}, {1, {0x00a50f00, 0, 0, 0x10}}},
         true,
         15,
         0x50,
         0x10,
         0,
         0,
         0,
         0,
         {0, 0, 0}},
        {"highest leaf 0 leaves the words but keeps the FPU bit",
         {{0, {0, 0x68747541, 0x444d4163, 0x69746e65}},
          {1, {0x000906ea, 0, 0xffffffff, 0xffffffff}},
          {7, {0, 0, 0xffffffff, 0}},
          {0x80000000, {0x80000001, 0, 0, 0}},
          {0x80000001, {0, 0, 0x6, 0x9}}},
         true,
         0,
         0,
         1,
         0x9,
         0,
         0x6,
         0,
         {0x68747541, 0x69746e65, 0x444d4163}},
        {"no FPU and no leaves", {}, false, 0, 0, 0, 0, 0, 0, 0, {0, 0, 0}},
        {"a highest leaf above 0xffff skips leaf 1 but not leaf 7",
         {{0, {0x10000, 0, 0, 0}}, {1, {0x000906ea, 0, 0xff, 0xff}}, {7, {0, 0, 0x8, 0}}},
         false,
         0,
         0,
         0,
         0,
         0,
         0,
         0x8,
         {0, 0, 0}},
        {"leaf 7 needs a highest leaf of 7",
         {{0, {6, 0, 0, 0}}, {1, {0x00000600, 0, 0, 0}}, {7, {0, 0, 0x8, 0}}},
         false,
         6,
         0,
         0,
         0,
         0,
         0,
         0,
         {0, 0, 0}},
        {"an extended range beyond 0x8000ffff is not read",
         {{0x80000000, {0x80010000, 0, 0, 0}}, {0x80000001, {0, 0, 0x6, 0x9}}},
         false,
         0,
         0,
         0,
         0,
         0,
         0,
         0,
         {0, 0, 0}},
        {"an extended range of 0x80000000 alone is not read",
         {{0x80000000, {0x80000000, 0, 0, 0}}, {0x80000001, {0, 0, 0x6, 0x9}}},
         false,
         0,
         0,
         0,
         0,
         0,
         0,
         0,
         {0, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        fake_cpu().fpu_present = c.fpu;
        for (const auto &l : c.leaves) {
            fake_cpu_set_cpuid(l.leaf, l.regs);
        }
        gather_cpuid_bits();
        EXPECT_EQ(cpuid_snapshot.gathered, 1);
        EXPECT_EQ(cpuid_snapshot.family, c.family);
        EXPECT_EQ(cpuid_snapshot.level, c.family);
        EXPECT_EQ(cpuid_snapshot.model, c.model);
        EXPECT_EQ(cpuid_snapshot.words[0], c.w0);
        EXPECT_EQ(cpuid_snapshot.words[1], c.w1);
        EXPECT_EQ(cpuid_snapshot.words[4], c.w4);
        EXPECT_EQ(cpuid_snapshot.words[6], c.w6);
        EXPECT_EQ(cpuid_snapshot.words[16], c.w16);
        // The remaining words must stay zero. The first row answers leaf 7 with nonzero EBX and
        // EDX, which would show up here if they were stored.
        for (uint32_t w = 0; w < cpuid_word_count; w++) {
            if (w != 0 && w != 1 && w != 4 && w != 6 && w != 16) {
                EXPECT_EQ(cpuid_snapshot.words[w], 0u) << "word " << w;
            }
        }
        EXPECT_EQ(memcmp(cpuid_snapshot.vendor, c.vendor, sizeof c.vendor), 0);
    }
}

TEST_F(CpuFeatures, FpuProbeClearsEmAndTsAndChecksBothWords) {
    struct Case {
        const char *name;
        uint64_t cr0;
        bool present;
        uint16_t status, control;
        uint64_t cr0_after;
        bool fpu_bit;
    };
    // EM is bit 2 and TS bit 3 of CR0, so 0x8005003f becomes 0x80050033 and 0x80050039 becomes
    // 0x80050031; the other bits must come through unchanged. The control words 0x037f and 0x003f
    // both pass, so bits 6, 8 and 9 do not matter, whereas 0x137f fails on bit 12 and 0x037e on
    // bit 0. The status word has to be zero.
    const Case cases[] = {
        {"a working FPU", 0x80050033, true, 0, 0x037f, 0x80050033, true},
        {"EM and TS are cleared first", 0x8005003f, true, 0, 0x037f, 0x80050033, true},
        {"TS alone is cleared", 0x80050039, true, 0, 0x037f, 0x80050031, true},
        {"no FPU leaves both words at 0xffff", 0x80050033, false, 0, 0, 0x80050033, false},
        {"a busy status word", 0x80050033, true, 0x0001, 0x037f, 0x80050033, false},
        {"control bit 12 set", 0x80050033, true, 0, 0x137f, 0x80050033, false},
        {"an exception unmasked", 0x80050033, true, 0, 0x037e, 0x80050033, false},
        {"the plain mask value", 0x80050033, true, 0, 0x003f, 0x80050033, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        fake_cpu().cr0 = c.cr0;
        fake_cpu().fpu_present = c.present;
        fake_cpu().fpu_status = c.status;
        fake_cpu().fpu_control = c.control;
        gather_cpuid_bits();
        EXPECT_EQ(fake_cpu().cr0, c.cr0_after);
        // No leaf is scripted, so leaf 1 is not read and bit 0 of word 0 comes from the probe
        // alone.
        EXPECT_EQ(cpuid_snapshot.words[0] & 1, c.fpu_bit ? 1u : 0u);
    }
}

TEST_F(CpuFeatures, GatheringHappensOnce) {
    fake_cpu_set_cpuid(0, {1, 0, 0, 0});
    fake_cpu_set_cpuid(1, {0x00000600, 0, rdrand_ecx, 0});
    EXPECT_TRUE(cpuid_bit_present(cpu_feature_rdrand));
    // The new answer drops RDRAND and adds the TSC, and CR0 gets EM and TS back. A second
    // gathering would swap the two capabilities and clear both CR0 bits.
    fake_cpu_set_cpuid(1, {0x00000600, 0, 0, tsc_edx});
    fake_cpu().cr0 = 0x8005003f;
    gather_cpuid_bits();
    EXPECT_TRUE(cpuid_bit_present(cpu_feature_rdrand));
    EXPECT_FALSE(cpuid_bit_present(cpu_feature_tsc));
    EXPECT_EQ(fake_cpu().cr0, 0x8005003fu);  // the FPU probe did not run again
}

TEST_F(CpuFeatures, BitPresentTestsWordAndBit) {
    fake_cpu_set_cpuid(0, {7, 0, 0, 0});
    fake_cpu_set_cpuid(1, {0x00000600, 0, rdrand_ecx, tsc_edx});
    fake_cpu_set_cpuid(7, {0, 0, 1u << 5, 0}, 0);
    // Subleaf 1 answers all ones. If it reached word 16, capability 16 * 32 + 6 would wrongly be
    // present.
    fake_cpu_set_cpuid(7, {0, 0, 0xffffffff, 0}, 1);
    fake_cpu_set_cpuid(0x80000000, {0x80000001, 0, 0, 0});
    fake_cpu_set_cpuid(0x80000001, {0, 0, 1u << 31, 1u << 29});
    struct Case {
        uint32_t bit;
        bool present;
    };
    // Word 21 is the last one, so 22 * 32 = 704 is the first number out of range; it and
    // UINT32_MAX must give false without an access past the array.
    const Case cases[] = {
        {158, true},  // RDRAND, word 4 bit 30
        {4, true},    // TSC, word 0 bit 4
        {157, false},
        {159, false},
        {5, false},
        {16 * 32 + 5, true},  // leaf 7 subleaf 0 only
        {16 * 32 + 6, false},
        {1 * 32 + 29, true},  // long mode
        {6 * 32 + 31, true},
        {21 * 32 + 31, false},
        {22 * 32, false},  // past the last word
        {UINT32_MAX, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bit);
        EXPECT_EQ(cpuid_bit_present(c.bit), c.present);
    }
}

// The query goes straight to the processor and not through the snapshot, so two calls for one leaf
// can return different subleaves.
TEST_F(CpuFeatures, QueryPassesLeafAndSubleaf) {
    fake_cpu_set_cpuid(0x21, {0, 0x65746e49, 0x20202020, 0x5844546c}, 0);
    fake_cpu_set_cpuid(0x21, {1, 2, 3, 4}, 1);
    uint32_t a, b, c, d;
    cpuid_query(0x21, 0, &a, &b, &c, &d);
    char text[13] = {};
    // The text is spread over EBX, EDX and ECX in that order, hence d is copied before c. The
    // thirteenth byte of the array remains the terminator.
    memcpy(text, &b, 4);
    memcpy(text + 4, &d, 4);
    memcpy(text + 8, &c, 4);
    EXPECT_STREQ(text, "IntelTDX    ");
    cpuid_query(0x21, 1, &a, &b, &c, &d);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    EXPECT_EQ(c, 3u);
    EXPECT_EQ(d, 4u);
}

// The random value written out once more, with a split 64 x 64 multiply, so
// the loader's rotation, word order and fold are checked against it.
uint64_t expected_random(const uint8_t *page, uint64_t mixed_in) {
    uint64_t h = 0x5a8f54e400ce731b;
    for (int i = 0; i < 512; i++) {
        uint64_t word;
        memcpy(&word, page + 8 * i, 8);
        // A left rotation by 57 equals the loader's pair of shifts, left by 57 and right by 7, as
        // 57 + 7 = 64.
        h = std::rotl(h, 57) ^ word;
    }
    // One XOR stands for all sources together, since the order in which they are mixed in makes no
    // difference.
    h ^= mixed_in;
    const uint64_t k = 0x5d6008cbf3848dd3;
    uint64_t a_lo = h & 0xffffffff, a_hi = h >> 32, b_lo = k & 0xffffffff, b_hi = k >> 32;
    uint64_t lo_lo = a_lo * b_lo, hi_lo = a_hi * b_lo, lo_hi = a_lo * b_hi, hi_hi = a_hi * b_hi;
    // This sum cannot overflow: two terms of at most 2^32 - 1 plus a product of at most (2^32 -
    // 1)^2 make at most 2^64 - 1.
    uint64_t cross = (lo_lo >> 32) + (hi_lo & 0xffffffff) + lo_hi;
    uint64_t high = hi_hi + (hi_lo >> 32) + (cross >> 32);
    uint64_t low = (cross << 32) | (lo_lo & 0xffffffff);
    return low + high;
}

// Covers which sources enter the value and how often each is asked. RDRAND and the TSC are
// combined when both work; the timer is read only when RDRAND gave nothing, the TSC is absent and
// the port table is filled.
TEST_F(CpuFeatures, RandomValueSources) {
    using rdrand_queue = std::deque<std::optional<uint64_t>>;
    // An empty optional in the queue makes one RDRAND attempt fail.
    const std::optional<uint64_t> fail;
    struct Case {
        const char *name;
        bool rdrand, tsc, port_table;
        rdrand_queue rdrand_results;
        // Consumed in threes: status, low byte, high byte.
        std::deque<uint8_t> timer;  // reads of port 0x40
        uint64_t mixed_in;
        int rdrand_calls;
        int latches;  // read-back commands written to port 0x43
    };
    // In the timer row the first status, 0x40, says the count is not loaded, so 0x99 and 0x88 are
    // thrown away and a second latch yields 0x12 * 256 + 0x34 = 0x1234. The row with twelve
    // failures queues more than the ten attempts allowed, so a missing limit would show in the
    // call count. Likewise 0x7777 must stay unused after the success at the third attempt.
    const Case cases[] = {
        {"RDRAND and TSC",
         true,
         true,
         true,
         {0x1111222233334444},
         {},
         0x1111222233334444 ^ 0xabcdef0123,
         1,
         0},
        {"RDRAND succeeds at the third attempt",
         true,
         true,
         true,
         {fail, fail, 0x0f0f0f0f0f0f0f0f, 0x7777},
         {},
         0x0f0f0f0f0f0f0f0f ^ 0xabcdef0123,
         3,
         0},
        {"RDRAND fails all ten attempts: the TSC alone",
         true,
         true,
         true,
         rdrand_queue(12, fail),
         {},
         0xabcdef0123,
         10,
         0},
        {"RDRAND alone", true, false, true, {0x99}, {}, 0x99, 1, 0},
        {"TSC alone", false, true, true, {0x55}, {}, 0xabcdef0123, 0, 0},
        {"neither: the timer, latched until the count is loaded",
         false,
         false,
         true,
         {},
         {0x40, 0x99, 0x88, 0x00, 0x34, 0x12},
         0x1234,
         0,
         2},
        {"a failing RDRAND and no TSC: the timer",
         true,
         false,
         true,
         rdrand_queue(10, fail),
         {0x00, 0xcd, 0xab},
         0xabcd,
         10,
         1},
        {"neither and an empty port table: the page alone", false, false, false, {}, {}, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // The highest leaf must be at least 1, or leaf 1 with the two capability bits would not be
        // read.
        fake_cpu_set_cpuid(0, {1, 0, 0, 0});
        fake_cpu_set_cpuid(1, {0x000906ea, 0, c.rdrand ? rdrand_ecx : 0, c.tsc ? tsc_edx : 0});
        fake_cpu().rdrand = c.rdrand_results;
        fake_cpu().tsc = 0xabcdef0123;
        fake_cpu().port_in_queue[0x40] = c.timer;
        // The default entries lead to the fake processor's port instructions, where the timer
        // bytes are queued and the latch commands are logged.
        if (c.port_table) {
            install_default_port_access();
        }

        EXPECT_EQ(random_placement_value("test"), expected_random(page, c.mixed_in));
        EXPECT_EQ(fake_cpu().rdrand_calls, c.rdrand_calls);
        std::vector<fake_port_write> latches(c.latches, fake_port_write{0x43, 0xc2, 1});
        EXPECT_EQ(fake_cpu().port_writes, latches);
        EXPECT_EQ(fake_cpu().port_reads.size(), static_cast<size_t>(3 * c.latches));
        // No timer byte may be left over, so the loop has to run until a loaded count is seen.
        EXPECT_TRUE(fake_cpu().port_in_queue[0x40].empty());
    }
}

TEST_F(CpuFeatures, RandomValueDependsOnEveryPageByte) {
    fake_cpu_set_cpuid(0, {1, 0, 0, 0});
    fake_cpu_set_cpuid(1, {0x000906ea, 0, 0, tsc_edx});
    // With RDRAND absent and the counter fixed, the page is the only input that changes between
    // calls.
    fake_cpu().tsc = 0x1234;
    const uint64_t base = random_placement_value("EFI");
    // The offsets are both ends of the first 8-byte word, the start of the second, one inside the
    // page and the very last byte.
    for (size_t at : {size_t{0}, size_t{7}, size_t{8}, size_t{0x1f1}, size_t{4095}}) {
        SCOPED_TRACE(at);
        page[at] ^= 0x01;
        EXPECT_NE(random_placement_value("EFI"), base);
        // Undoes the flip so that the offsets are tried one at a time and the final comparison
        // with base sees the original page.
        page[at] ^= 0x01;
    }
    EXPECT_EQ(random_placement_value("other purpose"), base);
}

}  // namespace
