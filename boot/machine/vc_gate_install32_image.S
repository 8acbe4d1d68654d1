// The 32-bit start-up code's interrupt table: only the #VC gate (vector 29)
// is filled, so that CPUID in an SEV-ES guest is answered before long mode.
// The table lies in the initialised data and its base is filled at run time
// (the image runs wherever it was loaded).

#include "boot/machine/asm_shared.h"

	.text
	.code32

// gate_write32: %eax = handler address, %edx = vector, %ecx = table address.
// Writes one 32-bit interrupt gate (code selector 0x08, present, privilege
// 0). Keeps every register but %eax.
	.globl gate_write32
	.hidden gate_write32
	.type gate_write32, @function
gate_write32:
	pushl	%ebx
	pushl	%edx
	leal	(%ecx, %edx, 8), %ebx
	movl	%eax, %edx
	andl	$0x0000ffff, %edx
	orl	$(LOADER_CODE32_SELECTOR << 16), %edx	// 0x08 in the start-up GDT too
	movl	%edx, 0(%ebx)
	andl	$0xffff0000, %eax
	orl	$GATE32_INTERRUPT_PRESENT, %eax
	movl	%eax, 4(%ebx)
	popl	%edx
	popl	%ebx
	ret
	.size gate_write32, . - gate_write32

// vc_gate_install32: puts vc_cpuid_stub32 at vector 29 and loads the table.
// Keeps every register but %eax.
	.globl vc_gate_install32
	.hidden vc_gate_install32
	.type vc_gate_install32, @function
vc_gate_install32:
	pushl	%ecx
	pushl	%edx
	call	1f
1:	popl	%edx			// run address of 1b
	leal	(vc_gate_table32 - 1b)(%edx), %ecx
	leal	(vc_cpuid_stub32 - 1b)(%edx), %eax
	pushl	%edx
	movl	$VC_VECTOR, %edx
	call	gate_write32
	popl	%edx
	leal	(vc_gate_table32_desc - 1b)(%edx), %eax
	movl	%ecx, 2(%eax)
	lidt	(%eax)
	popl	%edx
	popl	%ecx
	ret
	.size vc_gate_install32, . - vc_gate_install32

	.data
	.balign 8
	.globl vc_gate_table32
	.hidden vc_gate_table32
	.type vc_gate_table32, @object
vc_gate_table32:
	.fill	32, 8, 0
	.size vc_gate_table32, . - vc_gate_table32

	.balign 8
	.type vc_gate_table32_desc, @object
vc_gate_table32_desc:
	.word	VC_GATE_TABLE32_LIMIT	// 32 gates
	.long	0			// base, filled at run time
	.size vc_gate_table32_desc, . - vc_gate_table32_desc

	.section .note.GNU-stack, "", @progbits
