// Mixed mode: the image's 64-bit stub on 32-bit UEFI firmware.
//
// The two 32-bit ways in (the .compat entry and the 32-bit handover entry)
// end in mixed_mode_start, which copies the firmware's GDT onto the
// firmware's stack with a 64-bit code descriptor behind it, identity-maps
// the first 4 GiB with the six pages of mixed_mode_tables, enters long mode
// and far-jumps into efi_stub_entry. From then on every firmware call goes
// through call_32bit_firmware, which far-calls thunk32_body in the
// firmware's own 32-bit code segment; that leaves long mode, calls the
// function (cdecl, paging off) and comes back. CR3 never changes while the
// firmware is 32-bit, so the same tables serve every return into long mode.
//
// Everything here runs below 4 GiB: the image, the firmware's stack and the
// tables. 32-bit code finds its run address by a call to the next
// instruction; 64-bit code addresses the image RIP-relative.

	.set	msr_efer, 0xc0000080
	.set	efer_lme, 0x100
	.set	cr0_pg, 0x80000000
	.set	cr4_pae, 0x20
	.set	cpuid_long_mode_bit, 29
	.set	efi_unsupported_32, 0x80000003
	// 64-bit code: base 0, limit 0xfffff in 4 KiB units, present, ring 0,
	// execute/read, L set, D clear.
	.set	code64_descriptor_low, 0x0000ffff
	.set	code64_descriptor_high, 0x00af9b00
	// Directory entries map 2 MiB pages (present, writable, large); the
	// pointer and top-level entries are present and writable.
	.set	pde_large_flags, 0x83
	.set	table_flags, 0x03
	.set	directory_entries, 2048

// ---------------------------------------------------------------------------
// Data. fw_wordsize_64 (fw_call.cpp) and thunk_far_target are set once, by
// mixed_mode_start, before any firmware call.
// ---------------------------------------------------------------------------
	.section .data.mixed_mode, "aw"
	.balign 8
	// Far pointer {u32 offset, u16 selector} to thunk32_body. The file holds
	// the distance from this field to thunk32_body; mixed_mode_start adds
	// the field's run-time address and the firmware's code selector.
	.globl thunk_far_target
	.hidden thunk_far_target
	.type thunk_far_target, @object
thunk_far_target:
	.long	thunk32_body - thunk_far_target
	.word	0
	.size thunk_far_target, . - thunk_far_target

	// Four directory pages, one pointer page and one top-level page, in the
	// zero-filled data area: only the low halves of the entries are
	// written, the high halves stay 0.
	.section .bss.mixed_mode_tables, "aw", @nobits
	.balign 4096
	.globl mixed_mode_tables
	.hidden mixed_mode_tables
	.type mixed_mode_tables, @object
mixed_mode_tables:
	.skip	6 * 4096
	.size mixed_mode_tables, . - mixed_mode_tables

	.text
	.code32

// ---------------------------------------------------------------------------
// firmware_launch_start32: the entry named by the .compat table. 32-bit
// firmware calls it cdecl with handle and system table on the stack.
// ---------------------------------------------------------------------------
	.globl firmware_launch_start32
	.hidden firmware_launch_start32
	.type firmware_launch_start32, @function
firmware_launch_start32:
	pushl	%ebx
	// Leaf 0x80000001 means something only if the processor has it.
	movl	$0x80000000, %eax
	cpuid
	cmpl	$0x80000001, %eax
	jb	1f
	movl	$0x80000001, %eax
	cpuid
	btl	$cpuid_long_mode_bit, %edx
	jnc	1f
	// Drop the saved EBX and the return address: handle and system table
	// are now at the top of the stack. No page.
	addl	$8, %esp
	xorl	%edx, %edx
	jmp	mixed_mode_start
	// No long mode: tell the firmware, having changed nothing.
1:	popl	%ebx
	movl	$efi_unsupported_32, %eax
	ret
	.size firmware_launch_start32, . - firmware_launch_start32

// ---------------------------------------------------------------------------
// mixed_mode_start: from the two 32-bit entries only. EDX holds the page
// (or 0); handle and system table are the two u32 values at ESP.
// ---------------------------------------------------------------------------
	.globl mixed_mode_start
	.hidden mixed_mode_start
	.type mixed_mode_start, @function
mixed_mode_start:
	cld
	call	1f
1:	popl	%ebp
	// 1. The entry stack: handle at 0, system table at 4.
	movl	%esp, %ebx
	// 2. The firmware's GDT register; size = limit + 1, whole descriptors.
	subl	$8, %esp
	sgdtl	(%esp)
	movzwl	(%esp), %ecx
	incl	%ecx
	andl	$-8, %ecx
	movl	2(%esp), %esi
	// 3. The copy, 16-byte aligned below.
	subl	%ecx, %esp
	andl	$-16, %esp
	movl	%esp, %edi
	movl	%ecx, %eax
	rep movsb
	// 4. The 64-bit code descriptor right behind the copy: selector = size.
	movl	$code64_descriptor_low, (%esp,%eax)
	movl	$code64_descriptor_high, 4(%esp,%eax)
	// 5. {u16 limit, u32 base, u16 size} below the copy; load the first six.
	movl	%esp, %ecx
	subl	$8, %esp
	leal	7(%eax), %esi
	movw	%si, (%esp)
	movl	%ecx, 2(%esp)
	movw	%ax, 6(%esp)
	lgdtl	(%esp)
	// 6. The firmware is 32-bit from now on; the thunk's far pointer
	// becomes absolute and names the firmware's code segment.
	movb	$0, (fw_wordsize_64 - 1b)(%ebp)
	leal	(thunk_far_target - 1b)(%ebp), %ecx
	addl	%ecx, (%ecx)
	movw	%cs, %ax
	movw	%ax, 4(%ecx)
	// 7. Paging off.
	movl	%cr0, %eax
	andl	$~cr0_pg, %eax
	movl	%eax, %cr0
	// 8. The identity map of the first 4 GiB.
	leal	(mixed_mode_tables - 1b)(%ebp), %edi
	xorl	%ecx, %ecx
	movl	$pde_large_flags, %eax
