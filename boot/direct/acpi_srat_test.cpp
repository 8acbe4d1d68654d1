/*
 * Builds ACPI tables byte by byte, runs scan_srat_immovable over them and compares the ranges it
 * records. Tables are made from the inside out, because each one stores the address of the next:
 * the SRAT first, then the XSDT or RSDT, then the RSDP, whose address goes into the boot page or
 * the command line. Most tables live in exactly sized host buffers; those reached through an RSDT
 * lie in fake low memory, since its entries have 32 bits. The tests cover the entry walk, the
 * limit on ranges, the choice of root table and root tables that are too short.
 */
#include "boot/direct/acpi_srat.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/support/placement_test_support.h"

namespace {

constexpr uint64_t GiB = 0x40000000;
// The scan tests this flag alone; the enabled bit is set in some entries and clear in others to
// show that it makes no difference.
constexpr uint32_t hot_pluggable = 1u << 1;
constexpr uint32_t enabled = 1u << 0;

using bytes = std::vector<uint8_t>;

// Copying bytes works at unaligned offsets too. The caller must make sure that the field fits, as
// nothing is grown or checked here.
void put32(bytes &b, size_t at, uint32_t v) {
    memcpy(b.data() + at, &v, 4);
}
void put64(bytes &b, size_t at, uint64_t v) {
    memcpy(b.data() + at, &v, 8);
}

// A system description table: the 36-byte header, then the body.
bytes table(const char *signature, const bytes &body) {
    // The checksum byte stays 0, which is enough because the scan reads only signature and length.
    // The length covers header and body: a body of 8 bytes gives 44.
    bytes t(36);
    memcpy(t.data(), signature, 4);
    t.insert(t.end(), body.begin(), body.end());
    put32(t, 4, static_cast<uint32_t>(t.size()));
    return t;
}

// The entry is cut to the length it claims, so the next one begins where the scan expects it. A
// length of 24 keeps base and size but drops the flags at offset 28.
bytes memory_affinity(uint64_t base, uint64_t length, uint32_t flags, uint8_t entry_length = 40) {
    bytes e(40);
    e[0] = 1;
    e[1] = entry_length;
    put64(e, 8, base);
    put64(e, 16, length);
    put32(e, 28, flags);
    // A length of 0 still leaves the entry's bytes in the table.
    e.resize(entry_length == 0 ? 40 : entry_length);
    return e;
}

// At least the two bytes of type and length, whatever the length says.
bytes other_entry(uint8_t type, uint8_t length) {
    bytes e(length < 2 ? 2 : length);
    e[0] = type;
    e[1] = length;
    return e;
}

// An SRAT: the header, 12 reserved bytes and the entries.
bytes srat(const std::vector<bytes> &entries) {
    // The 36-byte header and these 12 bytes put the first entry at offset 48, where the walk
    // starts.
    bytes body(12);
    for (const bytes &e : entries) {
        body.insert(body.end(), e.begin(), e.end());
    }
    return table("SRAT", body);
}

struct Srat : PlacementTest {
    // Tables the host owns, sized exactly: reading past one is an
    // AddressSanitizer report.
    std::vector<bytes> host_tables;
    uint64_t low_next = 0x10000;

    uint64_t on_host(const bytes &b) {
        // The returned address stays good when host_tables grows, because moving the inner vectors
        // keeps their buffers. Clearing host_tables ends the life of every table handed out
        // before.
        host_tables.push_back(b);
        return reinterpret_cast<uint64_t>(host_tables.back().data());
    }
    // Below 1 MiB, where 32-bit RSDT entries can name it.
    uint64_t in_low_memory(const bytes &b) {
        const uint64_t at = low_next;
        memcpy(fake_low_memory() + at, b.data(), b.size());
        // Rounds the next address up to a multiple of 16: an SRAT with one memory entry has 88
        // bytes and takes 96. Nothing checks for the end of low memory.
        low_next += (b.size() + 15) & ~size_t{15};
        return at;
    }

    uint64_t rsdp(uint8_t revision, uint32_t rsdt, uint64_t xsdt) {
        // All 36 bytes are needed even below revision 2, because find_srat loads the XSDT address
        // before it looks at the revision. Signature and checksums are not examined on this path,
        // so the checksums stay 0.
        bytes r(36);
        memcpy(r.data(), "RSD PTR ", 8);
        r[15] = revision;
        put32(r, 16, rsdt);
        put32(r, 20, 36);
        put64(r, 24, xsdt);
        return on_host(r);
    }

    uint64_t xsdt(const std::vector<uint64_t> &entries) {
        bytes body(entries.size() * 8);
        for (size_t i = 0; i < entries.size(); i++) {
            put64(body, i * 8, entries[i]);
        }
        return on_host(table("XSDT", body));
    }

