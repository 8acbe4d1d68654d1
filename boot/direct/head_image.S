// Start-up code of the protected-mode image: the 32-bit entry at _head, the
// 64-bit entry at _head + 0x200, the downward self-copy to the top of the
// working area, and post_copy_start, which runs in the copy.
//
// Everything here runs wherever the boot loader put the image. 64-bit code
// addresses the image RIP-relative; 32-bit code keeps the run address in
// %ebp and adds image offsets to it. Image offsets used as constants are the
// *_offset symbols of the linker script (absolute values, so they need no
// relocation). Before the copy only the initialised data may be written
// (the copy carries it over); the zero-filled area is cleared afterwards.

#include "boot/direct/startup_defs.h"

// ---------------------------------------------------------------------------
// image_entry32: 32-bit protected mode, paging off, flat segments, ESI = the
// boot_params page.
// ---------------------------------------------------------------------------
	.section .head.entry32, "ax"
	.code32
	.globl image_entry32
	.type image_entry32, @function
image_entry32:
	cld
	cli
	// The 4 bytes below boot_params.scratch's end are the only stack we
	// can trust until our own GDT and stack are in place.
	leal	STARTUP_BP_SCRATCH_END(%esi), %esp
	call	1f
1:	popl	%ebp
	subl	$(1b - image_entry32), %ebp	// %ebp = run address of _head

	// The GDT's null slot doubles as its own 6-byte pointer: limit 0x2f
	// in the file, the GDT's run address stored here.
	leal	startup_gdt_offset(%ebp), %eax
	movl	%eax, 2(%eax)
	lgdt	(%eax)
	movl	$STARTUP_DS, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %fs
	movl	%eax, %gs
	movl	%eax, %ss
	leal	boot_stack_top_offset(%ebp), %esp
	pushl	$STARTUP_CS32
	leal	(2f - image_entry32)(%ebp), %eax
	pushl	%eax
	lret
2:
	call	vc_gate_install32
	call	long_mode_cpu_check
	testl	%eax, %eax
	jnz	.Lentry32_halt

	// Aligned load address (%ebx): run address rounded up to
	// kernel_alignment, at least 16 MiB.
	movl	STARTUP_BP_KERNEL_ALIGNMENT(%esi), %eax
	decl	%eax
	leal	(%ebp, %eax), %ebx
	notl	%eax
	andl	%eax, %ebx
	cmpl	$STARTUP_MIN_LOAD_ADDRESS, %ebx
	jae	3f
	movl	$STARTUP_MIN_LOAD_ADDRESS, %ebx
3:
	// Copy target (%edi): the copy's memory image ends at the aligned
	// load address + init_size.
	movl	%ebx, %edi
	addl	STARTUP_BP_INIT_SIZE(%esi), %edi
	subl	$image_memory_size, %edi

	movl	%cr4, %eax
	orl	$STARTUP_CR4_PAE, %eax
	movl	%eax, %cr4

	// An SEV guest reports the encryption bit position p (>= 32); every
	// entry below then carries bit p - 32 in its high half.
	call	cbit_index_query
	xorl	%edx, %edx
	testl	%eax, %eax
	jz	4f
	leal	-32(%eax), %ecx
	movl	$1, %edx
	shll	%cl, %edx
	movl	$1, guest_encryption_status_offset(%ebp)
4:
	// The start-up tables live in the copy's page_table_area, which the
	// copy does not overwrite and post_copy_start does not clear.
	leal	page_table_area_offset(%edi), %edi
	pushl	%edi			// first table page
	xorl	%eax, %eax
	movl	$(STARTUP_TABLE_BYTES / 4), %ecx
	rep stosl

	// Top level: entry 0 -> the third-level page.
	movl	(%esp), %edi
	leal	(0x1000 + STARTUP_TABLE_LINK_FLAGS)(%edi), %eax
	movl	%eax, 0(%edi)
	movl	%edx, 4(%edi)
	// Third level: entries 0-3 -> the four second-level pages.
	leal	(0x2000 + STARTUP_TABLE_LINK_FLAGS)(%edi), %eax
	addl	$0x1000, %edi
	movl	$4, %ecx
5:	movl	%eax, 0(%edi)
	movl	%edx, 4(%edi)
	addl	$0x1000, %eax
	addl	$8, %edi
	decl	%ecx
	jnz	5b
	// Second level: 2048 entries of 2 MiB mapping 0-4 GiB one to one.
	movl	(%esp), %edi
	addl	$0x2000, %edi
	movl	$STARTUP_TABLE_LEAF_FLAGS, %eax
	movl	$2048, %ecx
