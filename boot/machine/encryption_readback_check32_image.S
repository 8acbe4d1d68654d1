// FIXME: the 32-bit encryption read-back check is not written yet. Without
// an encryption bit there is nothing to read back.

	.text
	.code32

	.globl encryption_readback_check32
	.hidden encryption_readback_check32
	.type encryption_readback_check32, @function
encryption_readback_check32:
	ret
	.size encryption_readback_check32, . - encryption_readback_check32

	.section .note.GNU-stack, "", @progbits
