/*
 * Checks the firmware lookup against system tables, boot records and table arrays built in host
 * memory, whose real addresses stand in for physical ones. The kind and address tests need just a
 * zeroed page, while the table tests use fake_firmware, which links records into its page and
 * selects one of two system tables. The find tests pass hand-built arrays directly, and a later
 * test chains both calls as a caller would. The last test changes a global flag and must restore
 * it.
 */
#include "boot/common/firmware_info.h"

#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <vector>

namespace {

uint64_t address_of(const void *p) {
    return reinterpret_cast<uint64_t>(p);
}

// Copies bytes because the offset need not suit the value's alignment. The vector must already
// reach offset + 4, as nothing here grows it.
void put_u32(std::vector<uint8_t> &bytes, size_t offset, uint32_t value) {
    memcpy(bytes.data() + offset, &value, sizeof value);
}
void put_u64(std::vector<uint8_t> &bytes, size_t offset, uint64_t value) {
    memcpy(bytes.data() + offset, &value, sizeof value);
}

// Takes exactly four bytes with no closing NUL, so both a string literal and a four-character
// array will do.
void set_signature(boot_params &page, const char four[4]) {
    memcpy(&page.efi_info.efi_loader_signature, four, 4);
}

void set_systab(boot_params &page, uint64_t address) {
    page.efi_info.efi_systab = static_cast<uint32_t>(address);
    page.efi_info.efi_systab_hi = static_cast<uint32_t>(address >> 32);
}

// The near misses differ from a real signature in one character or in letter case, so a comparison
// of fewer than all four bytes, or one that ignores case, would fail here.
TEST(FirmwareInfoKind, SignatureNamesTheFirmwareWidth) {
    struct Case {
        const char signature[4];
        int32_t kind;
    };
    const Case cases[] = {
        {{'E', 'L', '6', '4'}, efi_fw_kind_64bit},    {{'E', 'L', '3', '2'}, efi_fw_kind_32bit},
        {{'E', 'L', '6', '5'}, efi_fw_kind_none},     {{'E', 'L', '6', '\0'}, efi_fw_kind_none},
        {{'E', 'L', '3', '4'}, efi_fw_kind_none},     {{'e', 'l', '6', '4'}, efi_fw_kind_none},
        {{'\0', '\0', '\0', '\0'}, efi_fw_kind_none},
    };
    for (const auto &c : cases) {
        boot_params page{};
        set_signature(page, c.signature);
        // The signature has no closing NUL, so the length is given explicitly for the failure
        // message.
        EXPECT_EQ(efi_info_fw_kind(&page), c.kind) << std::string(c.signature, 4);
    }
}

// The high half 0x1 moves up 32 bits and joins 0x3f6e8018, giving 0x13f6e8018. Dropping or
// swapping a half would change the result.
TEST(FirmwareInfoKind, SystemTableAddressFromBothHalves) {
    boot_params page{};
    page.efi_info.efi_systab = 0x3f6e8018;
    page.efi_info.efi_systab_hi = 0x1;
    EXPECT_EQ(efi_info_systab_addr(&page), 0x13f6e8018u);
}

// These two addresses are only compared, never read through, so they need not point at memory.
constexpr uint64_t array_a = 0xa000a000;
constexpr uint64_t array_b = 0xb000b000;

// A fake firmware in host memory: a 64-bit and a 32-bit system table with
// their configuration-table arrays, and extra boot records.
struct fake_firmware {
    boot_params page{};
    // 0x78 bytes end right after the 8-byte table address at 0x70. The 32-bit table below likewise
    // ends at 0x44 + 4 = 0x48.
    std::vector<uint8_t> systab64 = std::vector<uint8_t>(0x78, 0);
    std::vector<uint8_t> systab32 = std::vector<uint8_t>(0x48, 0);
    // The page's chain holds raw addresses of these blocks. Each block has its own allocation, so
    // its address stays the same when the vector grows.
    std::vector<std::unique_ptr<uint8_t[]>> records;

