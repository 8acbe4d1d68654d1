// The processor's capability words as CPUID reports them, one source for the
// loader (cpu_features.cpp) and the 16-bit setup program
// (setup16/cpu_check16.cpp). Each program hands the reading its own machine
// operations as a type with static members
//   void cpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4])
//        (EAX = leaf, ECX = subleaf; regs = EAX, EBX, ECX, EDX)
//   WORD read_cr0() and void write_cr0(WORD value), WORD its register width
//   void fpu_probe(uint16_t *status_word, uint16_t *control_word)
//        (FNINIT, then FNSTSW and FNSTCW into the pre-set words)
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr uint32_t cpuid_word_count = 22;

struct cpu_feature_words {
    uint8_t gathered;  // 1 once the words have been gathered
    int32_t level;     // equal to family
    int32_t family;    // leaf 1 EAX bits 8-11 (the extended family is not added)
    int32_t model;     // leaf 1 EAX bits 4-7, with bits 16-19 above for family 6 up
    uint32_t words[cpuid_word_count];
    uint32_t vendor[3];  // leaf 0 EBX, EDX, ECX: the 12-character vendor text
};

static_assert(offsetof(cpu_feature_words, gathered) == 0);
static_assert(offsetof(cpu_feature_words, level) == 4);
static_assert(offsetof(cpu_feature_words, family) == 8);
static_assert(offsetof(cpu_feature_words, model) == 12);
static_assert(offsetof(cpu_feature_words, words) == 16);
static_assert(offsetof(cpu_feature_words, vendor) == 16 + 4 * cpuid_word_count);

// Capability words and where they come from.
constexpr uint32_t cpuid_word_leaf1_edx = 0;   // bit 0 first set by the FPU probe
constexpr uint32_t cpuid_word_ext1_edx = 1;    // leaf 0x80000001 EDX
constexpr uint32_t cpuid_word_leaf1_ecx = 4;   // leaf 1 ECX
constexpr uint32_t cpuid_word_ext1_ecx = 6;    // leaf 0x80000001 ECX
constexpr uint32_t cpuid_word_leaf7_ecx = 16;  // leaf 7 subleaf 0 ECX

namespace cpuid_words_detail {

constexpr uint32_t cr0_emulation = 1u << 2;      // EM [SDM vol3 §2.5]
constexpr uint32_t cr0_task_switched = 1u << 3;  // TS

// FNINIT leaves the status word 0 and the control word 0x037f; a missing FPU
// stores nothing, so the pre-set 0xffff stays [SDM vol1 §8.1].
template <typename Machine>
bool fpu_present() {
    using word = decltype(Machine::read_cr0());
    constexpr word emulated = word{cr0_emulation} | word{cr0_task_switched};
    const word cr0 = Machine::read_cr0();
    if ((cr0 & emulated) != 0) {
        Machine::write_cr0(cr0 & ~emulated);
    }
    uint16_t status = 0xffff;
    uint16_t control = 0xffff;
    Machine::fpu_probe(&status, &control);
    return status == 0 && (control & 0x103f) == 0x3f;
}

}  // namespace cpuid_words_detail

// Reads the words afresh: the FPU probe, the vendor, family and model, and
// the standard, leaf 7 and extended capability words.
template <typename Machine>
void read_cpuid_words(cpu_feature_words &snapshot) {
    if (cpuid_words_detail::fpu_present<Machine>()) {
        snapshot.words[cpuid_word_leaf1_edx] |= 1;
    }
    uint32_t regs[4];
    Machine::cpuid(0, 0, regs);
    const uint32_t max_leaf = regs[0];
    snapshot.vendor[0] = regs[1];
    snapshot.vendor[1] = regs[3];
    snapshot.vendor[2] = regs[2];

    // A highest leaf above 0xffff is not a real answer.
    if (max_leaf >= 1 && max_leaf <= 0xffff) {
        Machine::cpuid(1, 0, regs);
        snapshot.words[cpuid_word_leaf1_ecx] = regs[2];
        snapshot.words[cpuid_word_leaf1_edx] = regs[3];
        snapshot.family = static_cast<int32_t>((regs[0] >> 8) & 0xf);
        snapshot.level = snapshot.family;
        snapshot.model = static_cast<int32_t>((regs[0] >> 4) & 0xf);
        if (snapshot.family >= 6) {
            snapshot.model |= static_cast<int32_t>((regs[0] >> 12) & 0xf0);
        }
    }
    if (max_leaf >= 7) {
        Machine::cpuid(7, 0, regs);
        snapshot.words[cpuid_word_leaf7_ecx] = regs[2];
    }

    Machine::cpuid(0x80000000, 0, regs);
    if (regs[0] >= 0x80000001 && regs[0] <= 0x8000ffff) {
        Machine::cpuid(0x80000001, 0, regs);
        snapshot.words[cpuid_word_ext1_ecx] = regs[2];
        snapshot.words[cpuid_word_ext1_edx] = regs[3];
    }
}

// Reads the words the first time only.
template <typename Machine>
void gather_cpuid_words(cpu_feature_words &snapshot) {
    if (snapshot.gathered != 0) {
        return;
    }
    snapshot.gathered = 1;
    read_cpuid_words<Machine>(snapshot);
}
