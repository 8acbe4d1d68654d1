// The machine operations of the 16-bit setup program, as free functions.
//
// The real ones are the real-mode machine code in machine16_image.S; host
// tests link machine16_host.cpp, which answers from the shared fakes (the
// fake BIOS, the fake processor's CPUID, MSR and port tables, fake low
// memory). The program's logic reaches the machine only through these and
// through bios_call.
#pragma once

#include <stdint.h>

extern "C" {

// Plain port instructions: the defaults of the program's port-access table.
uint8_t io_read_byte(uint16_t port);
void io_write_byte(uint8_t value, uint16_t port);
void io_write_word(uint16_t value, uint16_t port);

// Segment registers and the stack pointer.
uint16_t current_ds();
uint16_t current_fs();
uint16_t current_gs();
uint16_t current_sp();

// Offset in the program's segment of one of its objects, as BIOS services
// take it (ES:DI, DS:SI). The segment is DS.
uint16_t data_offset(const void *object);
// The memory at an offset of the program's segment (DS): the heap above the
// program end.
void *segment_pointer(uint16_t offset);
// Offset of the program end (the end of its zero-initialised area).
uint16_t program_end_offset();
// The first sector and setup_header as the loader left them, at offset 0 of
// the segment.
const uint8_t *loaded_image_start();

// Memory outside the program's segment, by segment and offset.
uint8_t far_read_byte(uint16_t segment, uint16_t offset);
uint16_t far_read_u16(uint16_t segment, uint16_t offset);
void far_write_u16(uint16_t segment, uint16_t offset, uint16_t value);
uint32_t far_read_u32(uint16_t segment, uint16_t offset);
void far_write_u32(uint16_t segment, uint16_t offset, uint32_t value);

// CPUID with EAX = leaf, ECX = subleaf: regs = EAX, EBX, ECX, EDX.
void cpuid_call(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]);
uint64_t msr_read(uint32_t msr);
void msr_write(uint32_t msr, uint64_t value);
uint32_t cr0_read();
void cr0_write(uint32_t value);
// FNINIT, then FNSTSW and FNSTCW into the words (pre-set by the caller).
void fpu_probe(uint16_t *status_word, uint16_t *control_word);
void spin_pause();
void interrupts_off();

// Far call (offset in the low half, segment in the high half) to the boot
// loader's routine that stands in for the interrupt shut-off.
void realmode_far_call(uint32_t segment_offset);

// LIDT with a null table; LGDT with a 6-byte table-register image.
void idt_load_null();
void gdt_load(const void *pointer);

// Sets CR0.PE and jumps, with flat 32-bit segments, to entry with
// ESI = page. Never returns.
[[noreturn]] void cr0_pe_jump(uint32_t entry, uint32_t page);

}  // extern "C"
