// cbit_index_query: 32-bit protected mode, paging off. %eax = the position
// of the encryption bit when SEV is active, else 0. Keeps every other
// register. CPUID here may raise #VC in an SEV-ES guest: vc_cpuid_stub32
// answers it.

#include "boot/machine/asm_shared.h"

	.text
	.code32

	.globl cbit_index_query
	.hidden cbit_index_query
	.type cbit_index_query, @function
cbit_index_query:
	pushl	%ebx
	pushl	%ecx
	pushl	%edx

	movl	$SEV_CPUID_EXTENDED_BASE, %eax
	xorl	%ecx, %ecx
	cpuid
	cmpl	$SEV_CPUID_ENCRYPTION_LEAF, %eax
	jb	.Lcbit_none

	movl	$SEV_CPUID_ENCRYPTION_LEAF, %eax
	xorl	%ecx, %ecx
	cpuid
	testl	$SEV_CPUID_SEV_SUPPORTED, %eax
	jz	.Lcbit_none

	movl	$SEV_MSR_STATUS, %ecx
	rdmsr
	btl	$0, %eax		// SEV active
	jnc	.Lcbit_none

	movl	%ebx, %eax
	andl	$SEV_CBIT_POSITION_MASK, %eax
	jmp	.Lcbit_done
.Lcbit_none:
	xorl	%eax, %eax
.Lcbit_done:
	popl	%edx
	popl	%ecx
	popl	%ebx
	ret
	.size cbit_index_query, . - cbit_index_query

	.section .note.GNU-stack, "", @progbits
