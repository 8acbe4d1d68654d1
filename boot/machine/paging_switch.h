// The paging-mode decision (4-level or 5-level) and the switch between them.
//
// The decision is recorded once in three globals that every table walk reads.
// A switch needs paging turned off for a moment, which only code running from
// an identity-mapped page below 4 GiB can do: paging_switch_trampoline is
// that code, copied to a borrowed low-memory area before use.
#pragma once

#include <stdint.h>

#include "boot/machine/asm_shared.h"

// 1 when 5-level paging is (or will be) in use.
extern uint32_t five_level_active;
// Address shift of a top-level slot: 39, or 48 with 5-level paging.
extern uint32_t top_level_shift;
// Entries of a fourth-level table: 1 (folded into the top level), or 512.
extern uint32_t fourth_level_entries;
// The 8 KiB low-memory area borrowed for the switch.
extern uint64_t low_trampoline_area;

// Bytes of low memory borrowed: the new top-level table, then the trampoline.
constexpr uint64_t TRAMPOLINE_AREA_SIZE = 0x2000;

constexpr uint32_t paging_trampoline_code_size = PAGING_TRAMPOLINE_CODE_SIZE;
constexpr uint32_t paging_trampoline_patch_word = PAGING_TRAMPOLINE_PATCH_WORD;

// The trampoline as it lies in read-only data: PAGING_TRAMPOLINE_CODE_SIZE
// bytes of code, then the u16 offset of the far jump's 32-bit target field.
// Entered by a near call in 64-bit mode with RDI = physical address of the
// new top-level table. The caller must have made the target field absolute
// (added the copy's address), run it from a copy below 4 GiB that is
// identity-mapped in the old and the new tables, as is the stack, keep the
// new table below 4 GiB, have a flat 32-bit code segment at selector 0x08
// and a 64-bit one at 0x10 in the GDT, and interrupts off. On return CR4.LA57
// is toggled, CR3 is the new table, EFER.LME is set; RBX, RBP, R12-R15 and
// RSP are preserved.
extern "C" __attribute__((visibility("hidden"))) const uint8_t paging_switch_trampoline[];

// Copies the trampoline's code to `code`, which lies at physical address
// `address`, and makes its far jump back into 64-bit code absolute for that
// copy.
void paging_trampoline_copy(uint8_t *code, uint64_t address);

// Whether the processor can page with five levels (CPUID leaf 7 ECX.LA57).
[[nodiscard]] bool five_level_paging_supported();
// Whether it pages with five levels now (CR4.LA57).
[[nodiscard]] bool five_level_paging_active();

// A table's address from a CR3 value or a table entry: without the
// encryption bit and the flag bits.
[[nodiscard]] uint64_t paging_table_address(uint64_t value);

// Entry 0 of a new fifth level, above the tree of four levels in force:
// present, writable, user, accessed, dirty.
constexpr uint64_t fifth_level_link_flags = 0x67;

// Decides the paging mode and switches to it when the processor is not in
// it yet. `page` is the boot_params page, sanitised first when its sentinel
// is set; `top_page` is the copy's switch_top_page, which receives the new
// top-level table after a switch. Runs once from the 64-bit entry, before the
// self-copy, with the early exception table loaded and an identity map in
// force.
extern "C" void decide_paging_levels(uint64_t page, uint64_t top_page);