6:	movl	%eax, 0(%edi)
	movl	%edx, 4(%edi)
	addl	$0x200000, %eax
	addl	$8, %edi
	decl	%ecx
	jnz	6b

	popl	%eax
	movl	%eax, %cr3
	movl	$STARTUP_MSR_EFER, %ecx
	rdmsr
	btsl	$STARTUP_EFER_LME_BIT, %eax
	wrmsr
	xorl	%eax, %eax
	lldt	%ax
	movl	$STARTUP_TSS, %eax
	ltr	%ax

	call	encryption_readback_check32

	pushl	$STARTUP_CS64
	leal	0x200(%ebp), %eax	// image_entry64 of the loaded image
	pushl	%eax
	movl	$STARTUP_CR0_LONG_MODE, %eax
	movl	%eax, %cr0
	lret

.Lentry32_halt:
	hlt
	jmp	.Lentry32_halt
	.size image_entry32, . - image_entry32

// ---------------------------------------------------------------------------
// image_entry64: long mode, RSI = the boot_params page. Reached from the
// 32-bit entry or from a 64-bit boot loader.
// ---------------------------------------------------------------------------
	.section .head.entry64, "ax"
	.code64
	.globl image_entry64
	.type image_entry64, @function
image_entry64:
	cld
	cli
	xorl	%eax, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	movl	%eax, %fs
	movl	%eax, %gs

	// Registers kept across every call up to the kernel core's entry:
	// %r15 the page, %r14 the aligned load address, %r13 the copy target,
	// %rbp the run address.
	movq	%rsi, %r15
	leaq	_head(%rip), %rbp
	movl	STARTUP_BP_KERNEL_ALIGNMENT(%r15), %eax
	decl	%eax
	leaq	(%rbp, %rax), %r14
	notq	%rax
	andq	%rax, %r14
	movl	$STARTUP_MIN_LOAD_ADDRESS, %eax
	cmpq	%rax, %r14
	cmovbq	%rax, %r14
	// init_size - image_memory_size in 32 bits, then a 64-bit addition.
	movl	STARTUP_BP_INIT_SIZE(%r15), %eax
	subl	$image_memory_size, %eax
	leaq	(%r14, %rax), %r13
	leaq	boot_stack_top_offset(%r13), %rsp

	// The GDT pointer's base holds the distance to the GDT in the file.
	leaq	startup_gdt_pointer(%rip), %rax
	addq	%rax, 2(%rax)
	lgdt	(%rax)
	pushq	$STARTUP_CS64
	leaq	1f(%rip), %rax
	pushq	%rax
	lretq
1:
	call	install_early_idt
	movq	%r15, %rdi
	call	sev_bringup

	movq	%cr4, %rax
	andq	$STARTUP_CR4_KEEP, %rax
	movq	%rax, %cr4

	movq	%r15, %rdi
	leaq	switch_top_page_offset(%r13), %rsi
	call	decide_paging_levels

	// Downward copy of the file extent, last 8-byte word first, so that a
	// target overlapping the source from above is copied correctly.
	pushq	$0
	popfq
	movl	$image_file_size, %ecx
	leaq	-8(%rbp, %rcx), %rsi
	leaq	-8(%r13, %rcx), %rdi
	shrq	$3, %rcx
	std
	rep movsq
	cld

	leaq	startup_gdt_pointer_offset(%r13), %rax
	leaq	startup_gdt_offset(%r13), %rdx
	movq	%rdx, 2(%rax)
	lgdt	(%rax)

	leaq	post_copy_start_offset(%r13), %rax
	jmp	*%rax
	.size image_entry64, . - image_entry64

// ---------------------------------------------------------------------------
// post_copy_start: long mode, in the copy. %r15 = page, %r14 = aligned load
// address.
// ---------------------------------------------------------------------------
	.section .text.post_copy, "ax"
	.code64
	.globl post_copy_start
	.type post_copy_start, @function
post_copy_start:
	// Clear the zero-filled area up to page_table_area, whose first pages
	// may hold the start-up tables now in CR3. The boot stack is cleared
	// too: nothing on it is live, we arrived by a jump.
	leaq	image_bss_start(%rip), %rdi
	leaq	page_table_area(%rip), %rcx
	subq	%rdi, %rcx
	shrq	$3, %rcx
	xorl	%eax, %eax
	rep stosq

	call	install_full_idt
	movq	%r15, %rdi
	call	flat_map_setup
	movq	%r15, %rdi
	movq	%r14, %rsi
	call	direct_boot_main
	movq	%r15, %rsi
	jmp	*%rax
	.size post_copy_start, . - post_copy_start

