// The processor operations the loader needs, as free functions.
//
// This is the one seam between loader logic and privileged instructions. The
// real definitions (inline assembly) are in boot/machine/cpu_ops_image.cpp and
// are linked only into the freestanding image; host builds link the fake CPU
// of tests/fakes instead, which tests drive with hand-made CPUID, MSR and
// register values. No other file contains inline assembly.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct cpuid_regs {
    uint32_t eax;
    uint32_t ebx;
    uint32_t ecx;
    uint32_t edx;
};

// CPUID with EAX = leaf and ECX = subleaf.
cpuid_regs cpu_cpuid(uint32_t leaf, uint32_t subleaf);

uint64_t cpu_read_cr0();
void cpu_write_cr0(uint64_t value);
uint64_t cpu_read_cr2();
uint64_t cpu_read_cr3();
void cpu_write_cr3(uint64_t value);
uint64_t cpu_read_cr4();
void cpu_write_cr4(uint64_t value);

uint64_t cpu_read_msr(uint32_t msr);
void cpu_write_msr(uint32_t msr, uint64_t value);

// RDRAND with a 64-bit destination; returns false when the carry flag
// reported no value.
[[nodiscard]] bool cpu_rdrand64(uint64_t *value);

// RDTSC: EDX:EAX as one value.
uint64_t cpu_rdtsc();

// PAUSE, the spin-wait hint.
void cpu_pause();

// FNINIT, then FNSTSW and FNSTCW into the two words (which the caller pre-sets
// to 0xffff so that a missing FPU leaves them untouched).
void cpu_fpu_probe(uint16_t *status_word, uint16_t *control_word);

// CLI / STI.
void cpu_disable_interrupts();
void cpu_enable_interrupts();

// INVLPG on one linear address, and a full TLB flush by reloading CR3.
void cpu_invalidate_page(uint64_t address);

// LIDT / SIDT with a 10-byte descriptor-table pointer.
void cpu_load_idt(const void *descriptor);
void cpu_store_idt(void *descriptor);

// HLT in an endless loop; an interrupt or NMI that wakes the processor halts
// it again. Host fakes make this observable instead of hanging.
[[noreturn]] void cpu_halt_forever();

// Plain port instructions: the defaults of the port-access table.
uint8_t port_read_byte(uint16_t port);
void port_write_byte(uint8_t value, uint16_t port);
void port_write_word(uint16_t value, uint16_t port);

// MFENCE, and CLFLUSH of the cache line holding a physical address (the
// loader runs identity-mapped).
void cpu_memory_fence();
void cpu_cache_line_flush(uint64_t address);

// Near call to code at `code` with RDI = `argument`: how the loader enters the
// copied paging-switch trampoline, which turns paging off and on again and
// preserves the callee-saved registers and the stack pointer.
void cpu_call_paging_trampoline(uint64_t code, uint64_t argument);

// LGDT with a 10-byte descriptor-table pointer: how the stub gives the
// paging-switch trampoline the code segments it far-jumps through.
void cpu_load_gdt(const void *descriptor);

// ---------------------------------------------------------------------------
// Intel TDX: TDCALL (66 0F 01 CC), RAX = the leaf in and the TDX module's
// completion status out. Each field of the record is loaded into, and read
// back from, the register it is named after. Leaf 0 is TDVMCALL (a request to
// the host, which sees the registers named by the mask in RCX), leaf 6 the
// page accept.

struct tdx_module_args {
    uint64_t rcx;
    uint64_t rdx;
    uint64_t r8;
    uint64_t r9;
    uint64_t r10;
    uint64_t r11;
    uint64_t r12;
    uint64_t r13;
    uint64_t r14;
    uint64_t r15;
    uint64_t rbx;
    uint64_t rdi;
    uint64_t rsi;
};
// The assembly addresses the fields by these offsets.
static_assert(sizeof(tdx_module_args) == 104);
static_assert(offsetof(tdx_module_args, rcx) == 0x00);
static_assert(offsetof(tdx_module_args, r8) == 0x10);
static_assert(offsetof(tdx_module_args, r11) == 0x28);
static_assert(offsetof(tdx_module_args, r12) == 0x30);
static_assert(offsetof(tdx_module_args, r15) == 0x48);
static_assert(offsetof(tdx_module_args, rbx) == 0x50);
static_assert(offsetof(tdx_module_args, rdi) == 0x58);
static_assert(offsetof(tdx_module_args, rsi) == 0x60);

// Loads RCX, RDX and R8-R11 from the record; writes nothing back.
uint64_t tdcall_plain(uint64_t leaf, tdx_module_args *args);
// Loads RCX, RDX and R8-R11 and writes the same six back.
uint64_t tdcall_with_output(uint64_t leaf, tdx_module_args *args);
// Loads all thirteen and writes all thirteen back. On return RCX, RDX,
// R8-R11 and RDI are 0, RBX and R12-R15 hold the caller's values and RSI the
// record's address: nothing the host put in a register stays there.
uint64_t tdvmcall_full(uint64_t leaf, tdx_module_args *args);

// End of the TDX operations.
// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// SEV guest operations. The GHCB MSR (0xC0010130) itself is written and read
// with cpu_write_msr and cpu_read_msr.

// VMGEXIT (F3 0F 01 D9): hands the request in the GHCB MSR, or the GHCB page
// whose address it holds, to the hypervisor.
void cpu_vmgexit();

// The registers of an SVSM call, in and out.
struct svsm_registers {
    uint64_t rax;
    uint64_t rcx;
    uint64_t rdx;
    uint64_t r8;
    uint64_t r9;
};

// An SVSM call: RAX, RCX, RDX, R8 and R9 loaded from `regs`, *call_pending
// set to 1, VMGEXIT, *call_pending exchanged with 0 (one XCHG with memory),
// the five registers stored back into `regs`. Returns the exchanged value.
[[nodiscard]] uint8_t cpu_svsm_vmgexit(svsm_registers *regs, uint8_t *call_pending);

// PVALIDATE (F2 0F 01 FF) of the page at virtual address `va`: page size 0
// (4 KiB) or 1 (2 MiB), validate 1 or rescind 0. Returns EAX; *no_update is
// the carry flag (the reverse map was left as it was).
[[nodiscard]] uint32_t cpu_pvalidate(uint64_t va, uint32_t page_size, uint32_t validate,
                                     bool *no_update);

// RMPADJUST (F3 0F 01 FE) of the page at `va` with the page size and the
// attribute value (target VMPL in bits 7:0, permissions in bits 15:8).
// Returns EAX, 0 on success.
[[nodiscard]] uint32_t cpu_rmpadjust(uint64_t va, uint32_t page_size, uint64_t attributes);

// RFLAGS.IF.
[[nodiscard]] bool cpu_interrupts_enabled();

// Sets the stack pointer and halts forever: nothing on the old stack is
// used again.
[[noreturn]] void cpu_halt_forever_on_stack(uint64_t stack_pointer);

// XGETBV: the extended control register `index` (0: XCR0). Only valid with
// CR4.OSXSAVE set; the #VC handlers send XCR0 with a CPUID request.
[[nodiscard]] uint64_t cpu_xgetbv(uint32_t index);
// End of the SEV guest operations.
// ---------------------------------------------------------------------------