2:	movl	%eax, (%edi,%ecx,8)
	addl	$0x200000, %eax
	incl	%ecx
	cmpl	$directory_entries, %ecx
	jb	2b
	leal	table_flags(%edi), %eax
	xorl	%ecx, %ecx
3:	movl	%eax, 0x4000(%edi,%ecx,8)
	addl	$0x1000, %eax
	incl	%ecx
	cmpl	$4, %ecx
	jb	3b
	leal	(0x4000 + table_flags)(%edi), %eax
	movl	%eax, 0x5000(%edi)
	leal	0x5000(%edi), %eax
	movl	%eax, %cr3
	// 9. Long mode (compatibility mode until the far jump).
	call	enter_long_mode
	// 10. The far pointer {efi_stub_entry's way in, selector = size}; the
	// arguments in the first three System V registers.
	leal	(mixed_mode_enter64 - 1b)(%ebp), %eax
	movl	%eax, 2(%esp)
	movl	(%ebx), %edi
	movl	4(%ebx), %esi
	ljmpl	*2(%esp)
	.size mixed_mode_start, . - mixed_mode_start

// ---------------------------------------------------------------------------
// enter_long_mode: CR3 already names a 4-level table. Keeps every register;
// leaves interrupts off.
// ---------------------------------------------------------------------------
	.globl enter_long_mode
	.hidden enter_long_mode
	.type enter_long_mode, @function
enter_long_mode:
	pushl	%eax
	pushl	%ecx
	pushl	%edx
	movl	%cr4, %eax
	orl	$cr4_pae, %eax
	movl	%eax, %cr4
	movl	$msr_efer, %ecx
	rdmsr
	orl	$efer_lme, %eax
	wrmsr
	cli
	movl	%cr0, %eax
	orl	$cr0_pg, %eax
	movl	%eax, %cr0
	popl	%edx
	popl	%ecx
	popl	%eax
	ret
	.size enter_long_mode, . - enter_long_mode

// ---------------------------------------------------------------------------
// thunk32_body: entered by call_32bit_firmware's far call, in compatibility
// mode. EDI = function, ESI, EDX, ECX, EAX, EBP = slots 1 to 5, EBX = the
// caller's frame with slots 6 to 8 in the low halves of its three u64 at
// 56, 64 and 72. Returns the function's result in EAX.
// ---------------------------------------------------------------------------
	.globl thunk32_body
	.hidden thunk32_body
	.type thunk32_body, @function
thunk32_body:
	pushl	72(%ebx)
	pushl	64(%ebx)
	pushl	56(%ebx)
	pushl	%ebp
	pushl	%eax
	pushl	%ecx
	pushl	%edx
	pushl	%esi
	// Out of long mode: paging off first, then EFER.LME.
	movl	%cr0, %eax
	andl	$~cr0_pg, %eax
	movl	%eax, %cr0
	movl	$msr_efer, %ecx
	rdmsr
	andl	$~efer_lme, %eax
	wrmsr
	call	*%edi
	// EBX, ESI, EDI and EBP survive a cdecl call.
	movl	%eax, %esi
	call	enter_long_mode
	addl	$32, %esp
	movl	%esi, %eax
	lretl
	.size thunk32_body, . - thunk32_body

	.code64

// ---------------------------------------------------------------------------
// mixed_mode_enter64: the far jump of mixed_mode_start lands here in 64-bit
// mode. The upper halves of the registers written in 32-bit code are not
// defined after the switch: clear them, then continue in efi_stub_entry.
// ---------------------------------------------------------------------------
	.type mixed_mode_enter64, @function
mixed_mode_enter64:
	movl	%esp, %esp
	movl	%edi, %edi
	movl	%esi, %esi
	movl	%edx, %edx
	jmp	efi_stub_entry
	.size mixed_mode_enter64, . - mixed_mode_enter64

// ---------------------------------------------------------------------------
// call_32bit_firmware(function, a1 .. a8) -> u32 result (System V: function
// in EDI, a1-a5 in RSI, RDX, RCX, R8, R9, a6-a8 on the caller's stack).
// The frame pointer is kept in EBX across the far call, so the stack must
// lie below 4 GiB, as the firmware's stack does.
// ---------------------------------------------------------------------------
	.globl call_32bit_firmware
	.hidden call_32bit_firmware
	.type call_32bit_firmware, @function
call_32bit_firmware:
	// R8-R15 and the upper halves of all registers do not survive the
	// way out of long mode: keep every register the caller relies on.
	pushq	%rbp
	pushq	%rbx
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	movl	%esp, %ebx
	movl	%r8d, %eax
	movl	%r9d, %ebp
	lcalll	*thunk_far_target(%rip)
	movl	%ebx, %esp
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbx
	popq	%rbp
	ret
	.size call_32bit_firmware, . - call_32bit_firmware

	.section .note.GNU-stack, "", @progbits
