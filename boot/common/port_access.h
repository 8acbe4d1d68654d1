// The table through which every port access of the 64-bit loader goes.
//
// The direct road fills it with the plain port instructions; in an Intel TDX
// guest those are then replaced by hypervisor calls, because a port
// instruction there would trap. The UEFI road leaves the table empty, so
// every entry may be null and callers go through the checked helpers below,
// which never call an empty entry.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Both write entries take the value first and the port second; every
// replacement keeps these signatures.
struct port_access_ops {
    uint8_t (*read_byte)(uint16_t port);
    void (*write_byte)(uint8_t value, uint16_t port);
    void (*write_word)(uint16_t value, uint16_t port);
};

static_assert(offsetof(port_access_ops, read_byte) == 0);
static_assert(offsetof(port_access_ops, write_byte) == 8);
static_assert(offsetof(port_access_ops, write_word) == 16);
static_assert(sizeof(port_access_ops) == 24);

// Zero at start (no static initialiser: the image carries no data
// relocations, so the addresses are stored at run time).
extern port_access_ops port_access_table;

// Stores the plain port instructions (port_read_byte, port_write_byte,
// port_write_word) in the table.
void install_default_port_access();

// True when both byte entries are filled, which is what a read-modify-write
// sequence such as the timer latch needs.
[[nodiscard]] bool port_access_bytes_available();

// Checked calls: an empty entry is skipped; an empty read gives 0xff, what a
// port with nothing behind it reads as.
[[nodiscard]] uint8_t port_access_read_byte(uint16_t port);
void port_access_write_byte(uint8_t value, uint16_t port);
void port_access_write_word(uint16_t value, uint16_t port);
