// What the placement and SRAT tests share: a page with a command line, the
// console on COM1 with every serial byte collected, and a random source that
// hands out the values a test queues.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <deque>
#include <string>

#include "boot/base/fake_phys.h"
#include "boot/common/boot_params.h"
#include "boot/common/console.h"
#include "boot/common/heap.h"
#include "boot/common/port_access.h"
#include "boot/direct/acpi_srat.h"
#include "boot/direct/placement.h"
#include "boot/machine/paging_switch.h"
#include "tests/fakes/cpu/fake_cpu.h"

inline std::deque<uint64_t> queued_random_values;
inline int random_draws = 0;

// Hands out the queued values, then 0.
inline uint64_t queued_random(const char *) {
    random_draws++;
    if (queued_random_values.empty()) {
        return 0;
    }
    uint64_t value = queued_random_values.front();
    queued_random_values.pop_front();
    return value;
}

// Every byte the loader sent to COM1, without the CR before each LF.
inline std::string com1_serial_output() {
    std::string out;
    for (const fake_port_write &w : fake_cpu().port_writes) {
        if (w.port == 0x3f8 && w.width == 1 && w.value != '\r') {
            out.push_back(static_cast<char>(w.value));
        }
    }
    return out;
}

struct PlacementTest : ::testing::Test {
    static constexpr uint16_t com1 = 0x3f8;
    alignas(4096) boot_params page{};
    char command_line[4096] = {};

    void SetUp() override { reset(); }

    virtual void reset() {
        fake_cpu_reset();
        fake_low_memory_reset();
        placement_reset();
        queued_random_values.clear();
        random_draws = 0;
        five_level_active = 0;
        page = {};
        memset(command_line, 0, sizeof command_line);
        active_boot_params = reinterpret_cast<uint64_t>(&page);
        loader_heap = {};
        loader_heap_use_arena();
        install_default_port_access();
        uart_base_port = com1;
        screen_rows = 0;
        screen_columns = 0;
        fake_cpu().port_in = [](uint16_t port) -> uint8_t {
            return port == com1 + 5 ? 0x20 : 0x00;
        };
        page.hdr.init_size = 0x3e80000;
    }

    void set_command_line(const char *text) {
        strncpy(command_line, text, sizeof command_line - 1);
        const uint64_t address = reinterpret_cast<uint64_t>(command_line);
        page.hdr.cmd_line_ptr = static_cast<uint32_t>(address);
        page.ext_cmd_line_ptr = static_cast<uint32_t>(address >> 32);
    }

    void add_e820(uint64_t addr, uint64_t size, uint32_t type = E820_TYPE_RAM) {
        page.e820_table[page.e820_entries++] = {addr, size, type};
    }

    std::string serial_output() { return com1_serial_output(); }

    static size_t count_of(const std::string &text, const std::string &part) {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
            n++;
        }
        return n;
    }
};
