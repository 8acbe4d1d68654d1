// Constants shared by the assembly of early machine setup (exception entry
// stubs, paging-switch trampoline) and the C++ that fills tables for it or
// copies it. Each value is written once, here.
#pragma once

// Code segments of the loader's GDT: flat 32-bit code and 64-bit code.
#define LOADER_CODE32_SELECTOR 0x08
#define LOADER_CODE64_SELECTOR 0x10

// Register frame built by the exception entry stubs: fifteen general
// registers pushed by the stub, then the error code and the five words the
// processor pushes [SDM vol3 §6.14.1].
#define PT_REGS_R15 0
#define PT_REGS_ORIG_AX 120
#define PT_REGS_IP 128
#define PT_REGS_SIZE 168
#define PT_REGS_PUSHED_BY_STUB 15

// The paging-switch trampoline: 0x66 bytes of code, then a u16 naming the
// 32-bit target field of its far jump back to 64-bit code.
#define PAGING_TRAMPOLINE_CODE_SIZE 0x66
#define PAGING_TRAMPOLINE_PATCH_WORD 0x66
#define PAGING_TRAMPOLINE_TOTAL_SIZE 0x68
// 64-bit code that restores the stack and returns to the caller.
#define PAGING_TRAMPOLINE_RETURN_64 0x1d
// 32-bit code that turns paging off, switches the mode and turns it on again.
#define PAGING_TRAMPOLINE_ENTRY_32 0x2f
// The far jump's opcode and its 32-bit target field.
#define PAGING_TRAMPOLINE_FAR_JUMP 0x5f
#define PAGING_TRAMPOLINE_TARGET_FIELD 0x60

// SEV, for the 32-bit pieces of the start-up code and the C++ that speaks
// the same protocol: the GHCB MSR and the SEV status MSR, the CPUID leaf
// 0x8000001F tests, the GHCB MSR protocol codes of CPUID and termination,
// the #VC exit code of CPUID and the 32-bit #VC gate table.
#define SEV_MSR_GHCB 0xc0010130
#define SEV_MSR_STATUS 0xc0010131
#define SEV_CPUID_EXTENDED_BASE 0x80000000
#define SEV_CPUID_ENCRYPTION_LEAF 0x8000001f
#define SEV_CPUID_SEV_SUPPORTED 0x2
#define SEV_CBIT_POSITION_MASK 0x3f
#define GHCB_MSR_CODE_MASK 0xfff
#define GHCB_MSR_CPUID_REQUEST 0x004
#define GHCB_MSR_CPUID_ANSWER 0x005
#define GHCB_MSR_TERMINATE_REQUEST 0x100
#define SEV_EXIT_CPUID 0x72
#define VC_VECTOR 29
#define VC_GATE_TABLE32_LIMIT 0x00ff
#define GATE32_INTERRUPT_PRESENT 0x8e00
