// Port I/O. Modules never execute IN or OUT themselves: every port access is
// a service of the kernel core, which routes it to the device behind the port.
#pragma once

#include <velto/types.h>

extern "C" u8 port_in8(u16 port);
extern "C" void port_out8(u8 value, u16 port);
extern "C" u16 port_in16(u16 port);
extern "C" void port_out16(u16 value, u16 port);

[[nodiscard]] inline u8 inb_p(u64 port) {
    return port_in8(static_cast<u16>(port));
}

inline void outb_p(u8 value, u64 port) {
    port_out8(value, static_cast<u16>(port));
}

[[nodiscard]] inline u16 inw(u64 port) {
    return port_in16(static_cast<u16>(port));
}

inline void outw(u16 value, u64 port) {
    port_out16(value, static_cast<u16>(port));
}
