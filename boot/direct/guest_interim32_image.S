// 32-bit pieces of SEV guest support that the 32-bit entry calls.
//
// FIXME: SEV support is not written yet. Until it is, these take the "not a
// guest" path: no #VC gate is installed (CPUID outside an SEV-ES guest raises
// no #VC), no encryption bit is reported, and there is nothing to read back.
// They are weak so that the real routines replace them.

	.text
	.code32

	.weak vc_gate_install32
	.type vc_gate_install32, @function
vc_gate_install32:
	ret
	.size vc_gate_install32, . - vc_gate_install32

	// Returns the encryption-bit position in %eax; 0: none.
	.weak cbit_index_query
	.type cbit_index_query, @function
cbit_index_query:
	xorl	%eax, %eax
	ret
	.size cbit_index_query, . - cbit_index_query

	.weak encryption_readback_check32
	.type encryption_readback_check32, @function
encryption_readback_check32:
	ret
	.size encryption_readback_check32, . - encryption_readback_check32
