// Constants of the setup program that its machine code needs as well as its
// C++; setup16.h checks them against the page layout.
#pragma once

// Offsets in the segment of the header fields the entry reads before any
// C++ runs (the header lies at 0x1f1 of the loaded image).
#define SETUP16_LOADFLAGS 0x211       // setup_header.loadflags
#define SETUP16_HEAP_END_PTR 0x224    // setup_header.heap_end_ptr
#define SETUP16_KERNEL_VERSION 0x20e  // setup_header.kernel_version
#define SETUP16_LOADFLAG_CAN_USE_HEAP 0x80

// The real-mode entry: the jump at 0x200 leads to the code at 0x26c.
#define SETUP16_JUMP 0x200
#define SETUP16_CODE_START 0x26c

// The word that ends the initialised data, and the stack kept below the
// stack top.
#define SETUP16_END_MARKER 0x5a5aaa55
#define SETUP16_STACK_SIZE 0x400
// The heap the header offers above the program end: setup_header.heap_end_ptr
// is the program end plus this, minus 0x200 (the protocol counts it from
// there), as linked.
#define SETUP16_HEAP_SIZE 0x800
#define SETUP16_HEAP_END_BIAS 0x200

// Selectors of the boot descriptor table.
#define SETUP16_CODE_SELECTOR 0x10
#define SETUP16_DATA_SELECTOR 0x18
#define SETUP16_TSS_SELECTOR 0x20
