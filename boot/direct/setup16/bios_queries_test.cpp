/*
 * Runs the setup program's BIOS queries against a scripted BIOS and checks two sides of each: what
 * ends up in setup_boot_params and which registers went into the calls. A test installs handlers
 * by interrupt number in fake_bios().handlers, runs the query and then reads the call log in
 * fake_bios().calls. Handlers change the register frame in place, and since a frame starts with
 * the carry set, a handler that just returns makes the call fail. Tests that go through several
 * setups must call setup16_state_reset() between them, or the log of one would count for the next.
 */
#include <functional>
#include <memory>

#include "tests/support/setup16_test_support.h"

namespace {

using bios_queries = setup16_test;

// The ASCII letters "SMAP" with the S in the high byte. The walk must pass it in EDX, and a valid
// answer echoes it in EAX.
constexpr uint32_t smap = 0x534d4150;

// Adjoining ranges of 1 MiB, every third one reserved: entry 2 starts at 0x200000 and is reserved,
// entry 3 at 0x300000 is RAM again. As the starts all differ, an entry stored in the wrong slot
// fails the comparison.
std::vector<boot_e820_entry> ram_map(uint32_t count) {
    std::vector<boot_e820_entry> entries;
    for (uint32_t i = 0; i < count; i++) {
        entries.push_back(
            {uint64_t{i} << 20, 0x100000, i % 3 == 2 ? E820_TYPE_RESERVED : E820_TYPE_RAM});
    }
    return entries;
}

// The BIOS's E820 answers in every variation the walk must survive.
enum class e820_ending {
    zero_continuation,    // EBX = 0 after the last entry
    carry_after_last,     // the call after the last entry fails with the carry
    signature_lost_at_4,  // the fourth answer no longer echoes "SMAP"
    unsupported,          // the service does not exist
};

std::function<void(int_register_frame &)> e820_bios(std::vector<boot_e820_entry> entries,
                                                    e820_ending ending) {
    auto answer = fake_bios_e820_handler(entries);
    // Shared through a pointer because the lambda captures by value and cannot change its copies.
    // The count also survives copying the std::function.
    auto calls = std::make_shared<int>(0);
    return [=](int_register_frame &regs) {
        // Other int 0x15 services return with the carry still set, so the size queries that
        // memory_map_probe() also makes fail here.
        if (regs.eax != 0xe820) {
            return;
        }
        ++*calls;
        switch (ending) {
            case e820_ending::unsupported:
                return;
            case e820_ending::carry_after_last:
                // EBX is the index of the entry asked for. With 5 entries, the value 5 can only
                // come from the false continuation set below.
                if (regs.ebx == entries.size()) {
                    return;  // carry stays set
                }
                answer(regs);
                if (regs.ebx == 0) {
                    // Replaces the 0 that would end the list. Five entries thus take six calls,
                    // the sixth failing with the carry, and the walk must still keep the five.
                    regs.ebx = static_cast<uint32_t>(entries.size());  // claims more
                }
                return;
            case e820_ending::signature_lost_at_4:
                answer(regs);
                // The count starts at 1, so this is the fourth call. Its entry has been written by
                // then, and three good ones came before it, yet the walk must report none.
                if (*calls == 4) {
                    regs.eax = 0;
                }
                return;
            case e820_ending::zero_continuation:
                answer(regs);
                return;
        }
    };
}

TEST_F(bios_queries, e820_walk) {
    struct Case {
        const char *name;
        uint32_t entries;
        e820_ending ending;
        // Entries that must be stored, as against the E820 calls made for them, which include a
        // failing last call.
        uint32_t expected;
        int calls;
    };
    // The table holds 128 entries. With 200 on offer the walk must stop asking once it is full,
    // hence 128 calls and not 200.
    const Case cases[] = {
        {"five entries", 5, e820_ending::zero_continuation, 5, 5},
        {"a carry ends the list", 5, e820_ending::carry_after_last, 5, 6},
        {"lost signature drops everything", 6, e820_ending::signature_lost_at_4, 0, 4},
        {"more than the table holds", 200, e820_ending::zero_continuation, 128, 128},
        {"exactly the table", 128, e820_ending::zero_continuation, 128, 128},
        {"no E820", 0, e820_ending::unsupported, 0, 1},
    };
    for (const Case &c : cases) {
        setup16_state_reset();
        const std::vector<boot_e820_entry> entries = ram_map(c.entries);
        fake_bios().handlers[0x15] = e820_bios(entries, c.ending);
        memory_map_probe();
        EXPECT_EQ(setup_boot_params.e820_entries, c.expected) << c.name;
        int e820_calls = 0;
        for (const fake_bios_call &call : fake_bios().calls) {
            if (call.interrupt == 0x15 && call.in.eax == 0xe820) {
                e820_calls++;
                EXPECT_EQ(uint32_t{call.in.edx}, smap) << c.name;
                // The size of one entry: a 64-bit start, a 64-bit length and a 32-bit type make 8
                // + 8 + 4 = 20 bytes.
                EXPECT_EQ(uint32_t{call.in.ecx}, 20u) << c.name;
                // The BIOS writes the entry to ES:DI, so ES must be the program's own segment.
                EXPECT_EQ(uint16_t{call.in.es}, fake_bios().ds) << c.name;
            }
        }
        EXPECT_EQ(e820_calls, c.calls) << c.name;
        // Compares what was kept with the start of the BIOS's list, in order. When nothing is
        // expected, the count above is the whole check.
        for (uint32_t i = 0; i < c.expected; i++) {
            EXPECT_EQ(
                memcmp(&setup_boot_params.e820_table[i], &entries[i], sizeof(boot_e820_entry)), 0)
                << c.name << " entry " << i;
        }
    }
}

// The continuation value belongs to the BIOS and need not be an index. The steps 0x11 and 0x2222
// would expose a walk that counts by itself or keeps only the low byte.
TEST_F(bios_queries, e820_continuation_value_goes_back_to_the_bios) {
    std::vector<uint32_t> asked;
    fake_bios().handlers[0x15] = [&asked](int_register_frame &regs) {
        if (regs.eax != 0xe820)
            return;
        asked.push_back(regs.ebx);
        // Indexed by the number of calls so far. The closing 0 has to end the walk, as there is no
        // fourth value.
        static const uint32_t next[] = {0x11, 0x2222, 0};
        const uint32_t n = next[asked.size() - 1];
        // The count already includes this call, so the starts are 0x1000, 0x2000 and 0x3000.
        boot_e820_entry e = {asked.size() << 12, 0x1000, 1};
        memcpy(fake_bios_pointer(regs.es, low16(regs.edi)), &e, sizeof e);
        regs.eax = smap;
        regs.ebx = n;
        regs.eflags &= ~eflags_carry;
    };
    memory_map_probe();
    EXPECT_EQ(asked, (std::vector<uint32_t>{0, 0x11, 0x2222}));
    EXPECT_EQ(setup_boot_params.e820_entries, 3);
}

// CX counts KiB from 1 MiB up to 16 MiB, at most 0x3c00 (15 MiB), and DX counts 64 KiB blocks
// above 16 MiB. The first row gives 0x3c00 + 0x100 * 64 = 0x7c00 KiB. With a smaller CX there is a
// gap below 16 MiB, so the upper blocks must not be added.
TEST_F(bios_queries, e801_and_88_sizes) {
    struct Case {
        const char *name;
        bool carry;
        uint16_t ax, bx, cx, dx;
        uint32_t alt_mem_k;
    };
    const Case cases[] = {
        {"answer in CX/DX", false, 0x1111, 0x2222, 0x3c00, 0x100, 0x7c00},
        {"CX = DX = 0: AX/BX used", false, 0x3c00, 0x100, 0, 0, 0x7c00},
        {"less than 15 MiB: b not used", false, 0, 0, 0x2000, 0x100, 0x2000},
        {"more than 15 MiB below 16 MiB: nothing", false, 0, 0, 0x3c01, 0x100, 0},
        {"carry: nothing", true, 0, 0, 0x3c00, 0x100, 0},
    };
    for (const Case &c : cases) {
        setup16_state_reset();
        fake_bios().handlers[0x15] = [&c](int_register_frame &regs) {
            if (regs.eax == 0xe801) {
                regs.eax = c.ax;
                regs.ebx = c.bx;
                regs.ecx = c.cx;
                regs.edx = c.dx;
                if (!c.carry)
                    regs.eflags &= ~eflags_carry;
            } else if (high8(regs.eax) == 0x88) {
                regs.eax = 0xfc00;  // carry left set: the size is taken anyway
            }
        };
        memory_map_probe();
        EXPECT_EQ(setup_boot_params.alt_mem_k, c.alt_mem_k) << c.name;
        // The older size is stored on its own, whatever the newer service answered, so it is the
        // same for every row.
        EXPECT_EQ(setup_boot_params.screen_info.ext_mem_k, 0xfc00) << c.name;
    }
}

TEST_F(bios_queries, keyboard_speedstep_and_long_mode_hint) {
    fake_bios().handlers[0x16] = [](int_register_frame &regs) {
        // Only AL holds the shift state. The 0x02 left in AH must not reach kbd_status, which is
        // expected to be 0x45.
        if (high8(regs.eax) == 0x02)
            regs.eax = 0x0245;
    };
    fake_bios().handlers[0x15] = [](int_register_frame &regs) {
        // Answers only if the query passes the signature in EDX, so the stored values below also
        // prove the request was right.
        if (regs.eax == 0xe980 && regs.edx == 0x47534943) {
            regs.eax = 0x47534943;
            regs.ebx = 0x11;
            regs.ecx = 0x22;
            regs.edx = 0x33;
        }
    };
    cpuid_snapshot.level = 64;
    bios_long_mode_hint();
    keyboard_rate_setup();
    speedstep_info_query();
    EXPECT_EQ(setup_boot_params.kbd_status, 0x45);
    EXPECT_EQ(setup_boot_params.ist_info.signature, 0x47534943u);
    EXPECT_EQ(setup_boot_params.ist_info.command, 0x11u);
    EXPECT_EQ(setup_boot_params.ist_info.event, 0x22u);
    EXPECT_EQ(setup_boot_params.ist_info.perf_level, 0x33u);

    const auto &calls = fake_bios().calls;
    // One call from the long mode hint, two from the keyboard setup (status, then rate) and one
    // from the SpeedStep query. The indexes below rely on this order.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(uint32_t{calls[0].in.eax}, 0xec00u);
    EXPECT_EQ(uint32_t{calls[0].in.ebx}, 2u);
    EXPECT_EQ(uint32_t{calls[2].in.eax}, 0x0305u);
    EXPECT_EQ(uint32_t{calls[2].in.ebx}, 0u);

    // Below level 6 there is no SpeedStep to ask.
    setup16_state_reset();
    cpuid_snapshot.level = 5;
    speedstep_info_query();
    EXPECT_TRUE(fake_bios().calls.empty());
}

// Every call starts from a reset record: carry set, interrupts off, DS and
// ES the program's segment, FS and GS as they are.
TEST_F(bios_queries, calls_start_from_reset_records) {
    cpuid_snapshot.level = 64;
    bios_long_mode_hint();
    memory_map_probe();
    keyboard_rate_setup();
    speedstep_info_query();
    // Without a single call, the loop below would pass and prove nothing.
    ASSERT_FALSE(fake_bios().calls.empty());
    for (const fake_bios_call &call : fake_bios().calls) {
        EXPECT_EQ(uint32_t{call.in.eflags}, eflags_carry);
        EXPECT_EQ(uint16_t{call.in.ds}, fake_bios().ds);
        EXPECT_EQ(uint16_t{call.in.es}, fake_bios().ds);
        EXPECT_EQ(uint16_t{call.in.fs}, fake_bios().fs);
        EXPECT_EQ(uint16_t{call.in.gs}, fake_bios().gs);
        // None of these queries passes anything in ESI or EBP, so the zeros of the reset must
        // still be there.
        EXPECT_EQ(uint32_t{call.in.esi}, 0u);
        EXPECT_EQ(uint32_t{call.in.ebp}, 0u);
    }
}

}  // namespace
