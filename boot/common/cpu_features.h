// Processor capability words and the random value for randomized placement.
//
// CPUID is read once into cpuid_snapshot; capabilities are then named by bit
// number word * 32 + bit (RDRAND is 158, the TSC 4).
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

extern cpu_feature_words cpuid_snapshot;

// Capability words and where they come from.
constexpr uint32_t cpuid_word_leaf1_edx = 0;   // bit 0 first set by the FPU probe
constexpr uint32_t cpuid_word_ext1_edx = 1;    // leaf 0x80000001 EDX
constexpr uint32_t cpuid_word_leaf1_ecx = 4;   // leaf 1 ECX
constexpr uint32_t cpuid_word_ext1_ecx = 6;    // leaf 0x80000001 ECX
constexpr uint32_t cpuid_word_leaf7_ecx = 16;  // leaf 7 subleaf 0 ECX

// Capabilities the 64-bit loader asks about.
constexpr uint32_t cpu_feature_tsc = cpuid_word_leaf1_edx * 32 + 4;
constexpr uint32_t cpu_feature_rdrand = cpuid_word_leaf1_ecx * 32 + 30;
static_assert(cpu_feature_tsc == 4 && cpu_feature_rdrand == 158);

// CPUID with EAX = leaf and ECX = subleaf; stores the four registers.
void cpuid_query(uint32_t leaf, uint32_t subleaf, uint32_t *eax, uint32_t *ebx, uint32_t *ecx,
                 uint32_t *edx);

// Fills cpuid_snapshot; later calls return at once.
void gather_cpuid_bits();

// Gathers when needed, then tests the capability; a bit number beyond the
// last word is reported absent.
[[nodiscard]] bool cpuid_bit_present(uint32_t bit);

// A 64-bit random value mixed from the page named by active_boot_params,
// RDRAND, the time-stamp counter and, on a processor with neither, the i8254
// timer. The purpose names the caller and does not enter the value.
[[nodiscard]] uint64_t random_placement_value(const char *purpose);
