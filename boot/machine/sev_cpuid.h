// The CPUID bits SEV support reads (leaf 0x8000001F), and the two checks
// every SEV detection starts with.
#pragma once

#include <stdint.h>

#include "boot/machine/asm_shared.h"

constexpr uint32_t cpuid_extended_base = SEV_CPUID_EXTENDED_BASE;
constexpr uint32_t cpuid_encryption_leaf = SEV_CPUID_ENCRYPTION_LEAF;
constexpr uint32_t cpuid_hypervisor_base = 0x40000000;
// EAX of leaf 0x8000001F.
constexpr uint32_t cpuid_sev_supported = SEV_CPUID_SEV_SUPPORTED;
constexpr uint32_t cpuid_svsm_present = 1u << 28;
// EBX of leaf 0x8000001F: bits 5:0 the encryption-bit position; bit 31 the
// processor keeps the caches coherent across validation.
constexpr uint32_t cpuid_cbit_position_mask = SEV_CBIT_POSITION_MASK;
constexpr uint32_t cpuid_coherent_validation = 1u << 31;

// True, with EBX of leaf 0x8000001F, when CPUID has that leaf and reports
// SEV supported.
[[nodiscard]] bool sev_cpuid_offers_sev(uint32_t *encryption_ebx);
// touch_after_validate from that EBX: 1 when bit 31 is clear.
void touch_after_validate_note(uint32_t encryption_ebx);
