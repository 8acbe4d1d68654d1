// Constants of the start-up code, shared by its assembly and the C++ that
// checks them against the page layout. Offsets inside the image come from the
// linker script, not from here.
#pragma once

// boot_params offsets the start-up code reads before any C++ runs.
#define STARTUP_BP_SCRATCH_END 0x1e8       // top of the 4-byte scratch stack
#define STARTUP_BP_KERNEL_ALIGNMENT 0x230  // setup_header.kernel_alignment
#define STARTUP_BP_INIT_SIZE 0x260         // setup_header.init_size

// The aligned load address is never below 16 MiB.
#define STARTUP_MIN_LOAD_ADDRESS 0x1000000

// GDT selectors of the start-up code.
#define STARTUP_CS32 0x08
#define STARTUP_CS64 0x10
#define STARTUP_DS 0x18
#define STARTUP_TSS 0x20
#define STARTUP_GDT_LIMIT 0x2f

// Start-up identity tables: one top-level page, one third-level page and four
// second-level pages mapping 0-4 GiB with 2 MiB pages.
#define STARTUP_TABLE_PAGES 6
#define STARTUP_TABLE_BYTES 0x6000
#define STARTUP_TABLE_LINK_FLAGS 0x7    // present, writable, user
#define STARTUP_TABLE_LEAF_FLAGS 0x183  // present, writable, large, global

// CR0 for long mode: PE, MP, ET, NE, WP, AM, PG.
#define STARTUP_CR0_LONG_MODE 0x80050033
// CR4 bits the 64-bit entry keeps: PAE, MCE, LA57.
#define STARTUP_CR4_KEEP 0x1060
#define STARTUP_CR4_PAE 0x20
#define STARTUP_MSR_EFER 0xc0000080
#define STARTUP_EFER_LME_BIT 8

// long_mode_cpu_check: CPUID leaf 1 EDX must hold FPU, MSR, PAE, CX8, CMOV,
// FXSR, SSE and SSE2.
#define STARTUP_REQUIRED_LEAF1_EDX 0x07008161
#define STARTUP_MSR_MISC_ENABLE 0x1a0
// Bit 34 of MSR 0x1a0 (execute-disable turned off) is bit 2 of its high half.
#define STARTUP_MISC_XD_DISABLE_HIGH_BIT 2
