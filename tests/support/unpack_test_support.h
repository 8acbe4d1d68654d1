// Helpers shared by the unpacker's tests and its fuzz target: the host state
// the unpacker uses, set back, and the serial output, the only place a
// halt's message shows on the host.
#pragma once

#include <stdint.h>

#include <string>

#include "boot/common/console.h"
#include "boot/common/heap.h"
#include "boot/common/port_access.h"
#include "tests/fakes/cpu/fake_cpu.h"

inline constexpr uint16_t unpack_test_uart = 0x3f8;

// The loader heap without bounds, as on the UEFI road, a fresh fake
// processor, and a console that writes to a UART the fake records.
inline void reset_unpack_machine() {
    loader_heap = {};
    fake_cpu_reset();
    install_default_port_access();
    uart_base_port = unpack_test_uart;
    screen_rows = 0;
    screen_columns = 0;
}

// The text sent to the UART, its CR LF turned back into LF.
inline std::string unpack_serial_text() {
    std::string s;
    for (const fake_port_write &w : fake_cpu().port_writes) {
        if (w.port == unpack_test_uart && w.width == 1 && w.value != '\r') {
            s.push_back(static_cast<char>(w.value));
        }
    }
    return s;
}

// The message as fatal_halt frames it, with the serial port's CR dropped.
inline std::string halted_with(const char *message) {
    return std::string("\n\n") + message + "\n\n -- System halted";
}