    uint32_t rsdt(const std::vector<uint32_t> &entries) {
        bytes body(entries.size() * 4);
        for (size_t i = 0; i < entries.size(); i++) {
            put32(body, i * 4, entries[i]);
        }
        // The cast loses nothing, since the address is a small offset into low memory.
        return static_cast<uint32_t>(in_low_memory(table("RSDT", body)));
    }

    // An RSDP of revision 2 in the page whose XSDT names only this SRAT.
    void install(const bytes &srat_table) {
        // With an RSDT address of 0, the SRAT can be reached through the XSDT only.
        page.acpi_rsdp_addr = rsdp(2, 0, xsdt({on_host(srat_table)}));
    }

    // Only the first count elements belong to the latest scan. Each scan writes from index 0 and
    // does not clear what an earlier one left behind.
    std::vector<std::pair<uint64_t, uint64_t>> ranges(int32_t count) {
        std::vector<std::pair<uint64_t, uint64_t>> out;
        for (int32_t i = 0; i < count; i++) {
            out.push_back({immovable_ranges[i].start, immovable_ranges[i].size});
        }
        return out;
    }
};

TEST_F(Srat, RecordsMemoryNotMarkedHotPluggable) {
    using range_list = std::vector<std::pair<uint64_t, uint64_t>>;
    // Placed first in most cases, this range tells a walk that merely ended, which keeps it, from
    // a table given up as a whole, which reports nothing.
    const bytes lowest = memory_affinity(0, 2 * GiB, enabled);
    struct Case {
        const char *what;
        std::vector<bytes> entries;
        range_list recorded;
    };
    // In the wrapping case, 4 GiB plus UINT64_MAX - 1 GiB comes to 3 GiB - 1, below the base, so
    // the range is dropped. The entry of length 1 fails the minimum of 2 that holds for every
    // other kind.
    const Case cases[] = {
        {"hot-pluggable and empty ranges are left out",
         {lowest, memory_affinity(2 * GiB, 6 * GiB, enabled | hot_pluggable),
          memory_affinity(8 * GiB, 0, enabled)},
         {{0, 2 * GiB}}},
        {"the enabled flag is not looked at",
         {memory_affinity(0, GiB, 0), memory_affinity(GiB, GiB, enabled)},
         {{0, GiB}, {GiB, GiB}}},
        {"other kinds of entry are stepped over",
         {other_entry(0, 16), lowest, other_entry(2, 24), memory_affinity(4 * GiB, GiB, 0)},
         {{0, 2 * GiB}, {4 * GiB, GiB}}},
        {"an entry of length 0 makes the whole table unused",
         {lowest, other_entry(0, 16), memory_affinity(4 * GiB, GiB, 0, 0)},
         {}},
        {"an entry shorter than its kind ends the walk",
         {lowest, memory_affinity(4 * GiB, GiB, 0, 24), memory_affinity(6 * GiB, GiB, 0)},
         {{0, 2 * GiB}}},
        {"a short entry at the end is not read past the table",
         {lowest, memory_affinity(4 * GiB, GiB, 0, 24)},
         {{0, 2 * GiB}}},
        {"an entry of length 1 ends the walk",
         {lowest, other_entry(3, 1), memory_affinity(4 * GiB, GiB, 0)},
         {{0, 2 * GiB}}},
        {"a range whose end wraps is no range",
         {lowest, memory_affinity(4 * GiB, UINT64_MAX - GiB, 0)},
         {{0, 2 * GiB}}},
        {"no entries", {}, {}},
    };
    for (const Case &c : cases) {
        reset();
        host_tables.clear();
        install(srat(c.entries));
        const int32_t count = scan_srat_immovable();
        EXPECT_EQ(ranges(count), c.recorded) << c.what;
    }

    // An entry that claims more bytes than the table has left.
    reset();
    bytes cut = srat({lowest, memory_affinity(4 * GiB, GiB, 0)});
    cut.resize(cut.size() - 20);
    // The table shrinks from 128 to 108 bytes, and its length field must say so or the scan would
    // read past the buffer. The second entry starts at 88 and would end at 128, so the walk stops
    // there and keeps the first range.
    put32(cut, 4, static_cast<uint32_t>(cut.size()));
    install(cut);
    const int32_t count = scan_srat_immovable();
    EXPECT_EQ(ranges(count), (range_list{{0, 2 * GiB}}));
}

TEST_F(Srat, TooManyRangesMeanNoRestriction) {
    // With 2,047 ranges the count is returned. The 2,048th fills the array, and the scan then
    // reports 0 although the ranges have been written.
    for (uint32_t n : {immovable_capacity - 1, immovable_capacity}) {
        reset();
        std::vector<bytes> entries;
        for (uint32_t i = 0; i < n; i++) {
            entries.push_back(memory_affinity(uint64_t{i} * GiB, GiB, enabled));
        }
        install(srat(entries));
        EXPECT_EQ(scan_srat_immovable(), n == immovable_capacity ? 0 : int32_t(n)) << n;
    }
}

TEST_F(Srat, RootTableAndOptionsChooseTheSrat) {
    // The XSDT's SRAT records [0, 1 GiB), the RSDT's [0, 2 GiB).
    struct Case {
        const char *what;
        const char *command_line;
        uint8_t revision;
        bool rsdt_present;
        bool rsdp_in_page;
        int32_t found;  // 0: no restriction; 1: the XSDT's SRAT; 2: the RSDT's
        const char *warning;
    };
    // The value does not fit the 18 characters allowed, so it is ignored with a warning and the
    // page's address, here 0, is used instead.
    const char *too_long = "acpi_rsdp=0x0000000000000000123";
    const Case cases[] = {
        {"the XSDT from revision 2 on", "", 2, true, true, 1, nullptr},
        {"the RSDT below revision 2", "", 1, true, true, 2, nullptr},
        {"acpi=rsdt takes the RSDT", "acpi=rsdt", 2, true, true, 2, nullptr},
        {"a longer value is no choice", "acpi=rsdtx", 2, true, true, 1, nullptr},
        {"acpi=off", "acpi=off", 2, true, true, 0, nullptr},
        {"a value beginning with off", "acpi=offline", 2, true, true, 1, nullptr},
        {"no RSDT address", "", 0, false, true, 0, nullptr},
        {"no RSDP at all", "", 2, true, false, 0, nullptr},
        {"acpi_rsdp names it", "acpi_rsdp=HEX", 2, true, false, 1, nullptr},
        {"acpi_rsdp without 0x", "acpi_rsdp=BARE", 2, true, false, 1, nullptr},
        {"an acpi_rsdp that is no number", "acpi_rsdp=0xzz", 2, true, true, 1, nullptr},
        {"an acpi_rsdp of 0", "acpi_rsdp=0", 2, true, false, 0, nullptr},
        {"an acpi_rsdp too long", too_long, 2, true, false, 0,
         "\n\nacpi_rsdp= value too long; ignoring\n\n"},
    };
    for (const Case &c : cases) {
        reset();
        host_tables.clear();
        low_next = 0x10000;
        const uint64_t xsdt_srat = on_host(srat({memory_affinity(0, GiB, enabled)}));
        const uint32_t rsdt_srat =
            static_cast<uint32_t>(in_low_memory(srat({memory_affinity(0, 2 * GiB, enabled)})));
        const uint64_t other = on_host(table("APIC", bytes(8)));
        // The 0 and the table with another signature come first, so the search has to step over
        // both to reach the SRAT.
        const uint64_t x = xsdt({0, other, xsdt_srat});
        // An address of 0 leaves a revision below 2 without a root table; the XSDT is not used in
        // its place.
        const uint32_t r = c.rsdt_present ? rsdt({0, rsdt_srat}) : 0;
        const uint64_t root = rsdp(c.revision, r, x);
        if (c.rsdp_in_page) {
            page.acpi_rsdp_addr = root;
        }
        char hex[32];
        std::string line = c.command_line;
        // The RSDP's address is known only at run time, so HEX and BARE in the case list are
        // replaced here by its digits, with and without 0x.
        if (line == "acpi_rsdp=HEX") {
            snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(root));
            line = std::string("acpi_rsdp=") + hex;
        } else if (line == "acpi_rsdp=BARE") {
            snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(root));
            line = std::string("acpi_rsdp=") + hex;
        }
        set_command_line(line.c_str());
        const int32_t count = scan_srat_immovable();
        if (c.found == 0) {
            EXPECT_EQ(count, 0) << c.what;
        } else {
            ASSERT_EQ(count, 1) << c.what;
            // The two SRATs differ in size, so found doubles as the expected size in GiB and tells
            // which root table was followed.
            EXPECT_EQ(immovable_ranges[0].size, c.found * GiB) << c.what;
        }
        EXPECT_EQ(serial_output(), c.warning ? c.warning : "") << c.what;
    }
}

TEST_F(Srat, ShortOrMissingRootTablesGiveNoRestriction) {
    // This SRAT serves all the cases, so host_tables is not cleared between them.
    const uint64_t srat_table = on_host(srat({memory_affinity(0, GiB, enabled)}));
    struct Case {
        const char *what;
        bytes root;
    };
    bytes shorter = table("XSDT", bytes(7));
    // Seven bytes of a real SRAT address make the table 43 bytes long, one short of the 44 needed
    // for a single entry. Reading the entry anyway would run past the buffer.
    memcpy(shorter.data() + 36, &srat_table, 7);
    const Case cases[] = {
        {"no entries", table("XSDT", {})},
        {"less than one entry", shorter},
        {"entries of 0 only", table("XSDT", bytes(16))},
    };
    for (const Case &c : cases) {
        page.acpi_rsdp_addr = rsdp(2, 0, on_host(c.root));
        EXPECT_EQ(scan_srat_immovable(), 0) << c.what;
    }
}

}  // namespace
