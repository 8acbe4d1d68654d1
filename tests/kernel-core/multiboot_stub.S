// A minimal multiboot (version 1) loader for running the test kernel core
// under QEMU without bootimage: QEMU's -kernel loads this stub, and the
// kernel core, already placed and relocated on the host, is loaded raw with
// -device loader. The stub identity-maps the first 4 GiB with 2 MiB pages,
// enters long mode and jumps to the entry named at stub_jump_record with RSI
// naming the boot_params page, as a boot loader would.
//
// stub_jump_record (0x93000, just above the page, its command line and its
// records): u64 entry address, u64 boot_params address, u64 paging levels
// (5 adds a top-level table and sets CR4.LA57 before paging is enabled).
    .set multiboot_magic, 0x1BADB002
    .set stub_jump_record, 0x93000
    .set stub_tables, 0x70000      // PML4, PDPT, four PDs, PML5
    .set stub_stack_top, 0x80000

    .section .multiboot, "a"
    .balign 4
    .long multiboot_magic, 0, -multiboot_magic

    .text
    .code32
    .globl _start
_start:
    cli
    movl $stub_tables, %edi
    movl $(7 * 4096 / 4), %ecx
    xorl %eax, %eax
    rep stosl
    movl $(stub_tables + 0x1000 + 3), stub_tables
    movl $(stub_tables + 0x2000 + 3), stub_tables + 0x1000
    movl $(stub_tables + 0x3000 + 3), stub_tables + 0x1008
    movl $(stub_tables + 0x4000 + 3), stub_tables + 0x1010
    movl $(stub_tables + 0x5000 + 3), stub_tables + 0x1018
    movl $(stub_tables + 0x2000), %edi
    xorl %ecx, %ecx
1:  movl %ecx, %eax
    shll $21, %eax
    orl $0x83, %eax                // present, writable, 2 MiB
    movl %eax, (%edi)
    movl %ecx, %eax
    shrl $11, %eax
    movl %eax, 4(%edi)
    addl $8, %edi
    incl %ecx
    cmpl $2048, %ecx
    jne 1b
    movl $(stub_tables + 3), stub_tables + 0x6000   // PML5[0] -> PML4
    movl $stub_tables, %eax
    movl %cr4, %edx
    orl $0x20, %edx                // PAE
    cmpl $5, stub_jump_record + 16
    jne 2f
    movl $(stub_tables + 0x6000), %eax
    orl $0x1000, %edx              // LA57
2:  movl %eax, %cr3
    movl %edx, %cr4
    movl $0xC0000080, %ecx
    rdmsr
    orl $0x100, %eax               // EFER.LME
    wrmsr
    movl %cr0, %eax
    orl $0x80000001, %eax          // PG, PE
    movl %eax, %cr0
    lgdt stub_gdt_pointer
    ljmp $0x08, $stub_long_mode

    .code64
stub_long_mode:
    movw $0x10, %ax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %ss
    movq $stub_stack_top, %rsp
    movq stub_jump_record + 8, %rsi
    movq stub_jump_record, %rax
    jmp *%rax

    .balign 8
stub_gdt:
    .quad 0
    .quad 0x00af9a000000ffff       // 64-bit code
    .quad 0x00cf92000000ffff       // data
stub_gdt_pointer:
    .word 23
    .long stub_gdt
