// Helpers shared by the unpacker's tests and its fuzz target: the host state
// the unpacker uses, set back, with the console on the captured serial port.
#pragma once

#include <stdint.h>

#include <string>

#include "boot/common/console.h"
#include "boot/common/heap.h"
#include "boot/common/port_access.h"
#include "tests/fakes/cpu/fake_cpu.h"
#include "tests/support/serial_capture.h"

// The loader heap without bounds, as on the UEFI road, a fresh fake
// processor, and a console that writes to a UART the fake records.
inline void reset_unpack_machine() {
    loader_heap = {};
    fake_cpu_reset();
    capture_serial();
    screen_rows = 0;
    screen_columns = 0;
}

// The message as fatal_halt frames it, with the serial port's CR dropped.
inline std::string halted_with(const char *message) {
    return std::string("\n\n") + message + "\n\n -- System halted";
}
