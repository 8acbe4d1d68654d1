// Real-mode machine code of the setup program: the entry, the BIOS call
// routine, the halt, the switch into protected mode and the small machine
// operations of machine16.h.
//
// The C++ code is compiled with -m16: 32-bit instructions in a 16-bit code
// segment, the i386 cdecl convention with 32-bit return addresses (calll /
// retl), arguments from 4(%esp). Everything lives in one segment with
// CS = DS = ES = SS and the high half of ESP zero.

#include "boot/direct/setup16/setup16_defs.h"

	.code16

// ---------------------------------------------------------------------------
// The head of the image as this program sees it: the first sector and
// setup_header. The image build tool writes the PE headers and the header
// fields over these bytes; the program keeps only the jump at 0x200, the
// offset of its version text and the end of its heap, which the tool leaves
// as linked.

	.section .setup_head, "a"
	.fill SETUP16_JUMP, 1, 0
	.byte 0xeb, setup_entry - 1f		// the jump to the code
1:	.fill SETUP16_KERNEL_VERSION - (SETUP16_JUMP + 2), 1, 0
	.word setup_version_text - SETUP16_JUMP	// setup_header.kernel_version
	.fill SETUP16_HEAP_END_PTR - (SETUP16_KERNEL_VERSION + 2), 1, 0
	.word _end + SETUP16_HEAP_SIZE - SETUP16_HEAP_END_BIAS	// setup_header.heap_end_ptr
	.fill SETUP16_CODE_START - (SETUP16_HEAP_END_PTR + 2), 1, 0

// The last word of the initialised data (the linker script puts it last):
// present only when the loader loaded every sector of the program.
	.section .setup_end_marker, "aw"
	.balign 4
	.globl setup_end_marker
setup_end_marker:
	.long SETUP16_END_MARKER

	.section .rodata.setup_version_text, "a"
	.globl setup_version_text
setup_version_text:
	.asciz "Velto boot front end"

// ---------------------------------------------------------------------------
// Entry, at 0x26c. DS is the segment holding the image, SS:SP anything.

	.section .entrytext, "ax"
	.globl setup_entry
	.type setup_entry, @function
setup_entry:
	movw	%ds, %ax
	movw	%ax, %es
	cld

	// A loader that shares its stack segment with us keeps its stack top.
	// Otherwise the top is 1 KiB above the heap end (or above the program
	// end, with no heap), 0 when that carries past the segment.
	movw	%ss, %dx
	cmpw	%ax, %dx
	movw	%sp, %dx
	je	2f
	movw	$_end, %dx
	testb	$SETUP16_LOADFLAG_CAN_USE_HEAP, SETUP16_LOADFLAGS
	jz	1f
	movw	SETUP16_HEAP_END_PTR, %dx
1:	addw	$SETUP16_STACK_SIZE, %dx
	jnc	2f
	xorw	%dx, %dx
2:	andw	$~3, %dx
	jnz	3f
	movw	$0xfffc, %dx
3:	movw	%ax, %ss
	movzwl	%dx, %esp
	sti

	// CS = DS from here on.
	pushw	%ds
	pushw	$4f
	lretw
4:
	cmpl	$SETUP16_END_MARKER, setup_end_marker
	jne	setup_bad_signature

	// Clear the zero-initialised area in whole words.
	movw	$__bss_start, %di
	movw	$_end+3, %cx
	subw	%di, %cx
	shrw	$2, %cx
	xorl	%eax, %eax
	rep stosl

	calll	setup_run

setup_bad_signature:
	// The loader loaded too few sectors: the zero-initialised area was
	// never cleared, so the serial port is switched off by hand and the
	// message goes to the BIOS screen alone.
	movl	$0, uart_base_port
	pushl	$setup_bad_signature_text
	calll	setup_tty_string
	addl	$4, %esp
	jmp	setup_halt

setup_bad_signature_text:
	.byte 0x07
	.asciz "No setup signature found...\n"

	.globl setup_halt
	.type setup_halt, @function
setup_halt:
1:	hlt
	jmp	1b

