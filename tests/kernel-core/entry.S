// Entry, machine helpers, exception stubs and the relocation check table of
// the test kernel core.
//
// The kernel core is entered identity-mapped at its physical destination,
// not at the virtual address it is linked for, so everything here addresses
// its data relative to RIP. The only absolute references are the ones in the
// check table (and two in kc_code_refs), which exist to be relocated.
#include "tests/kernel-core/kernel_core_layout.h"

    .globl _text, _end, __bss_start
    .globl kc_mark_text, kc_mark_rodata, kc_mark_data, kc_mark_bss
    .globl kernel_core_entry

    .section .text.head, "ax"
    .globl kernel_core_header
kernel_core_header:
    .ascii "VeltoTestKernelCore"
    .balign 64, 0

    .section .text.entry, "ax"
// Entered in long mode with RSI = the boot_params page. No stack is promised,
// so the zero-initialised area (which holds the stack) is cleared first with
// registers only; its bytes still hold whatever the unpacker left there.
kernel_core_entry:
    cld
    movq %rsi, %r12
    leaq __bss_start(%rip), %rdi
    leaq _end(%rip), %rcx
    subq %rdi, %rcx
    shrq $3, %rcx
    xorl %eax, %eax
    rep stosq
    leaq kc_stack_top(%rip), %rsp
    // The flags as they were at entry (IF included): nothing above changed IF.
    pushfq
    popq %rsi
    movq %r12, %rdi
    call kernel_core_main
1:  cli
    hlt
    jmp 1b

    .text
kc_mark_text:
    .globl kc_outb
kc_outb:                        // (u16 port, u8 value)
    movl %edi, %edx
    movl %esi, %eax
    outb %al, %dx
    ret

    .globl kc_inb
kc_inb:                         // (u16 port) -> u8
    movl %edi, %edx
    xorl %eax, %eax
    inb %dx, %al
    ret

    .globl kc_outl
kc_outl:                        // (u16 port, u32 value)
    movl %edi, %edx
    movl %esi, %eax
    outl %eax, %dx
    ret

    .globl kc_inl
kc_inl:                         // (u16 port) -> u32
    movl %edi, %edx
    inl %dx, %eax
    ret

    .globl kc_read_cr0
kc_read_cr0:
    movq %cr0, %rax
    ret

    .globl kc_read_cr3
kc_read_cr3:
    movq %cr3, %rax
    ret

    .globl kc_read_cr2
kc_read_cr2:
    movq %cr2, %rax
    ret

    .globl kc_write_cr3
kc_write_cr3:
    movq %rdi, %cr3
    ret

    .globl kc_read_cr4
kc_read_cr4:
    movq %cr4, %rax
    ret

    .globl kc_read_cs
kc_read_cs:
    xorl %eax, %eax
    movw %cs, %ax
    ret

    .globl kc_read_msr
kc_read_msr:                    // (u32 msr) -> u64
    movl %edi, %ecx
    rdmsr
    shlq $32, %rdx
    orq %rdx, %rax
    ret

    .globl kc_cpuid
kc_cpuid:                       // (u32 leaf, u32 subleaf, u32 out[4])
    pushq %rbx
    movq %rdx, %r8
    movl %edi, %eax
    movl %esi, %ecx
    cpuid
    movl %eax, 0(%r8)
    movl %ebx, 4(%r8)
    movl %ecx, 8(%r8)
    movl %edx, 12(%r8)
    popq %rbx
    ret

    .globl kc_load_idt
kc_load_idt:                    // (const 10-byte pointer *)
    lidt (%rdi)
    ret

    .globl kc_halt_forever
kc_halt_forever:
    cli
1:  hlt
    jmp 1b

// The field of a data symbol through both kinds of absolute reference an
// instruction can carry: a 64-bit immediate and a sign-extended 32-bit one.
    .globl kc_code_refs
kc_code_refs:                   // (u64 out[2])
    movabsq $kc_mark_data, %rax
    movq %rax, 0(%rdi)
    movq $kc_mark_data, %rax
    movq %rax, 8(%rdi)
    ret

// Exception stubs, 16 bytes apart so that C++ can compute their addresses
// without a table of absolute pointers. Vectors that push no error code get
// a 0 so every frame looks alike.
    .balign 16
    .globl kc_exception_stubs
kc_exception_stubs:
    .irp vector, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    .balign 16
    .if (\vector == 8) || (\vector == 10) || (\vector == 11) || (\vector == 12) || (\vector == 13) || (\vector == 14) || (\vector == 17) || (\vector == 21) || (\vector == 29) || (\vector == 30)
    .else
    pushq $0
    .endif
    pushq $\vector
    jmp kc_exception_common
    .endr

kc_exception_common:
    movq 0(%rsp), %rdi          // vector
    movq 8(%rsp), %rsi          // error code
    movq 16(%rsp), %rdx         // faulting RIP
    andq $-16, %rsp
    call kernel_core_fault
    jmp kc_halt_forever

    .section .rodata
kc_mark_rodata:
    .ascii "rodata mark\0"
    .balign 8

    .section .note.kernel_core, "a"
    .balign 4
    .long 6                     // name size
    .long 4                     // descriptor size
    .long 1                     // type
    .asciz "Velto"
    .balign 4
    .long 0x020f
    .balign 4

    .section .init.text, "ax"
    .globl kc_init_text_mark
kc_init_text_mark:
    ret

// The relocation check table (layout in kernel_core_layout.h).
    .data
    .balign 16
    .globl kc_reloc_table
kc_reloc_table:
kc_mark_data:
    .ascii KC_TABLE_MAGIC_TEXT
    .long KC_RELOC64_COUNT
    .long KC_RELOC32_COUNT
    .long KC_UNRELOC_SIZE
    .long 0

.macro reloc64 target
    .quad \target
    .quad \target - .
.endm
.macro reloc32 target
    .reloc ., R_X86_64_32S, \target
    .long 0
    .long 0
    .quad \target - .
.endm

    reloc64 _text
    reloc64 kernel_core_entry
    reloc64 kc_mark_text+0x10
    reloc64 kc_mark_rodata
    reloc64 kc_mark_data
    reloc64 kc_mark_bss
    reloc64 _end

    reloc32 _text
    reloc32 kc_mark_text
    reloc32 kc_mark_rodata+4
    reloc32 kc_mark_data
    reloc32 kc_mark_bss
    reloc32 _end

    .globl kc_unrelocated
kc_unrelocated:
    .quad kc_text_to_data
    .quad kc_text_to_bss
    .quad KC_UNRELOC_CONSTANT_VALUE
    .quad kc_mark_bss - .
    .long kc_mark_data - .
    .long 0

    .bss
    .balign 4096
    .globl kc_stack_bottom
kc_stack_bottom:
    .skip 16384
kc_stack_top:
kc_mark_bss:
    .skip 64
