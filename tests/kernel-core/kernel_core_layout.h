// Layout of the test kernel core's relocation check table, shared by its
// assembly, its report code and the host tests that unpack it.
//
// The table lies in the data segment and starts with an 8-byte magic so a
// host test can find it in an unpacked image without symbols. Each relocated
// entry pairs an absolute reference (which the unpacker relocates) with a
// PC-relative offset to the same target (which it must leave alone), so the
// kernel core can compute where the target runs and what the relocated value
// should be.
#pragma once

#define KC_TABLE_MAGIC_TEXT "VKCRELOC"

// Header: magic (8), 64-bit entry count (4), 32-bit entry count (4), bytes of
// the unrelocated block (4), reserved (4).
#define KC_TABLE_HEADER_SIZE 24
#define KC_TABLE_COUNT64_OFFSET 8
#define KC_TABLE_COUNT32_OFFSET 12
#define KC_TABLE_UNRELOC_SIZE_OFFSET 16

// A 64-bit entry: u64 absolute reference, i64 offset from the second field to
// the target. A 32-bit entry: u32 sign-extended absolute reference, u32 0,
// i64 offset as before. The unrelocated block follows the 32-bit entries.
#define KC_ENTRY_SIZE 16
#define KC_ENTRY_PC_OFFSET 8

#define KC_RELOC64_COUNT 7
#define KC_RELOC32_COUNT 6

// The unrelocated block: five u64 slots (the 32-bit PC-relative value is
// stored in the low half of its slot).
#define KC_UNRELOC_ABS_TEXT_TO_DATA 0
#define KC_UNRELOC_ABS_TEXT_TO_BSS 8
#define KC_UNRELOC_CONSTANT 16
#define KC_UNRELOC_PC64_TO_BSS 24
#define KC_UNRELOC_PC32_TO_DATA 32
#define KC_UNRELOC_SIZE 40

// A field that looks like a kernel address but is not a relocation target.
#define KC_UNRELOC_CONSTANT_VALUE 0xffffffff81234567

// Exit codes written to the isa-debug-exit port (QEMU exits with
// (code << 1) | 1).
#define KC_EXIT_OK 0x10
#define KC_EXIT_RELOCATION_MISMATCH 0x11
#define KC_EXIT_FAULT 0x12

#define KC_DEBUG_EXIT_PORT 0xf4
#define KC_COM1_PORT 0x3f8