// ---------------------------------------------------------------------------
// bios_call(interrupt, const int_register_frame *in, int_register_frame *out)
//
// The INT instruction's operand is the interrupt number last used; a new
// number is written into it, and a jump makes the processor fetch the
// changed instruction afresh.

	.section .text.bios_call, "ax"
	.globl bios_call
	.type bios_call, @function
bios_call:
	movb	4(%esp), %al
	cmpb	%al, bios_call_int+1
	je	1f
	movb	%al, bios_call_int+1
	jmp	1f
1:
	pushfl
	pushw	%fs
	pushw	%gs
	pushal
	// 40 bytes saved: in at 48(%esp), out at 52(%esp).
	subl	$44, %esp
	movl	92(%esp), %esi
	movl	%esp, %edi
	movl	$11, %ecx
	rep movsl
	popal				// edi .. eax; the esp slot is skipped
	popw	%gs
	popw	%fs
	popw	%es
	popw	%ds
	popfl				// the record's flags, interrupt flag and all
bios_call_int:
	int	$0
	pushfl
	pushw	%ds
	pushw	%es
	pushw	%fs
	pushw	%gs
	pushal
	cld
	movzwl	%sp, %esp
	movw	%cs, %ax
	movw	%ax, %ds
	movw	%ax, %es
	// The record of the registers after the call is at (%esp).
	movl	96(%esp), %edi
	andl	%edi, %edi
	jz	2f
	movl	%esp, %esi
	movl	$11, %ecx
	rep movsl
2:	addl	$44, %esp
	popal
	popw	%gs
	popw	%fs
	popfl
	retl

// ---------------------------------------------------------------------------
// Small machine operations.

	.section .text.machine16, "ax"

	.globl io_read_byte
io_read_byte:
	movw	4(%esp), %dx
	inb	%dx, %al
	movzbl	%al, %eax
	retl

	.globl io_write_byte
io_write_byte:
	movb	4(%esp), %al
	movw	8(%esp), %dx
	outb	%al, %dx
	retl

	.globl io_write_word
io_write_word:
	movw	4(%esp), %ax
	movw	8(%esp), %dx
	outw	%ax, %dx
	retl

	.globl current_ds
current_ds:
	movw	%ds, %ax
	movzwl	%ax, %eax
	retl

	.globl current_fs
current_fs:
	movw	%fs, %ax
	movzwl	%ax, %eax
	retl

	.globl current_gs
current_gs:
	movw	%gs, %ax
	movzwl	%ax, %eax
	retl

	.globl current_sp
current_sp:
	movzwl	%sp, %eax
	retl

	// data_offset(object): in this segment a pointer is its offset.
	.globl data_offset
data_offset:
	movzwl	4(%esp), %eax
	retl

	// segment_pointer(offset): the object at an offset of this segment.
	.globl segment_pointer
segment_pointer:
	movzwl	4(%esp), %eax
	retl

	.globl program_end_offset
program_end_offset:
	movl	$_end, %eax
	retl

	// The loaded image starts at offset 0 of the segment.
	.globl loaded_image_start
loaded_image_start:
	xorl	%eax, %eax
	retl

	// far_read_byte(segment, offset)
	.globl far_read_byte
far_read_byte:
	pushw	%fs
	movw	6(%esp), %fs
	movzwl	10(%esp), %ecx
	movzbl	%fs:(%ecx), %eax
	popw	%fs
	retl

	// far_read_u16(segment, offset)
	.globl far_read_u16
far_read_u16:
	pushw	%fs
	movw	6(%esp), %fs
	movzwl	10(%esp), %ecx
	movzwl	%fs:(%ecx), %eax
	popw	%fs
	retl

	// far_write_u16(segment, offset, value)
	.globl far_write_u16
far_write_u16:
	pushw	%fs
	movw	6(%esp), %fs
	movzwl	10(%esp), %ecx
	movw	14(%esp), %ax
	movw	%ax, %fs:(%ecx)
	popw	%fs
	retl

	// far_read_u32(segment, offset)
	.globl far_read_u32
far_read_u32:
	pushw	%fs
	movw	6(%esp), %fs
	movzwl	10(%esp), %ecx
	movl	%fs:(%ecx), %eax
	popw	%fs
	retl

	// far_write_u32(segment, offset, value)
	.globl far_write_u32