// ---------------------------------------------------------------------------
// long_mode_cpu_check (32-bit): 0 when the processor can run the image, 1
// when it cannot. EFLAGS are kept; %ebx, %esi, %edi and %ebp are preserved.
// ---------------------------------------------------------------------------
	.code32
	.globl long_mode_cpu_check
	.type long_mode_cpu_check, @function
long_mode_cpu_check:
	pushfl
	pushl	%ebx
	pushl	%esi
	pushl	%edi
	pushl	$0
	popfl

	xorl	%eax, %eax
	cpuid
	cmpl	$1, %eax
	jb	.Lcheck_fail

	// "GenuineIntel" in EBX, EDX, ECX.
	cmpl	$0x756e6547, %ebx
	jne	.Lcheck_features
	cmpl	$0x49656e69, %edx
	jne	.Lcheck_features
	cmpl	$0x6c65746e, %ecx
	jne	.Lcheck_features

	movl	$1, %eax
	cpuid
	// Family F = bits 8-11 + 4096 * bits 20-27, model M = bits 4-7 +
	// 4096 * bits 16-19.
	movl	%eax, %esi
	shrl	$8, %esi
	andl	$0xf, %esi
	movl	%eax, %edx
	shrl	$20, %edx
	andl	$0xff, %edx
	shll	$12, %edx
	addl	%edx, %esi		// %esi = F
	movl	%eax, %edi
	shrl	$4, %edi
	andl	$0xf, %edi
	movl	%eax, %edx
	shrl	$16, %edx
	andl	$0xf, %edx
	shll	$12, %edx
	addl	%edx, %edi		// %edi = M
	cmpl	$6, %esi
	ja	.Lcheck_xd
	jb	.Lcheck_features
	cmpl	$0xd, %edi
	jb	.Lcheck_features
.Lcheck_xd:
	// Some firmware leaves execute-disable turned off in MSR 0x1a0.
	movl	$STARTUP_MSR_MISC_ENABLE, %ecx
	rdmsr
	btrl	$STARTUP_MISC_XD_DISABLE_HIGH_BIT, %edx
	jnc	.Lcheck_features
	wrmsr

.Lcheck_features:
	movl	$1, %eax
	cpuid
	andl	$STARTUP_REQUIRED_LEAF1_EDX, %edx
	cmpl	$STARTUP_REQUIRED_LEAF1_EDX, %edx
	jne	.Lcheck_fail

	movl	$0x80000000, %eax
	cpuid
	cmpl	$0x80000001, %eax
	jb	.Lcheck_fail
	movl	$0x80000001, %eax
	cpuid
	btl	$29, %edx
	jnc	.Lcheck_fail

	xorl	%eax, %eax
	jmp	.Lcheck_done
.Lcheck_fail:
	movl	$1, %eax
.Lcheck_done:
	popl	%edi
	popl	%esi
	popl	%ebx
	popfl
	ret
	.size long_mode_cpu_check, . - long_mode_cpu_check

// ---------------------------------------------------------------------------
// GDT pointer and GDT: the first bytes of the initialised data.
// ---------------------------------------------------------------------------
	.section .data.startup_gdt, "aw"
	.balign 16
	.globl startup_gdt_pointer
startup_gdt_pointer:
	.word	STARTUP_GDT_LIMIT
	.quad	startup_gdt - startup_gdt_pointer	// made absolute at run time
	.balign 16
	.globl startup_gdt
startup_gdt:
	// Null slot, doubling as the 32-bit entry's GDT pointer.
	.word	STARTUP_GDT_LIMIT
	.long	0
	.word	0
	.quad	0x00cf9a000000ffff	// 0x08: 32-bit code, base 0, 4 GiB
	.quad	0x00af9a000000ffff	// 0x10: 64-bit code
	.quad	0x00cf92000000ffff	// 0x18: data, base 0, 4 GiB, writable
	.quad	0x0080890000000000	// 0x20: 32-bit available TSS, base 0
	.quad	0
	.size startup_gdt, . - startup_gdt

// ---------------------------------------------------------------------------
// Boot stack: the first 16 KiB of the zero-filled area.
// ---------------------------------------------------------------------------
	.section .bss.boot_stack, "aw", @nobits
	.balign 4096
	.globl boot_stack
boot_stack:
	.skip	0x4000
	.size boot_stack, . - boot_stack
