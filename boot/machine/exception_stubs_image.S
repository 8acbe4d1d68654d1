// Entry stubs of the loader's exception table. Each saves the general
// registers on the interrupted stack so that they form a pt_regs with the
// error code and the processor's frame above them, calls the handler with
// (frame, error code), and restores the registers from the frame, so that a
// handler changing the frame changes the interrupted context. No stack
// switch, no segment or extended state.
#include "boot/machine/asm_shared.h"

	.section .text.exception_stubs, "ax", @progbits

.macro exception_stub name, handler, push_error_code
	.globl \name
	.hidden \name
	.type \name, @function
	.p2align 4
\name:
	.if \push_error_code
	pushq	$0
	.endif
	pushq	%rdi
	pushq	%rsi
	pushq	%rdx
	pushq	%rcx
	pushq	%rax
	pushq	%r8
	pushq	%r9
	pushq	%r10
	pushq	%r11
	pushq	%rbx
	pushq	%rbp
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	movq	%rsp, %rdi
	movq	PT_REGS_ORIG_AX(%rsp), %rsi
	// The handler is C++ and needs a cleared direction flag and a 16-byte
	// aligned stack; RBX is callee-saved and already kept in the frame.
	cld
	movq	%rsp, %rbx
	andq	$-16, %rsp
	call	\handler
	movq	%rbx, %rsp
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbp
	popq	%rbx
	popq	%r11
	popq	%r10
	popq	%r9
	popq	%r8
	popq	%rax
	popq	%rcx
	popq	%rdx
	popq	%rsi
	popq	%rdi
	// Drop the error code.
	addq	$8, %rsp
	iretq
	.size \name, . - \name
.endm

	exception_stub pf_entry, on_demand_page_fault, 0
	exception_stub nmi_entry, note_stray_nmi, 1
	exception_stub vc_entry_early, vc_handler_early, 0
	exception_stub vc_entry, vc_handler_ghcb, 0
