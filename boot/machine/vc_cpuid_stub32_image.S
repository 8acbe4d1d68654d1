// The 32-bit start-up code's #VC handling: CPUID answered by the hypervisor
// through the GHCB MSR protocol, anything else ends the guest. 32-bit
// protected mode, paging off, interrupts off.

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
	orl	$0x004, %eax
	movl	$0xc0010130, %ecx	// GHCB MSR; the leaf is the high half
	wrmsr
	.byte	0xf3, 0x0f, 0x01, 0xd9	// VMGEXIT
	rdmsr
	testl	$0x3ffff000, %eax
	jnz	1f
	andl	$0xfff, %eax
	cmpl	$0x005, %eax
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
	cmpl	$0x72, 16(%esp)		// CPUID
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
	cmpl	$0x80000000, %ebx
	jne	1f
	cmpl	$0x8000001f, 12(%esp)
	jb	.Lvc32_fail
1:	cmpl	$0x8000001f, %ebx
	jne	2f
	testl	$0x2, 12(%esp)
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
	movl	$0xc0010130, %ecx
	movl	$0x100, %eax
	xorl	%edx, %edx
	wrmsr
	.byte	0xf3, 0x0f, 0x01, 0xd9	// VMGEXIT
	hlt
	jmp	.Lvc32_fail
	.size vc_cpuid_stub32, . - vc_cpuid_stub32

	.section .note.GNU-stack, "", @progbits
