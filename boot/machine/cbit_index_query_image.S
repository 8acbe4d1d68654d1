// FIXME: the encryption-bit query is not written yet: the answer outside an
// SEV guest, %eax = 0 (no encryption bit).

	.text
	.code32

	.globl cbit_index_query
	.hidden cbit_index_query
	.type cbit_index_query, @function
cbit_index_query:
	xorl	%eax, %eax
	ret
	.size cbit_index_query, . - cbit_index_query

	.section .note.GNU-stack, "", @progbits
