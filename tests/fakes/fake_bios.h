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
    std::function<void(uint16_t port, uint16_t value)> on_port_write_word;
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
// segment DS below the program end, fake low memory or the A20 model
// elsewhere, the heap above the program end included).
uint16_t fake_bios_offset_of(const void *object);
void *fake_bios_pointer(uint16_t segment, uint16_t offset);

// The 20-bit (A20 off) or 21-bit (A20 on) view of a real-mode address.
uint8_t *fake_bios_linear(uint32_t linear);

// Handlers that answer int 0x15 AX=0xE820 from a list of entries: each call
// returns the entry named by EBX and the index of the next one (0 after the
// last).
std::function<void(int_register_frame &)> fake_bios_e820_handler(
    std::vector<boot_e820_entry> entries);

// ---------------------------------------------------------------------------
// Disks: int 0x13 extension check (AH=0x41), drive parameters (AH=0x48),
// legacy geometry (AH=0x08) and the read of the first sector (AH=0x02).

struct fake_disk {
    uint8_t drive = 0x80;
    bool extensions = true;  // AH=0x41 answers BX=0xaa55
    uint8_t version = 0x30;  // AH of the extension check
    uint16_t interface = 0x0007;
    edd_device_params params{};  // what AH=0x48 writes (length included)
    bool geometry = true;        // AH=0x08 clears the carry
    uint8_t ch = 0x3f, cl = 0xff, dh = 0x0f;
    // The first sector; empty = the read fails. Reads copy min(its size,
    // the size the parameters report, or 512) bytes.
    std::vector<uint8_t> first_sector;
};

// A first sector with a disk signature at 0x1b8 and, when boot_signature,
// 0xaa55 at 0x1fe.
std::vector<uint8_t> fake_disk_sector(uint32_t disk_signature, bool boot_signature,
                                      uint32_t size = 512);

struct fake_disk_read {
    uint8_t drive;
    uint16_t es, bx;
};
// Answers int 0x13 from the disks; drives not listed fail every call. Each
// sector read is recorded in *reads when reads is not null.
std::function<void(int_register_frame &)> fake_bios_disk_handler(
    std::vector<fake_disk> disks, std::vector<fake_disk_read> *reads = nullptr);

// ---------------------------------------------------------------------------
// Video: the video BIOS (int 0x10) of a CGA, EGA or VGA with an optional
// VESA BIOS Extension, the VGA's registers behind their ports, and the BIOS
// data area's screen fields kept as a BIOS keeps them.

struct fake_vbe_mode {
    uint16_t number;
    uint16_t attributes;  // 0x99 + 0x02: linear colour graphics; 0x07 text
    uint16_t width, height;
    uint8_t bits_per_pixel = 0;
    uint8_t memory_model = 0;  // 4 packed pixel, 6 direct colour
    uint8_t planes = 1;
    uint16_t pitch = 0;
    uint32_t base = 0;
    uint8_t pages = 0;
    uint8_t layout[8] = {};  // red size/pos, green, blue, reserved
};

struct fake_text_mode {
    uint16_t columns;
    uint8_t rows;
    bool graphics = false;
};

struct fake_video_state {
    int kind = 2;  // 0 CGA/MDA/HGC, 1 EGA, 2 VGA
    uint16_t ega_bx = 0x0003;
    // BIOS modes the set call takes, with their geometry; any other mode
    // leaves the current one.
    std::map<uint8_t, fake_text_mode> modes = {
        {3, {80, 25}}, {7, {80, 25}}, {0x13, {40, 25, true}}};
    uint8_t mode = 3;
    uint16_t scan_lines = 400;  // of the next text mode set
    uint16_t character_height = 16;
    uint8_t cursor_start = 6, cursor_end = 7, cursor_row = 0, cursor_column = 0;
    std::vector<uint8_t> mode_sets;  // AL of every AH=0x00 call

    // VESA BIOS Extension (AX=0x4fxx), answered only when vbe is set.
    bool vbe = false;
    uint8_t signature[4] = {'V', 'E', 'S', 'A'};
    uint16_t vbe_version = 0x0300;
    uint32_t vbe_capabilities = 0;
    uint16_t vbe_memory_64k = 256;
    // The mode list as the BIOS stores it (the 0xffff end is the test's to
    // add or leave out) and where: in the controller block at list_offset,
    // else at linear list_linear (segment list_linear >> 4).
    std::vector<uint16_t> vbe_list;
    bool list_in_block = true;
    uint16_t list_offset = 0x22;
    uint32_t list_linear = 0xc0100;
    std::vector<fake_vbe_mode> vbe_modes;
    uint16_t vbe_mode_set = 0;  // BX of the last accepted AX=0x4f02
    bool dac_switchable = true;
    uint16_t pm_segment = 0, pm_offset = 0;  // AX=0x4f0a: 0 = unsupported
    uint32_t controller_block_writes = 512;  // bytes AX=0x4f00 writes

    // Registers: CRTC (index 0x3d4/0x3b4), miscellaneous output (write 0x3c2,
    // read 0x3cc), attribute mode control (0x3c0 index 0x10, read 0x3c1),
    // graphics miscellaneous (0x3ce index 6, read 0x3cf).
    uint8_t crtc[0x20] = {};
    uint8_t crtc_index = 0;
    uint8_t misc_output = 0x67;
    uint8_t attribute_index = 0;
    uint8_t graphics_index = 0;
};

fake_video_state &fake_video();
// Installs the video BIOS and the VGA ports over a fresh fake_video_state
// (after fake_bios_reset) and sets the current mode's BIOS data fields.
void fake_video_install();
// The 16-bit cell at row, column of the text screen at 0xb8000.
uint16_t fake_video_cell(uint32_t index);

// ---------------------------------------------------------------------------
// Keyboard (int 0x16 AH=0x00/0x01) and clock (int 0x1a AH=0x02). The stale
// keys wait from the start; the typed keys arrive once the program has once
// found no key waiting (after it dropped the stale ones), then wait in
// order. The clock's seconds move on by one at every reading. A key read
// with none waiting throws a std::string (the program would wait forever).
void fake_keyboard_install(std::vector<uint8_t> typed, std::vector<uint8_t> stale = {});
