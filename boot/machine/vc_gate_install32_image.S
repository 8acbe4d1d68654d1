// FIXME: the 32-bit #VC gate is not written yet. CPUID outside an SEV-ES
// guest raises no #VC, so the 32-bit entry needs no gate.

	.text
	.code32

	.globl vc_gate_install32
	.hidden vc_gate_install32
	.type vc_gate_install32, @function
vc_gate_install32:
	ret
	.size vc_gate_install32, . - vc_gate_install32

	.section .note.GNU-stack, "", @progbits
