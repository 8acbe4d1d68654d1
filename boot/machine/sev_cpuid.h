// The CPUID bits SEV support reads (leaf 0x8000001F), and the two checks
// every SEV detection starts with.
#pragma once

#include <stdint.h>

constexpr uint32_t cpuid_extended_base = 0x80000000;
constexpr uint32_t cpuid_encryption_leaf = 0x8000001f;
constexpr uint32_t cpuid_hypervisor_base = 0x40000000;
// EAX of leaf 0x8000001F.
constexpr uint32_t cpuid_sev_supported = 1u << 1;
constexpr uint32_t cpuid_svsm_present = 1u << 28;
// EBX of leaf 0x8000001F: bits 5:0 the encryption-bit position; bit 31 the
// processor keeps the caches coherent across validation.
constexpr uint32_t cpuid_cbit_position_mask = 0x3f;
constexpr uint32_t cpuid_coherent_validation = 1u << 31;

// True, with EBX of leaf 0x8000001F, when CPUID has that leaf and reports
// SEV supported.
[[nodiscard]] bool sev_cpuid_offers_sev(uint32_t *encryption_ebx);
// touch_after_validate from that EBX: 1 when bit 31 is clear.
void touch_after_validate_note(uint32_t encryption_ebx);
