/*
 * Tests placement both step by step and as a whole, on a fake boot_params page with random values
 * taken from a queue. Tests of a single step write the globals it reads, such as placement_limit
 * or immovable_count, and compare the recorded areas; tests through place() let
 * pick_placement_with set those globals and check the destination, the virtual offset, the number
 * of draws and the serial output. All cases share the same globals, so a table of cases calls
 * reset() at the start of each turn unless it clears what it needs itself. Most expected areas are
 * built with slots_for, which repeats the slot formula of the code under test.
 */
#include "boot/direct/placement.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "boot/common/setup_data.h"
#include "boot/direct/direct_boot.h"
#include "boot/efistub/efi_types.h"
#include "tests/support/placement_test_support.h"

// Found by argument lookup, so beside the record's own namespace.
bool operator==(const placement_area &a, const placement_area &b) {
    // Lets EXPECT_EQ compare whole vectors of areas, so a wrong number of areas fails just like a
    // wrong start or slot count.
    return a.start == b.start && a.slots == b.slots;
}

// Makes a failed comparison readable: starts in hexadecimal, slot counts in decimal. It also
// leaves the stream in decimal for whatever is printed next.
void PrintTo(const placement_area &a, std::ostream *os) {
    *os << std::hex << "{0x" << a.start << ", " << std::dec << a.slots << "}";
}

namespace {

// Sizes in the cases are mostly written in these units; needed is 62 MiB, or 31 steps of 2 MiB,
// which is the number to keep in mind when checking slot counts by hand.
constexpr uint64_t MiB = 0x100000;
constexpr uint64_t GiB = 0x40000000;
// The kernel core of this build.
constexpr uint64_t needed = 0x3e00000;
// Deliberately not aligned, and above the default destination of 0x1000000, so the loader's span
// starts in the middle of a 2 MiB step and its size comes from a subtraction that passes through a
// negative value.
constexpr uint64_t payload = 0x401e2cc;

// Packed page fields cannot bind to the references the assertions take.
uint64_t u64(uint64_t value) {
    return value;
}

// Copies only the counted entries, so leftovers behind placement_area_count cannot disturb a
// comparison.
std::vector<placement_area> recorded_areas() {
    return {placement_areas, placement_areas + placement_area_count};
}

// Valid only for size >= needed; below that the subtraction wraps. For 256 MiB it gives 128 - 31 +
// 1 = 98 slots.
uint64_t slots_for(uint64_t size) {
    return (size - needed) / placement_step + 1;
}

// Holds the two values that placement changes through pointers, starting from what they would be
// without randomization, so an untouched value can be recognized.
struct Placement : PlacementTest {
    uint64_t destination = 0x1000000;
    uint64_t virtual_offset = default_virtual_offset;

    // Restores the in/out values along with the base fixture's state. Without this, the
    // destination chosen in one case would become the load address, and so the minimum, of the
    // next.
    void reset() override {
        PlacementTest::reset();
        destination = 0x1000000;
        virtual_offset = default_virtual_offset;
    }

