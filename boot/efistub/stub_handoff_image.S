// The jump into the kernel core: its 64-bit entry with the boot_params page
// in RSI. Nothing of the stub runs again.
	.text
	.code64
	.globl kernel_core_jump
	.hidden kernel_core_jump
	.type kernel_core_jump, @function
kernel_core_jump:
	// RDI: the entry's address; RSI: the page (already in place).
	jmp	*%rdi
	.size kernel_core_jump, . - kernel_core_jump

	.section .note.GNU-stack, "", @progbits
