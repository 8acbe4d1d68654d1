// Processor capability words and the random value for randomized placement.
//
// CPUID is read once into cpuid_snapshot; capabilities are then named by bit
// number word * 32 + bit (RDRAND is 158, the TSC 4).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot/common/cpuid_words.h"

extern cpu_feature_words cpuid_snapshot;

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
