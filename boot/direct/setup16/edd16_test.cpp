#include <algorithm>
#include <optional>

#include "tests/support/setup16_test_support.h"

namespace {

using edd16 = setup16_test;

constexpr const char *probing_message = "Probing EDD (edd=off to disable)... ok\r\n";

// A drive with extensions, a 512-byte first sector holding the signature
// and, when bootable, the boot signature.
fake_disk disk(uint8_t drive, uint32_t signature, bool bootable = true) {
    fake_disk d;
    d.drive = drive;
    d.version = static_cast<uint8_t>(0x20 + (drive & 0xf));
    d.params.length = sizeof d.params;
    d.params.bytes_per_sector = 512;
    d.params.number_of_sectors = 0x100000 + drive;
    d.first_sector = fake_disk_sector(signature, bootable);
    return d;
}

// The loader's header: heap usable up to heap_end_ptr.
void heap_header(uint16_t heap_end_ptr = 0xfe00) {
    setup_boot_params.hdr.loadflags |= loadflag_can_use_heap;
    setup_boot_params.hdr.heap_end_ptr = heap_end_ptr;
}

std::vector<uint8_t> record_drives() {
    std::vector<uint8_t> drives;
    for (uint32_t i = 0; i < setup_boot_params.eddbuf_entries; i++) {
        drives.push_back(setup_boot_params.eddbuf[i].device);
    }
    return drives;
}

std::vector<uint32_t> signatures() {
    const uint32_t *s = setup_boot_params.edd_mbr_sig_buffer;
    return {s, s + edd_mbr_sig_capacity};
}

// Each drive gets its record in drive order (at most six), and each drive
// that answers the sector read its signature slot; the count of signature
// slots ends after the last drive whose sector carries the boot signature.
TEST_F(edd16, drives_records_and_signatures) {
    struct Case {
        const char *name;
        std::vector<fake_disk> disks;
        std::vector<uint8_t> records;
        std::vector<std::pair<int, uint32_t>> slots;  // non-zero signature slots
        int signature_entries;
    };
    std::vector<fake_disk> eight;
    for (uint8_t i = 0; i < 8; i++) {
        eight.push_back(disk(static_cast<uint8_t>(0x80 + i), 0x1000 + i));
    }
    fake_disk no_extensions = disk(0x80, 0xcafe0001);
    no_extensions.extensions = false;
    fake_disk unreadable = disk(0x80, 0xcafe0002);
    unreadable.first_sector.clear();
    const Case cases[] = {
        {"no drives", {}, {}, {}, 0},
        {"one drive", {disk(0x80, 0x12345678)}, {0x80}, {{0, 0x12345678}}, 1},
        {"eight drives: six records, eight signatures",
         eight,
         {0x80, 0x81, 0x82, 0x83, 0x84, 0x85},
         {{0, 0x1000},
          {1, 0x1001},
          {2, 0x1002},
          {3, 0x1003},
          {4, 0x1004},
          {5, 0x1005},
          {6, 0x1006},
          {7, 0x1007}},
         8},
        {"a gap without the boot signature",
         {disk(0x80, 0xaaaa0000), disk(0x81, 0xbbbb0000, false), disk(0x82, 0xcccc0000)},
         {0x80, 0x81, 0x82},
         {{0, 0xaaaa0000}, {1, 0xbbbb0000}, {2, 0xcccc0000}},
         3},
        {"last bootable drive decides the count",
         {disk(0x80, 0xaaaa0000), disk(0x83, 0xdddd0000, false)},
         {0x80, 0x83},
         {{0, 0xaaaa0000}, {3, 0xdddd0000}},
         1},
        {"no extensions: no record, the signature still read",
         {no_extensions},
         {},
         {{0, 0xcafe0001}},
         1},
        {"a failing read leaves the slot zero", {unreadable}, {0x80}, {}, 0},
        {"a drive above 0x8f is not asked", {disk(0x90, 0x1)}, {}, {}, 0},
    };
    for (const Case &c : cases) {
        setup16_state_reset();
        heap_header();
        fake_bios().handlers[0x13] = fake_bios_disk_handler(c.disks);
        edd_probe_drives();
        EXPECT_EQ(record_drives(), c.records) << c.name;
        std::vector<uint32_t> expected(edd_mbr_sig_capacity, 0);
        for (const auto &[slot, value] : c.slots) {
            expected[slot] = value;
        }
        EXPECT_EQ(signatures(), expected) << c.name;
        EXPECT_EQ(setup_boot_params.edd_mbr_sig_buf_entries, c.signature_entries) << c.name;
        EXPECT_EQ(bios_calls_of(0x13, 0x41), 16) << c.name;
    }
}

// What one record holds: the extension check's version and interface bits,
// the parameter block as the BIOS wrote it, and the legacy geometry (zero
// when AH=0x08 fails).
TEST_F(edd16, record_contents) {
    for (bool geometry : {true, false}) {
        setup16_state_reset();
        heap_header();
        fake_disk d = disk(0x81, 0x55667788);
        d.interface = 0x0005;
        d.geometry = geometry;
        d.ch = 0x3e;
        d.cl = 0xd2;  // cylinder bits 8-9 = 3, 18 sectors
        d.dh = 0xfe;
        fake_bios().handlers[0x13] = fake_bios_disk_handler({d});
        edd_probe_drives();
        ASSERT_EQ(setup_boot_params.eddbuf_entries, 1);
        const edd_info &r = setup_boot_params.eddbuf[0];
        EXPECT_EQ(r.device, 0x81);
        EXPECT_EQ(r.version, 0x21);
        EXPECT_EQ(r.interface_support, 0x0005);
        EXPECT_EQ(memcmp(&r.params, &d.params, sizeof r.params), 0);
        EXPECT_EQ(r.legacy_max_cylinder, geometry ? 0x33e : 0);
        EXPECT_EQ(r.legacy_max_head, geometry ? 0xfe : 0);
        EXPECT_EQ(r.legacy_sectors_per_track, geometry ? 0x12 : 0);
        // The parameter call was told the block's size.
        for (const fake_bios_call &call : fake_bios().calls) {
            if (call.interrupt == 0x13 && high8(call.in.eax) == 0x48) {
                EXPECT_EQ(low8(call.in.edx), 0x81);
            }
        }
    }
}

// "edd" and "quiet" on the command line; a command line out of reach or
// missing probes everything quietly.
TEST_F(edd16, options) {
    struct Case {
        const char *name;
        std::optional<std::string> command_line;
        uint32_t address;
        bool probed;
        bool signatures;
        const char *screen;
    };
    const Case cases[] = {
        {"no options", "root=/dev/sda", 0x20000, true, true, probing_message},
        {"edd=on", "edd=on", 0x20000, true, true, probing_message},
        {"edd=off", "edd=off", 0x20000, false, false, ""},
        {"edd=skipmbr", "edd=skipmbr", 0x20000, true, false, probing_message},
        {"edd=skip", "edd=skip", 0x20000, true, false, probing_message},
        {"a longer value is cut to seven characters", "edd=skipmbrs", 0x20000, true, false,
         probing_message},
        {"edd=offline is not off", "edd=offline", 0x20000, true, true, probing_message},
        {"quiet", "quiet edd=skip", 0x20000, true, false, ""},
        {"no command line", std::nullopt, 0, true, true, ""},
        {"command line above 1 MiB", "edd=off", 0x100000, true, true, ""},
    };
    for (const Case &c : cases) {
        setup16_state_reset();
        if (c.command_line) {
            if (c.address < fake_low_memory_size) {
                set_command_line(*c.command_line, c.address);
            } else {
                setup_boot_params.hdr.cmd_line_ptr = c.address;
            }
        }
        heap_header();
        fake_bios().handlers[0x13] = fake_bios_disk_handler({disk(0x80, 0x0badcafe)});
        edd_probe_drives();
        EXPECT_EQ(setup_boot_params.eddbuf_entries, c.probed ? 1 : 0) << c.name;
        EXPECT_EQ(setup_boot_params.edd_mbr_sig_buffer[0], c.signatures ? 0x0badcafeu : 0)
            << c.name;
        EXPECT_EQ(setup_boot_params.edd_mbr_sig_buf_entries, c.signatures ? 1 : 0) << c.name;
        EXPECT_EQ(bios_calls_of(0x13, 0x02), c.signatures ? 16 : 0) << c.name;  // every drive
        if (!c.probed) {
            EXPECT_EQ(bios_calls_of(0x13, 0x41), 0) << c.name;
        }
        EXPECT_EQ(fake_bios().screen, c.screen) << c.name;
    }
}

// Where the sector buffer goes: the first offset above the program end that
// is aligned to the sector size in linear memory, used only when it ends at
// or below heap_end_ptr. Sizes outside 512-4096 and buffers that would run
// past the segment are not read.
TEST_F(edd16, sector_buffer_placement) {
    struct Case {
        const char *name;
        uint16_t ds;
        uint16_t program_end;
        uint16_t bytes_per_sector;
        bool heap;
        uint16_t heap_end_ptr;
        std::optional<uint16_t> buffer;  // nullopt: no read
    };
    const Case cases[] = {
        {"512-byte sectors above the program", 0x1000, 0x6000, 512, true, 0xfe00, 0x6000},
        {"zero means 512", 0x1000, 0x6001, 0, true, 0xfe00, 0x6200},
        {"4096 aligned in linear memory", 0x1010, 0x6000, 4096, true, 0xfe00, 0x6f00},
        {"4096 ending at heap_end_ptr", 0x1010, 0x6000, 4096, true, 0x7f00, 0x6f00},
        {"4096 ending above heap_end_ptr", 0x1010, 0x6000, 4096, true, 0x7eff, std::nullopt},
        {"2048-byte sectors", 0x1000, 0x6100, 2048, true, 0xfe00, 0x6800},
        {"no heap: no read", 0x1000, 0x6000, 512, false, 0xfe00, std::nullopt},
        {"256-byte sectors are refused", 0x1000, 0x6000, 256, true, 0xfe00, std::nullopt},
        {"8192-byte sectors are refused", 0x1000, 0x6000, 8192, true, 0xfe00, std::nullopt},
        // 16-bit sums would put this buffer at offset 0, over the program.
        {"a buffer past the segment end is not wrapped", 0x1000, 0xf100, 4096, true, 0xffff,
         std::nullopt},
    };
    for (const Case &c : cases) {
        setup16_state_reset();
        fake_bios().ds = c.ds;
        fake_bios().program_end = c.program_end;
        if (c.heap) {
            heap_header(c.heap_end_ptr);
        }
        fake_disk d = disk(0x80, 0x11223344);
        d.params.bytes_per_sector = c.bytes_per_sector;
        d.first_sector =
            fake_disk_sector(0x11223344, true, std::max<uint32_t>(c.bytes_per_sector, 512));
        std::vector<fake_disk_read> reads;
        fake_bios().handlers[0x13] = fake_bios_disk_handler({d}, &reads);
        edd_probe_drives();
        if (c.buffer) {
            ASSERT_EQ(reads.size(), 1u) << c.name;
            EXPECT_EQ(reads[0].es, c.ds) << c.name;
            EXPECT_EQ(reads[0].bx, *c.buffer) << c.name;
            EXPECT_EQ(setup_boot_params.edd_mbr_sig_buffer[0], 0x11223344u) << c.name;
        } else {
            EXPECT_TRUE(reads.empty()) << c.name;
            EXPECT_EQ(setup_boot_params.edd_mbr_sig_buffer[0], 0u) << c.name;
        }
        EXPECT_EQ(setup_boot_params.eddbuf_entries, 1) << c.name;
    }
}

}  // namespace
