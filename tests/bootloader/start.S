// Entry of the test boot loader and its two ways into the image: flat 32-bit
// protected mode at image_entry32, or long mode (4- or 5-level paging on the
// loader's own identity map) at image_entry64.
#include "tests/bootloader/bootloader_defs.h"

	// Multiboot header [Multiboot 0.6.96 §3.1.1]: page-aligned modules and
	// the memory map asked for.
	.section .multiboot, "a"
	.balign 4
	.long	MULTIBOOT_HEADER_MAGIC
	.long	MULTIBOOT_HEADER_FLAGS
	.long	-(MULTIBOOT_HEADER_MAGIC + MULTIBOOT_HEADER_FLAGS)

	.text
	.code32
	.globl loader_start
loader_start:
	cli
	cld
	movl	$loader_stack_top, %esp
	cmpl	$MULTIBOOT_BOOTLOADER_MAGIC, %eax
	jne	1f
	pushl	%ebx
	call	loader_main
1:	hlt
	jmp	1b

	// enter_image32(entry, page): flat segments of our own GDT, ESI =
	// page, jump to the entry.
	.globl enter_image32
enter_image32:
	movl	4(%esp), %eax
	movl	8(%esp), %esi
	lgdt	loader_gdt_pointer
	movl	$LOADER_DS, %ecx
	movl	%ecx, %ds
	movl	%ecx, %es
	movl	%ecx, %fs
	movl	%ecx, %gs
	movl	%ecx, %ss
	ljmp	$LOADER_CS32, $2f
2:	jmp	*%eax

	// enter_image64(entry, page, top_table, cr4, high_copy): long mode with
	// the given tables, RSI = page, jump to the entry. A high_copy that is
	// not null names a copy to make above 4 GiB first, through a table entry
	// that is written for the copy and cleared again (see loader.cpp).
	.globl enter_image64
enter_image64:
	movl	4(%esp), %edi		// entry
	movl	8(%esp), %esi		// page
	movl	12(%esp), %edx		// top-level table
	movl	16(%esp), %ecx		// CR4: PAE, and LA57 for 5-level paging
	movl	20(%esp), %ebp		// high_copy
	lgdt	loader_gdt_pointer
	movl	$LOADER_DS, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	movl	%ecx, %cr4
	movl	%edx, %cr3
	movl	$0xc0000080, %ecx
	rdmsr
	orl	$(1 << 8), %eax		// EFER.LME
	wrmsr
	movl	%cr0, %eax
	orl	$0x80000001, %eax	// PG, PE
	movl	%eax, %cr0
	ljmp	$LOADER_CS64, $3f
	.code64
3:	movl	%esi, %esi
	movl	%edi, %eax
	movl	%ebp, %ebp
	testq	%rbp, %rbp
	jz	4f
	movq	%rsi, %r8
	movl	0(%rbp), %ebx		// the table entry to use
	movq	8(%rbp), %rcx		// its value
	movq	%rcx, (%rbx)
	movq	%cr3, %rcx
	movq	%rcx, %cr3
	movq	16(%rbp), %rsi		// source
	movq	24(%rbp), %rdi		// destination
	movq	32(%rbp), %rcx		// length
	rep movsb
	movq	$0, (%rbx)
	movq	%cr3, %rcx
	movq	%rcx, %cr3
	movq	%r8, %rsi
4:
	// Junk in the registers the image must not rely on.
	movq	$0x5a5a5a5a5a5a5a5a, %rbx
	movq	%rbx, %rbp
	jmp	*%rax
	.code32

	.data
	.balign 16
loader_gdt:
	.quad	0
	.quad	0x00cf9a000000ffff	// LOADER_CS32
	.quad	0x00af9a000000ffff	// LOADER_CS64
	.quad	0x00cf92000000ffff	// LOADER_DS
loader_gdt_end:
	.balign 4
	.word	0
loader_gdt_pointer:
	.word	loader_gdt_end - loader_gdt - 1
	.long	loader_gdt

	.bss
	.balign 16
	.skip	0x4000
loader_stack_top:
