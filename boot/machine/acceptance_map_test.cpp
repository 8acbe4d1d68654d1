// The unaccepted-memory table on the direct road: the bitmap routines, the
// lookup through the page's firmware information and the acceptance of a
// range, in a TDX guest played by the fake TDX module.
#include "boot/machine/acceptance_map.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>

#include <string>
#include <utility>
#include <vector>

#include "boot/base/fake_phys.h"
#include "boot/common/boot_params.h"
#include "boot/common/console.h"
#include "boot/common/firmware_info.h"
#include "boot/common/port_access.h"
#include "boot/machine/memory_acceptance.h"
#include "tests/fakes/cpu/fake_cpu.h"
#include "tests/fakes/fake_tdx_module.h"
#include "tests/support/acceptance_test_support.h"
#include "tests/support/machine_test_support.h"

namespace {

constexpr uint64_t MiB = 0x100000;

// A bitmap in a heap block of exactly its bytes: a read or write past the
// last byte is an AddressSanitizer report.
struct exact_bitmap {
    // Inside the initializer and the body the parameter hides the member of the same name, which
    // is why the body writes this->bytes. The block starts zeroed, and each index in set_bits must
    // be below bytes * 8.
    explicit exact_bitmap(size_t bytes, const std::vector<uint64_t> &set_bits = {})
        : bytes(new uint8_t[bytes]()), size(bytes) {
        for (uint64_t b : set_bits) {
            this->bytes[b / 8] = static_cast<uint8_t>(this->bytes[b / 8] | (1u << (b % 8)));
        }
    }
    ~exact_bitmap() { delete[] bytes; }
    // The destructor frees the block, so a copied map would free it twice.
    exact_bitmap(const exact_bitmap &) = delete;
    exact_bitmap &operator=(const exact_bitmap &) = delete;
    // Collects the indices in ascending order, so the result compares directly with a sorted list
    // of expected bits.
    std::vector<uint64_t> set_bits() const {
        std::vector<uint64_t> out;
        for (uint64_t i = 0; i < size * 8; i++) {
            if (bytes[i / 8] & (1u << (i % 8))) {
                out.push_back(i);
            }
        }
        return out;
    }
    uint8_t *bytes;
    size_t size;
};

// Each case runs both scans over the same bitmap from the same start. A result equal to bit_count
// means nothing was found, so the all-clear map gives 128 for the one scan and 0 for the zero
// scan.
TEST(AcceptanceBitmap, ScansStopAtTheBitCount) {
    struct Case {
        const char *name;
        size_t bytes;
        std::vector<uint64_t> set;
        // bit_count may be less than the bitmap's bytes * 8. With bit 100 set and a count of 100,
        // the set bit lies just outside the range and the one scan returns 100 as "none".
        uint64_t bit_count, first;
        uint64_t one, zero;  // scan_for_one_bit, scan_for_zero_bit
    };
    // Bit 70 is bit 6 of the second 64-bit word, so a zero scan from bit 0 has to pass one
    // completely set word before it finds it.
    std::vector<uint64_t> all_but_70;
    for (uint64_t i = 0; i < 128; i++) {
        if (i != 70) {
            all_but_70.push_back(i);
        }
    }
    // With bits 3 and 9 set and first = 4, the one scan has to skip bit 3 and return 9, while the
    // zero scan returns 4 itself because that bit is clear.
    const Case cases[] = {
        {"all clear, 128 bits", 16, {}, 128, 0, 128, 0},
        {"first bit", 16, {0}, 128, 0, 0, 1},
        {"last bit", 16, {127}, 128, 0, 127, 0},
        {"bits below first are masked off", 16, {3, 9}, 128, 4, 9, 4},
        {"a set bit at the count is not found", 16, {100}, 100, 0, 100, 0},
        {"first at the count", 16, {5}, 16, 16, 16, 16},
        {"first beyond the count", 16, {5}, 16, 200, 16, 16},
        {"all set but bit 70", 16, all_but_70, 128, 0, 0, 70},
        {"zero scan past a full word", 16, all_but_70, 128, 1, 1, 70},
        {"a two-byte bitmap is read no further", 2, {}, 16, 3, 16, 3},
        {"a two-byte bitmap, last bit", 2, {15}, 16, 0, 15, 0},
        {"count inside a byte", 3, {20, 21}, 20, 0, 20, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        exact_bitmap map(c.bytes, c.set);
        EXPECT_EQ(scan_for_one_bit(map.bytes, c.bit_count, c.first), c.one);
        EXPECT_EQ(scan_for_zero_bit(map.bytes, c.bit_count, c.first), c.zero);
    }
}

// Clearing starts from a full bitmap and setting from an empty one, so a bit changed outside the
// run shows up in one of the two comparisons and a bit missed inside it shows up as well.
TEST(AcceptanceBitmap, RangesChangeOnlyTheirBits) {
    std::vector<uint64_t> all;
    for (uint64_t i = 0; i < 128; i++) {
        all.push_back(i);
    }
    struct Case {
        const char *name;
        uint64_t first, count;
        // An empty list asks the loop below to compute the run from first and count: first 8 and
        // count 16 give bits 8 to 23. For count 0 that loop adds nothing, so the expected run
        // stays empty.
        std::vector<uint64_t> bits;  // the run
    };
    const Case cases[] = {
        {"across a word", 60, 10, {60, 61, 62, 63, 64, 65, 66, 67, 68, 69}},
        {"count 0", 5, 0, {}},
        {"inside one byte", 2, 3, {2, 3, 4}},
        {"whole bytes", 8, 16, {}},
        {"the last bit", 127, 1, {127}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint64_t> run = c.bits;
        if (run.empty()) {
            for (uint64_t i = c.first; i < c.first + c.count; i++) {
                run.push_back(i);
            }
        }
        exact_bitmap cleared(16, all);
        bits_clear_range(cleared.bytes, c.first, c.count);
        exact_bitmap set(16);
        bits_set_range(set.bytes, c.first, c.count);
        EXPECT_EQ(set.set_bits(), run);
        // The bits that must survive the clearing are the complement of the run within the 128
        // bits.
        std::vector<uint64_t> rest;
        for (uint64_t i = 0; i < 128; i++) {
            if (std::find(run.begin(), run.end(), i) == run.end()) {
                rest.push_back(i);
            }
        }
        EXPECT_EQ(cleared.set_bits(), rest);
    }
    // A run ending in the last byte of a two-byte bitmap touches no byte
    // beyond it.
    exact_bitmap small(2);
    // Bits 9 to 15 all lie in byte 1, the last one. Clearing bit 15 again leaves 9 to 14.
    bits_set_range(small.bytes, 9, 7);
    bits_clear_range(small.bytes, 15, 1);
    EXPECT_EQ(small.set_bits(), (std::vector<uint64_t>{9, 10, 11, 12, 13, 14}));
}

// ---------------------------------------------------------------------------
// A table in host memory and the TDX guest that accepts for it.

struct table_fixture {
    // Lays out the header followed directly by the bitmap, which is where the code under test
    // looks for it. The bitmap length is in bytes, so 2 bytes describe 16 units, and each index in
    // set_bits must be below bitmap_bytes * 8.
    table_fixture(uint64_t phys_base, uint32_t unit, uint64_t bitmap_bytes,
                  const std::vector<uint64_t> &set_bits)
        : storage(sizeof(efi_unaccepted_memory) + bitmap_bytes) {
        efi_unaccepted_memory header = {unaccepted_memory_version, unit, phys_base, bitmap_bytes};
        memcpy(storage.data(), &header, sizeof header);
        for (uint64_t b : set_bits) {
            bitmap()[b / 8] = static_cast<uint8_t>(bitmap()[b / 8] | (1u << (b % 8)));
        }
    }
    // The host pointer serves as the table's physical address. It is valid only while this object
    // lives and storage is not resized, so the fixture has to outlive each call that reads
    // acceptance_map.
    uint64_t address() { return reinterpret_cast<uint64_t>(storage.data()); }
    uint8_t *bitmap() { return storage.data() + sizeof(efi_unaccepted_memory); }
    std::vector<uint64_t> set_bits() { return table_marked_bits(address()); }
    std::vector<uint8_t> storage;  // exactly the header and the bitmap
};

struct AcceptPending : ::testing::Test {
    void SetUp() override { reset_to_tdx_guest(); }
    // The tables are locals of the tests and are gone by now, so the pointer is zeroed before
    // another test could follow it.
    void TearDown() override {
        acceptance_map = 0;
        fake_cpu_reset();
        fake_tdx_reset();
    }
};

// Each case compares both effects of the call: the address ranges the fake module accepted, in
// order, and the bits still set afterwards. A unit accepted but not cleared, or cleared but not
// accepted, fails one of the two.
TEST_F(AcceptPending, AcceptsAndClearsTheMarkedUnitsOfTheRange) {
    constexpr uint64_t u = 2 * MiB;
    struct Case {
        const char *name;
        std::vector<uint64_t> marked;                         // 16 units, two bitmap bytes
        uint64_t start, size;                                 // relative to phys_base
        std::vector<std::pair<uint64_t, uint64_t>> accepted;  // relative
        std::vector<uint64_t> left;
    };
    // A unit is taken as soon as the range touches one byte of it. Start 2u - 1 with size 2 covers
    // [2u - 1, 2u + 1), which touches units 1 and 2, so [u, 3u) is accepted. Start u with size u +
    // 1 ends at 2u + 1, so unit 2 is taken whole and unit 3 stays marked.
    const Case cases[] = {
        {"one run inside the range", {3, 4, 5}, 2 * u, 6 * u, {{3 * u, 6 * u}}, {}},
        {"two runs, the lower first", {2, 6}, 0, 8 * u, {{2 * u, 3 * u}, {6 * u, 7 * u}}, {}},
        {"outside the range stays marked", {1, 4, 9}, 3 * u, 3 * u, {{4 * u, 5 * u}}, {1, 9}},
        {"starting 1 byte before a boundary takes the unit before",
         {1, 2},
         2 * u - 1,
         2,
         {{u, 3 * u}},
         {}},
        {"ending 1 byte after a boundary takes the unit after",
         {1, 2, 3},
         u,
         u + 1,
         {{u, 3 * u}},
         {3}},
        {"first and last bit", {0, 15}, 0, 16 * u, {{0, u}, {15 * u, 16 * u}}, {}},
        {"ending exactly at the coverage", {14, 15}, 15 * u, u, {{15 * u, 16 * u}}, {14}},
        {"reaching past the coverage stops at its end",
         {14, 15},
         14 * u,
         40 * u,
         {{14 * u, 16 * u}},
         {}},
        {"wholly beyond the coverage", {15}, 16 * u, 4 * u, {}, {15}},
        {"nothing marked", {}, 0, 16 * u, {}, {}},
    };
    // Below 4 GiB, above 4 GiB and past 2^44 (16 TiB).
    for (const uint64_t base :
         {uint64_t{0x200000}, uint64_t{0x100000000}, uint64_t{0x1000'4000'0000}}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + " at base " + std::to_string(base));
            // Drops the accepts recorded for the previous case, since the comparison below expects
            // those of this case alone.
            fake_tdx_reset();
            // Accepting clears bits in the table, so each case and base gets a fresh one. Its 2
            // bitmap bytes cover 16 units, or 32 MiB from the base.
            table_fixture t(base, u, 2, c.marked);
            acceptance_map = t.address();
            accept_pending_range(base + c.start, c.size);
            std::vector<std::pair<uint64_t, uint64_t>> expected;
            for (const auto &r : c.accepted) {
                expected.emplace_back(base + r.first, base + r.second);
            }
            EXPECT_EQ(fake_tdx_accepted_runs(), expected);
            EXPECT_EQ(t.set_bits(), c.left);
        }
    }
}

TEST_F(AcceptPending, RangesBelowTheBaseAndWithoutATable) {
    constexpr uint64_t base = 0x100000000;
    table_fixture t(base, 2 * MiB, 2, {0, 1});
    acceptance_map = t.address();
    accept_pending_range(base - 8 * MiB, 4 * MiB);  // wholly below
    EXPECT_TRUE(fake_tdx().accepts.empty());
    // The range is [base - 4 MiB, base + 2 MiB). The part below the base has no bits, and what
    // remains is exactly unit 0, so bit 1 must stay set.
    accept_pending_range(base - 4 * MiB, 6 * MiB);  // from below: bit 0 on
    EXPECT_EQ(fake_tdx_accepted_runs(),
              (std::vector<std::pair<uint64_t, uint64_t>>{{base, base + 2 * MiB}}));
    EXPECT_EQ(t.set_bits(), (std::vector<uint64_t>{1}));

    acceptance_map = 0;
    accept_pending_range(base, 32 * MiB);
    // Bit 1 is still marked in the table and lies in this range, so the count would grow if the
    // table were consulted after acceptance_map became 0.
    EXPECT_EQ(fake_tdx().accepts.size(), 1u);
    EXPECT_EQ(tdx_probe_done, 1);
}

// Bit indices past 2^32: with 4 KiB units that is memory from 16 TiB on.
// Narrow indices would clear (and accept) unit 2 instead of unit 2^32 + 2.
TEST_F(AcceptPending, BitIndicesPast32Bits) {
    constexpr uint64_t unit = 0x1000;
    constexpr uint64_t far_bit = (uint64_t{1} << 32) + 2;
    // far_bit / 8 is 2^29, so the bitmap takes a little over 512 MiB. The 8 extra bytes hold the
    // whole 64-bit word in which far_bit lies.
    const uint64_t bitmap_bytes = far_bit / 8 + 8;
    const size_t bytes = sizeof(efi_unaccepted_memory) + bitmap_bytes;
    // The pages of an anonymous mapping read as zero and get memory only when touched, so the huge
    // bitmap costs little as long as the code stays near the bits it is asked about.
    void *memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    auto *table = static_cast<efi_unaccepted_memory *>(memory);
    *table = {unaccepted_memory_version, unit, 0, bitmap_bytes};
    uint8_t *bitmap = static_cast<uint8_t *>(memory) + sizeof(efi_unaccepted_memory);
    // far_bit cut to 32 bits is 2, so this bit is the one a narrow index would hit. It must still
    // be set at the end.
    bitmap[0] = 1u << 2;
    bitmap[far_bit / 8] = static_cast<uint8_t>(1u << (far_bit % 8));
    acceptance_map = reinterpret_cast<uint64_t>(memory);

    accept_pending_range(far_bit * unit, unit);
    EXPECT_EQ(fake_tdx_accepted_runs(),
              (std::vector<std::pair<uint64_t, uint64_t>>{{far_bit * unit, (far_bit + 1) * unit}}));
    EXPECT_EQ(bitmap[far_bit / 8], 0);
    EXPECT_EQ(bitmap[0], 1u << 2);
    // acceptance_map keeps naming this memory until TearDown zeroes it, so nothing may be accepted
    // after the unmapping.
    munmap(memory, bytes);
}

// On a machine that is no TDX guest (and no SEV-SNP guest) a marked unit
// halts.
TEST_F(AcceptPending, UnknownPlatformHalts) {
    // Undoes the guest set up by SetUp, leaving a processor that is no TDX guest.
    fake_cpu_reset();
    table_fixture t(0x100000000, 2 * MiB, 2, {4});
    acceptance_map = t.address();
    accept_pending_range(0x100000000, 2 * MiB);  // nothing marked there
    // 16 MiB covers units 0 to 7 and so reaches marked unit 4. The call before covered unit 0 only
    // and returned, which shows that the platform matters only once a marked unit is found.
    EXPECT_THROW(accept_pending_range(0x100000000, 16 * MiB), fake_halt);
    EXPECT_TRUE(fake_tdx().calls.empty());
}

// ---------------------------------------------------------------------------
// The lookup through the page.

struct LocateMap : ::testing::Test {
    alignas(16) boot_params page{};
    uint8_t systab[0x78] = {};
    // The system table points straight into this vector's buffer, so entries may change only
    // through offer, which writes the pointer again.
    std::vector<efi_config_table_64> tables;

