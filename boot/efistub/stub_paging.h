// The paging-mode switch at hand-over: the kernel core is entered with
// 5-level paging when the processor has it, unless "no5lvl" says otherwise.
// The switch needs paging off for a moment, from code below 4 GiB; the
// trampoline for it is copied early, while pages can still be allocated,
// and used after boot services are gone. Nothing of this happens on 32-bit
// firmware.
#pragma once

#include <stdint.h>

#include "boot/efistub/efi_types.h"

// Two consecutive pages below 4 GiB: the trampoline's code (then 0x90 to
// the end of the page), and scratch room for a new top-level table. 0: no
// switch is possible.
extern uint64_t trampoline_page;

constexpr uint64_t trampoline_page_bytes = 0x2000;
constexpr uint64_t trampoline_scratch_offset = 0x1000;
constexpr uint8_t trampoline_fill_byte = 0x90;  // NOP

// The GDT the trampoline runs under, loaded with limit 0x17 so that only
// the null descriptor, flat 32-bit code (selector 8) and 64-bit code
// (selector 0x10) count.
constexpr uint32_t trampoline_gdt_entries = 4;
constexpr uint16_t trampoline_gdt_limit = 0x17;

// Copies the trampoline into two low pages on 64-bit firmware with an LA57
// processor; fails only when the pages cannot be had.
[[nodiscard]] efi_status efi_setup_5level_paging();

// With boot services gone: switches between 4- and 5-level paging when the
// wanted mode differs from the current one.
void switch_paging_levels();
