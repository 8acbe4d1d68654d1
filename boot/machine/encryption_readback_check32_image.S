// encryption_readback_check32: 32-bit protected mode, called after the
// start-up tables, CR3, CR4.PAE and EFER.LME are set and before long mode is
// entered. With an encryption bit found (the low half of
// guest_encryption_status set), two random words written with paging off
// must read back the same with paging on through the start-up tables, whose
// entries carry the encryption bit; otherwise the guest halts for ever.
// Keeps every register but %eax.

	.text
	.code32

	.globl encryption_readback_check32
	.hidden encryption_readback_check32
	.type encryption_readback_check32, @function
encryption_readback_check32:
	pushl	%ebx
	pushl	%ecx
	pushl	%edx
	pushl	%esi
	pushl	%edi
	call	1f
1:	popl	%edi			// run address of 1b
	cmpl	$0, (guest_encryption_status - 1b)(%edi)
	je	.Lreadback32_done

2:	rdrand	%eax
	jnc	2b
3:	rdrand	%edx
	jnc	3b
	leal	(encryption_check_scratch - 1b)(%edi), %ebx
	movl	%eax, 0(%ebx)
	movl	%edx, 4(%ebx)

	movl	%cr0, %esi
	movl	$0x80000001, %ecx	// paging and protection on
	movl	%ecx, %cr0
	cmpl	0(%ebx), %eax
	jne	.Lreadback32_halt
	cmpl	4(%ebx), %edx
	jne	.Lreadback32_halt
	movl	%esi, %cr0

.Lreadback32_done:
	popl	%edi
	popl	%esi
	popl	%edx
	popl	%ecx
	popl	%ebx
	ret

.Lreadback32_halt:
	hlt
	jmp	.Lreadback32_halt
	.size encryption_readback_check32, . - encryption_readback_check32

	.section .note.GNU-stack, "", @progbits