    void SetUp() override {
        fake_cpu_reset();
        capture_serial();
        acceptance_map = 0;
        active_boot_params = reinterpret_cast<uint64_t>(&page);
        memcpy(&page.efi_info.efi_loader_signature, "EL64", 4);
        // The page holds the system table's address as two 32-bit halves: 0x7f0012345678 is stored
        // as 0x12345678 and 0x7f00.
        const uint64_t at = reinterpret_cast<uint64_t>(systab);
        page.efi_info.efi_systab = static_cast<uint32_t>(at);
        page.efi_info.efi_systab_hi = static_cast<uint32_t>(at >> 32);
    }
    // The page and the system table are members of this fixture, so the global pointer to them is
    // cleared before they go away. The serial port and the port access table are put back to their
    // empty state too.
    void TearDown() override {
        active_boot_params = 0;
        acceptance_map = 0;
        uart_base_port = 0;
        port_access_table = {};
    }
    // Replaces the configuration tables the firmware offers. The entry count and the array's
    // address are copied into the raw system table bytes at the offsets the lookup reads, each as
    // 8 bytes.
    void offer(const std::vector<std::pair<efi_guid, uint64_t>> &entries) {
        tables.clear();
        for (const auto &e : entries) {
            tables.push_back({e.first, e.second});
        }
        const uint64_t count = tables.size();
        const uint64_t array = reinterpret_cast<uint64_t>(tables.data());
        memcpy(systab + efi_systab64_table_count_offset, &count, 8);
        memcpy(systab + efi_systab64_tables_offset, &array, 8);
    }
};

TEST_F(LocateMap, FindsAUsableTableOrGoesOnWithout) {
    table_fixture good(0x100000000, 2 * MiB, 2, {});
    // The ACPI entry comes first, so the lookup has to pass over an entry with another GUID before
    // it reaches the match.
    offer({{acpi_20_table_guid, 0xe0000}, {unaccepted_memory_table_guid, good.address()}});
    EXPECT_TRUE(locate_acceptance_map());
    EXPECT_EQ(acceptance_map, good.address());

    // A failed lookup stores nothing, so the address left by the successful one has to go first
    // for the check below to mean anything.
    acceptance_map = 0;
    offer({{acpi_20_table_guid, 0xe0000}});
    EXPECT_FALSE(locate_acceptance_map());
    EXPECT_EQ(acceptance_map, 0u);

    // A BIOS boot: the page names no firmware, no table is looked for.
    offer({{unaccepted_memory_table_guid, good.address()}});
    memcpy(&page.efi_info.efi_loader_signature, "EL63", 4);
    EXPECT_FALSE(locate_acceptance_map());
    // Serial output has been collected since SetUp, so this also shows that finding the table and
    // not finding it among the entries both stay silent.
    EXPECT_TRUE(serial_text().empty());

    // Firmware named, but no system table to read.
    memcpy(&page.efi_info.efi_loader_signature, "EL64", 4);
    page.efi_info.efi_systab = 0;
    page.efi_info.efi_systab_hi = 0;
    EXPECT_FALSE(locate_acceptance_map());
    EXPECT_EQ(serial_text(), "\n\nEFI config table not found.\n\n");
    EXPECT_EQ(acceptance_map, 0u);
}

TEST_F(LocateMap, RefusesTablesItCannotUse) {
    struct Case {
        const char *name;
        uint32_t version, unit;
        uint64_t phys_base, size;
        const char *message;
    };
    // The first coverage case is the smallest overflow: 2^30 bytes * 8 * 2^31 is exactly 2^64,
    // which wraps to 0. In the next one the coverage is only 32 MiB, but the base lies 2 MiB below
    // 2^64, so the sum wraps.
    const Case cases[] = {
        {"version 2", 2, 2 * MiB, 0, 2, "Unknown version of unaccepted memory table\n"},
        {"unit size 0", 1, 0, 0, 2, "Unaccepted memory table has a unit size of 0\n"},
        {"coverage past 2^64", 1, 0x80000000, 0, uint64_t{1} << 30,
         "Unaccepted memory table does not fit in the address space\n"},
        {"covered memory ends past 2^64", 1, 2 * MiB, 0xffffffffffe00000, 2,
         "Unaccepted memory table does not fit in the address space\n"},
        {"bitmap ends past 2^64", 1, 0x1000, 0, 0xfffffffffffff000,
         "Unaccepted memory table does not fit in the address space\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The recorded port writes add up across cases, and the comparison below is with the whole
        // text.
        fake_cpu().port_writes.clear();
        table_fixture t(c.phys_base, c.unit, 2, {});
        efi_unaccepted_memory header = {c.version, c.unit, c.phys_base, c.size};
        // The fixture writes a supported version and the true bitmap length, so its header is
        // replaced with the case's values. The block still has only 2 bitmap bytes, whatever size
        // the header claims, so the table must be refused before its bitmap is read.
        memcpy(t.storage.data(), &header, sizeof header);
        offer({{unaccepted_memory_table_guid, t.address()}});
        EXPECT_THROW((void)locate_acceptance_map(), fake_halt);
        EXPECT_EQ(serial_text(), std::string("\n\n") + c.message + "\n\n -- System halted");
        // The address is stored only after the checks have passed, so a refused table leaves no
        // trace here.
        EXPECT_EQ(acceptance_map, 0u);
    }
}

}  // namespace
