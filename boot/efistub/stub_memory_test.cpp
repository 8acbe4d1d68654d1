/*
 * Runs the memory calls of stub_memory.h against a fake firmware and checks both their results and
 * what they asked of the firmware. A test resets the fake to a pointer width, sets up a memory map
 * or a failure, makes the call, then reads the fake's records: live pool blocks, page calls, freed
 * pages, configuration tables and violations. That state is global, so the reset has to come
 * before the setup. Output variables start at known values, which shows whether a failed call
 * wrote to them. Slot choices are checked by exact address, worked out by hand from seed and map.
 */
#include "boot/efistub/stub_memory.h"

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "boot/common/firmware_info.h"
#include "boot/efistub/fw_call.h"
#include "tests/fakes/firmware/fake_firmware.h"
#include "tests/support/stub_test_support.h"

namespace {

// The ull suffix makes products such as 4 * GiB 64-bit; in a 32-bit int they would overflow.
constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t GiB = 1ull << 30;

// With the default attribute the range is plain write-back memory, neither soft-reserved,
// hot-pluggable nor more reliable, so it takes part in the slot count. A case that needs one of
// those marks has to pass it together with EFI_MEMORY_WB.
efi_memory_descriptor ram(uint64_t start, uint64_t bytes, uint64_t attribute = EFI_MEMORY_WB) {
    return desc(EFI_CONVENTIONAL_MEMORY, start, bytes, attribute);
}

// A descriptor with a page count no byte count can express.
efi_memory_descriptor with_pages(efi_memory_descriptor d, uint64_t pages) {
    // Overwrites the count after the descriptor is built, since ram() takes bytes. The slot test
    // passes 2^52 + 0x4000 pages: times 4 KiB that is 2^64 + 64 MiB, which 64-bit arithmetic cuts
    // to 64 MiB. Code that let it wrap would see an ordinary 64 MiB range at 1 GiB and place
    // blocks there.
    d.number_of_pages = pages;
    return d;
}

// Looks the table up by GUID and ignores the address stored with it, so it also finds a table that
// points at a block already freed. Tests that care about the address compare it themselves.
bool memory_map_table_installed() {
    for (const auto &t : fake_fw().config_tables) {
        if (efi_guid_equal(t.first, memory_map_table_guid)) {
            return true;
        }
    }
    return false;
}

const char *width_name(fake_fw_width w) {
    return w == fake_fw_width::x64 ? "x64" : "IA-32";
}

// A snapshot holds the whole map at the firmware's stride with 32 spare
// descriptors of room; the installed one is the memory-map table.
TEST(stub_memory, snapshot_holds_the_map_with_room_to_spare) {
    for (const fake_fw_width width : {fake_fw_width::x64, fake_fw_width::ia32}) {
        for (const memmap_install install : {memmap_install::no, memmap_install::yes}) {
            SCOPED_TRACE(width_name(width));
            SCOPED_TRACE(install == memmap_install::yes ? "installed" : "plain");
            fake_fw_reset(width);
            // A stride above the size of the descriptor record, so code stepping by
            // sizeof(efi_memory_descriptor) would read wrong entries from the second one on.
            fake_fw().descriptor_size = 56;
            fake_fw_add_descriptor(EFI_RUNTIME_SERVICES_DATA, 0x7000'0000, 16);
            fake_fw_run_low([install] {
                // A copy taken before the call, so the snapshot is compared with the map as it
                // stood before the snapshot's own pool allocation.
                const std::vector<efi_memory_descriptor> map = fake_fw().memory_map;
                uint64_t holder = 0;
                ASSERT_EQ(memmap_snapshot(&holder, install), EFI_SUCCESS);
                const memmap_holder *h = memmap_holder_at(holder);
                EXPECT_EQ(h->slot_bytes, 56u);
                EXPECT_EQ(h->slot_version, efi_memory_descriptor_version);
                EXPECT_EQ(h->map_bytes, map.size() * 56);
                // Room for n + 32 descriptors at the firmware's stride, not at the record's size:
                // the spare part alone is 32 * 56 = 1792 bytes.
                EXPECT_EQ(h->capacity_bytes, map.size() * 56 + 32 * 56);
                EXPECT_EQ(h->exit_key, fake_fw().map_key);
                // Fatal on mismatch, because the loop below reads one snapshot entry for each
                // entry of the copied map.
                ASSERT_EQ(memmap_count(holder), map.size());
                for (size_t i = 0; i < map.size(); i++) {
                    EXPECT_EQ(memmap_descriptor(holder, i)->physical_start, map[i].physical_start);
                    EXPECT_EQ(memmap_descriptor(holder, i)->type, map[i].type);
                }
                // The holder's address must be the start of the pool block itself, as that is the
                // address to free. The check is fatal because at() throws for a missing key.
                ASSERT_EQ(fake_fw().pool.count(holder), 1u);
                const fake_fw_pool_block block = fake_fw().pool.at(holder);
                // capacity_bytes counts descriptors only, so the allocation has to be 40 bytes
                // larger for the header in front of them.
                EXPECT_EQ(block.size, h->capacity_bytes + sizeof(memmap_holder));
                EXPECT_EQ(block.memory_type, install == memmap_install::yes
                                                 ? EFI_ACPI_RECLAIM_MEMORY
                                                 : EFI_LOADER_DATA);
                EXPECT_EQ(memory_map_table_installed(), install == memmap_install::yes);
                if (install == memmap_install::yes) {
                    // The table must point at the header, not at the first descriptor 40 bytes
                    // later, so that a reader finds the stride and the byte count first.
                    EXPECT_EQ(fake_fw().config_tables.back().second, holder);
                }
            });
            EXPECT_TRUE(fake_fw().violations.empty());
        }
    }
}

// Every failure gives back what was taken: no pool block stays, no table
// stays installed.
TEST(stub_memory, snapshot_failures_release_everything) {
    struct Case {
        const char *what;
        memmap_install install;
        // A plain function pointer, to which the lambdas convert because they capture nothing;
        // they reach the fake through its global state. It is called after the reset, which would
        // otherwise undo the arrangement.
        void (*arrange)();
        efi_status status;
    };
    // The first two cases show that only EFI_BUFFER_TOO_SMALL is a good answer to the probe: plain
    // success is as wrong there as a device error. In the growth cases the probe goes well and the
    // second read fails: room was made for n + 32 descriptors, the map now has n + 33, and the
    // firmware's own status comes back. A stride of 0 or 24 is turned down as EFI_LOAD_ERROR,
    // since both are below the record size.
    const Case cases[] = {
        {"probe answered with an error", memmap_install::no,
         [] { fake_fw_fail(fake_fw_service::get_memory_map, EFI_DEVICE_ERROR); }, EFI_LOAD_ERROR},
        {"probe answered with success", memmap_install::yes,
         [] { fake_fw_fail(fake_fw_service::get_memory_map, EFI_SUCCESS); }, EFI_LOAD_ERROR},
        {"no pool", memmap_install::yes,
         [] { fake_fw_fail(fake_fw_service::allocate_pool, EFI_OUT_OF_RESOURCES); },
         EFI_OUT_OF_RESOURCES},
        {"table refused", memmap_install::yes,
         [] { fake_fw_fail(fake_fw_service::install_configuration_table, EFI_OUT_OF_RESOURCES); },
         EFI_OUT_OF_RESOURCES},
        // The pool block itself adds more descriptors than the spare room.
        {"map outgrew the room, plain", memmap_install::no, [] { fake_fw().pool_map_growth = 33; },
         EFI_BUFFER_TOO_SMALL},
        {"map outgrew the room, installed", memmap_install::yes,
         [] { fake_fw().pool_map_growth = 33; }, EFI_BUFFER_TOO_SMALL},
        {"descriptor size 0", memmap_install::yes, [] { fake_fw().descriptor_size = 0; },
         EFI_LOAD_ERROR},
        {"descriptor smaller than the record", memmap_install::no,
         [] { fake_fw().descriptor_size = 24; }, EFI_LOAD_ERROR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake_fw_reset(fake_fw_width::x64);
        c.arrange();
        // An arbitrary value that is no result of the call; finding it unchanged below proves that
        // a failed snapshot leaves the caller's variable alone.
        uint64_t holder = 0x1234;
        EXPECT_EQ(memmap_snapshot(&holder, c.install), c.status);
        EXPECT_EQ(holder, 0x1234u);
        // Matters most for the refused table and the outgrown map, where the pool block already
        // exists when the failure comes and has to be freed on the way out.
        EXPECT_TRUE(fake_fw().pool.empty());
        EXPECT_FALSE(memory_map_table_installed());
        EXPECT_TRUE(fake_fw().violations.empty());
    }
}

// The map grows by 32 descriptors at most between the probe and the read.
TEST(stub_memory, snapshot_takes_32_new_descriptors) {
    fake_fw_reset(fake_fw_width::x64);
    fake_fw().pool_map_growth = 32;
    uint64_t holder = 0;
    ASSERT_EQ(memmap_snapshot(&holder, memmap_install::no), EFI_SUCCESS);
    // Equal sizes mean the room is used to its last byte: n probed descriptors plus 32 new ones.
    // One more gives EFI_BUFFER_TOO_SMALL, as the failure cases with a growth of 33 show.
    EXPECT_EQ(memmap_holder_at(holder)->map_bytes, memmap_holder_at(holder)->capacity_bytes);
}

// Checks the limit and page count handed to the firmware as well as the address that comes back,
// since a lucky address could hide a wrong limit.
TEST(stub_memory, pages_below_a_limit) {
    struct Case {
        fake_fw_width width;
        uint64_t size;
        uint64_t highest;
        uint64_t asked_limit;  // what AllocatePages is given
        uint64_t pages;
    };
    // The limit is inclusive and is lowered to the last byte of a whole page. 0x80000ffe lies one
    // byte short of the end of its page, so the page does not count and 0x7fffffff is asked for;
    // 0x80000fff is the end of that page and stays. On IA-32 anything above 0xffffffff becomes
    // 0xffffffff. Sizes round up, so 0x1001 bytes take 2 pages.
    const Case cases[] = {
        {fake_fw_width::x64, 0x1000, ~0ull, ~0ull, 1},
        {fake_fw_width::x64, 0x1001, 0x7fffffff, 0x7fffffff, 2},
        {fake_fw_width::x64, 1, 0x80000000, 0x7fffffff, 1},
        {fake_fw_width::x64, 0x2000, 0x80000ffe, 0x7fffffff, 2},
        {fake_fw_width::x64, 0x2000, 0x80000fff, 0x80000fff, 2},
        {fake_fw_width::ia32, 0x1000, ~0ull, 0xffffffff, 1},
        {fake_fw_width::ia32, 0x3000, 0x1'0000'5000ull, 0xffffffff, 3},
        {fake_fw_width::ia32, 0x1000, 0x7fffffff, 0x7fffffff, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(width_name(c.width));
        SCOPED_TRACE(c.highest);
        fake_fw_reset(c.width);
        fake_fw_run_low([&c] {
            uint64_t address = 0;
            ASSERT_EQ(pages_below_limit(c.size, &address, c.highest), EFI_SUCCESS);
            // One request and no retry; the check is fatal because the next line reads entry 0.
            ASSERT_EQ(fake_fw().page_calls.size(), 1u);
            const fake_fw_page_call call = fake_fw().page_calls[0];
            EXPECT_EQ(call.allocate_type, EFI_ALLOCATE_MAX_ADDRESS);
            EXPECT_EQ(call.memory_type, EFI_LOADER_DATA);
            EXPECT_EQ(call.max_or_address, c.asked_limit);
            EXPECT_EQ(call.pages, c.pages);
            EXPECT_EQ(address, call.result);
            // Tests the last byte of the block, not its start. With 2 pages and a limit of
            // 0x80000fff the highest start allowed is 0x7ffff000.
            EXPECT_LE(address + c.pages * efi_page_size - 1, c.asked_limit);
        });
    }
}

TEST(stub_memory, pages_below_a_limit_refused) {
    fake_fw_reset(fake_fw_width::x64);
    fake_fw_fail(fake_fw_service::allocate_pages, EFI_OUT_OF_RESOURCES);
    // Kept through the whole test: no call below succeeds, so the value has to survive each of
    // them.
    uint64_t address = 0x5000;
    EXPECT_EQ(pages_below_limit(0x1000, &address, ~0ull), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(address, 0x5000u);
    // No whole page lies at or below these limits: refused without asking
    // the firmware, never turned into no limit.
    for (uint64_t highest : {0ull, 0x7ffull, 0xffeull}) {
        SCOPED_TRACE(highest);
        fake_fw_reset(fake_fw_width::x64);
        // Rounding 0xffe + 1 down to a page gives 0, and 0 - 1 is all ones, which AllocatePages
        // would take as no limit at all. The refusal has to come before that subtraction can
        // matter.
        EXPECT_EQ(pages_below_limit(0x1000, &address, highest), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(address, 0x5000u);
        EXPECT_TRUE(fake_fw().page_calls.empty());
    }
}

TEST(stub_memory, free_pages_range_frees_whole_pages) {
    struct Case {
        uint64_t size;
        uint64_t pages;  // 0: no call
    };
    // Sizes on both sides of a page boundary: 0x1000 is still one page, and one byte more makes it
    // two.
    const Case cases[] = {{0, 0}, {1, 1}, {0x1000, 1}, {0x1001, 2}, {0x2000, 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        fake_fw_reset(fake_fw_width::x64);
        uint64_t address = 0;
        // Two pages are the most a case here frees, so each release stays within pages that were
        // really allocated.
        ASSERT_EQ(pages_below_limit(0x2000, &address, ~0ull), EFI_SUCCESS);
        free_pages_range(c.size, address);
        if (c.pages == 0) {
            // Size 0 must not reach the firmware even as a request for 0 pages, so the calls are
            // counted rather than the pages.
            EXPECT_EQ(fake_fw_count_calls(fake_fw_service::free_pages), 0u);
        } else {
            ASSERT_EQ(fake_fw().freed_pages.size(), 1u);
            EXPECT_EQ(fake_fw().freed_pages[0], std::make_pair(address, c.pages));
        }
        EXPECT_TRUE(fake_fw().violations.empty());
    }
}

// The slot arithmetic of the randomized block, over hand-made maps (the
// ranges are not backed: the block is only allocated, never touched).
TEST(stub_memory, randomized_block_slots) {
    // Map "A": 29 slots of 8 MiB at 2 MiB steps in the first range (16 MiB
    // to 72 MiB), none below 16 MiB, none in boot-services data, 12 in a
    // range whose start is not aligned (258 MiB to 280 MiB).
    const std::vector<efi_memory_descriptor> map_a = {
        ram(0x100000, 15 * MiB),
        ram(16 * MiB, 64 * MiB),
        desc(EFI_BOOT_SERVICES_DATA, 80 * MiB, 16 * MiB),
        ram(256 * MiB + 0x1000, 32 * MiB),
    };
    // 64 MiB of soft-reserved memory below a plain range of 16 MiB.
    const std::vector<efi_memory_descriptor> map_soft_reserved = {
        ram(32 * MiB, 64 * MiB, EFI_MEMORY_WB | EFI_MEMORY_SP), ram(512 * MiB, 16 * MiB)};
    // 4 GiB of more reliable memory between two plain ranges.
    const std::vector<efi_memory_descriptor> map_more_reliable = {
        ram(16 * MiB, 4 * GiB), ram(8 * GiB, 4 * GiB, EFI_MEMORY_WB | EFI_MEMORY_MORE_RELIABLE),
        ram(16 * GiB, 16 * GiB)};
    struct Case {
        const char *what;
        // The order matters, because slots are numbered through the map from its first descriptor
        // on. The empty descriptor at 0 is there for its end address: 0 + 0 - 1 wraps to 2^64 - 1,
        // which would make it look like all of memory.
        std::vector<efi_memory_descriptor> map;
        // Rounded up to whole pages before the fit is judged: 8 MiB - 5 needs 2048 pages like 8
        // MiB does, while 8 MiB + 1 needs 2049 and no longer fits an 8 MiB range.
        uint64_t size;
        // Values below a page act as 4 KiB: the case with 16 and a lowest address of 0 expects
        // 0x1000, neither 0 nor 16.
        uint64_t alignment;
        uint64_t lowest;
        // Inclusive: under 0xffffffff an 8 MiB block may start at 4 GiB - 8 MiB, since its last
        // byte is exactly 0xffffffff. The case with 0xfffff and a 2 MiB block guards the
        // subtraction of size from limit, which would go below zero.
        uint64_t highest;
        uint32_t seed;
        uint8_t nosoftreserve;
        efi_status status;
        // For a failure this is 0, the value the variable holds before the call.
        uint64_t address;
    };
    // The expected slot is slots * seed / 2^32, rounded down. Map "A" has 29 + 12 = 41 slots: seed
    // 0x80000000 gives 20, so 16 MiB + 20 * 2 MiB = 56 MiB; seed 0xffffffff gives 40, the second
    // range's slot 11, so 258 MiB + 22 MiB = 280 MiB. Seed 0xb512bb52 just reaches 29, the first
    // slot of the second range, and one less would give 28 at 72 MiB. In the last case 2^41 slots
    // times 2^31 is 2^72, and the slot is 2^40.
    const Case cases[] = {
        {"seed 0: the lowest slot", map_a, 8 * MiB, 2 * MiB, 16 * MiB, ~0ull, 0, 0, EFI_SUCCESS,
         16 * MiB},
        {"highest seed: the last slot", map_a, 8 * MiB, 2 * MiB, 16 * MiB, ~0ull, 0xffffffff, 0,
         EFI_SUCCESS, 280 * MiB},
        {"middle seed: slot 20 of 41", map_a, 8 * MiB, 2 * MiB, 16 * MiB, ~0ull, 0x80000000, 0,
         EFI_SUCCESS, 56 * MiB},
        {"the least seed for slot 29: the second range's first", map_a, 8 * MiB, 2 * MiB, 16 * MiB,
         ~0ull, 0xb512bb52, 0, EFI_SUCCESS, 258 * MiB},
        {"a size that is not a page multiple is rounded up", map_a, 8 * MiB - 5, 2 * MiB, 16 * MiB,
         ~0ull, 0xffffffff, 0, EFI_SUCCESS, 280 * MiB},
        {"exact fit: one slot",
         {ram(32 * MiB, 8 * MiB)},
         8 * MiB,
         2 * MiB,
         16 * MiB,
         ~0ull,
         0xffffffff,
         0,
         EFI_SUCCESS,
         32 * MiB},
        {"one byte more than the range: no slot",
         {ram(32 * MiB, 8 * MiB)},
         8 * MiB + 1,
         2 * MiB,
         16 * MiB,
         ~0ull,
         0,
         0,
         EFI_OUT_OF_RESOURCES,
         0},
        {"below the lowest address: no slot",
         {ram(0, 16 * MiB)},
         2 * MiB,
         2 * MiB,
         16 * MiB,
         ~0ull,
         0,
         0,
         EFI_OUT_OF_RESOURCES,
         0},
        {"a range across the highest address is clipped",
         {ram(3 * GiB, 2 * GiB)},
         8 * MiB,
         2 * MiB,
         16 * MiB,
         0xffffffff,
         0xffffffff,
         0,
         EFI_SUCCESS,
         4 * GiB - 8 * MiB},
        {"a range wholly above the highest address",
         {ram(5 * GiB, 1 * GiB)},
         8 * MiB,
         2 * MiB,
         16 * MiB,
         0xffffffff,
         0,
         0,
         EFI_OUT_OF_RESOURCES,
         0},
        {"a highest address below the size",
         {ram(0x1000, 1 * MiB)},
         2 * MiB,
         0x1000,
         0x1000,
         0xfffff,
         0,
         0,
         EFI_OUT_OF_RESOURCES,
         0},
        {"soft-reserved memory is kept out", map_soft_reserved, 8 * MiB, 2 * MiB, 16 * MiB, ~0ull,
         0, 0, EFI_SUCCESS, 512 * MiB},
        {"\"nosoftreserve\" lets it take part", map_soft_reserved, 8 * MiB, 2 * MiB, 16 * MiB,
         ~0ull, 0, 1, EFI_SUCCESS, 32 * MiB},
        {"hot-pluggable memory is kept out",
         {ram(32 * MiB, 64 * MiB, EFI_MEMORY_WB | EFI_MEMORY_HOT_PLUGGABLE),
          ram(512 * MiB, 16 * MiB)},
         8 * MiB,
         2 * MiB,
         16 * MiB,
         ~0ull,
         0,
         1,
         EFI_SUCCESS,
         512 * MiB},
        {"more reliable memory only, lowest seed", map_more_reliable, 8 * MiB, 2 * MiB, 16 * MiB,
         ~0ull, 0, 0, EFI_SUCCESS, 8 * GiB},
        {"more reliable memory only, highest seed", map_more_reliable, 8 * MiB, 2 * MiB, 16 * MiB,
         ~0ull, 0xffffffff, 0, EFI_SUCCESS, 12 * GiB - 8 * MiB},
        {"more reliable memory without room counts as none",
         {ram(8 * GiB, 4 * MiB, EFI_MEMORY_WB | EFI_MEMORY_MORE_RELIABLE), ram(16 * GiB, 16 * MiB)},
         8 * MiB,
         2 * MiB,
         16 * MiB,
         ~0ull,
         0,
         0,
         EFI_SUCCESS,
         16 * GiB},
        {"alignment below a page and lowest 0: page 0 stays out",
         {ram(0, 64 * 1024)},
         0x1000,
         16,
         0,
         ~0ull,
         0,
         0,
         EFI_SUCCESS,
         0x1000},
        {"an empty map", {}, 0x1000, 0x1000, 0x1000, ~0ull, 0, 0, EFI_OUT_OF_RESOURCES, 0},
        // Descriptors whose end would wrap hold no slot: a 0-page one at 0,
        // and one running past 2^64. Five slots remain (512-520 MiB).
        {"an empty descriptor at address 0 holds no slot",
         {ram(0, 0), ram(512 * MiB, 16 * MiB)},
         8 * MiB,
         2 * MiB,
         16 * MiB,
         ~0ull,
         0xffffffff,
         0,
         EFI_SUCCESS,
         520 * MiB},
        {"a descriptor past the top of the address space holds no slot",
         {ram(512 * MiB, 16 * MiB), with_pages(ram(1 * GiB, 0), (1ull << 52) + 0x4000)},
         8 * MiB,
         2 * MiB,
         16 * MiB,
         ~0ull,
         0xffffffff,
         0,
         EFI_SUCCESS,
         520 * MiB},
        // 2^41 page slots: seed x slots needs more than 64 bits.
        {"more than 2^32 slots: the middle seed picks the middle slot",
         {ram(16 * MiB, 1ull << 53)},
         0x1000,
         0x1000,
         16 * MiB,
         ~0ull,
         0x80000000,
         0,
         EFI_SUCCESS,
         16 * MiB + (1ull << 52)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake_fw_reset(fake_fw_width::x64);
        fake_fw_set_memory_map(c.map);
        // Set directly here; in the stub, read_stub_switches sets this global from the command
        // line. It must be set before the call, as it decides whether EFI_MEMORY_SP ranges have
        // slots.
        nosoftreserve_seen = c.nosoftreserve;
        uint64_t address = 0;
        EXPECT_EQ(choose_random_aligned_block(c.size, c.alignment, &address, c.seed,
                                              EFI_LOADER_CODE, c.lowest, c.highest),
                  c.status);
        EXPECT_EQ(address, c.address);
        if (c.status == EFI_SUCCESS) {
            ASSERT_EQ(fake_fw().page_calls.size(), 1u);
            const fake_fw_page_call call = fake_fw().page_calls[0];
            // The firmware is asked for exactly the chosen address. A mere upper limit would let
            // it pick the place and undo the effect of the seed.
            EXPECT_EQ(call.allocate_type, EFI_ALLOCATE_ADDRESS);
            EXPECT_EQ(call.memory_type, EFI_LOADER_CODE);
            EXPECT_EQ(call.pages, (c.size + efi_page_size - 1) / efi_page_size);
        } else {
            // When no slot exists the call must fail by itself, without trying an allocation
            // somewhere else.
            EXPECT_TRUE(fake_fw().page_calls.empty());
        }
        // The snapshot is given back whatever happened.
        EXPECT_TRUE(fake_fw().pool.empty());
        EXPECT_TRUE(fake_fw().violations.empty());
    }
    // The global outlives this test, so it goes back to 0 to keep later tests in the same process
    // from seeing soft-reserved memory as usable.
    nosoftreserve_seen = 0;
}

// The chosen address is final: a refusal is returned, with no second try.
TEST(stub_memory, randomized_block_refused_at_the_chosen_address) {
    fake_fw_reset(fake_fw_width::x64);
    fake_fw_set_memory_map({ram(16 * MiB, 64 * MiB)});
    // A status other than the EFI_OUT_OF_RESOURCES returned when there is no slot, so the two
    // failures can be told apart and the firmware's own status is seen to come through.
    fake_fw_fail(fake_fw_service::allocate_pages, EFI_NOT_FOUND);
    uint64_t address = 0;
    // The map has 29 slots; this seed picks slot 2, at 20 MiB. The other 28 stay free, so a second
    // try would have somewhere to go and would show in the call count.
    EXPECT_EQ(choose_random_aligned_block(8 * MiB, 2 * MiB, &address, 0x12345678, EFI_LOADER_CODE,
                                          16 * MiB, ~0ull),
              EFI_NOT_FOUND);
    EXPECT_EQ(address, 0u);
    EXPECT_EQ(fake_fw_count_calls(fake_fw_service::allocate_pages), 1u);
    EXPECT_TRUE(fake_fw().pool.empty());
}

// 32-bit firmware: the caller's 4 GiB limit clips a range across it, and
// the 64-bit target goes through the IA-32 slots intact.
TEST(stub_memory, randomized_block_on_32bit_firmware) {
    fake_fw_reset(fake_fw_width::ia32);
    fake_fw_set_memory_map({ram(3 * GiB, 2 * GiB)});
    fake_fw_run_low([] {
        uint64_t address = 0;
        ASSERT_EQ(choose_random_aligned_block(8 * MiB, 2 * MiB, &address, 0xffffffff,
                                              EFI_LOADER_CODE, 16 * MiB, 0xffffffff),
                  EFI_SUCCESS);
        EXPECT_EQ(address, 4 * GiB - 8 * MiB);
        ASSERT_EQ(fake_fw().page_calls.size(), 1u);
        // 4 GiB - 8 MiB is 0xff800000, with bit 31 set: had it been sign-extended on its way
        // through 32-bit slots, it would arrive as 0xffffffffff800000.
        EXPECT_EQ(fake_fw().page_calls[0].max_or_address, 4 * GiB - 8 * MiB);
        EXPECT_EQ(fake_fw().page_calls[0].pages, 8 * MiB / efi_page_size);
    });
    EXPECT_TRUE(fake_fw().pool.empty());
    EXPECT_TRUE(fake_fw().violations.empty());
}

}  // namespace