far_write_u32:
	pushw	%fs
	movw	6(%esp), %fs
	movzwl	10(%esp), %ecx
	movl	14(%esp), %eax
	movl	%eax, %fs:(%ecx)
	popw	%fs
	retl

	// cpuid_call(leaf, subleaf, regs[4])
	.globl cpuid_call
cpuid_call:
	pushl	%ebx
	pushl	%edi
	movl	12(%esp), %eax
	movl	16(%esp), %ecx
	cpuid
	movl	20(%esp), %edi
	movl	%eax, (%edi)
	movl	%ebx, 4(%edi)
	movl	%ecx, 8(%edi)
	movl	%edx, 12(%edi)
	popl	%edi
	popl	%ebx
	retl

	// msr_read(msr) -> EDX:EAX
	.globl msr_read
msr_read:
	movl	4(%esp), %ecx
	rdmsr
	retl

	// msr_write(msr, value)
	.globl msr_write
msr_write:
	movl	4(%esp), %ecx
	movl	8(%esp), %eax
	movl	12(%esp), %edx
	wrmsr
	retl

	.globl cr0_read
cr0_read:
	movl	%cr0, %eax
	retl

	.globl cr0_write
cr0_write:
	movl	4(%esp), %eax
	movl	%eax, %cr0
	retl

	// fpu_probe(status_word *, control_word *)
	.globl fpu_probe
fpu_probe:
	movl	4(%esp), %eax
	movl	8(%esp), %edx
	fninit
	fnstsw	(%eax)
	fnstcw	(%edx)
	retl

	.globl spin_pause
spin_pause:
	pause
	retl

	.globl interrupts_off
interrupts_off:
	cli
	retl

	// realmode_far_call(segment << 16 | offset): the boot loader's routine
	// may change any register.
	.globl realmode_far_call
realmode_far_call:
	pushal
	pushw	%ds
	pushw	%es
	movl	40(%esp), %eax
	pushl	%eax
	movw	%sp, %bx
	lcallw	*%ss:(%bx)
	movzwl	%sp, %esp
	addl	$4, %esp
	popw	%es
	popw	%ds
	popal
	retl

	.globl idt_load_null
idt_load_null:
	lidtl	null_idt_pointer
	retl

	// gdt_load(const table_register_image *)
	.globl gdt_load
gdt_load:
	movl	4(%esp), %eax
	lgdtl	(%eax)
	retl

	.section .rodata.null_idt_pointer, "a"
	.balign 4
null_idt_pointer:
	.word 0
	.long 0

// ---------------------------------------------------------------------------
// cr0_pe_jump(entry, page): never returns.

	.section .text.cr0_pe_jump, "ax"
	.globl cr0_pe_jump
	.type cr0_pe_jump, @function
cr0_pe_jump:
	movl	4(%esp), %eax			// kept through the jump
	movl	8(%esp), %esi
	// The far jump's offset becomes the linear address of the landing.
	xorl	%ebx, %ebx
	movw	%cs, %bx
	shll	$4, %ebx
	addl	%ebx, cr0_pe_jump_offset
	jmp	1f
1:	movw	$SETUP16_DATA_SELECTOR, %cx
	movw	$SETUP16_TSS_SELECTOR, %di
	movl	%cr0, %edx
	orb	$1, %dl				// PE, nothing else
	movl	%edx, %cr0
	.byte	0x66, 0xea			// ljmpl $SETUP16_CODE_SELECTOR, $flat32_arrival
cr0_pe_jump_offset:
	.long	flat32_arrival
	.word	SETUP16_CODE_SELECTOR

	.code32
flat32_arrival:
	movl	%ecx, %ds
	movl	%ecx, %es
	movl	%ecx, %fs
	movl	%ecx, %gs
	movl	%ecx, %ss
	addl	%ebx, %esp			// the same stack, by its linear address
	ltr	%di
	xorl	%ecx, %ecx
	xorl	%edx, %edx
	xorl	%ebx, %ebx
	xorl	%ebp, %ebp
	xorl	%edi, %edi
	lldt	%cx
	jmpl	*%eax
	.code16
