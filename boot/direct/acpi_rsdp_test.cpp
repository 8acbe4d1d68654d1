/*
 * Checks the order in which locate_rsdp looks for the RSDP: the address in the boot page, then the
 * firmware's configuration tables, then the BIOS areas. The fixture owns the boot page and points
 * active_boot_params at it, so a test steers the lookup by changing the page's fields. Helpers
 * plant structures in the fake low memory or build a small firmware table on the host. Low memory
 * must be reset before anything is planted for a case. The halting paths are checked through the
 * bytes written to the serial port.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "boot/base/fake_phys.h"
#include "boot/common/boot_params.h"
#include "boot/common/console.h"
#include "boot/common/firmware_info.h"
#include "boot/common/port_access.h"
#include "boot/direct/direct_boot.h"
#include "tests/fakes/cpu/fake_cpu.h"

namespace {

// An RSDP of the given revision with valid checksums at a low-memory
// address; `break_extended` spoils only the 36-byte checksum.
void place_rsdp(uint64_t address, uint8_t revision, bool break_extended = false) {
    uint8_t *p = fake_low_memory() + address;
    memset(p, 0, 36);
    memcpy(p, "RSD PTR ", 8);
    p[15] = revision;
    p[16] = 0x34;  // RsdtAddress
    uint8_t sum = 0;
    for (int i = 0; i < 20; i++)
        sum = static_cast<uint8_t>(sum + p[i]);
    // Byte 8 was still 0 while summing, so storing the negated sum brings the 20 bytes to 0 modulo
    // 256. For revision 0 the sum is 83 modulo 256 and byte 8 becomes 173.
    p[8] = static_cast<uint8_t>(-sum);
    if (revision >= 2) {
        p[20] = 36;  // Length
        // The second sum takes in byte 8, so it must come after the first checksum is stored. The
        // first 20 bytes then add up to 0, only the length 36 remains, and byte 32 becomes 220.
        sum = 0;
        for (int i = 0; i < 36; i++)
            sum = static_cast<uint8_t>(sum + p[i]);
        p[32] = static_cast<uint8_t>(-sum + (break_extended ? 1 : 0));
    }
}

void set_ebda_segment(uint16_t segment) {
    // locate_rsdp shifts this segment left by 4, so 0x9fc0 stands for address 0x9fc00.
    memcpy(fake_low_memory() + 0x40e, &segment, 2);
}

struct Rsdp : ::testing::Test {
    alignas(4096) boot_params page{};
    void SetUp() override {
        fake_cpu_reset();
        fake_low_memory_reset();
        // These globals outlive a test, and one test below sets the port to 0x3f8, so they are put
        // back each time.
        uart_base_port = 0;
        screen_rows = 0;
        screen_columns = 0;
        active_boot_params = reinterpret_cast<uint64_t>(&page);
    }
};

TEST_F(Rsdp, BiosAreasAreSweptOnSixteenByteSteps) {
    struct Case {
        const char *what;
        uint16_t ebda_segment;
        std::vector<std::pair<uint64_t, uint8_t>> rsdps;  // address, revision
        uint64_t broken_extended;                         // 0: none
        uint64_t found;
    };
    // Segment 0x40 gives 0x400, which is not above the lowest accepted address, while 0x41 gives
    // 0x410. The EBDA at 0x9fc00 is swept for 1024 bytes, so 0xa0000 is already outside. At
    // 0xffff0 only 16 bytes remain of the 20 needed.
    const Case cases[] = {
        {"none anywhere", 0x9fc0, {}, 0, 0},
        {"revision 0 in the ROM area", 0, {{0xf5a40, 0}}, 0, 0xf5a40},
        {"off the 16-byte grid", 0, {{0xe0008, 0}}, 0, 0},
        {"revision 2 with a bad extended checksum is skipped",
         0,
         {{0xe0010, 2}, {0xe0020, 2}},
         0xe0010,
         0xe0020},
        {"EBDA first", 0x9fc0, {{0x9fc00, 2}, {0xe0000, 0}}, 0, 0x9fc00},
        {"EBDA beyond its first KiB is not swept", 0x9fc0, {{0xa0000, 0}}, 0, 0},
        {"segment 0x40 is not an EBDA", 0x40, {{0x400, 0}}, 0, 0},
        {"segment 0x41 is", 0x41, {{0x410, 0}}, 0, 0x410},
        // The last 16 bytes of the ROM area cannot hold a whole RSDP.
        {"structure past the end of the range", 0, {{0xffff0, 0}}, 0, 0},
    };
    for (const Case &c : cases) {
        fake_low_memory_reset();
        set_ebda_segment(c.ebda_segment);
        for (auto [address, revision] : c.rsdps) {
            if (address + 36 <= fake_low_memory_size) {
                place_rsdp(address, revision, address == c.broken_extended);
            } else {
                // Signature and revision fill just the 16 bytes that are left, so the candidate
                // passes the signature test and is turned down for its length.
                memcpy(fake_low_memory() + address, "RSD PTR ", 8);
                fake_low_memory()[address + 15] = revision;
            }
        }
        EXPECT_EQ(locate_rsdp(), c.found) << c.what;
    }
}

TEST_F(Rsdp, AddressInThePageWinsWithoutReadingAnything) {
    page.acpi_rsdp_addr = 0x12345000;
    // A firmware signature with no system table would halt if looked at.
    page.efi_info.efi_loader_signature = efi_signature_el64;
    // The sweep would find this one, so the expected result shows that the page's address came
    // first. That address is returned as it stands, without a look at what lies there.
    place_rsdp(0xe0000, 0);
    EXPECT_EQ(locate_rsdp(), 0x12345000u);
}

// A 64-bit system table whose configuration tables hold the given GUIDs.
struct firmware_tables {
    alignas(8) uint8_t system_table[0x78] = {};
    efi_config_table_64 entries[2] = {};

    // Takes at most two tables, the size of entries. The page receives raw addresses into this
    // object, so it must outlive the call to locate_rsdp.
    void fill(const std::vector<std::pair<efi_guid, uint64_t>> &tables, boot_params &page) {
        for (size_t i = 0; i < tables.size(); i++) {
            entries[i].guid = tables[i].first;
            entries[i].table = tables[i].second;
        }
        uint64_t count = tables.size();
        uint64_t array = reinterpret_cast<uint64_t>(entries);
        memcpy(system_table + efi_systab64_table_count_offset, &count, 8);
        memcpy(system_table + efi_systab64_tables_offset, &array, 8);
        uint64_t address = reinterpret_cast<uint64_t>(system_table);
        page.efi_info.efi_loader_signature = efi_signature_el64;
        page.efi_info.efi_systab = static_cast<uint32_t>(address);
        page.efi_info.efi_systab_hi = static_cast<uint32_t>(address >> 32);
    }
};

TEST_F(Rsdp, FirmwareTablesComeBeforeTheBiosAreas) {
    struct Case {
        const char *what;
        std::vector<std::pair<efi_guid, uint64_t>> tables;
        uint64_t found;
    };
    const Case cases[] = {
        {"ACPI 2.0 preferred",
         {{acpi_10_table_guid, 0x7f000}, {acpi_20_table_guid, 0x7f100}},
         0x7f100},
        {"ACPI 1.0 alone", {{acpi_10_table_guid, 0x7f000}}, 0x7f000},
        {"neither: the BIOS sweep still runs", {{unaccepted_memory_table_guid, 0x7f000}}, 0xe0040},
    };
    for (const Case &c : cases) {
        fake_low_memory_reset();
        // A valid RSDP waits in the ROM area in every case: a firmware match has to outrank it,
        // and without a match it is the answer.
        place_rsdp(0xe0040, 0);
        firmware_tables firmware;
        firmware.fill(c.tables, page);
        EXPECT_EQ(locate_rsdp(), c.found) << c.what;
    }
}

TEST_F(Rsdp, FirmwareWithoutItsTablesHalts) {
    install_default_port_access();
    uart_base_port = 0x3f8;
    // Port 0x3fd is the line status register of the UART at 0x3f8; bit 0x20 reports that it can
    // take another byte.
    fake_cpu().port_in = [](uint16_t port) -> uint8_t { return port == 0x3fd ? 0x20 : 0; };
    struct Case {
        const char *what;
        bool systab;
        const char *message;
    };
    const Case cases[] = {
        {"no system table", false, "EFI support advertised, but unable to locate system table."},
        {"no table array", true, "EFI config table not found."},
    };
    for (const Case &c : cases) {
        // Otherwise the first case's message would still be in the output searched for the second.
        fake_cpu().port_writes.clear();
        // An all-zero system table names no table array. A failed lookup and an array address of 0
        // end in the same message.
        alignas(8) uint8_t system_table[0x78] = {};
        page.efi_info.efi_loader_signature = efi_signature_el32;
        uint64_t address = c.systab ? reinterpret_cast<uint64_t>(system_table) : 0;
        page.efi_info.efi_systab = static_cast<uint32_t>(address);
        page.efi_info.efi_systab_hi = static_cast<uint32_t>(address >> 32);
        EXPECT_THROW((void)locate_rsdp(), fake_halt) << c.what;
        std::string out;
        for (const fake_port_write &w : fake_cpu().port_writes)
            if (w.port == 0x3f8)
                out.push_back(static_cast<char>(w.value));
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
}

}  // namespace