    // The two system tables carry different counts and arrays, 7 with array_a and 5 with 0x3200,
    // so a result shows which one was read. The page names neither until use_64bit or use_32bit is
    // called.
    fake_firmware() {
        // NumberOfTableEntries is 64 bits wide; only its low half counts.
        put_u64(systab64, efi_systab64_table_count_offset, 0xdead000000000007);
        put_u64(systab64, efi_systab64_tables_offset, array_a);
        put_u32(systab32, efi_systab32_table_count_offset, 5);
        put_u32(systab32, efi_systab32_tables_offset, 0x3200);
    }

    void use_64bit() {
        set_signature(page, "EL64");
        set_systab(page, address_of(systab64.data()));
    }
    void use_32bit() {
        set_signature(page, "EL32");
        set_systab(page, address_of(systab32.data()));
    }

    // A record of exactly 16 + len bytes, linked at the tail.
    uint64_t add_record(uint32_t type, uint32_t len) {
        records.push_back(std::make_unique<uint8_t[]>(setup_data_header_size + len));
        uint8_t *bytes = records.back().get();
        memset(bytes, 0, setup_data_header_size + len);
        auto *header = reinterpret_cast<setup_data *>(bytes);
        header->type = type;
        header->len = len;
        // EXPECT is used because ASSERT needs a function that returns void.
        EXPECT_EQ(setup_data_append(&page, address_of(bytes)), 0);
        return address_of(bytes);
    }
    // Returns the record's address, not the payload's; `tables` is written behind the header once
    // the record is already linked.
    uint64_t add_fw_tables(uint64_t tables) {
        const uint64_t r = add_record(XREC_FW_TABLES, sizeof(efi_setup_data));
        reinterpret_cast<efi_setup_data *>(r + setup_data_header_size)->tables = tables;
        return r;
    }
};

TEST(FirmwareInfoTables, ArrayAndCountFromTheRightSource) {
    struct Case {
        const char *name;
        void (*build)(fake_firmware &);
        uint64_t array;
        uint32_t count;
    };
    const Case cases[] = {
        {"64-bit, no records", [](fake_firmware &f) { f.use_64bit(); }, array_a, 7},
        {"64-bit, record replaces the array",
         [](fake_firmware &f) {
             f.use_64bit();
             // A record of another type comes first, so the search has to step past it to reach
             // the tables record.
             f.add_record(XREC_E820_MORE, 20);
             f.add_fw_tables(array_b);
         },
         array_b, 7},
        {"64-bit, record with tables 0",
         [](fake_firmware &f) {
             f.use_64bit();
             f.add_fw_tables(0);
         },
         array_a, 7},
        {"64-bit, only the first record of the kind counts",
         [](fake_firmware &f) {
             f.use_64bit();
             // The first record's zero decides the outcome: the system table's array is used and
             // array_b in the second record is not reached.
             f.add_fw_tables(0);
             f.add_fw_tables(array_b);
         },
         array_a, 7},
        {"64-bit, record too short to hold tables",
         [](fake_firmware &f) {
             f.use_64bit();
             f.add_record(XREC_FW_TABLES, 0x17);
         },
         array_a, 7},
        {"64-bit, looping chain without the record",
         [](fake_firmware &f) {
             f.use_64bit();
             const uint64_t r = f.add_record(XREC_PCI_ROM, 48);
             // The record now follows itself, so this case finishes only if the search for the
             // absent type gives up on a loop.
             reinterpret_cast<setup_data *>(r)->next = r;
         },
         array_a, 7},
        {"32-bit ignores the records",
         [](fake_firmware &f) {
             f.use_32bit();
             // array_b would show up in the result if the 32-bit branch looked at the records.
             f.add_fw_tables(array_b);
         },
         0x3200, 5},
    };
    for (const auto &c : cases) {
        fake_firmware f;
        c.build(f);
        // Both start at 1, which no case expects, so an out value left unwritten is noticed.
        uint64_t array = 1;
        uint32_t count = 1;
        ASSERT_EQ(efi_info_config_tables(&f.page, &array, &count), 0) << c.name;
        EXPECT_EQ(array, c.array) << c.name;
        EXPECT_EQ(count, c.count) << c.name;
    }
}

TEST(FirmwareInfoTables, RefusedWithoutUsableFirmwareInformation) {
    fake_firmware f;
    struct Case {
        const char *name;
        const char signature[4];
        bool with_systab;
        bool null_array;
        bool null_count;
    };
    const Case cases[] = {
        {"signature EL6 and something else", {'E', 'L', '6', 'x'}, true, false, false},
        {"no signature", {0, 0, 0, 0}, true, false, false},
        {"system table address 0", {'E', 'L', '6', '4'}, false, false, false},
        {"32-bit with system table 0", {'E', 'L', '3', '2'}, false, false, false},
        {"array out null", {'E', 'L', '6', '4'}, true, true, false},
        {"count out null", {'E', 'L', '6', '4'}, true, false, true},
    };
    for (const auto &c : cases) {
        boot_params p{};
        set_signature(p, c.signature);
        // Without this call the address stays 0 from the zeroed page. The 32-bit cases never get
        // that far as they have no system table.
        if (c.with_systab)
            set_systab(p, address_of(f.systab64.data()));
        // These marker values must survive the refusal, which shows that no out is written before
        // every check has passed.
        uint64_t array = 0x11;
        uint32_t count = 0x22;
        EXPECT_EQ(efi_info_config_tables(&p, c.null_array ? nullptr : &array,
                                         c.null_count ? nullptr : &count),
                  -22)
            << c.name;
        EXPECT_EQ(array, 0x11u) << c.name;
        EXPECT_EQ(count, 0x22u) << c.name;
    }
}

// Configuration-table arrays of either entry width, built in host memory.
std::vector<uint8_t> table_array_64(const std::vector<std::pair<efi_guid, uint64_t>> &entries) {
    std::vector<uint8_t> bytes(entries.size() * sizeof(efi_config_table_64));
    for (size_t i = 0; i < entries.size(); i++) {
        // The literal 24, 16 and 20 here and in the 32-bit builder spell out the entry layout on
        // their own, so the test does not lean on offsets taken from the structures.
        memcpy(bytes.data() + i * 24, &entries[i].first, 16);
        put_u64(bytes, i * 24 + 16, entries[i].second);
    }
    return bytes;
}

std::vector<uint8_t> table_array_32(const std::vector<std::pair<efi_guid, uint32_t>> &entries) {
    std::vector<uint8_t> bytes(entries.size() * sizeof(efi_config_table_32));
    for (size_t i = 0; i < entries.size(); i++) {
        memcpy(bytes.data() + i * 20, &entries[i].first, 16);
        put_u32(bytes, i * 20 + 16, entries[i].second);
    }
    return bytes;
}

TEST(FirmwareInfoFind, FirstEntryWithTheGuidGivesTheTable) {
    // 0x17ffe0000 does not fit in 32 bits, so a narrow load of the address would return a
    // different value. The second entry with the same GUID holds 0x2222 to expose a search that
    // takes the last match.
    const std::vector<uint8_t> wide = table_array_64({
        {acpi_10_table_guid, 0xf0000},
        {unaccepted_memory_table_guid, 0x7e000000},
        {acpi_20_table_guid, 0x17ffe0000},
        {acpi_20_table_guid, 0x2222},
        {cc_blob_table_guid, 0x800000},
    });
    // 0xfffe0000 has its top bit set and must come back zero-extended. This entry starts at byte
    // 20, where a 24-byte stride would miss it.
    const std::vector<uint8_t> narrow = table_array_32({
        {acpi_10_table_guid, 0xf0000},
        {acpi_20_table_guid, 0xfffe0000},
        {acpi_20_table_guid, 0x3333},
        {cc_blob_table_guid, 0x900000},
    });
    struct Case {
        const char *name;
        const char signature[4];
        const std::vector<uint8_t> *array;
        uint32_t count;
        const efi_guid *guid;
        uint64_t found;
    };
    // With count 4 the GUID at index 4 is present in memory but must not be found. The no-firmware
    // case asks for a GUID that is in entry 0, so its 0 comes from the signature alone.
    const Case cases[] = {
        {"64-bit, first of two duplicates",
         {'E', 'L', '6', '4'},
         &wide,
         5,
         &acpi_20_table_guid,
         0x17ffe0000},
        {"64-bit, first entry", {'E', 'L', '6', '4'}, &wide, 5, &acpi_10_table_guid, 0xf0000},
        {"64-bit, last entry", {'E', 'L', '6', '4'}, &wide, 5, &cc_blob_table_guid, 0x800000},
        {"64-bit, entry beyond the count", {'E', 'L', '6', '4'}, &wide, 4, &cc_blob_table_guid, 0},
        {"64-bit, absent GUID", {'E', 'L', '6', '4'}, &wide, 5, &random_seed_table_guid, 0},
        {"64-bit, count 0", {'E', 'L', '6', '4'}, &wide, 0, &acpi_10_table_guid, 0},
        {"32-bit, 20-byte entries",
         {'E', 'L', '3', '2'},
         &narrow,
         4,
         &acpi_20_table_guid,
         0xfffe0000},
        {"32-bit, last entry", {'E', 'L', '3', '2'}, &narrow, 4, &cc_blob_table_guid, 0x900000},
        {"32-bit, absent GUID", {'E', 'L', '3', '2'}, &narrow, 4, &initrd_table_guid, 0},
        {"no firmware", {'E', 'L', '6', '3'}, &wide, 5, &acpi_10_table_guid, 0},
    };
    for (const auto &c : cases) {
        boot_params page{};
        set_signature(page, c.signature);
        EXPECT_EQ(efi_info_table_find(&page, address_of(c.array->data()), c.count, *c.guid),
                  c.found)
            << c.name;
    }
}

TEST(FirmwareInfoTables, LookupThroughTheRecordsArray) {
    fake_firmware f;
    const std::vector<uint8_t> replacement = table_array_64({
        {random_seed_table_guid, 0x1000},
        {unaccepted_memory_table_guid, 0x7e000000},
    });
    // The record carries no count of its own, so the system table's 7 is lowered to the
    // replacement's two entries; otherwise a search without a match would run past the array.
    put_u64(f.systab64, efi_systab64_table_count_offset, 2);
    f.use_64bit();
    f.add_fw_tables(address_of(replacement.data()));
    uint64_t array = 0;
    uint32_t count = 0;
    // ASSERT stops the test here on failure, before the lookup uses an array address that was
    // never filled in.
    ASSERT_EQ(efi_info_config_tables(&f.page, &array, &count), 0);
    EXPECT_EQ(efi_info_table_find(&f.page, array, count, unaccepted_memory_table_guid),
              0x7e000000u);
}

TEST(FirmwareInfoSoftReserve, GuardedUnlessTheStubSawNosoftreserve) {
    struct Case {
        uint8_t seen;
        bool guarded;
    };
    const Case cases[] = {{0, true}, {1, false}};
    for (const auto &c : cases) {
        nosoftreserve_seen = c.seen;
        // The braces turn the byte into an int, so a failure prints a number and not a character.
        EXPECT_EQ(sp_ranges_guarded(), c.guarded) << int{c.seen};
    }
    // The flag is global to the program, so it goes back to 0 for whatever test runs next.
    nosoftreserve_seen = 0;
}

}  // namespace
