// Runs 32-bit start-up code inside the 64-bit test process: a far return
// into the 32-bit user code segment, the registers loaded from a record,
// the routine called, the registers stored back, and a far return into
// 64-bit mode. The test binary is linked below 4 GiB (no PIE), so the
// 32-bit code reaches every address it is given.

#define USER32_CS 0x23
#define USER_DS 0x2b
#define USER64_CS 0x33

	.text
	.code64
// void compat32_call(uint32_t target, compat32_regs *regs, uint32_t stack_top)
	.globl compat32_call
	.type compat32_call, @function
compat32_call:
	pushq	%rbx
	pushq	%rbp
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	movq	%rsp, compat32_saved_rsp(%rip)
	movl	%edi, compat32_target(%rip)
	movl	%esi, compat32_regs(%rip)
	movl	%edx, %esp
	pushq	$USER32_CS
	leaq	compat32_thunk(%rip), %rax
	pushq	%rax
	lretq
	.size compat32_call, . - compat32_call

	.code32
compat32_thunk:
	movl	$USER_DS, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	compat32_regs, %eax
	movl	4(%eax), %ebx
	movl	8(%eax), %ecx
	movl	12(%eax), %edx
	movl	16(%eax), %esi
	movl	20(%eax), %edi
	movl	24(%eax), %ebp
	movl	0(%eax), %eax
	call	*compat32_target
	pushl	%eax
	movl	compat32_regs, %eax
	movl	%ebx, 4(%eax)
	movl	%ecx, 8(%eax)
	movl	%edx, 12(%eax)
	movl	%esi, 16(%eax)
	movl	%edi, 20(%eax)
	movl	%ebp, 24(%eax)
	popl	0(%eax)
	pushl	$USER64_CS
	pushl	$compat32_back
	lret

// Where a halted routine is sent: back to 64-bit mode without its registers.
	.globl compat32_halted
	.type compat32_halted, @function
compat32_halted:
	pushl	$USER64_CS
	pushl	$compat32_back
	lret
	.size compat32_halted, . - compat32_halted

	.code64
compat32_back:
	movq	compat32_saved_rsp(%rip), %rsp
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbp
	popq	%rbx
	ret

	.code32
// A #VC as the processor raises it for the CPUID at 1f: an interrupt frame
// with the exit code (%esi) as the error code, then the handler. The
// handler's return lands 2 bytes after 1f.
	.globl compat32_vc_site
	.type compat32_vc_site, @function
compat32_vc_site:
	pushfl
	pushl	%cs
	pushl	$1f
	pushl	%esi
	jmp	vc_cpuid_stub32
1:	.byte	0x0f, 0xa2
	ret
	.size compat32_vc_site, . - compat32_vc_site

// Does nothing: whether 32-bit code can run here at all.
	.globl compat32_nothing
	.type compat32_nothing, @function
compat32_nothing:
	ret
	.size compat32_nothing, . - compat32_nothing

	.data
	.balign 8
compat32_saved_rsp:
	.quad	0
compat32_target:
	.long	0
compat32_regs:
	.long	0

	.section .note.GNU-stack, "", @progbits