    // Runs the whole choice with the queued values: the first draw is for the physical slot when
    // one is drawn, the next for the virtual offset.
    void place(uint64_t payload_address = payload) {
        pick_placement_with(queued_random, payload_address, &destination, needed, &virtual_offset);
    }
};

// The worked example: one RAM entry [1 MiB, 2 GiB), the image at 16 MiB with
// init_size 0x3e80000. The loader's extent [0x401e2cc, 0x4e80000) leaves
// too little below it; the one area starts at 0x5000000 with 954 slots, and
// the virtual offset has 474 values.
TEST_F(Placement, WorkedExampleChoosesAmongAllSlots) {
    struct Case {
        uint64_t physical_random;
        uint64_t virtual_random;
        uint64_t destination;
        uint64_t virtual_offset;
    };
    // The slot count is (0x80000000 - 0x5000000 - 0x3e00000) / 0x200000 + 1 = 954. In the last
    // case both values are reduced first: 954 * 7 + 10 leaves slot 10, at 0x5000000 + 10 * 2 MiB =
    // 0x6400000, and 474 * 3 + 2 leaves 2.
    const Case cases[] = {
        {0, 0, 0x5000000, 0x1000000},
        {1, 1, 0x5200000, 0x1200000},
        {953, 473, 0x7c200000, 0x3c200000},  // the last slot ends at 2 GiB, 1 GiB
        {954, 474, 0x5000000, 0x1000000},    // both wrap
        {954 * 7 + 10, 474 * 3 + 2, 0x6400000, 0x1400000},
    };
    for (const Case &c : cases) {
        reset();
        set_command_line("console=ttyS0");
        add_e820(0x100000, 0x80000000 - 0x100000);
        queued_random_values = {c.physical_random, c.virtual_random};
        place();
        EXPECT_EQ(recorded_areas(), (std::vector<placement_area>{{0x5000000, 954}}));
        EXPECT_EQ(placement_slot_total, 954u);
        EXPECT_EQ(destination, c.destination) << c.physical_random;
        EXPECT_EQ(virtual_offset, c.virtual_offset) << c.virtual_random;
        // One draw for each choice; values are reduced by a modulo, never drawn again when they
        // are too large.
        EXPECT_EQ(random_draws, 2);
        EXPECT_NE(u64(page.hdr.loadflags) & loadflag_kaslr, 0u);
        // A successful placement prints nothing, so any output here means a fallback was taken.
        EXPECT_EQ(serial_output(), "");
    }
}

TEST_F(Placement, NokaslrLeavesEverythingAsItWas) {
    set_command_line("console=ttyS0 nokaslr");
    add_e820(0x100000, 0x80000000 - 0x100000);
    // Values that would visibly move both results if they were used; the count of 0 draws below
    // shows that they were not even asked for.
    queued_random_values = {5, 5};
    place();
    EXPECT_EQ(destination, 0x1000000u);
    EXPECT_EQ(virtual_offset, default_virtual_offset);
    EXPECT_EQ(random_draws, 0);
    EXPECT_EQ(u64(page.hdr.loadflags) & loadflag_kaslr, 0u);
    EXPECT_EQ(serial_output(), "\n\nKASLR disabled: 'nokaslr' on cmdline.\n\n");

    // Without a command line nothing says "nokaslr": placement runs.
    reset();
    add_e820(0x100000, 0x80000000 - 0x100000);
    queued_random_values = {5, 5};
    place();
    // The loader's span is excluded here too, so slot 0 is again at 0x5000000 and the queued 5
    // moves both results by 10 MiB.
    EXPECT_EQ(destination, 0x5000000u + 5 * placement_step);
    EXPECT_EQ(virtual_offset, default_virtual_offset + 5 * placement_step);
}

TEST_F(Placement, ExcludedSpansNameTheLoaderRamDiskCommandLineAndPage) {
    set_command_line("console=ttyS0");
    // Address and size each come in two halves, with the ext_ fields as the upper 32 bits: 0x1 and
    // 0x30000000 make 0x130000000. Dropping an upper half would leave most of the RAM disk
    // unprotected.
    page.hdr.ramdisk_image = 0x30000000;
    page.ext_ramdisk_image = 0x1;
    page.hdr.ramdisk_size = 0x800000;
    page.ext_ramdisk_size = 0x2;
    // No RAM is listed, so no address can be chosen; the spans are filled before the search and
    // can be checked all the same.
    place();
    const uint64_t cmdline = reinterpret_cast<uint64_t>(command_line);
    EXPECT_EQ(excluded_spans[excluded_loader].start, payload);
    // 0x4e80000 is the load address 0x1000000 plus an init_size of 0x3e80000. The span runs from
    // the payload to that end.
    EXPECT_EQ(excluded_spans[excluded_loader].size, 0x4e80000 - payload);
    EXPECT_EQ(excluded_spans[excluded_ramdisk].start, 0x130000000u);
    EXPECT_EQ(excluded_spans[excluded_ramdisk].size, 0x200800000u);
    EXPECT_EQ(excluded_spans[excluded_cmdline].start, cmdline);
    EXPECT_EQ(excluded_spans[excluded_cmdline].size, strlen("console=ttyS0") + 1);
    EXPECT_EQ(excluded_spans[excluded_page].start, reinterpret_cast<uint64_t>(&page));
    EXPECT_EQ(excluded_spans[excluded_page].size, 4096u);

    // The command line counts up to 2,047 bytes; without one, slot 2 is
    // left empty.
    reset();
    // Longer than the limit of 2047 bytes, so the span covers 2047 bytes and one more for the NUL.
    set_command_line(std::string(3000, 'a').c_str());
    place();
    EXPECT_EQ(excluded_spans[excluded_cmdline].size, 2048u);
    reset();
    place();
    EXPECT_EQ(excluded_spans[excluded_cmdline].start, 0u);
    EXPECT_EQ(excluded_spans[excluded_cmdline].size, 0u);
}

// A setup_data record with room for a payload.
struct record_buffer {
    // A 16-byte header and up to 48 bytes of payload. The alignment lets the bytes be read as a
    // setup_data.
    alignas(8) uint8_t bytes[64] = {};
    setup_data *header() { return reinterpret_cast<setup_data *>(bytes); }
    uint64_t address() { return reinterpret_cast<uint64_t>(bytes); }
};

// One region cut by one range to avoid: which pieces stay. The region and
// the range to avoid sit where the host has no memory of its own, so only
// the range under test can touch them.
TEST_F(Placement, RegionIsCutAroundEveryRangeToAvoid) {
    // This lies above 2^46, so the cases need the limit for 5 levels; with the lower one each
    // region would be cut away completely.
    const uint64_t base = 0x4000000000000;  // 2^50, above any host address
    const uint64_t region_size = 512 * MiB;
    struct Case {
        const char *what;
        int kind;  // 0: excluded span, 1: a record, 2: a by-reference record
        uint64_t start;
        uint64_t size;
        uint32_t reference_type;
        std::vector<placement_area> areas;
    };
    // Pieces restart on the next 2 MiB step after the range: one at [200 MiB, 201 MiB) leaves 200
    // MiB in front, and the rest starts at 202 MiB with 310 MiB. The 10 MiB gap in the third case
    // is below the needed 62 MiB and disappears.
    const Case cases[] = {
        {"nothing in the way", 0, 0, 0, 0, {{base, slots_for(region_size)}}},
        {"a range in the middle",
         0,
         base + 200 * MiB,
         MiB,
         0,
         {{base, slots_for(200 * MiB)}, {base + 202 * MiB, slots_for(310 * MiB)}}},
        {"a gap below needed is no area",
         0,
         base + 10 * MiB,
         MiB,
         0,
         {{base + 12 * MiB, slots_for(500 * MiB)}}},
        {"a range over the region's start",
         0,
         base - MiB,
         3 * MiB,
         0,
         {{base + 2 * MiB, slots_for(510 * MiB)}}},
        {"a range to the top of the address space is never made smaller",
         0,
         base + 300 * MiB,
         UINT64_MAX,
         0,
         {{base, slots_for(300 * MiB)}}},
        {"a record as a whole, header included",
         1,
         0,
         0,
         0,
         {{base, slots_for(100 * MiB)}, {base + 102 * MiB, slots_for(410 * MiB)}}},
        {"what a record by reference points at",
         2,
         base + 300 * MiB,
         16 * MiB,
         XREC_PCI_ROM,
         {{base, slots_for(300 * MiB)}, {base + 316 * MiB, slots_for(196 * MiB)}}},
        {"a reference to a reference is not followed",
         2,
         base + 300 * MiB,
         16 * MiB,
         XREC_BY_REFERENCE,
         {{base, slots_for(region_size)}}},
    };
    for (const Case &c : cases) {
        reset();
        five_level_active = 1;
        // scan_ram_region is called directly, so the limit that pick_placement_with would set from
        // the paging mode has to be set here.
        placement_limit = placement_limit_5level;
        record_buffer record;
        // The record itself lies in host memory; the region covers it when
        // it is the range under test.
        uint64_t region_start = base;
        if (c.kind == 0) {
            // Any slot would do, as all of them are searched alike; the others are empty after
            // reset, so they cannot cut the region.
            excluded_spans[excluded_memmap] = {c.start, c.size};
        } else {
            record.header()->type = c.kind == 1 ? XREC_PCI_ROM : XREC_BY_REFERENCE;
            // A length of 48 plus the header covers the whole 64-byte buffer.
            record.header()->len = c.kind == 1 ? 48 : sizeof(setup_indirect);
            if (c.kind == 2) {
                setup_indirect indirect = {c.reference_type, 0, c.size, c.start};
                // The payload starts right behind the 16-byte header.
                memcpy(record.bytes + 16, &indirect, sizeof indirect);
            }
            page.hdr.setup_data = record.address();
            // A record's own address is always kept out, and it cannot be moved to base, so the
            // region is moved around the record instead. The addresses are only computed with;
            // nothing in that region is read.
            if (c.kind == 1) {
                // Put the record 100 MiB into a region of the same shape.
                region_start = (record.address() & ~(placement_step - 1)) - 100 * MiB;
            }
        }
        const mem_span region = {region_start, region_size};
        scan_ram_region(&region, 0x1000000, needed);
        std::vector<placement_area> expected = c.areas;
        for (placement_area &a : expected) {
            // The expected starts are written relative to base; this shifts them to where the
            // region really lies, and changes nothing for the other kinds.
            a.start = a.start - base + region_start;
        }
        EXPECT_EQ(recorded_areas(), expected) << c.what;
    }
}

TEST_F(Placement, RegionOfExactlyNeededBytesHasOneSlot) {
    placement_limit = placement_limit_4level;
    struct Case {
        mem_span region;
        uint64_t minimum;
        std::vector<placement_area> areas;
    };
    // In the third case the region ends at 0x101fffff + needed but its first aligned start is
    // 0x10200000, which leaves needed - 1 bytes and no slot. In the limit case 512 MiB of RAM is
    // cut at 2^46 to 256 MiB.
    const Case cases[] = {
        {{0x10000000, needed}, 0x1000000, {{0x10000000, 1}}},
        {{0x10000000, needed - 1}, 0x1000000, {}},
        // Rounded up to 2 MiB first: one byte into the region costs a slot.
        {{0x10000001, needed + placement_step - 2}, 0x1000000, {}},
        {{0x10000000, needed + placement_step}, 0x1000000, {{0x10000000, 2}}},
        // The minimum cuts the region's start.
        {{0x100000, 0x20000000}, 0x10000000, {{0x10000000, slots_for(0x10100000)}}},
        // The limit cuts its end.
        {{0x3ffff0000000, 0x20000000}, 0x1000000, {{0x3ffff0000000, slots_for(0x10000000)}}},
        // A region whose start is within 2 MiB of the top cannot be rounded up.
        {{UINT64_MAX - 0xfffff, 0x1000}, 0, {}},
    };
    for (const Case &c : cases) {
        // Only the count is cleared, which is enough to empty the table for this comparison; the
        // slot total keeps growing and is not looked at.
        placement_area_count = 0;
        scan_ram_region(&c.region, c.minimum, needed);
        EXPECT_EQ(recorded_areas(), c.areas) << std::hex << c.region.start << "+" << c.region.size;
    }
}

TEST_F(Placement, MemoryOptionsSetSpansLimitAndHugePages) {
    struct Case {
        const char *command_line;
        std::vector<mem_span> memmap;  // slots 4-7 in order
        uint64_t limit;
        bool overflow;
        uint64_t gb_pages;
        int warnings;
    };
    const uint64_t L = placement_limit_4level;
    // In the case with a fifth "memmap" word, the word arrives after the slots are full and is
    // ignored, so overflow stays false. Overflow needs a single value that holds more ranges than
    // there are free slots.
    const Case cases[] = {
        {"memmap=64M$0x20000000", {{0x20000000, 0x4000000}}, L, false, 0, 0},
        {"memmap=64M#0x20000000 memmap=1G!4G",
         {{0x20000000, 0x4000000}, {4 * GiB, GiB}},
         L,
         false,
         0,
         0},
        {"memmap=512M", {}, 0x20000000, false, 0, 0},
        {"memmap=64M@0x20000000", {}, L, false, 0, 0},
        {"memmap=exactmap,64M$0x20000000", {}, L, false, 0, 0},
        {"memmap=64M$0x20000000,exactmap,1M$0x1000000", {{0x20000000, 0x4000000}}, L, false, 0, 0},
        {"memmap=junk,64M$0x20000000", {}, L, false, 0, 0},
        // A start of 0 makes it a bare size; so does any other separator.
        {"memmap=64M$0", {}, 64 * MiB, false, 0, 0},
        {"memmap=96M%0x1000", {}, 96 * MiB, false, 0, 0},
        {"memmap=1G memmap=2G", {}, GiB, false, 0, 0},
        {"memmap memmap=", {}, L, false, 0, 0},
        {"memmap=1M$1M,1M$2M,1M$3M,1M$4M,1M$5M",
         {{1 * MiB, MiB}, {2 * MiB, MiB}, {3 * MiB, MiB}, {4 * MiB, MiB}},
         L,
         true,
         0,
         0},
        {"memmap=1M$1M,1M$2M,1M$3M,1M$4M",
         {{1 * MiB, MiB}, {2 * MiB, MiB}, {3 * MiB, MiB}, {4 * MiB, MiB}},
         L,
         false,
         0,
         0},
        {"memmap=1M$1M memmap=1M$2M memmap=1M$3M memmap=1M$4M memmap=1M$5M,1M$6M",
         {{1 * MiB, MiB}, {2 * MiB, MiB}, {3 * MiB, MiB}, {4 * MiB, MiB}},
         L,
         false,
         0,
         0},
        {"mem=4G mem=8G", {}, 4 * GiB, false, 0, 0},
        {"mem=nopentium mem=2G", {}, 2 * GiB, false, 0, 0},
        {"mem memmap=1M$1M", {{1 * MiB, MiB}}, L, false, 0, 0},
        // A "mem" of 0, or one that is no number, ends the reading.
        {"mem=0 memmap=1M$1M mem=1G", {}, L, false, 0, 0},
        {"mem=x mem=1G", {}, L, false, 0, 0},
        {"-- memmap=1M$1M", {}, L, false, 0, 0},
        {"--=x memmap=1M$1M", {{1 * MiB, MiB}}, L, false, 0, 0},
        {"  \t memmap=\"1M$1M\"", {{1 * MiB, MiB}}, L, false, 0, 0},
        {"hugepagesz=1G hugepages=2", {}, L, false, 2, 0},
        {"hugepagesz=1G hugepages=0x3 hugepages=4", {}, L, false, 4, 0},
        {"hugepages=2 hugepagesz=1G", {}, L, false, 0, 0},
        {"hugepagesz=1G hugepagesz=2M hugepages=2", {}, L, false, 0, 0},
        {"hugepagesz=1G hugepagesz=1G hugepages=1", {}, L, false, 1, 1},
        {"default_hugepagesz=1G hugepages=2", {}, L, false, 0, 0},
        {"hugepagesz hugepages=2", {}, L, false, 0, 0},
    };
    for (const Case &c : cases) {
        reset();
        set_command_line(c.command_line);
        // Has to follow reset, which leaves the limit at 0. Sizes only ever lower the limit, so
        // from 0 no option could change it and the expected limits would never appear.
        placement_limit = placement_limit_4level;
        read_memory_options();
        std::vector<mem_span> spans(excluded_spans + excluded_memmap,
                                    excluded_spans + excluded_memmap + memmap_span_count);
        // Stops here on a mismatch, since the loop below indexes the expected list by the recorded
        // count.
        ASSERT_EQ(spans.size(), c.memmap.size()) << c.command_line;
        for (size_t i = 0; i < spans.size(); i++) {
            EXPECT_EQ(spans[i].start, c.memmap[i].start) << c.command_line;
            EXPECT_EQ(spans[i].size, c.memmap[i].size) << c.command_line;
        }
        EXPECT_EQ(placement_limit, c.limit) << c.command_line;
        EXPECT_EQ(memmap_overflow != 0, c.overflow) << c.command_line;
        EXPECT_EQ(gb_pages_to_skip, c.gb_pages) << c.command_line;
        // Only a second 1 GiB page size in a row warns, and the reading goes on: the page count
        // after it is still taken.
        EXPECT_EQ(count_of(serial_output(), message_repeated_gb_pages), size_t(c.warnings))
            << c.command_line;
        // The copy went back to the heap.
        EXPECT_EQ(loader_heap.live, 0) << c.command_line;
        // The page's command line itself is never cut.
        EXPECT_STREQ(command_line, c.command_line);
    }
}

TEST_F(Placement, HugePagesLeaveWholeGigabytesOut) {
    struct Case {
        const char *what;
        mem_span region;
        uint64_t skip;
        std::vector<placement_area> areas;
        uint64_t skip_after;
    };
    // With 5 pages to skip, the region supplies the 3 gigabytes from 1 GiB to 4 GiB and 2 remain
    // for later regions. In the case without a whole page, [1026 MiB, 2046 MiB) contains no full
    // aligned gigabyte, so it stays whole and the count stays 1.
    const Case cases[] = {
        {"no pages to skip",
         {0x5000000, 4 * GiB - 0x5000000},
         0,
         {{0x5000000, slots_for(4 * GiB - 0x5000000)}},
         0},
        {"head below the first page, tail after two",
         {0x5000000, 4 * GiB - 0x5000000},
         2,
         {{0x5000000, slots_for(GiB - 0x5000000)}, {3 * GiB, slots_for(GiB)}},
         0},
        {"more pages to skip than the region has",
         {0x5000000, 4 * GiB - 0x5000000},
         5,
         {{0x5000000, slots_for(GiB - 0x5000000)}},
         2},
        {"no whole page inside",
         {GiB + 2 * MiB, GiB - 4 * MiB},
         1,
         {{GiB + 2 * MiB, slots_for(GiB - 4 * MiB)}},
         1},
        {"a head too small for needed",
         {GiB - 2 * MiB, GiB + 66 * MiB},
         1,
         {{2 * GiB, slots_for(64 * MiB)}},
         0},
        {"a tail past the last whole page",
         {GiB, GiB + 100 * MiB},
         1,
         {{2 * GiB, slots_for(100 * MiB)}},
         0},
    };
    for (const Case &c : cases) {
        reset();
        // Set directly, since record_region_slots is called without the option parsing that would
        // normally fill it.
        gb_pages_to_skip = c.skip;
        record_region_slots(&c.region, needed);
        EXPECT_EQ(recorded_areas(), c.areas) << c.what;
        EXPECT_EQ(gb_pages_to_skip, c.skip_after) << c.what;
    }

    // Through the whole road: the first region has one whole gigabyte, the
    // second gives the other.
    reset();
    // The first region gives up [1 GiB, 2 GiB) and leaves one page to skip, which then takes [4
    // GiB, 5 GiB) from the second. This checks that the remaining count survives from one region
    // to the next.
    set_command_line("hugepagesz=1G hugepages=2");
    add_e820(0x100000, 2 * GiB - 0x100000);
    add_e820(4 * GiB, 4 * GiB);
    place();
    EXPECT_EQ(recorded_areas(), (std::vector<placement_area>{
                                    {0x5000000, slots_for(GiB - 0x5000000)},
                                    {5 * GiB, slots_for(3 * GiB)},
                                }));
}

// A UEFI memory map of 48-byte descriptors, the stride firmware uses.
struct efi_map {
    // Larger than the struct itself, so these tests also show that the code steps by the stride
    // named in the page and not by the size of its own type.
    static constexpr uint32_t stride = 48;
    std::vector<uint8_t> bytes;

