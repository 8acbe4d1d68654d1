// cbit_index_query: 32-bit protected mode, paging off. %eax = the position
// of the encryption bit when SEV is active, else 0. Keeps every other
// register. CPUID here may raise #VC in an SEV-ES guest: vc_cpuid_stub32
// answers it.

	.text
	.code32

	.globl cbit_index_query
	.hidden cbit_index_query
	.type cbit_index_query, @function
cbit_index_query:
	pushl	%ebx
	pushl	%ecx
	pushl	%edx

	movl	$0x80000000, %eax
	xorl	%ecx, %ecx
	cpuid
	cmpl	$0x8000001f, %eax
	jb	.Lcbit_none

	movl	$0x8000001f, %eax
	xorl	%ecx, %ecx
	cpuid
	btl	$1, %eax		// SEV supported
	jnc	.Lcbit_none

	movl	$0xc0010131, %ecx	// SEV status
	rdmsr
	btl	$0, %eax		// SEV active
	jnc	.Lcbit_none

	movl	%ebx, %eax
	andl	$0x3f, %eax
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
