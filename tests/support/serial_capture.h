// Serial capture for host tests: console output goes to a UART whose bytes
// the fake processor records, and reads back as text. On the host a halt's
// message shows only there.
#pragma once

#include <stdint.h>

#include <string>

#include "boot/common/console.h"
#include "boot/common/port_access.h"
#include "tests/fakes/cpu/fake_cpu.h"

inline constexpr uint16_t test_uart = 0x3f8;

// Sends console output to a serial port whose bytes the fake CPU records.
inline void capture_serial() {
    install_default_port_access();
    uart_base_port = test_uart;
    fake_cpu().port_writes.clear();
}

// The text sent to the captured port, CR LF turned back into LF.
inline std::string serial_text() {
    std::string text;
    for (const fake_port_write &w : fake_cpu().port_writes) {
        if (w.port == test_uart && w.width == 1 && w.value != '\r') {
            text.push_back(static_cast<char>(w.value));
        }
    }
    return text;
}
