/*
 * Exercises the boot-record chain functions and table constants on a 64-bit host by treating heap
 * pointers as physical addresses. Chains are built in an arena that owns each record, then hung
 * from a boot parameter page and passed to the walk, find and append calls; the results are
 * checked through the links left in the records and the walk's final state. Span checks are pure
 * arithmetic on invented addresses, so they need no memory behind them. The remaining checks
 * compare payload limits, record lengths and GUID bytes with values worked out by hand.
 */
#include "boot/common/setup_data.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <vector>

namespace {

// Records live in their own heap blocks of exactly 16 + len bytes, so that
// AddressSanitizer reports any read past a record's end.
struct record_arena {
    // Owns the records: addresses returned by `make` stay valid until the arena is destroyed.
    // Growth of the vector moves only the pointers, not the blocks, so links between records
    // survive later calls.
    std::vector<std::unique_ptr<uint8_t[]>> blocks;

    // Because `next` must already be known, chains are built from the tail forward; a link to a
    // later record has to be patched in afterwards through `at`.
    uint64_t make(uint32_t type, uint32_t len, uint64_t next = 0) {
        blocks.push_back(std::make_unique<uint8_t[]>(setup_data_header_size + len));
        uint8_t *bytes = blocks.back().get();
        memset(bytes, 0, setup_data_header_size + len);
        auto *header = reinterpret_cast<setup_data *>(bytes);
        header->next = next;
        header->type = type;
        header->len = len;
        return reinterpret_cast<uint64_t>(bytes);
    }
};

setup_data *at(uint64_t record) {
    return reinterpret_cast<setup_data *>(record);
}

// gtest builds a new fixture for each test, and the zeroed page means the chain starts with no
// records.
struct SetupDataChain : ::testing::Test {
    boot_params page{};
    record_arena arena;

