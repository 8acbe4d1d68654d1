// The loader's exception table on the direct road, and its handlers.
//
// Three stages: early (only #VC, for the CPUID requests of SEV bring-up),
// full (page faults map memory on demand, NMIs are counted, #VC is served in
// an SEV-ES guest) and retired (no table at all before the kernel core
// takes over). Entry stubs in assembly turn an exception into a call of an
// ordinary handler with the register frame.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot/machine/asm_shared.h"

// One 64-bit IDT gate [SDM vol3 §6.14.1].
struct gate_struct {
    uint16_t offset_low;  // handler address bits 0-15
    uint16_t segment;
    uint16_t bits;           // ist:3, zero:5, type:5, dpl:2, p:1 from bit 0 up
    uint16_t offset_middle;  // bits 16-31
    uint32_t offset_high;    // bits 32-63
    uint32_t reserved;
};
static_assert(sizeof(gate_struct) == 16);
static_assert(offsetof(gate_struct, segment) == 2);
static_assert(offsetof(gate_struct, bits) == 4);
static_assert(offsetof(gate_struct, offset_middle) == 6);
static_assert(offsetof(gate_struct, offset_high) == 8);
static_assert(offsetof(gate_struct, reserved) == 12);

// The 10-byte operand of LIDT/SIDT.
struct __attribute__((packed)) desc_ptr {
    uint16_t size;  // limit: bytes - 1
    uint64_t address;
};
static_assert(sizeof(desc_ptr) == 10);
static_assert(offsetof(desc_ptr, address) == 2);

// Register frame on the interrupted stack: what the stub pushed (r15 at the
// lowest address), the error code, and what the processor pushed.
struct pt_regs {
    uint64_t r15, r14, r13, r12, bp, bx, r11, r10, r9, r8, ax, cx, dx, si, di;
    uint64_t orig_ax;  // error code (0 for NMI)
    uint64_t ip, cs, flags, sp, ss;
};
static_assert(sizeof(pt_regs) == PT_REGS_SIZE);
static_assert(offsetof(pt_regs, r15) == PT_REGS_R15);
static_assert(offsetof(pt_regs, orig_ax) == PT_REGS_ORIG_AX);
static_assert(offsetof(pt_regs, ip) == PT_REGS_IP);
static_assert(offsetof(pt_regs, orig_ax) == PT_REGS_PUSHED_BY_STUB * sizeof(uint64_t));

// Vectors the loader serves [SDM vol3 §6.3.1].
constexpr uint32_t vector_nmi = 2;
constexpr uint32_t vector_page_fault = 14;
constexpr uint32_t vector_vmm_communication = 29;
constexpr uint32_t loader_idt_gates = 32;

// 64-bit trap gate, DPL 0, no stack switch, present.
constexpr uint16_t loader_gate_bits = 0x8f00;

// Page-fault error-code bits that rule out mapping on demand: the page was
// present, a user-mode access, a reserved bit set [SDM vol3 §4.7].
constexpr uint64_t pf_error_unexpected = 0xd;

extern gate_struct loader_idt[loader_idt_gates];
extern desc_ptr loader_idt_desc;
// NMIs taken while the loader ran.
extern uint32_t nmi_tally;

// Early stage: the #VC gate only, then LIDT. From the 64-bit entry, before
// SEV bring-up.
extern "C" void install_early_idt();
// Full stage: #PF, NMI and (in an SEV-ES guest) #VC, then LIDT. From the
// relocated start-up code, before flat_map_setup; it rewrites vector 29 in
// every case, since the copy still holds the early gate into the old image.
extern "C" void install_full_idt();
// Releases the GHCB page, then loads an empty table. From the direct-boot
// main routine after the kernel core is unpacked.
extern "C" void retire_boot_idt();

// Handlers, called by the entry stubs with the frame and the error code.
extern "C" void on_demand_page_fault(pt_regs *regs, uint64_t error_code);
extern "C" void note_stray_nmi(pt_regs *regs, uint64_t error_code);

// Entry stubs, reached only through the gates. Hidden, so that their
// addresses are taken relative to the running code.
extern "C" {
__attribute__((visibility("hidden"))) void pf_entry();
__attribute__((visibility("hidden"))) void nmi_entry();
__attribute__((visibility("hidden"))) void vc_entry_early();
__attribute__((visibility("hidden"))) void vc_entry();
}
