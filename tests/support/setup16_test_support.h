// Shared set-up of the setup program's host tests: each test starts from the
// fresh state of setup16_state.h.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "boot/base/fake_phys.h"
#include "boot/direct/setup16/machine16.h"
#include "boot/direct/setup16/setup16.h"
#include "boot/direct/setup16/video16.h"
#include "tests/fakes/cpu/fake_cpu.h"
#include "tests/fakes/fake_bios.h"
#include "tests/support/setup16_state.h"

class setup16_test : public ::testing::Test {
protected:
    void SetUp() override { setup16_state_reset(); }
};

// Places a NUL-terminated command line in fake low memory and names it in
// the program's page.
inline void set_command_line(const std::string &text, uint32_t address = 0x20000) {
    memcpy(fake_low_memory() + address, text.c_str(), text.size() + 1);
    setup_boot_params.hdr.cmd_line_ptr = address;
}

// The bytes written to one port, in order.
inline std::vector<uint16_t> writes_to(uint16_t port) {
    std::vector<uint16_t> values;
    for (const fake_port_write &w : fake_cpu().port_writes) {
        if (w.port == port) {
            values.push_back(w.value);
        }
    }
    return values;
}

// Calls of one BIOS function (interrupt and AH).
inline int bios_calls_of(uint8_t interrupt, uint8_t ah) {
    int n = 0;
    for (const fake_bios_call &c : fake_bios().calls) {
        if (c.interrupt == interrupt && high8(c.in.eax) == ah) {
            n++;
        }
    }
    return n;
}