    void add(uint32_t type, uint64_t start, uint64_t pages, uint64_t attribute = 0) {
        efi_memory_descriptor d = {};
        d.type = type;
        d.physical_start = start;
        d.number_of_pages = pages;
        d.attribute = attribute;
        // Growing the vector can move its bytes, so name_in must be called after the last add or
        // the page would hold a stale address. Bytes of the stride beyond the struct stay zero.
        bytes.resize(bytes.size() + stride);
        memcpy(bytes.data() + bytes.size() - stride, &d, sizeof d);
    }
    // desc_size can differ from the real stride, which lets a test describe a broken map without
    // building one.
    void name_in(boot_params &page, uint32_t desc_size = stride) {
        // The page holds the address as two 32-bit halves. It refers to these bytes without owning
        // them, so the map must stay alive until placement has run.
        const uint64_t address = reinterpret_cast<uint64_t>(bytes.data());
        page.efi_info.efi_loader_signature = efi_signature_el64;
        page.efi_info.efi_memdesc_size = desc_size;
        page.efi_info.efi_memmap_size = static_cast<uint32_t>(bytes.size());
        page.efi_info.efi_memmap = static_cast<uint32_t>(address);
        page.efi_info.efi_memmap_hi = static_cast<uint32_t>(address >> 32);
    }
};

TEST_F(Placement, UefiMapReplacesE820) {
    // 65536 pages of 4 KiB.
    const uint64_t pages_256m = 256 * MiB / 4096;
    struct Case {
        const char *what;
        std::vector<std::pair<uint32_t, uint64_t>> descriptors;  // type, attribute
        uint32_t desc_size;
        std::vector<uint64_t> starts;  // of the areas recorded
    };
    // Descriptor i describes [1 GiB * (i + 1), + 256 MiB).
    const Case cases[] = {
        {"conventional and unaccepted memory",
         {{EFI_CONVENTIONAL_MEMORY, 0},
          {EFI_LOADER_DATA, 0},
          {EFI_UNACCEPTED_MEMORY_TYPE, 0},
          {EFI_ACPI_RECLAIM_MEMORY, 0}},
         48,
         {1 * GiB, 3 * GiB}},
        {"soft-reserved memory is left out",
         {{EFI_CONVENTIONAL_MEMORY, EFI_MEMORY_SP}, {EFI_CONVENTIONAL_MEMORY, 0}},
         48,
         {2 * GiB}},
        {"mirrored memory alone once there is any",
         {{EFI_CONVENTIONAL_MEMORY, 0},
          {EFI_CONVENTIONAL_MEMORY, EFI_MEMORY_MORE_RELIABLE},
          {EFI_RESERVED_MEMORY_TYPE, EFI_MEMORY_MORE_RELIABLE}},
         48,
         {2 * GiB}},
        {"a stride of 0 yields nothing, E820 included", {{EFI_CONVENTIONAL_MEMORY, 0}}, 0, {}},
        {"a stride above the map size yields nothing", {{EFI_CONVENTIONAL_MEMORY, 0}}, 96, {}},
        // Shorter than a descriptor: the last one would be read past the map.
        {"a stride shorter than a descriptor yields nothing",
         {{EFI_CONVENTIONAL_MEMORY, 0}},
         24,
         {}},
    };
    for (const Case &c : cases) {
        reset();
        placement_limit = placement_limit_4level;
        // Present in each case to prove that it is ignored: if E820 were used, an area starting at
        // 0x1000000 would show up, which no case expects.
        add_e820(0x100000, 0x80000000 - 0x100000);
        efi_map map;
        uint64_t start = GiB;
        for (auto [type, attribute] : c.descriptors) {
            map.add(type, start, pages_256m, attribute);
            // Moves on for skipped descriptors as well, so a start in the results tells which
            // descriptor it came from.
            start += GiB;
        }
        map.name_in(page, c.desc_size);
        collect_placement_areas(0x1000000, needed);
        std::vector<uint64_t> starts;
        for (const placement_area &a : recorded_areas()) {
            starts.push_back(a.start);
            EXPECT_EQ(a.slots, slots_for(256 * MiB)) << c.what;
        }
        EXPECT_EQ(starts, c.starts) << c.what;
    }
}

// Entries whose end wraps are dropped, not turned into memory up to the top
// or into a small range that the firmware never described.
TEST_F(Placement, WrappingFirmwareEntriesAreDropped) {
    // Raised to 2^52 so that the limit is not what removes the first descriptor.
    placement_limit = placement_limit_5level;
    efi_map map;
    // 2^52 pages and 256 MiB more: the byte size wraps to 256 MiB.
    map.add(EFI_CONVENTIONAL_MEMORY, GiB, (uint64_t{1} << 52) + 256 * MiB / 4096);
    // An ordinary entry after the bad one, to show that dropping an entry does not end the walk
    // through the map.
    map.add(EFI_CONVENTIONAL_MEMORY, 2 * GiB, 256 * MiB / 4096);
    map.name_in(page);
    collect_placement_areas(0x1000000, needed);
    EXPECT_EQ(recorded_areas(), (std::vector<placement_area>{{2 * GiB, slots_for(256 * MiB)}}));
}

// A XREC_SCRATCH_RANGES record and its array.
struct scratch_record {
    // The 16 bytes in front are the setup_data header. The record holds only the address and byte
    // size of the array, so ranges must live as long as the record is linked.
    alignas(8) uint8_t bytes[16 + sizeof(kho_data)] = {};
    kho_scratch ranges[2] = {};

