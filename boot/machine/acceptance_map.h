// The unaccepted-memory table in use and its bitmap.
//
// Bit i of the bitmap describes [phys_base + i * unit_size, + unit_size); a
// set bit means the unit is not accepted yet. Bit i is bit i % 8 of byte
// i / 8 (bit i % 64 of the little-endian word i / 64). The routines here
// read and write only the bytes that hold the bits they are asked about, so a
// bitmap whose length is not a whole number of words is never overrun.
#pragma once

#include <stdint.h>

#include "boot/common/setup_data.h"

// Physical address of the efi_unaccepted_memory table in use, or 0. The stub
// sets it when it finds or builds the table, the direct road when it finds
// the firmware's through the page's firmware information.
extern uint64_t acceptance_map;

// Fatal messages of a table that cannot be used.
inline constexpr const char message_unknown_table_version[] =
    "Unknown version of unaccepted memory table\n";
inline constexpr const char message_table_unit_zero[] =
    "Unaccepted memory table has a unit size of 0\n";
inline constexpr const char message_table_too_large[] =
    "Unaccepted memory table does not fit in the address space\n";
inline constexpr const char message_config_table_missing[] = "EFI config table not found.";

// Bytes from phys_base that the table describes (size * 8 * unit_size), or 0
// when that, the end of the covered memory or the end of the bitmap would
// pass 2^64 (a table that describes nothing).
[[nodiscard]] uint64_t acceptance_map_coverage(uint64_t table);

// Direct road: looks the table up among the firmware's configuration tables
// named by the page (active_boot_params). False without firmware
// information, without configuration tables (with a warning) or without the
// table; a table of another version, with a unit size of 0 or too large for
// the address space halts. Otherwise stores it in acceptance_map.
[[nodiscard]] bool locate_acceptance_map();

// Accepts, through memory_acceptance_dispatch, every unit of [start, start +
// size) that the table marks and clears those bits, one call per run of
// set bits, lowest first. Memory outside the table's coverage is left alone;
// nothing happens when acceptance_map is 0.
void accept_pending_range(uint64_t start, uint64_t size);

// Index of the first set (clear) bit in [first, bit_count), or bit_count when
// there is none, also when first >= bit_count.
[[nodiscard]] uint64_t scan_for_one_bit(const uint8_t *bitmap, uint64_t bit_count, uint64_t first);
[[nodiscard]] uint64_t scan_for_zero_bit(const uint8_t *bitmap, uint64_t bit_count, uint64_t first);

// Clear (set) bits first ... first + count - 1; count 0 changes nothing.
// Indices are 64-bit: tables of small units describe more than 2^32 units.
void bits_clear_range(uint8_t *bitmap, uint64_t first, uint64_t count);
void bits_set_range(uint8_t *bitmap, uint64_t first, uint64_t count);
