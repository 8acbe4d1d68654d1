/*
 * Checks the stub's way out of boot services in two layers. The lower layer hands
 * e820_from_memory_map a map laid out in host memory and compares the resulting table. The upper
 * layer runs a whole exit_boot against a fake firmware, whose recorded calls, pool blocks and
 * configuration tables are then examined. Faults and map changes are armed with fake_fw_fail,
 * whose hook can alter the map in the middle of a run. The stub's flags are globals that outlive a
 * test, so cases that depend on them start from reset_globals and a fresh fake.
 */
#include "boot/efistub/exit_boot.h"

#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <vector>

#include "boot/common/firmware_info.h"
#include "boot/efistub/fw_call.h"
#include "boot/efistub/stub_memory.h"
#include "boot/efistub/stub_options.h"
#include "boot/machine/acceptance_map.h"
#include "boot/machine/memory_acceptance.h"
#include "tests/fakes/cpu/fake_cpu.h"
#include "tests/fakes/fake_tdx_module.h"
#include "tests/fakes/firmware/fake_firmware.h"
#include "tests/support/stub_test_support.h"

namespace {

// The 8 bytes past the 40-byte descriptor make a walk by sizeof(efi_memory_descriptor) land inside
// the padding, so a conversion that ignored the reported stride would fail these tests.
constexpr uint64_t stride = 48;  // wider than the record, as firmware may report

// `count` one-page conventional ranges with a page between each: no two
// merge.
std::vector<efi_memory_descriptor> unmergeable(uint64_t count, uint64_t base = 0x100000000ull) {
    std::vector<efi_memory_descriptor> map;
    // Range i covers base + i * 0x2000 up to base + i * 0x2000 + 0x1000. With the default base,
    // range 0 ends at 0x100001000 and range 1 starts at 0x100002000, so n descriptors give exactly
    // n E820 entries and the cases below can count in descriptors.
    for (uint64_t i = 0; i < count; i++) {
        map.push_back(desc(EFI_CONVENTIONAL_MEMORY, base + i * 0x2000, 0x1000));
    }
    return map;
}

// Grows the fake firmware's current map. The tests call it from hooks inside exit_boot, to play a
// map that changes between two reads.
void add_descriptors(const std::vector<efi_memory_descriptor> &more) {
    for (const auto &d : more) {
        fake_fw_add_descriptor(d.type, d.physical_start, d.number_of_pages, d.attribute);
    }
}

// A map laid out at the firmware's stride in host memory.
struct laid_map {
    std::vector<uint8_t> bytes;
    // The vector starts zeroed, so the padding after each descriptor is zero. An empty map gives a
    // size of 0, and nothing may be read at the address then.
    explicit laid_map(const std::vector<efi_memory_descriptor> &map) : bytes(map.size() * stride) {
        for (size_t i = 0; i < map.size(); i++) {
            memcpy(bytes.data() + i * stride, &map[i], sizeof(efi_memory_descriptor));
        }
    }
    // The conversion takes plain integer addresses, so the object has to stay alive, and its
    // vector unchanged, for as long as the address is in use.
    uint64_t address() const { return reinterpret_cast<uintptr_t>(bytes.data()); }
    uint64_t size() const { return bytes.size(); }
};

// A plain copy of one E820 entry. The defaulted comparison lets whole tables be compared as
// vectors, so a missing, surplus or misplaced entry fails as surely as a wrong field.
struct e820 {
    uint64_t addr;
    uint64_t size;
    uint32_t type;
    bool operator==(const e820 &) const = default;
};

// Reads the page's own table and leaves an extension record aside. It trusts e820_entries as the
// bound, so call it after a successful write pass, when the count is at most 128.
std::vector<e820> e820_of(const boot_params *page) {
    std::vector<e820> out;
    for (uint32_t i = 0; i < page->e820_entries; i++) {
        out.push_back(
            {page->e820_table[i].addr, page->e820_table[i].size, page->e820_table[i].type});
    }
    return out;
}

// Clears the stub flags that a previous case may have left set: an exit that was begun, or an
// option that was seen. The fakes keep their own state and are reset separately.
void reset_globals() {
    boot_services_exit_begun = 0;
    nosoftreserve_seen = 0;
    disable_early_pci_dma_seen = 0;
}

// Type translation and merging of the final map.
TEST(exit_boot, e820_conversion) {
    constexpr uint64_t MiB = 1ull << 20;
    struct Case {
        const char *what;
        std::vector<efi_memory_descriptor> map;
        uint8_t nosoftreserve;
        std::vector<e820> expected;
    };
    std::vector<efi_memory_descriptor> every_type;
    std::vector<e820> every_type_e820;
    // Indexed by the firmware's type number, 0 to 15: entry 7, conventional memory, is RAM, and
    // entry 15, unaccepted memory, is RAM as well because it is accepted before or during use.
    const uint32_t translated[] = {
        E820_TYPE_RESERVED, E820_TYPE_RAM,      E820_TYPE_RAM,      E820_TYPE_RAM,
        E820_TYPE_RAM,      E820_TYPE_RESERVED, E820_TYPE_RESERVED, E820_TYPE_RAM,
        E820_TYPE_UNUSABLE, E820_TYPE_ACPI,     E820_TYPE_NVS,      E820_TYPE_RESERVED,
        E820_TYPE_RESERVED, E820_TYPE_RESERVED, E820_TYPE_PMEM,     E820_TYPE_RAM};
    for (uint32_t t = 0; t < 18; t++) {
        // One page apart, so that nothing merges; 16 and 17 give no entry.
        every_type.push_back(desc(t, t * 2 * MiB, MiB));
        if (t < 16) {
            every_type_e820.push_back({t * 2 * MiB, MiB, translated[t]});
        }
    }
    // A type number far above the defined ones, which must give no entry either. At 40 MiB it lies
    // clear of the last range of the loop, which starts at 17 * 2 = 34 MiB.
    every_type.push_back(desc(0x70000001, 40 * MiB, MiB));
    const Case cases[] = {
        {"every firmware type", every_type, 0, every_type_e820},
        {"adjacent conventional ranges merge",
         {desc(EFI_CONVENTIONAL_MEMORY, 0, MiB), desc(EFI_CONVENTIONAL_MEMORY, MiB, 2 * MiB)},
         0,
         {{0, 3 * MiB, E820_TYPE_RAM}}},
        {"loader code and boot-services data are both RAM",
         {desc(EFI_LOADER_CODE, MiB, MiB), desc(EFI_BOOT_SERVICES_DATA, 2 * MiB, MiB),
          desc(EFI_UNACCEPTED_MEMORY_TYPE, 3 * MiB, MiB)},
         0,
         {{MiB, 3 * MiB, E820_TYPE_RAM}}},
        {"a page of gap keeps two entries",
         {desc(EFI_CONVENTIONAL_MEMORY, 0, MiB), desc(EFI_CONVENTIONAL_MEMORY, MiB + 0x1000, MiB)},
         0,
         {{0, MiB, E820_TYPE_RAM}, {MiB + 0x1000, MiB, E820_TYPE_RAM}}},
        {"adjacent ranges of different kinds stay apart",
         {desc(EFI_CONVENTIONAL_MEMORY, 0, MiB), desc(EFI_ACPI_RECLAIM_MEMORY, MiB, MiB),
          desc(EFI_ACPI_RECLAIM_MEMORY, 2 * MiB, MiB)},
         0,
         {{0, MiB, E820_TYPE_RAM}, {MiB, 2 * MiB, E820_TYPE_ACPI}}},
        {"a type without an entry leaves a hole",
         {desc(EFI_CONVENTIONAL_MEMORY, 0, MiB), desc(16, MiB, MiB),
          desc(EFI_CONVENTIONAL_MEMORY, 2 * MiB, MiB)},
         0,
         {{0, MiB, E820_TYPE_RAM}, {2 * MiB, MiB, E820_TYPE_RAM}}},
        {"specific-purpose memory is soft-reserved",
         {desc(EFI_CONVENTIONAL_MEMORY, 0, MiB),
          desc(EFI_CONVENTIONAL_MEMORY, MiB, MiB, EFI_MEMORY_WB | EFI_MEMORY_SP),
          desc(EFI_BOOT_SERVICES_CODE, 2 * MiB, MiB, EFI_MEMORY_SP)},
         0,
         {{0, MiB, E820_TYPE_RAM}, {MiB, 2 * MiB, E820_TYPE_SOFT_RESERVED}}},
        {"with \"nosoftreserve\" it is RAM",
         {desc(EFI_CONVENTIONAL_MEMORY, 0, MiB),
          desc(EFI_CONVENTIONAL_MEMORY, MiB, MiB, EFI_MEMORY_WB | EFI_MEMORY_SP)},
         1,
         {{0, 2 * MiB, E820_TYPE_RAM}}},
        {"specific-purpose reserved memory stays reserved",
         {desc(EFI_RESERVED_MEMORY_TYPE, 0, MiB, EFI_MEMORY_SP)},
         0,
         {{0, MiB, E820_TYPE_RESERVED}}},
        {"an empty map", {}, 0, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        reset_globals();
        // Has to follow reset_globals, which clears the option again.
        nosoftreserve_seen = c.nosoftreserve;
        // Unaccepted ranges become RAM; without a table (none was built
        // here) the TDX guest accepts each at once while it is converted.
        fake_cpu_reset();
        fake_tdx_reset();
        fake_cpu_become_tdx_guest();
        tdx_probe_done = 0;
        acceptance_map = 0;
        boot_params page = {};
        // A wrong starting count, so that the conversion must set the field itself. The empty map
        // shows it best: its expected count is 0, and a conversion that returned early without
        // storing it would leave 0xee.
        page.e820_entries = 0xee;
        const laid_map map(c.map);
        // Fatal on failure, because a failed pass leaves the count at 0xee, which is 238, and
        // e820_of would then read past the 128 entries of the page.
        ASSERT_EQ(
            e820_from_memory_map(&page, map.address(), map.size(), stride, 0, 0, e820_pass::write),
            EFI_SUCCESS);
        EXPECT_EQ(e820_of(&page), c.expected);
        for (const auto &d : c.map) {
            // Being listed as RAM is not enough for an unaccepted range: the guest must also have
            // accepted it from its first page to its last, since no table was there to put that
            // off.
            if (d.type == EFI_UNACCEPTED_MEMORY_TYPE) {
                EXPECT_TRUE(fake_tdx_accepted(
                    d.physical_start, d.physical_start + d.number_of_pages * efi_page_size));
            }
        }
    }
    // The fake processor would otherwise still be a TDX guest when the next test starts.
    reset_globals();
    fake_cpu_reset();
    fake_tdx_reset();
}

// Past 128 entries: the extension record, its room rule (every descriptor
// still to come must fit), its place in the chain, and the count pass that
// predicts the write pass without writing.
TEST(exit_boot, e820_extension) {
    struct Case {
        const char *what;
        // The room rule is settled when the 129th entry is due. With 130 descriptors, two are
        // still to come at that point, so room for 2 passes and room for 1 fails there at once,
        // before anything is put into the extension.
        uint64_t descriptors;        // unmergeable
        uint64_t extension_entries;  // room; 0: no extension
        bool malformed_chain;
        efi_status status;
    };
    const Case cases[] = {
        {"128 entries need no extension", 128, 0, false, EFI_SUCCESS},
        {"129 entries without an extension", 129, 0, false, EFI_BUFFER_TOO_SMALL},
        {"130 entries with room for 2", 130, 2, false, EFI_SUCCESS},
        {"130 entries with room for 1", 130, 1, false, EFI_BUFFER_TOO_SMALL},
        {"a chain without a tail cannot take the record", 130, 2, true, EFI_INVALID_PARAMETER},
        {"a chain without a tail is no matter below 129", 128, 2, true, EFI_SUCCESS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        reset_globals();
        const laid_map map(unmergeable(c.descriptors));
        // Room for 2 entries makes 16 + 2 * 20 = 56 bytes. The 0xcc fill shows up any header field
        // the write pass forgot, above all `next`, which must end as 0.
        std::vector<uint8_t> extension(
            c.extension_entries == 0 ? 0 : 16 + c.extension_entries * sizeof(boot_e820_entry),
            0xcc);
        const uint64_t ext = extension.empty() ? 0 : reinterpret_cast<uintptr_t>(extension.data());

        // A record the loader brought, which must stay first in the chain.
        alignas(8) setup_data earlier = {0, XREC_PCI_ROM, 0};
        if (c.malformed_chain) {
            // A record that points to itself is a chain whose end is never reached, so there is no
            // place to link the extension.
            earlier.next = reinterpret_cast<uintptr_t>(&earlier);
        }
        // Each pass gets a fresh page, but the loader's record and the extension are shared. The
        // count pass has to go first: a write pass may link the extension behind `earlier`, and
        // the count would then start from a changed chain.
        for (const e820_pass pass : {e820_pass::count, e820_pass::write}) {
            SCOPED_TRACE(pass == e820_pass::count ? "count" : "write");
            boot_params page = {};
            page.hdr.setup_data = reinterpret_cast<uintptr_t>(&earlier);
            const efi_status status = e820_from_memory_map(&page, map.address(), map.size(), stride,
                                                           ext, extension.size(), pass);
            // Both passes are held to the same status, which is the promise exit_boot_callback
            // depends on to find a failure before the firmware is gone.
            EXPECT_EQ(status, c.status);
            if (pass == e820_pass::count || status != EFI_SUCCESS) {
                // The count is never set from a failed or counting pass, and
                // the count pass writes nothing at all.
                EXPECT_EQ(page.e820_entries, 0u);
                if (pass == e820_pass::count) {
                    EXPECT_EQ(uint64_t{page.e820_table[0].size}, 0u);
                }
                EXPECT_EQ(c.malformed_chain ? uint64_t{earlier.next} : 0, uint64_t{earlier.next});
                continue;
            }
            const uint64_t total = c.descriptors;
            EXPECT_EQ(page.e820_entries, total < 128 ? total : 128);
            // The last slot of the page must hold descriptor 127, at 0x1000fe000. The cases that
            // get here have at least 128 descriptors, so the slot is in use.
            EXPECT_EQ(uint64_t{page.e820_table[127].addr}, 0x100000000ull + 127 * 0x2000);
            if (total <= 128) {
                EXPECT_EQ(uint64_t{earlier.next}, c.malformed_chain ? uint64_t{earlier.next} : 0);
                continue;
            }
            // Fatal, because the checks below read the record as one that the write pass has
            // filled in.
            ASSERT_EQ(uint64_t{earlier.next}, ext);
            const setup_data *record = reinterpret_cast<const setup_data *>(extension.data());
            EXPECT_EQ(decltype(record->next){record->next}, 0u);
            EXPECT_EQ(decltype(record->type){record->type}, XREC_E820_MORE);
            // The length counts the entries written and leaves out the 16-byte header: 130
            // descriptors leave 2 for the extension, so 40 bytes.
            EXPECT_EQ(decltype(record->len){record->len}, (total - 128) * 20);
            const boot_e820_entry *more =
                reinterpret_cast<const boot_e820_entry *>(extension.data() + 16);
            for (uint64_t i = 128; i < total; i++) {
                // The braces copy the field first. Entries are 20 bytes apart, so a 64-bit field
                // may be unaligned, and the gtest macros take their arguments by reference.
                EXPECT_EQ(uint64_t{more[i - 128].addr}, 0x100000000ull + i * 0x2000);
                EXPECT_EQ(uint64_t{more[i - 128].size}, 0x1000u);
                EXPECT_EQ(uint32_t{more[i - 128].type}, E820_TYPE_RAM);
            }
        }
    }
}

TEST(exit_boot, e820_stride_must_hold_a_descriptor) {
    // A stride of 0 would never move on through the map, and 39 is one byte short of a descriptor,
    // so the last field would reach into the next slot.
    for (const uint64_t bad : {uint64_t{0}, uint64_t{39}}) {
        boot_params page = {};
        const laid_map map(unmergeable(2));
        EXPECT_EQ(
            e820_from_memory_map(&page, map.address(), map.size(), bad, 0, 0, e820_pass::count),
            EFI_INVALID_PARAMETER);
    }
}

// The firmware's map for the runs of exit_boot, and what the kernel core
// must find in its E820 table for it.
constexpr uint64_t KiB = 1024;
// Conventional memory, loader code and boot-services data follow each other without a gap from
// 0x100000 to 0xa00000, so three descriptors become one entry. The range from 0xa20000 to 0xb00000
// is described by nothing and must stay a hole.
const std::vector<efi_memory_descriptor> firmware_map = {
    desc(EFI_CONVENTIONAL_MEMORY, 0, 640 * KiB),
    desc(EFI_RESERVED_MEMORY_TYPE, 640 * KiB, 384 * KiB),
    desc(EFI_CONVENTIONAL_MEMORY, 0x100000, 0x700000),
    desc(EFI_LOADER_CODE, 0x800000, 0x100000),
    desc(EFI_BOOT_SERVICES_DATA, 0x900000, 0x100000),
    desc(EFI_ACPI_RECLAIM_MEMORY, 0xa00000, 0x10000),
    desc(EFI_ACPI_MEMORY_NVS, 0xa10000, 0x10000),
    desc(EFI_CONVENTIONAL_MEMORY, 0xb00000, 0x1500000),
    desc(EFI_MEMORY_MAPPED_IO, 0xfec00000, 0x1000),
};
// Nine descriptors give seven entries. The third is the merged one: 0x700000 + 0x100000 + 0x100000
// = 0x900000 bytes.
const std::vector<e820> firmware_e820 = {
    {0, 640 * KiB, E820_TYPE_RAM},
    {640 * KiB, 384 * KiB, E820_TYPE_RESERVED},
    {0x100000, 0x900000, E820_TYPE_RAM},
    {0xa00000, 0x10000, E820_TYPE_ACPI},
    {0xa10000, 0x10000, E820_TYPE_NVS},
    {0xb00000, 0x1500000, E820_TYPE_RAM},
    {0xfec00000, 0x1000, E820_TYPE_RESERVED},
};

// The address installed under the memory-map GUID, which is the holder of the final map, or 0 when
// no such table is installed. This lets a test reach the holder without help from exit_boot.
uint64_t installed_memory_map() {
    for (const auto &t : fake_fw().config_tables) {
        if (efi_guid_equal(t.first, memory_map_table_guid)) {
            return t.second;
        }
    }
    return 0;
}

// Services called after the first ExitBootServices call, in order.
std::vector<fake_fw_service> services_after_exit() {
    std::vector<fake_fw_service> after;
    bool exiting = false;
    for (const auto &call : fake_fw().calls) {
        if (exiting) {
            after.push_back(call.service);
        }
        // Set after the push, so the first exit call is left out while a second one is listed. A
        // refused exit thus gives get_memory_map, exit_boot_services, and an exit accepted at once
        // gives an empty list.
        exiting = exiting || call.service == fake_fw_service::exit_boot_services;
    }
    return after;
}

// A whole exit, and one in which ExitBootServices refuses the key once
// because the map changed: efi_info names the map read last, the E820 table
// is built from it, and after the first ExitBootServices call only the
// memory map is read again.
TEST(exit_boot, leaves_boot_services_with_the_final_map) {
    struct Case {
        const char *what;
        bool refuse_once;
        std::vector<e820> extra;  // what the change adds to the E820 table
    };
    const Case cases[] = {
        {"accepted at once", false, {}},
        {"refused once while the map changed", true, {{0x4000000, 0x100000, E820_TYPE_RAM}}},
    };
    for (const fake_fw_width width : {fake_fw_width::x64, fake_fw_width::ia32}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(width == fake_fw_width::x64 ? "x64" : "IA-32");
            SCOPED_TRACE(c.what);
            reset_globals();
            fake_fw_reset(width);
            fake_fw_set_memory_map(firmware_map);
            if (c.refuse_once) {
                // The hook runs as the call is refused, so the new range is missing from the map
                // read before it and present in the one read after it. Its 0x100 pages are
                // 0x100000 bytes, and it touches no other RAM range, so it becomes an entry of its
                // own.
                fake_fw_fail(fake_fw_service::exit_boot_services, EFI_INVALID_PARAMETER, [] {
                    fake_fw_add_descriptor(EFI_CONVENTIONAL_MEMORY, 0x4000000, 0x100);
                });
            }
            boot_params *page = fake_fw_alloc_as<boot_params>();
            // A fatal assertion inside the lambda leaves the lambda and not the test, so the
            // checks below still run after a failed exit.
            fake_fw_run_low(
                [page] { ASSERT_EQ(exit_boot(page, fake_fw().image_handle), EFI_SUCCESS); });
            EXPECT_TRUE(fake_fw().boot_services_exited);
            EXPECT_TRUE(fake_fw().violations.empty());
            const std::vector<fake_fw_service> expected_after =
                c.refuse_once ? std::vector<fake_fw_service>{fake_fw_service::get_memory_map,
                                                             fake_fw_service::exit_boot_services}
                              : std::vector<fake_fw_service>{};
            EXPECT_EQ(services_after_exit(), expected_after);

            const efi_info &info = page->efi_info;
            EXPECT_EQ(info.efi_loader_signature,
                      width == fake_fw_width::x64 ? efi_signature_el64 : efi_signature_el32);
            // The page keeps 64-bit addresses as two 32-bit halves, which are joined here before
            // the comparison.
            EXPECT_EQ((uint64_t{info.efi_systab_hi} << 32) | info.efi_systab,
                      fake_fw().system_table);
            const uint64_t holder = installed_memory_map();
            ASSERT_NE(holder, 0u);
            // The kernel core reads the map after the exit. Memory of this type becomes
            // E820_TYPE_ACPI and not RAM, so the block is not given out as ordinary memory.
            EXPECT_EQ(fake_fw().pool.at(holder).memory_type, EFI_ACPI_RECLAIM_MEMORY);
            EXPECT_EQ((uint64_t{info.efi_memmap_hi} << 32) | info.efi_memmap,
                      memmap_descriptors(holder));
            EXPECT_EQ(info.efi_memdesc_size, fake_fw().descriptor_size);
            EXPECT_EQ(info.efi_memdesc_version, efi_memory_descriptor_version);
            // Nine descriptors when the exit is accepted at once and ten after a refusal, so a
            // size left over from the earlier read would show here.
            EXPECT_EQ(info.efi_memmap_size,
                      fake_fw().memory_map.size() * fake_fw().descriptor_size);
            // The key has to belong to the map read last, as the firmware refuses a key from
            // before a change.
            EXPECT_EQ(memmap_holder_at(holder)->exit_key, fake_fw().map_key);

            EXPECT_EQ(page->alt_mem_k, 0x8000u);
            std::vector<e820> expected = firmware_e820;
            // The table is in address order, and 0x4000000 lies between the RAM at 0xb00000 and
            // the device page at 0xfec00000, so the added entry comes at index 6. Without an
            // addition the insert does nothing.
            expected.insert(expected.begin() + 6, c.extra.begin(), c.extra.end());
            EXPECT_EQ(e820_of(page), expected);
            // Nine descriptors are far below the 97 from which an extension is allocated, so the
            // chain must still be empty.
            EXPECT_EQ(uint64_t{page->hdr.setup_data}, 0u);
            // The first snapshot and nothing else went back to the pool.
            EXPECT_EQ(fake_fw().freed_pool.size(), 1u);
        }
    }
    reset_globals();
}

// A final map of more than 128 entries: the extension sized from the first
// snapshot carries the rest and is chained behind the loader's records.
TEST(exit_boot, long_map_travels_in_an_extension) {
    reset_globals();
    fake_fw_reset(fake_fw_width::x64);
    fake_fw_set_memory_map(unmergeable(130));
    boot_params *page = fake_fw_alloc_as<boot_params>();
    setup_data *earlier = fake_fw_alloc_as<setup_data>();
    *earlier = {0, XREC_PCI_ROM, 0};
    page->hdr.setup_data = reinterpret_cast<uintptr_t>(earlier);
    ASSERT_EQ(exit_boot(page, fake_fw().image_handle), EFI_SUCCESS);
    EXPECT_EQ(page->e820_entries, 128u);
    ASSERT_NE(uint64_t{earlier->next}, 0u);
    const setup_data *record = phys_as<const setup_data>(earlier->next);
    EXPECT_EQ(decltype(record->type){record->type}, XREC_E820_MORE);
    // Two entries of 20 bytes are in use, although the record has room for many more: the length
    // tells what was written, not what was allocated.
    EXPECT_EQ(decltype(record->len){record->len}, 40u);
    EXPECT_EQ(decltype(record->next){record->next}, 0u);
    // Shows that the linked address is the start of a pool block, and guards the lookups below,
    // which throw for an unknown address.
    ASSERT_EQ(fake_fw().pool.count(earlier->next), 1u);
    // The room is 130 - 96 = 34 entries: the 2 that do not fit into the page and 32 to spare for
    // growth.
    EXPECT_EQ(fake_fw().pool.at(earlier->next).size, 16u + 34 * 20);
    EXPECT_EQ(fake_fw().pool.at(earlier->next).memory_type, EFI_LOADER_DATA);
    const boot_e820_entry *more = phys_as<const boot_e820_entry>(earlier->next + 16);
    EXPECT_EQ(uint64_t{more[1].addr}, 0x100000000ull + 129 * 0x2000);
    EXPECT_TRUE(fake_fw().violations.empty());
}

TEST(exit_boot, extension_is_sized_from_the_first_count) {
    struct Case {
        uint64_t descriptors;
        uint64_t extension_bytes;  // 0: none allocated
    };
    // Either side of the threshold, then one larger count: 97 descriptors need 16 + 1 * 20 = 36
    // bytes, and 100 need 16 + 4 * 20 = 96.
    const Case cases[] = {{96, 0}, {97, 36}, {100, 96}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.descriptors);
        reset_globals();
        fake_fw_reset(fake_fw_width::x64);
        fake_fw_set_memory_map(unmergeable(c.descriptors));
        boot_params *page = fake_fw_alloc_as<boot_params>();
        ASSERT_EQ(exit_boot(page, fake_fw().image_handle), EFI_SUCCESS);
        std::vector<uint64_t> sizes;
        for (const auto &call : fake_fw().calls) {
            // The extension is told from other pool requests by its memory type and by being
            // smaller than a page. The largest one expected here is 96 bytes, well under that
            // limit.
            if (call.service == fake_fw_service::allocate_pool && call.args[0] == EFI_LOADER_DATA &&
                call.args[1] < 0x1000) {
                sizes.push_back(call.args[1]);
            }
        }
        // Comparing the whole list also shows that the extension was allocated once, or not at all
        // for 96 descriptors.
        EXPECT_EQ(sizes, c.extension_bytes == 0 ? std::vector<uint64_t>{}
                                                : std::vector<uint64_t>{c.extension_bytes});
    }
}

// Failures while boot services are still up are returned, and the firmware
// is never asked to exit; an E820 table that would not fit is one of them.
TEST(exit_boot, failures_before_the_exit_are_returned) {
    struct Case {
        const char *what;
        std::vector<efi_memory_descriptor> map;
        // Given the page because the last case has to put a record chain into it. It runs after
        // the fake is reset, which lets it allocate from the fake and arm failures there.
        std::function<void(boot_params *)> arrange;
        efi_status status;
    };
    const Case cases[] = {
        {"no first snapshot", firmware_map,
         [](boot_params *) { fake_fw_fail(fake_fw_service::get_memory_map, EFI_DEVICE_ERROR); },
         EFI_LOAD_ERROR},
        {"the final map cannot be installed", firmware_map,
         [](boot_params *) {
             fake_fw_fail(fake_fw_service::install_configuration_table, EFI_OUT_OF_RESOURCES);
         },
         EFI_OUT_OF_RESOURCES},
        // The map grows between the first snapshot and the final one (the
        // hook runs as the first snapshot is given back): more entries than
        // the page and the extension hold.
        {"the table outgrows the extension", unmergeable(100),
         [](boot_params *) {
             // Armed with EFI_SUCCESS, so the free itself reports no error and the hook is what
             // matters. The 100 descriptors of the first snapshot gave an extension of 4 entries;
             // with 140 in the final map, 12 are still to come when the 129th entry is due.
             fake_fw_fail(fake_fw_service::free_pool, EFI_SUCCESS,
                          [] { add_descriptors(unmergeable(40, 0x200000000ull)); });
         },
         EFI_BUFFER_TOO_SMALL},
        {"the table outgrows the page without an extension", unmergeable(90),
         [](boot_params *) {
             // 90 descriptors are below the threshold, so there is no extension, and the final 130
             // cannot fit into the 128 entries of the page.
             fake_fw_fail(fake_fw_service::free_pool, EFI_SUCCESS,
                          [] { add_descriptors(unmergeable(40, 0x200000000ull)); });
         },
         EFI_BUFFER_TOO_SMALL},
        {"an extension but no chain to hang it on", unmergeable(130),
         [](boot_params *page) {
             setup_data *loop = fake_fw_alloc_as<setup_data>();
             *loop = {reinterpret_cast<uintptr_t>(loop), XREC_PCI_ROM, 0};
             page->hdr.setup_data = reinterpret_cast<uintptr_t>(loop);
         },
         EFI_INVALID_PARAMETER},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        reset_globals();
        fake_fw_reset(fake_fw_width::x64);
        fake_fw_set_memory_map(c.map);
        boot_params *page = fake_fw_alloc_as<boot_params>();
        c.arrange(page);
        EXPECT_EQ(exit_boot(page, fake_fw().image_handle), c.status);
        EXPECT_EQ(fake_fw_count_calls(fake_fw_service::exit_boot_services), 0u);
        // Still clear, so the caller knows that it may print the error and return to the firmware.
        EXPECT_EQ(boot_services_exit_begun, 0u);
        EXPECT_EQ(page->e820_entries, 0u);
        // Neither the memory-map table nor its block is left for the next
        // program the firmware starts.
        for (const auto &t : fake_fw().config_tables) {
            EXPECT_FALSE(efi_guid_equal(t.first, memory_map_table_guid));
        }
        for (const auto &[address, block] : fake_fw().pool) {
            // The final map's block is the one allocated with this memory type, so finding none
            // shows that it was released on the way out.
            EXPECT_NE(block.memory_type, EFI_ACPI_RECLAIM_MEMORY) << std::hex << address;
        }
        EXPECT_TRUE(fake_fw().violations.empty());
    }
    reset_globals();
}

// Once ExitBootServices has been called the firmware may be gone: a failure
// from then on stops the processor without a word and without Exit.
TEST(exit_boot, failures_after_the_exit_halt_silently) {
    struct Case {
        const char *what;
        std::vector<efi_memory_descriptor> map;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"ExitBootServices fails otherwise than with a changed map", firmware_map,
         [] { fake_fw_fail(fake_fw_service::exit_boot_services, EFI_UNSUPPORTED); }},
        {"refused twice", firmware_map,
         [] { fake_fw_fail(fake_fw_service::exit_boot_services, EFI_INVALID_PARAMETER, {}, 2); }},
        {"the map cannot be read again", firmware_map,
         [] {
             // The read failure is armed from inside the refusal. Armed at the start it would hit
             // the first snapshot instead, and exit_boot would return an error while boot services
             // were still up.
             fake_fw_fail(fake_fw_service::exit_boot_services, EFI_INVALID_PARAMETER,
                          [] { fake_fw_fail(fake_fw_service::get_memory_map, EFI_DEVICE_ERROR); });
         }},
        {"the map outgrew its block", firmware_map,
         [] {
             // The second read goes into the same block, which cannot be enlarged once the exit
             // has begun. The map now has 9 + 33 = 42 descriptors, far fewer than the 128 entries
             // of the page, so the block is the limit here and not the E820 table.
             fake_fw_fail(fake_fw_service::exit_boot_services, EFI_INVALID_PARAMETER,
                          [] { add_descriptors(unmergeable(33)); });
         }},
        // Grown once before the final map (within its room) and again
        // before the retry: more than the extension sized from the first
        // count can hold.
        {"the re-read map outgrows the extension", unmergeable(100),
         [] {
             // The final map has 110 descriptors, which the page alone can hold, so the first
             // callback passes. After the refusal there are 140, and when the 129th entry is due,
             // 12 are still to come for an extension of 4. The separate base addresses keep the
             // added ranges from merging.
             fake_fw_fail(fake_fw_service::free_pool, EFI_SUCCESS,
                          [] { add_descriptors(unmergeable(10, 0x200000000ull)); });
             fake_fw_fail(fake_fw_service::exit_boot_services, EFI_INVALID_PARAMETER,
                          [] { add_descriptors(unmergeable(30, 0x300000000ull)); });
         }},
    };
    for (const fake_fw_width width : {fake_fw_width::x64, fake_fw_width::ia32}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(width == fake_fw_width::x64 ? "x64" : "IA-32");
            SCOPED_TRACE(c.what);
            reset_globals();
            fake_fw_reset(width);
            fake_cpu_reset();
            fake_fw_set_memory_map(c.map);
            c.arrange();
            boot_params *page = fake_fw_alloc_as<boot_params>();
            // The fake processor throws fake_halt where a real one would stop for good, which is
            // how control gets back to the test.
            EXPECT_THROW(fake_fw_run_low([page] { (void)exit_boot(page, fake_fw().image_handle); }),
                         fake_halt);
            EXPECT_EQ(boot_services_exit_begun, 1u);
            // Exactly one halt, counted from the fake_cpu_reset above. Together with the empty
            // console and the missing exit status, it shows that the stub stopped without another
            // word to the firmware.
            EXPECT_EQ(fake_cpu().halts, 1);
            EXPECT_TRUE(fake_fw().conout.empty());
            EXPECT_FALSE(fake_fw().exit_status.has_value());
            EXPECT_TRUE(fake_fw().violations.empty());
            // How many calls follow the first exit differs from case to case, so each call is
            // checked for its kind instead of comparing a fixed list.
            for (const fake_fw_service s : services_after_exit()) {
                EXPECT_TRUE(s == fake_fw_service::get_memory_map ||
                            s == fake_fw_service::exit_boot_services)
                    << fake_fw_service_name(s);
            }
        }
    }
    reset_globals();
    fake_cpu_reset();
}

