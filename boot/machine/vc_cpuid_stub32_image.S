// The 32-bit start-up code's #VC handling: CPUID answered by the hypervisor
// through the GHCB MSR protocol, anything else ends the guest. 32-bit
// protected mode, paging off, interrupts off.

#include "boot/machine/asm_shared.h"

	.text
	.code32

// msr_cpuid_request32: %eax = register (0 EAX, 1 EBX, 2 ECX, 3 EDX), %edx =
// leaf. Returns %eax = 0 with the register's value in %edx, or %eax = -1
// when the answer is not a CPUID answer (code 0x005, bits 29:12 clear).
// Keeps every other register.
	.globl msr_cpuid_request32
	.hidden msr_cpuid_request32
	.type msr_cpuid_request32, @function
msr_cpuid_request32:
	pushl	%ecx
	shll	$30, %eax
	orl	$GHCB_MSR_CPUID_REQUEST, %eax
	movl	$SEV_MSR_GHCB, %ecx	// the leaf is the high half
	wrmsr
	.byte	0xf3, 0x0f, 0x01, 0xd9	// VMGEXIT
	rdmsr
	testl	$0x3ffff000, %eax
	jnz	1f
	andl	$GHCB_MSR_CODE_MASK, %eax
	cmpl	$GHCB_MSR_CPUID_ANSWER, %eax
	jne	1f
	xorl	%eax, %eax
	popl	%ecx
	ret
1:	movl	$-1, %eax
	popl	%ecx
	ret
	.size msr_cpuid_request32, . - msr_cpuid_request32

// vc_cpuid_stub32: the #VC interrupt gate's handler, entered with the exit
// code as the error code. The saved registers (the leaf in EAX; the subleaf
// in ECX is not asked for) take the four answers, and execution continues
// after the 2-byte CPUID.
	.globl vc_cpuid_stub32
	.hidden vc_cpuid_stub32
	.type vc_cpuid_stub32, @function
vc_cpuid_stub32:
	pushl	%eax			// 12(%esp): EAX (the leaf)
	pushl	%ebx			//  8(%esp): EBX
	pushl	%ecx			//  4(%esp): ECX
	pushl	%edx			//  0(%esp): EDX; 16(%esp): exit code
	cmpl	$SEV_EXIT_CPUID, 16(%esp)
	jne	.Lvc32_fail
	movl	12(%esp), %ebx

	xorl	%eax, %eax
	movl	%ebx, %edx
	call	msr_cpuid_request32
	testl	%eax, %eax
	jnz	.Lvc32_fail
	movl	%edx, 12(%esp)

	movl	$1, %eax
	movl	%ebx, %edx
	call	msr_cpuid_request32
	testl	%eax, %eax
	jnz	.Lvc32_fail
	movl	%edx, 8(%esp)

	movl	$2, %eax
	movl	%ebx, %edx
	call	msr_cpuid_request32
	testl	%eax, %eax
	jnz	.Lvc32_fail
	movl	%edx, 4(%esp)

	movl	$3, %eax
	movl	%ebx, %edx
	call	msr_cpuid_request32
	testl	%eax, %eax
	jnz	.Lvc32_fail
	movl	%edx, 0(%esp)

	// The hypervisor may not deny SEV where the start-up code relies on it.
	cmpl	$SEV_CPUID_EXTENDED_BASE, %ebx
	jne	1f
	cmpl	$SEV_CPUID_ENCRYPTION_LEAF, 12(%esp)
	jb	.Lvc32_fail
1:	cmpl	$SEV_CPUID_ENCRYPTION_LEAF, %ebx
	jne	2f
	testl	$SEV_CPUID_SEV_SUPPORTED, 12(%esp)
	jz	.Lvc32_fail
2:
	popl	%edx
	popl	%ecx
	popl	%ebx
	popl	%eax
	addl	$4, %esp		// the exit code
	addl	$2, (%esp)		// past CPUID
	iret

	// Termination request, reason set 0 code 0, for ever.
.Lvc32_fail:
	movl	$SEV_MSR_GHCB, %ecx
	movl	$GHCB_MSR_TERMINATE_REQUEST, %eax
	xorl	%edx, %edx
	wrmsr
	.byte	0xf3, 0x0f, 0x01, 0xd9	// VMGEXIT
	hlt
	jmp	.Lvc32_fail
	.size vc_cpuid_stub32, . - vc_cpuid_stub32

	.section .note.GNU-stack, "", @progbits
