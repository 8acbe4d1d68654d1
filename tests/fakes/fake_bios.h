// A fake PC BIOS and real-mode machine for host builds of the 16-bit setup
// program: a table of interrupt handlers over the register record, the
// program's segment registers, the memory it reaches outside its segment
// (fake low memory, and 64 KiB above 1 MiB behind a fake A20 gate), and
// hooks on port and MSR writes so that a test can model devices whose state
// changes (the A20 gate, a processor that reveals features after an MSR
// write). Port traffic itself goes to the fake processor's port tables,
// except the port-0x80 delay, which is only counted.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "boot/direct/setup16/setup16.h"

// Thrown by the host cr0_pe_jump: the program left real mode.
struct fake_pm_jump {
    uint32_t entry;
    uint32_t page;
};

struct fake_bios_call {
    uint8_t interrupt;
    int_register_frame in;
};

struct fake_bios_state {
    // Handlers by interrupt number. A call without a handler returns the
    // registers as they went in (so a reset record still has the carry set).
    std::map<uint8_t, std::function<void(int_register_frame &regs)>> handlers;
    std::vector<fake_bios_call> calls;
    // What the default teletype handler (int 0x10 AH=0x0e) printed.
    std::string screen;

    uint16_t ds = 0x1000;
    uint16_t fs = 0x2345;
    uint16_t gs = 0x3456;
    uint16_t sp = 0xfff0;
    uint16_t program_end = 0x6000;
    // The first sector and setup_header as the loader left them.
    std::vector<uint8_t> loaded_image = std::vector<uint8_t>(0x400, 0);

    // A20: with the gate off, addresses from 1 MiB wrap to 0.
    bool a20_on = false;
    std::vector<uint8_t> high_memory = std::vector<uint8_t>(0x10000, 0);

    std::function<void(uint16_t port, uint8_t value)> on_port_write;
    std::function<void(uint32_t msr, uint64_t value)> on_msr_write;
    uint64_t port_delays = 0;

    std::vector<uint32_t> far_calls;
    bool interrupts_off = false;
    int null_idt_loads = 0;
    std::vector<std::vector<uint8_t>> gdt_loads;  // the 6-byte images loaded

    // Objects the program handed to the BIOS by offset (data_offset).
    std::vector<const void *> objects;
};

fake_bios_state &fake_bios();
// Restores the defaults above with the teletype handler installed; also
// resets the fake processor and fake low memory.
void fake_bios_reset();

// The offset under which a program object is known to the fake BIOS, and
// the host memory behind segment:offset (the program's objects in the
// segment DS, fake low memory or the A20 model elsewhere).
uint16_t fake_bios_offset_of(const void *object);
void *fake_bios_pointer(uint16_t segment, uint16_t offset);

// The 20-bit (A20 off) or 21-bit (A20 on) view of a real-mode address.
uint8_t *fake_bios_linear(uint32_t linear);

// Handlers that answer int 0x15 AX=0xE820 from a list of entries: each call
// returns the entry named by EBX and the index of the next one (0 after the
// last).
std::function<void(int_register_frame &)> fake_bios_e820_handler(
    std::vector<boot_e820_entry> entries);
