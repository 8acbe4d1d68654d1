// The memory the ACPI SRAT does not mark hot-pluggable [ACPI 6.5 §5.2.16]:
// randomized placement keeps the kernel core inside it, so that a later
// unplug never has to move it.
#pragma once

#include <stdint.h>

#include "boot/direct/placement.h"

constexpr uint32_t immovable_capacity = 2048;
extern mem_span immovable_ranges[immovable_capacity];
// Ranges placement takes from immovable_ranges; 0 = no restriction.
extern int32_t immovable_count;

// Walks from the RSDP through the XSDT or RSDT to the SRAT and writes its
// non-hot-pluggable memory ranges to immovable_ranges. Returns how many it
// wrote; 0 (no restriction) without ACPI, with "acpi=off", without an SRAT,
// for a table with an entry of length 0 and for 2,048 ranges or more.
[[nodiscard]] int32_t scan_srat_immovable();