    // Every record the walk hands out, in order, and how the walk ended.
    std::vector<uint64_t> walk_all(setup_walk_state *end_state) {
        std::vector<uint64_t> seen;
        setup_data_walk walk = setup_data_walk_start(page.hdr.setup_data);
        for (uint64_t r = setup_data_walk_next(walk); r != 0; r = setup_data_walk_next(walk)) {
            seen.push_back(r);
        }
        *end_state = walk.state;
        return seen;
    }
};

TEST_F(SetupDataChain, AppendLinksAtTheTail) {
    // The three `next` values are junk that append must overwrite. Following one would read
    // unmapped memory, so clearing it has to happen before or together with linking.
    const uint64_t first = arena.make(XREC_E820_MORE, 40, 0xdeadbeef);
    const uint64_t second = arena.make(XREC_PCI_ROM, 48, 0x1234);
    const uint64_t third = arena.make(XREC_APPLE_DEVDATA, 7, 0x5678);

    ASSERT_EQ(setup_data_append(&page, first), 0);
    EXPECT_EQ(page.hdr.setup_data, first);
    EXPECT_EQ(at(first)->next, 0u) << "a stale next must not survive appending";

    ASSERT_EQ(setup_data_append(&page, second), 0);
    EXPECT_EQ(page.hdr.setup_data, first);
    EXPECT_EQ(at(first)->next, second);
    EXPECT_EQ(at(second)->next, 0u);

    // With two records present, append has to walk past the head to find the tail; linking from
    // the head would drop `second`.
    ASSERT_EQ(setup_data_append(&page, third), 0);
    EXPECT_EQ(at(second)->next, third);

    setup_walk_state state{};
    EXPECT_EQ(walk_all(&state), (std::vector<uint64_t>{first, second, third}));
    EXPECT_EQ(state, setup_walk_state::finished);
}

TEST_F(SetupDataChain, AppendAfterABootLoadersRecords) {
    const uint64_t loader_second = arena.make(XREC_SCRATCH_RANGES, 32);
    const uint64_t loader_first = arena.make(XREC_FW_TABLES, 96, loader_second);
    page.hdr.setup_data = loader_first;
    const uint64_t mine = arena.make(XREC_E820_MORE, 20);

    // The page's head is written only when the walk found no record, so the boot loader's chain
    // keeps its start and just its last `next` changes.
    ASSERT_EQ(setup_data_append(&page, mine), 0);
    EXPECT_EQ(page.hdr.setup_data, loader_first);
    EXPECT_EQ(at(loader_second)->next, mine);
}

// Two scratch-range records sit in the chain with another kind between them, so returning the
// later one would be caught.
TEST_F(SetupDataChain, FindTakesTheFirstRecordOfAKind) {
    const uint64_t tail = arena.make(XREC_BY_REFERENCE, 24);
    const uint64_t scratch_second = arena.make(XREC_SCRATCH_RANGES, 32, tail);
    const uint64_t fw = arena.make(XREC_FW_TABLES, 96, scratch_second);
    const uint64_t scratch_first = arena.make(XREC_SCRATCH_RANGES, 32, fw);
    const uint64_t head = arena.make(XREC_E820_MORE, 20, scratch_first);
    page.hdr.setup_data = head;

    struct Case {
        uint32_t kind;
        uint64_t found;
    };
    const Case cases[] = {
        {XREC_E820_MORE, head}, {XREC_SCRATCH_RANGES, scratch_first},
        {XREC_FW_TABLES, fw},   {XREC_BY_REFERENCE, tail},
        {XREC_SEV_BLOB_PTR, 0}, {XREC_PCI_ROM, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(setup_data_find(&page, c.kind), c.found) << c.kind;
    }

    page.hdr.setup_data = 0;
    EXPECT_EQ(setup_data_find(&page, XREC_E820_MORE), 0u) << "empty list";
}

// Chains from outside may loop or run off the top of the address space; a
// walk must end, report the chain as malformed, and append must not link
// into it.
TEST_F(SetupDataChain, MalformedChainsEndTheWalk) {
    // The builders are captureless lambdas, which convert to plain function pointers; that is why
    // the arena is passed in rather than captured.
    struct Case {
        const char *name;
        // Builds the chain and returns its head; `before_fault` is how many
        // records a walk hands out before it stops.
        uint64_t (*build)(record_arena &);
        // Cycles run to the 4096-record limit. The two bad links stop after the one real record,
        // since 0xfffffffffffffff8 + 16 wraps to 8 and 0xfffffffffffffff0 + 16 is exactly 2^64,
        // both refused before the header is read.
        size_t before_fault;
    };
    const Case cases[] = {
        {"record linked to itself",
         [](record_arena &a) {
             const uint64_t r = a.make(XREC_E820_MORE, 0);
             // A record's address is unknown until `make` returns, so the self-link is set
             // afterwards.
             at(r)->next = r;
             return r;
         },
         setup_data_max_records},
        {"two records linked in a ring",
         [](record_arena &a) {
             const uint64_t second = a.make(XREC_PCI_ROM, 8);
             const uint64_t first = a.make(XREC_E820_MORE, 8, second);
             at(second)->next = first;
             return first;
         },
         setup_data_max_records},
        {"tail loops back into the middle",
         [](record_arena &a) {
             const uint64_t third = a.make(XREC_PCI_ROM, 8);
             const uint64_t second = a.make(XREC_PCI_ROM, 8, third);
             at(third)->next = second;
             // The head lies outside the loop, so a check that only looked for a return to the
             // head would never fire; the record count does.
             return a.make(XREC_E820_MORE, 8, second);
         },
         setup_data_max_records},
        {"next names a header that wraps",
         [](record_arena &a) { return a.make(XREC_E820_MORE, 0, 0xfffffffffffffff8); }, 1},
        {"next names a header ending at 2^64",
         [](record_arena &a) { return a.make(XREC_E820_MORE, 0, 0xfffffffffffffff0); }, 1},
    };
    for (const auto &c : cases) {
        // These hide the fixture's members so that each case starts with its own page and records.
        record_arena arena;
        boot_params page{};
        page.hdr.setup_data = c.build(arena);

        setup_data_walk walk = setup_data_walk_start(page.hdr.setup_data);
        size_t handed_out = 0;
        while (setup_data_walk_next(walk) != 0)
            handed_out++;
        EXPECT_EQ(walk.state, setup_walk_state::malformed) << c.name;
        EXPECT_EQ(handed_out, c.before_fault) << c.name;
        EXPECT_EQ(setup_data_walk_next(walk), 0u) << c.name << ": a stopped walk stays stopped";

        // None of the chains holds this kind, so find has to run into the fault and still return
        // 0.
        EXPECT_EQ(setup_data_find(&page, XREC_FW_TABLES), 0u) << c.name;

        const uint64_t head_before = page.hdr.setup_data;
        // The marker 0x77 shows that append finishes its walk before touching the new record's
        // `next`.
        const uint64_t extra = arena.make(XREC_E820_MORE, 20, 0x77);
        EXPECT_EQ(setup_data_append(&page, extra), -22) << c.name;
        EXPECT_EQ(page.hdr.setup_data, head_before) << c.name;
        EXPECT_EQ(at(extra)->next, 0x77u) << c.name << ": a refused record is left alone";
    }
}

// The walk tests for a `next` of 0 before it tests the count. After 4096 records a 0 therefore
// still ends cleanly, while a 4097th record is refused and makes the chain malformed.
TEST_F(SetupDataChain, LongestAcceptedChain) {
    struct Case {
        uint32_t records;
        setup_walk_state end;
    };
    const Case cases[] = {
        {setup_data_max_records, setup_walk_state::finished},
        {setup_data_max_records + 1, setup_walk_state::malformed},
    };
    for (const auto &c : cases) {
        record_arena arena;
        uint64_t head = 0;
        for (uint32_t i = 0; i < c.records; i++)
            head = arena.make(XREC_PCI_ROM, 0, head);
        setup_data_walk walk = setup_data_walk_start(head);
        uint32_t handed_out = 0;
        while (setup_data_walk_next(walk) != 0)
            handed_out++;
        EXPECT_EQ(walk.state, c.end) << c.records;
        EXPECT_EQ(handed_out, setup_data_max_records) << c.records;
    }
}

TEST(SetupDataSpan, EndIsComputedWithoutWrapping) {
    constexpr uint64_t top = ~uint64_t{0};
    struct Case {
        uint64_t record;
        uint32_t len;
        bool fits;
        uint64_t end;
    };
    // The sum must be made in 64 bits: 16 + 0xffffffff is 0x10000000f, but would be 15 in 32 bits.
    // The highest end allowed is 2^64 - 1, so top - 16 with no payload fits and top - 15 does not.
    const Case cases[] = {
        {0x1000, 0, true, 0x1010},
        {0x1000, 0xffffffff, true, 0x1000 + 16 + 0xffffffffull},
        {top - 16, 0, true, top},
        {top - 15, 0, false, 0},
        {top - 16 - 0xffffffffull, 0xffffffff, true, top},
        {top - 15 - 0xffffffffull, 0xffffffff, false, 0},
        {top, 0, false, 0},
        {0xffffffff00000000, 0xffffffff, false, 0},
    };
    for (const auto &c : cases) {
        // The preset value shows that a refused span leaves `end` untouched.
        uint64_t end = 0x5a5a;
        EXPECT_EQ(setup_data_span(c.record, c.len, &end), c.fits) << std::hex << c.record;
        EXPECT_EQ(end, c.fits ? c.end : 0x5a5a) << std::hex << c.record;
    }
}

TEST(SetupDataPayload, ShortRecordsGiveNoPayload) {
    record_arena arena;
    struct Case {
        uint32_t len;
        uint32_t min_len;
        bool given;
    };
    // A length of 0 with a minimum of 0 still gives a non-null pointer, just past the header, with
    // no bytes to read behind it.
    const Case cases[] = {
        {24, 24, true}, {96, 24, true}, {23, 24, false}, {0, 0, true}, {0, 1, false},
    };
    for (const auto &c : cases) {
        const uint64_t r = arena.make(XREC_FW_TABLES, c.len);
        void *payload = setup_data_payload(r, c.min_len);
        EXPECT_EQ(payload != nullptr, c.given) << c.len << "/" << c.min_len;
        if (c.given)
            EXPECT_EQ(payload, reinterpret_cast<void *>(r + 16));
    }
}

TEST(SetupDataLengths, RecordSizesOfTheStubsRecords) {
    // Two entries beyond the 128 kept in the page, at 20 bytes each, make 40. Totals of 128 or
    // less must give 0, as the unsigned subtraction would wrap for 12.
    EXPECT_EQ(e820_more_len(130), 40u);
    EXPECT_EQ(e820_more_len(129), 20u);
    EXPECT_EQ(e820_more_len(128), 0u);
    EXPECT_EQ(e820_more_len(12), 0u);
    // A 64 KiB ROM: len 65,584, 65,600 bytes in all.
    EXPECT_EQ(pci_setup_rom_len(0x10000), 65584u);
    EXPECT_EQ(setup_data_header_size + pci_setup_rom_len(0x10000), 65600u);
}

// The constants hold each GUID in the byte order UEFI stores it: the first
// three groups of the text form little-endian, the last two byte by byte.
std::vector<uint8_t> guid_bytes_from_text(const char *text) {
    unsigned a, b, c, d0, d1, n[6];
    // EXPECT is used because ASSERT returns void from the enclosing function, which this one
    // cannot do.
    EXPECT_EQ(sscanf(text, "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &a, &b, &c, &d0, &d1, &n[0],
                     &n[1], &n[2], &n[3], &n[4], &n[5]),
              11)
        << text;
    // Shifting takes the low byte first, so d5d1de3c becomes 3c de d1 d5, whatever the host's own
    // byte order.
    return {uint8_t(a),    uint8_t(a >> 8), uint8_t(a >> 16), uint8_t(a >> 24),
            uint8_t(b),    uint8_t(b >> 8), uint8_t(c),       uint8_t(c >> 8),
            uint8_t(d0),   uint8_t(d1),     uint8_t(n[0]),    uint8_t(n[1]),
            uint8_t(n[2]), uint8_t(n[3]),   uint8_t(n[4]),    uint8_t(n[5])};
}

TEST(SetupDataGuids, ConstantsMatchTheirTextForm) {
    struct Case {
        const efi_guid *guid;
        const char *text;
    };
    const Case cases[] = {
        {&unaccepted_memory_table_guid, "d5d1de3c-105c-44f9-9ea9-bcef98120031"},
        {&initrd_table_guid, "5568e427-68fc-4f3d-ac74-ca555231cc68"},
        {&random_seed_table_guid, "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"},
        {&tpm_eventlog_table_guid, "b7799cb0-eca2-4943-9667-1fae07b747fa"},
        {&memory_map_table_guid, "800f683f-d08b-423a-a293-965c3c6fe2b4"},
        {&cc_blob_table_guid, "067b1f5f-cf26-44c5-8554-93d777912d42"},
        {&acpi_20_table_guid, "8868e871-e4f1-11d3-bc22-0080c73c8881"},
        {&acpi_10_table_guid, "eb9d2d30-2d88-11d3-9a16-0090273fc14d"},
    };
    for (const auto &c : cases) {
        // Reading the struct as raw bytes checks its stored layout, which comparing field by field
        // would not.
        const auto *raw = reinterpret_cast<const uint8_t *>(c.guid);
        EXPECT_EQ(std::vector<uint8_t>(raw, raw + 16), guid_bytes_from_text(c.text)) << c.text;
    }
}

TEST(SetupDataGuids, BlobMagicIsAmde) {
    // 0x45444d41 is stored low byte first as 41 4d 44 45, the ASCII codes of the four letters, so
    // this holds on a little-endian host.
    EXPECT_EQ(memcmp(&cc_blob_sev_magic, "AMDE", 4), 0);
}

}  // namespace
