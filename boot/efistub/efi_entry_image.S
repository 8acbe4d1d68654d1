// The ways in from 64-bit UEFI firmware and from loaders that use the
// handover protocol (the 32-bit roads continue in mixed_mode_image.S). All
// end in efi_stub_entry(handle, system table, page or 0), which never
// returns.
//
// The image runs where the firmware's PE loader (or the handover loader)
// put it; everything here addresses the image RIP-relative.

// ---------------------------------------------------------------------------
// firmware_launch_start: the PE entry point. UEFI x64 convention [UEFI 2.10
// §2.3.4]: image handle in RCX, system table in RDX, RSP 8 below a 16-byte
// boundary. The firmware's PE loader has zero-filled the image's
// uninitialised data (the data section is larger in memory than in the
// file), so nothing needs clearing.
// ---------------------------------------------------------------------------
	.section .text.efi_entry, "ax"
	.code64
	.globl firmware_launch_start
	.hidden firmware_launch_start
	.type firmware_launch_start, @function
firmware_launch_start:
	// Three pushes leave the stack 16-byte aligned at the calls; RBX and
	// R12 carry the handle and the table across the first call.
	pushq	%rbp
	pushq	%rbx
	pushq	%r12
	movq	%rcx, %rbx
	movq	%rdx, %r12
	call	fw_call_path_init
	movq	%rbx, %rdi
	movq	%r12, %rsi
	xorl	%edx, %edx
	call	efi_stub_entry
	// efi_stub_entry ends in the kernel core or in the firmware's Exit.
1:	hlt
	jmp	1b
	.size firmware_launch_start, . - firmware_launch_start

// ---------------------------------------------------------------------------
// The handover entries. The header names the 32-bit one by
// setup_header.handover_offset; the 64-bit one lies 0x200 after it.
// ---------------------------------------------------------------------------
	.section .text.efi_handover, "ax"
	.balign 16

	// handover32_entry: a loader using the 32-bit handover protocol calls
	// here in 32-bit protected mode, paging off or identity mapped, cdecl:
	// handle, system table and its boot_params page on the stack. It may
	// have left anything in the image's uninitialised data: clear it (with
	// 32-bit stores) before anything reads it, up to the page-table pool.
	.code32
	.globl handover32_entry
	.hidden handover32_entry
	.type handover32_entry, @function
handover32_entry:
	cld
	call	1f
1:	popl	%ebp
	leal	(image_data_end - 1b)(%ebp), %edi
	leal	(page_table_area - 1b)(%ebp), %ecx
	subl	%edi, %ecx
	shrl	$2, %ecx
	xorl	%eax, %eax
	rep stosl
	// Drop the return address: the stack now holds handle, system table
	// and page, as mixed_mode_start expects the first two.
	popl	%eax
	movl	8(%esp), %edx
	jmp	mixed_mode_start
	.size handover32_entry, . - handover32_entry
	.code64

	// Nothing else may land in the rest of the 0x200 bytes unnoticed.
	.fill 0x200 - (. - handover32_entry), 1, 0xcc

	// The loader calls here with the System V AMD64 convention: handle in
	// RDI, system table in RSI, its boot_params page in RDX.
	.globl handover64_entry
	.hidden handover64_entry
	.type handover64_entry, @function
handover64_entry:
	jmp	handover64_start
	.size handover64_entry, . - handover64_entry

	.text
	.globl handover64_start
	.hidden handover64_start
	.type handover64_start, @function
handover64_start:
	cld
	movq	%rdi, %rbx
	movq	%rsi, %r12
	movq	%rdx, %r13
	// A handover loader need not have zero-filled the uninitialised data
	// as a PE loader does: clear it, from the end of the initialised data
	// up to the page-table pool (which is not cleared). Both ends are
	// page aligned.
	leaq	image_data_end(%rip), %rdi
	leaq	page_table_area(%rip), %rcx
	subq	%rdi, %rcx
	shrq	$3, %rcx
	xorl	%eax, %eax
	rep stosq
	// The loader's call left RSP 8 below a 16-byte boundary; align it
	// for the calls whatever the loader did.
	andq	$-16, %rsp
	call	fw_call_path_init
	movq	%rbx, %rdi
	movq	%r12, %rsi
	movq	%r13, %rdx
	call	efi_stub_entry
1:	hlt
	jmp	1b
	.size handover64_start, . - handover64_start

	.section .note.GNU-stack, "", @progbits