// The configuration table is walked in the firmware's entry size; its count
// is a signed 32-bit number, and none or fewer finds nothing.
TEST(exit_boot, configuration_tables_by_guid) {
    const efi_guid first = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
    // The GUIDs differ from `first` in one place each: the last byte, the first field, and for
    // `absent` the third field. A comparison that skipped part of the GUID would return the wrong
    // table.
    const efi_guid second = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};
    const efi_guid third = {0x91111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
    const efi_guid absent = {0x11111111, 0x2222, 0x3334, {1, 2, 3, 4, 5, 6, 7, 8}};
    for (const fake_fw_width width : {fake_fw_width::x64, fake_fw_width::ia32}) {
        SCOPED_TRACE(width == fake_fw_width::x64 ? "x64" : "IA-32");
        fake_fw_reset(width);
        fake_fw_add_config_table(first, 0x10000);
        fake_fw_add_config_table(second, 0x20000);
        fake_fw_add_config_table(third, 0x7fff0000);
        fake_fw_add_config_table(first, 0x40000);  // a later duplicate is not found
        struct Case {
            const efi_guid *guid;
            uint64_t table;
        };
        const Case cases[] = {
            {&first, 0x10000}, {&second, 0x20000}, {&third, 0x7fff0000}, {&absent, 0}};
        for (const auto &c : cases) {
            EXPECT_EQ(systab_table_by_guid(*c.guid), c.table);
        }
        // A count that is negative as a 32-bit number: nothing.
        const efi_field count = efi_systab_table_count;
        uint8_t *systab = phys_as<uint8_t>(fake_fw().system_table);
        // The bits below the sign hold 4, the number of tables added above. A walk that dropped
        // the sign or took the count as unsigned would reach `third` and return its table.
        const uint32_t negative = 0x80000004u;
        memcpy(systab + (width == fake_fw_width::x64 ? count.offset_64 : count.offset_32),
               &negative, sizeof negative);
        EXPECT_EQ(systab_table_by_guid(third), 0u);
        // The entries themselves are still in place, so looking for the very first one shows that
        // the count is tested before any entry is read.
        const uint32_t none = 0;
        memcpy(systab + (width == fake_fw_width::x64 ? count.offset_64 : count.offset_32), &none,
               sizeof none);
        EXPECT_EQ(systab_table_by_guid(first), 0u);
    }
}

}  // namespace
