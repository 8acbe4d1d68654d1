// The stub's unaccepted-memory table over the fake firmware, with a TDX
// guest played by the fake TDX module accepting what must be accepted at
// once.
#include "boot/efistub/unaccepted_memory.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "boot/efistub/exit_boot.h"
#include "boot/efistub/fw_call.h"
#include "boot/efistub/stub_memory.h"
#include "boot/machine/acceptance_map.h"
#include "boot/machine/memory_acceptance.h"
#include "tests/fakes/cpu/fake_cpu.h"
#include "tests/fakes/fake_tdx_module.h"
#include "tests/fakes/firmware/fake_firmware.h"
#include "tests/support/acceptance_test_support.h"
#include "tests/support/stub_test_support.h"

namespace {

constexpr uint64_t MiB = 0x100000;
constexpr uint64_t GiB = 0x40000000;
using ranges = std::vector<std::pair<uint64_t, uint64_t>>;

// A memory-map snapshot as memmap_snapshot leaves it: the holder, then the
// descriptors at the firmware's stride.
struct snapshot {
    // Lays the map out in one buffer, the holder first and then descriptor i at the holder size
    // plus i * 56. The bytes between descriptors stay zero, so a reader that steps by the size of
    // the record instead of slot_bytes misreads everything from the second descriptor on.
    explicit snapshot(const std::vector<efi_memory_descriptor> &map)
        : bytes(memmap_holder_header_bytes + map.size() * stride) {
        memmap_holder h = {};
        h.map_bytes = map.size() * stride;
        h.slot_bytes = stride;
        h.slot_version = efi_memory_descriptor_version;
        memcpy(bytes.data(), &h, sizeof h);
        for (size_t i = 0; i < map.size(); i++) {
            memcpy(bytes.data() + memmap_holder_header_bytes + i * stride, &map[i], sizeof map[i]);
        }
    }
    // The address points into this object's own vector, so the snapshot has to outlive the
    // acceptance_map_build call that receives it.
    uint64_t address() const { return reinterpret_cast<uint64_t>(bytes.data()); }
    static constexpr uint64_t stride = 56;  // wider than the record
    std::vector<uint8_t> bytes;
};

// Has to run before a case configures its fakes: descriptors, configuration tables and injected
// failures are added to the freshly reset firmware, and the default guest is one that can accept
// memory through the TDX module.
void reset_acceptance(fake_fw_width width = fake_fw_width::x64) {
    fake_fw_reset(width);
    reset_to_tdx_guest();
    reset_stub_switches();
}

// Reads the address from the firmware's own list of configuration tables, 0 if the GUID is not
// there. Tests compare it with acceptance_map to see that the installed table and the one the stub
// uses are the same.
uint64_t installed_table() {
    for (const auto &t : fake_fw().config_tables) {
        if (efi_guid_equal(t.first, unaccepted_memory_table_guid)) {
            return t.second;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Building the table.

TEST(unaccepted_memory, builds_a_table_spanning_every_unaccepted_range) {
    struct Case {
        const char *what;
        std::vector<efi_memory_descriptor> map;
        uint64_t base;
        uint64_t bitmap_bytes;  // 0: no table
    };
    // In the first case the ranges run from 4 GiB to 10 GiB, given highest first, so the order of
    // descriptors must not matter. 6 GiB / 2 MiB is 3072 units, or 384 bytes, and the hole between
    // the regions costs bits too. In the second, 4 GiB + 1 MiB to 4 GiB + 18 MiB is measured from
    // the rounded base: 18 MiB is 9 units, which need 2 bytes.
    const Case cases[] = {
        {"two regions: 6 GiB span",
         {desc(EFI_CONVENTIONAL_MEMORY, 0, 64 * MiB),
          desc(EFI_UNACCEPTED_MEMORY_TYPE, 6 * GiB, 4 * GiB),
          desc(EFI_UNACCEPTED_MEMORY_TYPE, 4 * GiB, 64 * MiB)},
         4 * GiB,
         384},
        {"base rounded down to 2 MiB, bytes rounded up",
         {desc(EFI_UNACCEPTED_MEMORY_TYPE, 4 * GiB + MiB, 17 * MiB)},
         4 * GiB,
         2},
        {"no unaccepted memory",
         {desc(EFI_CONVENTIONAL_MEMORY, 0, 64 * MiB), desc(EFI_LOADER_DATA, 64 * MiB, MiB)},
         0,
         0},
    };
    for (const fake_fw_width width : {fake_fw_width::x64, fake_fw_width::ia32}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(width == fake_fw_width::x64 ? "x64" : "IA-32");
            SCOPED_TRACE(c.what);
            reset_acceptance(width);
            const snapshot map(c.map);
            fake_fw_run_low([&] {
                EXPECT_EQ(acceptance_map_build(static_cast<uint32_t>(c.map.size()), map.address()),
                          EFI_SUCCESS);
            });
            // Having nothing to describe counts as success, so an acceptance_map of 0 is a normal
            // state that later code has to handle.
            if (c.bitmap_bytes == 0) {
                EXPECT_EQ(acceptance_map, 0u);
                EXPECT_EQ(installed_table(), 0u);
                EXPECT_EQ(fake_fw_count_calls(fake_fw_service::allocate_pool), 0u);
                continue;
            }
            ASSERT_NE(acceptance_map, 0u);
            EXPECT_EQ(installed_table(), acceptance_map);
            const fake_fw_pool_block &block = fake_fw().pool.at(acceptance_map);
            // UEFI has the operating system preserve ACPI reclaim memory, so the table outlives
            // boot services, unlike boot services data.
            EXPECT_EQ(block.memory_type, EFI_ACPI_RECLAIM_MEMORY);
            // 24 is the header: two 32-bit fields (version, unit size) and two 64-bit ones (base,
            // size). The bitmap follows it directly in the same block.
            EXPECT_EQ(block.size, 24 + c.bitmap_bytes);
            const efi_unaccepted_memory *t = phys_as<efi_unaccepted_memory>(acceptance_map);
            EXPECT_EQ(t->version, 1u);
            EXPECT_EQ(t->unit_size, 0x200000u);
            EXPECT_EQ(t->phys_base, c.base);
            EXPECT_EQ(t->size, c.bitmap_bytes);
            // Pool memory arrives dirty: the bitmap must have been cleared.
            EXPECT_TRUE(table_marked_bits(acceptance_map).empty());
        }
    }
    // No descriptors at all.
    reset_acceptance();
    // Address 0 holds no memmap_holder, so a count of 0 has to be enough for the build to finish
    // without reading the map.
    EXPECT_EQ(acceptance_map_build(0, 0), EFI_SUCCESS);
    EXPECT_EQ(acceptance_map, 0u);
    EXPECT_EQ(fake_fw_count_calls(fake_fw_service::allocate_pool), 0u);
}

// Whatever the verdict on the firmware's table, no replacement may be allocated or installed, and
// the version field must stay as the firmware wrote it.
TEST(unaccepted_memory, a_firmware_table_is_used_as_it_is_or_refused) {
    struct Case {
        const char *what;
        uint32_t version, unit;
        uint64_t size;
        efi_status status;
        const char *printed;
    };
    // In the last case one bitmap byte covers 8 * 2^31 = 2^34 bytes, and 2^30 such bytes make
    // exactly 2^64, which no longer fits in 64 bits. The refusal has to come from the header
    // alone, since no bitmap of that size exists behind it.
    const Case cases[] = {
        {"version 1 with its own unit", 1, 0x1000, 4, EFI_SUCCESS, ""},
        {"version 2", 2, 0x200000, 4, EFI_UNSUPPORTED,
         "EFI stub: ERROR: Unknown version of unaccepted memory table\r\n"},
        {"unit size 0", 1, 0, 4, EFI_UNSUPPORTED,
         "EFI stub: ERROR: Unaccepted memory table has a unit size of 0\r\n"},
        {"coverage past 2^64", 1, 0x80000000, uint64_t{1} << 30, EFI_UNSUPPORTED,
         "EFI stub: ERROR: Unaccepted memory table does not fit in the address space\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        reset_acceptance();
        // Two records are allocated to get room behind the header: the second one's 24 bytes hold
        // the bitmap, of which the usable tables here need 4.
        auto *table = fake_fw_alloc_as<efi_unaccepted_memory>(2);
        *table = {c.version, c.unit, 4 * GiB, c.size};
        const uint64_t address = reinterpret_cast<uint64_t>(table);
        fake_fw_add_config_table(unaccepted_memory_table_guid, address);
        // The map does contain unaccepted memory, so a build that overlooked the firmware's table
        // would allocate its own and fail the count of allocate_pool calls below.
        const snapshot map({desc(EFI_UNACCEPTED_MEMORY_TYPE, 8 * GiB, 64 * MiB)});
        EXPECT_EQ(acceptance_map_build(1, map.address()), c.status);
        EXPECT_EQ(fake_fw_conout_utf8(), c.printed);
        // This holds for refused tables as well: acceptance_map is set even when the status is
        // EFI_UNSUPPORTED. A caller must therefore go by the status and not by acceptance_map
        // being nonzero.
        EXPECT_EQ(acceptance_map, address);
        EXPECT_EQ(fake_fw_count_calls(fake_fw_service::allocate_pool), 0u);
        EXPECT_EQ(fake_fw_count_calls(fake_fw_service::install_configuration_table), 0u);
        EXPECT_EQ(table->version, c.version);
    }
    // Its unit governs the recording: 4 KiB units from 4 GiB.
    reset_acceptance();
    auto *table = fake_fw_alloc_as<efi_unaccepted_memory>(2);
    *table = {1, 0x1000, 4 * GiB, 4};
    fake_fw_add_config_table(unaccepted_memory_table_guid, reinterpret_cast<uint64_t>(table));
    const snapshot map({});
    ASSERT_EQ(acceptance_map_build(0, map.address()), EFI_SUCCESS);
    // The offsets divide by the 4 KiB unit to bits 2 up to, but not including, 6. The 16 KiB range
    // is marked although it is far shorter than 4 MiB, so the length below which a range is
    // accepted at once depends on the unit.
    acceptance_map_record(4 * GiB + 0x2000, 4 * GiB + 0x6000);
    EXPECT_EQ(table_marked_bits(acceptance_map), (std::vector<uint64_t>{2, 3, 4, 5}));
    EXPECT_TRUE(fake_tdx().accepts.empty());
}

// Each failure must pass the firmware's own status through, print one message and leave neither an
// installed table nor a pool block behind.
TEST(unaccepted_memory, allocation_and_installation_failures) {
    struct Case {
        fake_fw_service failing;
        const char *printed;
    };
    const Case cases[] = {
        {fake_fw_service::allocate_pool,
         "EFI stub: ERROR: Failed to allocate unaccepted memory config table\r\n"},
        {fake_fw_service::install_configuration_table,
         "EFI stub: ERROR: Failed to install unaccepted memory config table!\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(fake_fw_service_name(c.failing));
        reset_acceptance();
        fake_fw_fail(c.failing, EFI_OUT_OF_RESOURCES);
        const snapshot map({desc(EFI_UNACCEPTED_MEMORY_TYPE, 4 * GiB, 64 * MiB)});
        EXPECT_EQ(acceptance_map_build(1, map.address()), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(fake_fw_conout_utf8(), c.printed);
        EXPECT_EQ(installed_table(), 0u);
        // An allocated table that could not be installed went back.
        EXPECT_TRUE(fake_fw().pool.empty());
        // Only the installation failure happens after a block was obtained, so only that case has
        // one to free.
        EXPECT_EQ(fake_fw().freed_pool.size(),
                  c.failing == fake_fw_service::install_configuration_table ? 1u : 0u);
        EXPECT_TRUE(fake_fw().violations.empty());
    }
}

// ---------------------------------------------------------------------------
// Recording the final map's ranges.

TEST(unaccepted_memory, records_whole_units_and_accepts_the_rest_at_once) {
    constexpr uint64_t base = 4 * GiB;
    constexpr uint64_t covered = base + 32 * MiB;  // two bitmap bytes of 2 MiB units
    struct Case {
        const char *what;
        uint64_t start, end;
        ranges accepted;  // in order
        std::vector<uint64_t> marked;
    };
    // Bits count 2 MiB units from the base, so 28 MiB into the coverage is bit 14. Ranges of 2 and
    // 3 MiB are accepted outright even where they contain a whole unit, while 4 MiB is enough for
    // marking, even if trimming the partial ends leaves a single unit. The last case fixes the
    // order of work: the ends are trimmed to unit boundaries first, and only then is the part
    // beyond the coverage, from covered to covered + 8 MiB, accepted.
    const Case cases[] = {
        {"partial units at both ends",
         base + MiB,
         base + 5 * MiB,
         {{base + MiB, base + 2 * MiB}, {base + 4 * MiB, base + 5 * MiB}},
         {1}},
        {"one aligned unit",
         base + 2 * MiB,
         base + 4 * MiB,
         {{base + 2 * MiB, base + 4 * MiB}},
         {}},
        {"below 4 MiB", base + MiB, base + 4 * MiB, {{base + MiB, base + 4 * MiB}}, {}},
        {"4 MiB at the base", base, base + 4 * MiB, {}, {0, 1}},
        {"partly below the base", base - 4 * MiB, base + 4 * MiB, {{base - 4 * MiB, base}}, {0, 1}},
        {"wholly below the base",
         base - 8 * MiB,
         base - 2 * MiB,
         {{base - 8 * MiB, base - 2 * MiB}},
         {}},
        {"ending past the coverage",
         covered - 4 * MiB,
         covered + 8 * MiB,
         {{covered, covered + 8 * MiB}},
         {14, 15}},
        {"wholly beyond the coverage",
         covered + 8 * MiB,
         covered + 16 * MiB,
         {{covered + 8 * MiB, covered + 16 * MiB}},
         {}},
        {"head, tail, then beyond the coverage",
         covered - MiB,
         covered + 9 * MiB,
         {{covered - MiB, covered},
          {covered + 8 * MiB, covered + 9 * MiB},
          {covered, covered + 8 * MiB}},
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        reset_acceptance();
        // The range starts 1 MiB above the base and ends at base + 32 MiB. Rounding the start down
        // gives 16 units, hence the 2 bitmap bytes that the value of covered relies on.
        const snapshot map({desc(EFI_UNACCEPTED_MEMORY_TYPE, base + MiB, 31 * MiB)});
        ASSERT_EQ(acceptance_map_build(1, map.address()), EFI_SUCCESS);
        ASSERT_EQ(phys_as<efi_unaccepted_memory>(acceptance_map)->size, 2u);
        acceptance_map_record(c.start, c.end);
        EXPECT_EQ(fake_tdx_accepted_runs(), c.accepted);
        EXPECT_EQ(table_marked_bits(acceptance_map), c.marked);
        EXPECT_EQ(fake_cpu().halts, 0);
    }
}

// A firmware table whose base is not a multiple of its unit: whole units
// count from the base, and the rest of the range is accepted, not lost.
TEST(unaccepted_memory, a_table_base_off_the_unit_grid) {
    // The base lies 256 KiB above a 2 MiB boundary, so rounding addresses to multiples of 2 MiB
    // would not give the table's unit boundaries.
    constexpr uint64_t base = 4 * GiB + 256 * 1024;
    reset_acceptance();
    auto *table = fake_fw_alloc_as<efi_unaccepted_memory>(2);
    *table = {1, 0x200000, base, 2};
    fake_fw_add_config_table(unaccepted_memory_table_guid, reinterpret_cast<uint64_t>(table));
    ASSERT_EQ(acceptance_map_build(0, 0), EFI_SUCCESS);
    // Above the base 7.75 MiB remain, which hold three whole units (6 MiB) and a rest of 1.75 MiB.
    // That rest and the part below the base are accepted at once.
    acceptance_map_record(4 * GiB - 4 * MiB, 4 * GiB + 8 * MiB);
    EXPECT_EQ(table_marked_bits(acceptance_map), (std::vector<uint64_t>{0, 1, 2}));
    EXPECT_EQ(fake_tdx_accepted_runs(),
              (ranges{{4 * GiB - 4 * MiB, base}, {base + 6 * MiB, 4 * GiB + 8 * MiB}}));
}

// The final map may hold unaccepted memory the probe map did not: with no
// table the range is accepted at once.
TEST(unaccepted_memory, without_a_table_the_range_is_accepted_at_once) {
    // No table is built after the reset, so the recording has to run with acceptance_map at 0.
    reset_acceptance();
    acceptance_map_record(8 * GiB, 8 * GiB + 6 * MiB);
    EXPECT_EQ(fake_tdx_accepted_runs(), (ranges{{8 * GiB, 8 * GiB + 6 * MiB}}));
    // On a machine that cannot accept memory that halts.
    fake_cpu_reset();
    // The CPU has just stopped being a TDX guest. Clearing the flag makes the next acceptance
    // probe again instead of relying on the result from the first half of the test.
    tdx_probe_done = 0;
    EXPECT_THROW(acceptance_map_record(8 * GiB, 8 * GiB + 6 * MiB), fake_halt);
}

// ---------------------------------------------------------------------------
// The whole exit: the table built from the probe map, installed before
// ExitBootServices, marked while the final map becomes the E820 list.

TEST(unaccepted_memory, exit_boot_installs_and_marks_the_table) {
    // The range begins and ends 1 MiB off the unit grid, so one exit has to produce both marked
    // units (1 to 3) and memory accepted at once (1 MiB at each end).
    constexpr uint64_t start = 8 * GiB + MiB;
    constexpr uint64_t end = 8 * GiB + 9 * MiB;
    for (const fake_fw_width width : {fake_fw_width::x64, fake_fw_width::ia32}) {
        SCOPED_TRACE(width == fake_fw_width::x64 ? "x64" : "IA-32");
        reset_acceptance(width);
        // Descriptors count 4 KiB pages, so the 8 MiB range is 2048 of them.
        fake_fw_add_descriptor(EFI_UNACCEPTED_MEMORY_TYPE, start, (end - start) / efi_page_size);
        boot_params *page = fake_fw_alloc_as<boot_params>();
        // A failing ASSERT_EQ returns only from the lambda, so the checks below still run after a
        // failed exit.
        fake_fw_run_low(
            [page] { ASSERT_EQ(exit_boot(page, fake_fw().image_handle), EFI_SUCCESS); });
        EXPECT_TRUE(fake_fw().boot_services_exited);
        EXPECT_TRUE(fake_fw().violations.empty());
        const uint64_t table = installed_table();
        ASSERT_NE(table, 0u);
        EXPECT_EQ(table, acceptance_map);
        EXPECT_EQ(phys_as<efi_unaccepted_memory>(table)->phys_base, 8 * GiB);
        EXPECT_EQ(table_marked_bits(table), (std::vector<uint64_t>{1, 2, 3}));
        EXPECT_EQ(fake_tdx_accepted_runs(),
                  (ranges{{start, 8 * GiB + 2 * MiB}, {8 * GiB + 8 * MiB, end}}));
        // The E820 list must show the range as one RAM entry with its exact bounds, although part
        // of it is already accepted and part only marked. Which bytes are still pending is
        // recorded in the bitmap alone.
        bool ram = false;
        for (uint32_t i = 0; i < page->e820_entries; i++) {
            const boot_e820_entry &e = page->e820_table[i];
            ram = ram || (e.addr == start && e.size == end - start && e.type == E820_TYPE_RAM);
        }
        EXPECT_TRUE(ram);
    }
    // A map without unaccepted memory: no table, nothing accepted.
    reset_acceptance();
    boot_params *page = fake_fw_alloc_as<boot_params>();
    fake_fw_run_low([page] { ASSERT_EQ(exit_boot(page, fake_fw().image_handle), EFI_SUCCESS); });
    EXPECT_EQ(installed_table(), 0u);
    // This is stricter than finding no accepted range: no call at all may reach the TDX module.
    EXPECT_TRUE(fake_tdx().calls.empty());
}

// ---------------------------------------------------------------------------
// The memory-acceptance protocol.

std::vector<uint64_t> protocol_calls;
// The callback is a plain function pointer without captures, so its answer and the list of
// received arguments live at namespace scope.
efi_status protocol_answer = EFI_SUCCESS;

// UEFI firmware on x64 is called with the Microsoft convention. With the default System V one,
// self would be read from the wrong register.
__attribute__((ms_abi)) uint64_t allow_unaccepted(uint64_t self, uint64_t, uint64_t, uint64_t,
                                                  uint64_t, uint64_t, uint64_t, uint64_t) {
    protocol_calls.push_back(self);
    return protocol_answer;
}

TEST(unaccepted_memory, announces_support_through_the_protocol) {
    struct Case {
        const char *what;
        bool offered;
        efi_status answer;
        const char *printed;
    };
    // An absent protocol and a successful call print the same nothing, so the recorded calls are
    // what tells those two cases apart.
    const Case cases[] = {
        {"absent: silent", false, EFI_SUCCESS, ""},
        {"accepted", true, EFI_SUCCESS, ""},
        {"failing: reported", true, EFI_DEVICE_ERROR,
         "EFI stub: ERROR: Memory acceptance protocol failed\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        reset_acceptance();
        // The list outlives a loop round, so calls from the previous case would otherwise be
        // counted in this one.
        protocol_calls.clear();
        protocol_answer = c.answer;
        uint64_t interface = 0;
        if (c.offered) {
            auto *record = fake_fw_alloc_as<uint64_t>(2);
            // The operation is the first word of the interface, and the call must pass the address
            // of this record, not that of the function.
            record[0] = reinterpret_cast<uint64_t>(&allow_unaccepted);
            interface = reinterpret_cast<uint64_t>(record);
            fake_fw_install_protocol(fake_fw_new_handle(), memory_acceptance_protocol_guid,
                                     interface);
        }
        announce_unaccepted_support();
        EXPECT_EQ(fake_fw_count_calls(fake_fw_service::locate_protocol), 1u);
        // Exactly one call is expected when the protocol is offered, even if it fails: the failure
        // is not retried.
        EXPECT_EQ(protocol_calls,
                  c.offered ? std::vector<uint64_t>{interface} : std::vector<uint64_t>{});
        EXPECT_EQ(fake_fw_conout_utf8(), c.printed);
    }
}

}  // namespace
