// The paging-switch trampoline. It lies in read-only data and runs only from
// a copy in low memory (below 4 GiB, identity-mapped in the old and the new
// tables), entered by a near call with RDI = the new top-level table.
//
// Toggling CR4.LA57 needs paging off [SDM vol3 §4.1.1], and paging can only
// be turned off outside 64-bit mode, so the code drops to 32-bit protected
// mode through the flat 32-bit code segment, loads the new table, toggles
// LA57, turns paging on again (long mode comes back because EFER.LME stays
// set) and far-jumps back into 64-bit code. The far jump's target field holds
// the offset of that code; the caller adds the copy's address to it.
#include "boot/machine/asm_shared.h"

#define CR0_PG_BIT 31
#define CR4_LA57_BIT 12
#define MSR_EFER 0xc0000080
#define EFER_LME_BIT 8

	.section .rodata.paging_switch_trampoline, "a", @progbits
	.globl paging_switch_trampoline
	.hidden paging_switch_trampoline
	.type paging_switch_trampoline, @object
	.p2align 4
paging_switch_trampoline:
	.code64
	pushq	%r15
	pushq	%r14
	pushq	%r13
	pushq	%r12
	pushq	%rbp
	pushq	%rbx
	// In 32-bit mode only ESP survives: keep the stack pointer's high half.
	movq	%rsp, %rbx
	shrq	$32, %rbx
	pushq	$LOADER_CODE32_SELECTOR
	leaq	.Lentry32(%rip), %rax
	pushq	%rax
	lretq

.Lreturn64:
	shlq	$32, %rbx
	orq	%rbx, %rsp
	popq	%rbx
	popq	%rbp
	popq	%r12
	popq	%r13
	popq	%r14
	popq	%r15
	retq

	.code32
.Lentry32:
	movl	%cr0, %eax
	btrl	$CR0_PG_BIT, %eax
	movl	%eax, %cr0
	movl	%edi, %cr3
	movl	$MSR_EFER, %ecx
	rdmsr
	btsl	$EFER_LME_BIT, %eax
	// jc over the wrmsr, written as bytes: a relaxable jump would keep the
	// assembler from checking the layout below.
	.byte	0x72, .Lefer_done - .Lefer_write
.Lefer_write:
	wrmsr
.Lefer_done:
	movl	%cr4, %eax
	btcl	$CR4_LA57_BIT, %eax
	movl	%eax, %cr4
	movl	%cr0, %eax
	btsl	$CR0_PG_BIT, %eax
	movl	%eax, %cr0
.Lfar_jump:
	ljmpl	$LOADER_CODE64_SELECTOR, $(.Lreturn64 - paging_switch_trampoline)
.Lend:
	.code64
	// Where the far jump's target field lies, for the code that patches the
	// copy.
	.word	.Lfar_jump + 1 - paging_switch_trampoline
	.size paging_switch_trampoline, . - paging_switch_trampoline

	// The layout the copying code relies on.
	.if (.Lreturn64 - paging_switch_trampoline) != PAGING_TRAMPOLINE_RETURN_64
	.error "paging_switch_trampoline: 64-bit return path moved"
	.endif
	.if (.Lentry32 - paging_switch_trampoline) != PAGING_TRAMPOLINE_ENTRY_32
	.error "paging_switch_trampoline: 32-bit entry moved"
	.endif
	.if (.Lfar_jump - paging_switch_trampoline) != PAGING_TRAMPOLINE_FAR_JUMP
	.error "paging_switch_trampoline: far jump moved"
	.endif
	.if (.Lfar_jump + 1 - paging_switch_trampoline) != PAGING_TRAMPOLINE_TARGET_FIELD
	.error "paging_switch_trampoline: target field moved"
	.endif
	.if (.Lend - paging_switch_trampoline) != PAGING_TRAMPOLINE_CODE_SIZE
	.error "paging_switch_trampoline: code size changed"
	.endif