    // size_bytes is the size of the array in bytes, 16 for each range, and may disagree with the
    // two ranges that really exist.
    void link(boot_params &page, uint64_t size_bytes) {
        setup_data header = {0, XREC_SCRATCH_RANGES, sizeof(kho_data)};
        kho_data kho = {0, 0, reinterpret_cast<uint64_t>(ranges), size_bytes};
        memcpy(bytes, &header, sizeof header);
        memcpy(bytes + 16, &kho, sizeof kho);
        page.hdr.setup_data = reinterpret_cast<uint64_t>(bytes);
    }
};

TEST_F(Placement, ScratchRangesAreTheOnlyCandidates) {
    struct Case {
        const char *what;
        uint64_t scratch_size;
        std::vector<uint64_t> starts;
    };
    // The last size is 0xffffffff0 / 16 = 0xffffffff entries, which becomes -1 as a 32-bit signed
    // count: no range is read, and E820 is not used either. With size 0 the E820 entry yields its
    // usual area behind the loader's span.
    const Case cases[] = {
        {"two ranges, whatever E820 says", 32, {3 * GiB, 5 * GiB}},
        {"one range", 16, {3 * GiB}},
        {"no range: E820 applies", 0, {0x5000000}},
        {"a negative count: nothing at all", 0xffffffff0, {}},
    };
    for (const Case &c : cases) {
        reset();
        set_command_line("console=ttyS0");
        add_e820(0x100000, 0x80000000 - 0x100000);
        scratch_record record;
        record.ranges[0] = {3 * GiB, 256 * MiB};
        record.ranges[1] = {5 * GiB, 256 * MiB};
        record.link(page, c.scratch_size);
        queued_random_values = {0, 0};
        place();
        std::vector<uint64_t> starts;
        for (const placement_area &a : recorded_areas()) {
            starts.push_back(a.start);
        }
        EXPECT_EQ(starts, c.starts) << c.what;
    }
}

TEST_F(Placement, LimitsAndMinimum) {
    struct Case {
        const char *what;
        uint32_t five_level;
        uint64_t destination_in;
        const char *command_line;
        mem_span ram;
        uint64_t random;
        uint64_t destination_out;
        const char *warning;  // null: none
    };
    const uint64_t top4 = placement_limit_4level;
    // In the first case the limit cuts 2 GiB of RAM to 1 GiB, or 512 steps, which gives 512 - 31 +
    // 1 = 482 slots; the last, 481, starts at 2^46 - 62 MiB. With "mem=256M" there are 240 MiB
    // left and 90 slots, so 999 becomes slot 9.
    const Case cases[] = {
        {"the last slot below 2^46",
         0,
         0x1000000,
         "",
         {top4 - GiB, 2 * GiB},
         511 - 30,
         top4 - needed,
         nullptr},
        {"nothing at or above 2^46 on 4 levels",
         0,
         0x1000000,
         "",
         {top4, GiB},
         0,
         0x1000000,
         message_invalid_address},
        {"above 2^46 with 5 levels", 1, 0x1000000, "", {top4, GiB}, 0, top4, nullptr},
        {"the minimum follows the load address",
         0,
         0x8000000,
         "",
         {0x100000, GiB},
         0,
         0x8000000,
         nullptr},
        {"the minimum is rounded up to 2 MiB",
         0,
         0x1100000,
         "",
         {0x100000, GiB},
         0,
         0x1200000,
         nullptr},
        {"the minimum is at most 512 MiB",
         0,
         0x80000000,
         "",
         {0x100000, 4 * GiB},
         0,
         0x20000000,
         nullptr},
        {"no room below the limit",
         0,
         0x1000000,
         "mem=32M",
         {0x100000, GiB},
         0,
         0x1000000,
         message_no_region},
        {"too many memmap ranges",
         0,
         0x1000000,
         "memmap=1M$1G,1M$2G,1M$3G,1M$4G,1M$5G",
         {0x100000, GiB},
         0,
         0x1000000,
         message_no_region},
        {"a lowered limit is respected",
         0,
         0x1000000,
         "mem=256M",
         {0x100000, GiB},
         999,
         0x1000000 + (999 % slots_for(256 * MiB - 0x1000000)) * placement_step,
         nullptr},
    };
    for (const Case &c : cases) {
        reset();
        five_level_active = c.five_level;
        set_command_line(c.command_line);
        add_e820(c.ram.start, c.ram.size);
        // When no physical value is drawn, the first entry goes to the virtual offset instead. The
        // cases where that happens queue 0 there, which keeps the last check of the loop valid for
        // them.
        queued_random_values = {c.random, 0};
        destination = c.destination_in;
        page.hdr.init_size = 0;
        // The payload at the destination: the working area is empty.
        place(c.destination_in);
        EXPECT_EQ(destination, c.destination_out) << c.what;
        const std::string out = serial_output();
        // Two kinds of failure differ in their output. A search that found no slot prints both
        // messages, while one that was never started, because of the limit or of too many ranges,
        // prints only the second.
        if (c.warning == nullptr) {
            EXPECT_EQ(out, "") << c.what;
        } else if (c.warning == message_invalid_address) {
            EXPECT_EQ(out, std::string("\n\n") + message_invalid_address + "\n\n\n\n" +
                               message_no_region + "\n\n")
                << c.what;
        } else {
            EXPECT_EQ(out, std::string("\n\n") + message_no_region + "\n\n") << c.what;
            // No physical choice: only the virtual offset is drawn.
            EXPECT_EQ(random_draws, 1) << c.what;
        }
        // The virtual value is 0 in each case, so the offset stays at its default whatever
        // happened to the physical choice.
        EXPECT_EQ(virtual_offset, default_virtual_offset) << c.what;
    }
}

TEST_F(Placement, HundredAreasEndTheCollection) {
    // 128 RAM entries of 128 MiB, 128 MiB apart, from 1 GiB on.
    for (uint32_t i = 0; i < 128; i++) {
        add_e820(GiB + uint64_t{i} * 256 * MiB, 128 * MiB);
    }
    // 64 steps of 2 MiB per entry, less 31, plus 1: 34 slots.
    const uint64_t per_area = slots_for(128 * MiB);
    // The last slot of all is in the hundredth area.
    queued_random_values = {100 * per_area - 1, 0};
    place();
    // The other 28 entries are neither recorded nor counted; if their slots got into the total,
    // the modulo could select a slot that no area holds.
    ASSERT_EQ(placement_area_count, 100u);
    EXPECT_EQ(placement_slot_total, 100 * per_area);
    EXPECT_EQ(placement_areas[99].start, GiB + 99 * 256 * MiB);
    // Value 3399 passes 99 areas of 34 slots each and leaves 33, the last slot of the last area.
    // It also shows that the walk reaches the end of a full table.
    EXPECT_EQ(destination, GiB + 99 * 256 * MiB + (per_area - 1) * placement_step);
}

TEST_F(Placement, SratConfinesCandidatesToImmovableMemory) {
    struct Case {
        const char *what;
        std::vector<mem_span> immovable;
        std::vector<placement_area> areas;
    };
    // Where immovable memory ends at 4 GiB, the second RAM entry starts exactly there and shares
    // nothing with it. In the last case [4 GiB, 8 GiB) is narrowed to [6 GiB, 8 GiB), and the
    // first entry is cut at 1 GiB.
    const Case cases[] = {
        {"no SRAT: no restriction",
         {},
         {{0x1000000, slots_for(2 * GiB - 0x1000000)}, {4 * GiB, slots_for(4 * GiB)}}},
        {"immovable [0, 4 GiB) keeps RAM above it out",
         {{0, 4 * GiB}},
         {{0x1000000, slots_for(2 * GiB - 0x1000000)}}},
        // A hot-pluggable [1 GiB, 6 GiB) leaves two immovable ranges.
        {"pieces on both sides of a hot-pluggable range",
         {{0, GiB}, {6 * GiB, 2 * GiB}},
         {{0x1000000, slots_for(GiB - 0x1000000)}, {6 * GiB, slots_for(2 * GiB)}}},
    };
    for (const Case &c : cases) {
        reset();
        placement_limit = placement_limit_4level;
        add_e820(0x100000, 2 * GiB - 0x100000);
        add_e820(4 * GiB, 4 * GiB);
        for (size_t i = 0; i < c.immovable.size(); i++) {
            immovable_ranges[i] = c.immovable[i];
        }
        // Written by hand, as if the table had been scanned. The test calls
        // collect_placement_areas and not place(), because place() would replace this count with
        // the result of a real scan.
        immovable_count = static_cast<int32_t>(c.immovable.size());
        collect_placement_areas(0x1000000, needed);
        EXPECT_EQ(recorded_areas(), c.areas) << c.what;
    }
}

TEST_F(Placement, FailedCopyOfTheCommandLineHalts) {
    set_command_line("console=ttyS0");
    // A heap whose arena is already used up.
    loader_heap_set_bounds(loader_heap_arena_start(), loader_heap_arena_start() + 8);
    // The copy needs 14 bytes, 13 characters and the NUL, but the heap has only 8. The halt shows
    // up as an exception here, so the test can go on and check the message.
    EXPECT_THROW(place(), fake_halt);
    EXPECT_NE(serial_output().find(message_no_tmp_cmdline), std::string::npos);
}

}  // namespace
