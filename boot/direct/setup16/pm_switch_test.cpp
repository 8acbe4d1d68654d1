/*
 * Runs the A20 switching, the keyboard controller drain and the jump to 32-bit code against a
 * simulated PC. A test installs hooks for BIOS calls and port traffic, calls one setup routine,
 * then compares the recorded calls, port accesses and memory with exact expectations. Hooks and
 * records are shared global state, so the table-driven tests reset them before each case and
 * install their machine after the reset. The halt and the final jump arrive as exceptions, which
 * lets routines that do not return end inside a test.
 */
#include <algorithm>
#include <memory>

#include "tests/support/setup16_test_support.h"

namespace {

using pm_switch = setup16_test;

// A machine whose A20 line comes on by some of the usual methods.
struct a20_machine {
    bool already_on = false;
    bool bios_works = false;
    bool kbc_present = false;
    bool kbc_works = false;
    bool fast_gate_works = false;
    uint8_t port92 = 0x00;
};

// The hooks run after this function has returned, so they hold the machine by value; callers may
// pass a temporary.
void install_a20(const a20_machine &m) {
    fake_bios().a20_on = m.already_on;
    fake_bios().handlers[0x15] = [m](int_register_frame &regs) {
        if (regs.eax == 0x2401 && m.bios_works) {
            fake_bios().a20_on = true;
        }
    };
    fake_cpu().port_in = [m](uint16_t port) -> uint8_t {
        switch (port) {
            case 0x64:
                // Status 0x00 means both controller buffers are empty, so a drain ends at once;
                // 0xff is what an absent port reads as.
                return m.kbc_present ? 0x00 : 0xff;
            case 0x92:
                return m.port92;
            default:
                return 0x00;
        }
    };
    // The gate opens by a pair of writes: command 0xd1 to port 0x64, then 0xdf to port 0x60. The
    // hook has to remember the command between two calls, and a lambda that is not mutable can do
    // that only through a pointer.
    auto last_command = std::make_shared<uint8_t>(0);
    fake_bios().on_port_write = [m, last_command](uint16_t port, uint8_t value) {
        if (port == 0x64) {
            *last_command = value;
        } else if (port == 0x60 && *last_command == 0xd1 && value == 0xdf && m.kbc_works) {
            fake_bios().a20_on = true;
        } else if (port == 0x92 && (value & 0x02) && m.fast_gate_works) {
            fake_bios().a20_on = true;
        }
    };
}

size_t reads_of(uint16_t port) {
    size_t n = 0;
    for (uint16_t p : fake_cpu().port_reads) {
        n += p == port;
    }
    return n;
}

TEST_F(pm_switch, a20_methods_in_turn) {
    struct Case {
        const char *name;
        a20_machine machine;
        int bios_calls;
        size_t kbc_commands;  // 0xd1 writes to port 0x64
        // The expected write sets bit 1 and clears bit 0 of the value read while keeping the rest:
        // 0x01 gives 0x02, and 0x40 gives 0x42.
        std::vector<uint16_t> port92_writes;
        size_t kbc_status_reads;
    };
    const Case cases[] = {
        {"already on", {.already_on = true}, 0, 0, {}, 0},
        {"BIOS", {.bios_works = true, .kbc_present = true, .kbc_works = true}, 1, 0, {}, 0},
        {"keyboard controller", {.kbc_present = true, .kbc_works = true}, 1, 1, {}, 5},
        // Without a controller, 32 reads of 0xff end the drain.
        {"fast gate, no controller", {.fast_gate_works = true, .port92 = 0x01}, 1, 0, {0x02}, 32},
        {"fast gate behind a controller that does not open A20",
         {.kbc_present = true, .fast_gate_works = true, .port92 = 0x40},
         1,
         1,
         {0x42},
         5},
    };
    for (const Case &c : cases) {
        setup16_state_reset();
        install_a20(c.machine);
        EXPECT_EQ(a20_switch_on(), 0) << c.name;
        EXPECT_EQ(bios_calls_of(0x15, 0x24), c.bios_calls) << c.name;
        size_t commands = 0;
        for (uint16_t v : writes_to(0x64)) {
            commands += v == 0xd1;
        }
        EXPECT_EQ(commands, c.kbc_commands) << c.name;
        EXPECT_EQ(writes_to(0x92), c.port92_writes) << c.name;
        EXPECT_EQ(reads_of(0x64), c.kbc_status_reads) << c.name;
        // The test word at 0000:0200 is put back.
        uint32_t vector;
        memcpy(&vector, fake_low_memory() + 0x200, sizeof vector);
        EXPECT_EQ(vector, 0u) << c.name;
    }
}

TEST_F(pm_switch, a20_retries_until_the_line_comes_on) {
    // The fast gate takes only on the third write.
    install_a20({});
    // This hook replaces the one from install_a20, so it must be set afterwards. The empty machine
    // has no controller and no working BIOS service, which leaves the fast gate, and each attempt
    // is expected to make one BIOS call and one write to port 0x92.
    auto writes = std::make_shared<int>(0);
    fake_bios().on_port_write = [writes](uint16_t port, uint8_t) {
        if (port == 0x92 && ++*writes == 3)
            fake_bios().a20_on = true;
    };
    EXPECT_EQ(a20_switch_on(), 0);
    EXPECT_EQ(bios_calls_of(0x15, 0x24), 3);
    EXPECT_EQ(writes_to(0x92).size(), 3u);
}

TEST_F(pm_switch, a20_gives_up_after_255_attempts) {
    install_a20({.kbc_present = false});
    setup_boot_params.hdr.code32_start = 0x100000;
    EXPECT_THROW(pm_switch_sequence(), fake_halt);
    EXPECT_EQ(bios_calls_of(0x15, 0x24), 255);
    EXPECT_EQ(writes_to(0x92).size(), 255u);
    EXPECT_EQ(fake_bios().screen, "A20 gate not responding, unable to boot...\r\n");
    // Nothing of the switch happened but the interrupt shut-off.
    EXPECT_TRUE(writes_to(0x21).empty());
    EXPECT_EQ(fake_bios().null_idt_loads, 0);
    EXPECT_TRUE(fake_bios().gdt_loads.empty());
}

TEST_F(pm_switch, wrap_test_sees_a20_through_the_alias) {
    // With the gate off the alias follows every write: no difference.
    memcpy(fake_low_memory() + 0x200, "\x10\x20\x30\x40", 4);
    EXPECT_EQ(a20_probe_wrap(32), 0u);
    // One delay per iteration: a probe that finds no difference uses up its whole count.
    EXPECT_EQ(fake_bios().port_delays, 32u);
    fake_bios().a20_on = true;
    EXPECT_NE(a20_probe_wrap(32), 0u);
    EXPECT_EQ(memcmp(fake_low_memory() + 0x200, "\x10\x20\x30\x40", 4), 0);
}

TEST_F(pm_switch, keyboard_controller_drain) {
    struct Case {
        const char *name;
        // Bit 0 reports a waiting output byte, which the drain drops by reading port 0x60; bit 1
        // reports a full input buffer. With 0xff both are set, and the drain gives up on the 32nd
        // such status before reading data again, hence 31 data reads.
        std::vector<uint8_t> status;  // then the last value forever
        int expected;
        size_t data_reads;
    };
    const Case cases[] = {
        {"empty at once", {0x00}, 0, 0},
        {"output byte dropped, then empty", {0x01, 0x01, 0x00}, 0, 2},
        {"input never drains", {0x02}, -1, 0},
        {"no controller", {0xff}, -1, 31},
    };
    for (const Case &c : cases) {
        setup16_state_reset();
        auto at = std::make_shared<size_t>(0);
        std::vector<uint8_t> status = c.status;
        fake_cpu().port_in = [status, at](uint16_t port) -> uint8_t {
            if (port != 0x64)
                return 0;
            // The index stops at the last element, so the list must not be empty: size() - 1 would
            // wrap around.
            uint8_t v = status[std::min(*at, status.size() - 1)];
            ++*at;
            return v;
        };
        EXPECT_EQ(kbc_drain(), c.expected) << c.name;
        EXPECT_EQ(reads_of(0x60), c.data_reads) << c.name;
    }
    EXPECT_EQ(reads_of(0x64), 32u);  // the last case: 32 reads of 0xff
}

TEST_F(pm_switch, switch_sequence_enters_the_32_bit_entry) {
    struct Case {
        const char *name;
        // A real-mode far pointer with the segment in the high half: 0x90000123 is 9000:0123. Zero
        // means there is no routine to call.
        uint32_t realmode_swtch;
        uint32_t code32_start;
    };
    const Case cases[] = {
        {"own interrupt shut-off, image at 1 MiB", 0, 0x100000},
        {"the loader's routine, image moved by the loader", 0x9000'0123, 0x2345000},
    };
    for (const Case &c : cases) {
        setup16_state_reset();
        install_a20({.already_on = true});
        setup_boot_params.hdr.realmode_swtch = c.realmode_swtch;
        setup_boot_params.hdr.code32_start = c.code32_start;
        // Segment 0x1000 starts at linear 0x10000, the base added to the page offset below and
        // taken off the table address.
        fake_bios().ds = 0x1000;
        try {
            pm_switch_sequence();
            ADD_FAILURE() << c.name << ": returned";
        } catch (const fake_pm_jump &jump) {
            EXPECT_EQ(jump.entry, c.code32_start) << c.name;
            EXPECT_EQ(jump.page, 0x10000u + data_offset(&setup_boot_params)) << c.name;
        }
        if (c.realmode_swtch != 0) {
            EXPECT_EQ(fake_bios().far_calls, std::vector<uint32_t>{c.realmode_swtch}) << c.name;
            EXPECT_FALSE(fake_bios().interrupts_off) << c.name;
            EXPECT_TRUE(writes_to(0x70).empty()) << c.name;
        } else {
            EXPECT_TRUE(fake_bios().far_calls.empty()) << c.name;
            EXPECT_TRUE(fake_bios().interrupts_off) << c.name;
            EXPECT_EQ(writes_to(0x70), std::vector<uint16_t>{0x80}) << c.name;
        }
        // Coprocessor reset, then both controllers masked but the cascade.
        std::vector<std::pair<uint16_t, uint16_t>> tail;
        // Port 0x70 is left out because it is written only without a loader routine; the remaining
        // writes must then match in order for both cases.
        for (const fake_port_write &w : fake_cpu().port_writes) {
            if (w.port != 0x70)
                tail.push_back({w.port, w.value});
        }
        EXPECT_EQ(tail, (std::vector<std::pair<uint16_t, uint16_t>>{
                            {0xf0, 0}, {0xf1, 0}, {0xa1, 0xff}, {0x21, 0xfb}}))
            << c.name;
        EXPECT_EQ(fake_bios().null_idt_loads, 1) << c.name;

        ASSERT_EQ(fake_bios().gdt_loads.size(), 1u) << c.name;
        const std::vector<uint8_t> &image = fake_bios().gdt_loads[0];
        // The operand is a 16-bit limit followed by a 32-bit linear base. Five descriptors of 8
        // bytes give the limit 5 * 8 - 1 = 0x27.
        const uint16_t limit = static_cast<uint16_t>(image[0] | image[1] << 8);
        uint32_t base;
        memcpy(&base, &image[2], 4);
        EXPECT_EQ(limit, 0x27) << c.name;
        ASSERT_GE(base, 0x10000u) << c.name;
        uint64_t gdt[5];
        memcpy(gdt, fake_bios_pointer(0x1000, static_cast<uint16_t>(base - 0x10000)), sizeof gdt);
        EXPECT_EQ(gdt[0], 0u);
        EXPECT_EQ(gdt[1], 0u);
        // Index 2 is selector 0x10: flat 4 GiB 32-bit code. Index 3 is the matching data segment
        // at 0x18, and index 4 a task state segment at 0x1000 with limit 0x67 for selector 0x20.
        EXPECT_EQ(gdt[2], 0x00cf9b000000ffffu);
        EXPECT_EQ(gdt[3], 0x00cf93000000ffffu);
        EXPECT_EQ(gdt[4], 0x0000890010000067u);
    }
}

}  // namespace
