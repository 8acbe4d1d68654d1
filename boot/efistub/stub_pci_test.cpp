/*
 * Runs the ROM collection and the bus-master stop against a fake firmware whose PCI devices,
 * failures and call log the tests control. Each scenario resets the fake, adds devices in the
 * order their handles should be visited, calls one entry point, and then inspects the setup_data
 * chain, the command registers, the console text and the pool. The pool counts matter as much as
 * the data, since they show that handle buffers and abandoned records were freed. The two main
 * scenarios run at both firmware widths.
 */
#include "boot/efistub/stub_pci.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boot/common/setup_data.h"
#include "tests/fakes/firmware/fake_firmware.h"
#include "tests/fakes/firmware/fake_fw_extra.h"
#include "tests/fakes/firmware/fake_pci_io.h"
#include "tests/support/stub_test_support.h"

namespace {

// The bytes step by 7 modulo 256, so a shifted or truncated copy differs from the source; with
// seed 1, byte 2 is 15. The first two bytes carry the usual option ROM signature, which the
// collector does not look at.
std::vector<uint8_t> rom_bytes(size_t size, uint8_t seed) {
    std::vector<uint8_t> rom(size);
    for (size_t i = 0; i < size; i++) {
        rom[i] = static_cast<uint8_t>(seed + i * 7);
    }
    if (size >= 2) {
        rom[0] = 0x55;
        rom[1] = 0xaa;
    }
    return rom;
}

// Every record is cast to the ROM type, whatever its real type. For a record of another type only
// its address and the setup_data header may be used.
std::vector<const pci_setup_rom *> chain(const boot_params &page) {
    std::vector<const pci_setup_rom *> records;
    for (const setup_data *record : setup_data_chain(page)) {
        records.push_back(reinterpret_cast<const pci_setup_rom *>(record));
    }
    return records;
}

// A 64 KiB ROM makes a 65,600-byte record behind an earlier record of the
// chain; devices without a usable ROM are skipped without a word.
TEST(stub_pci, option_roms_become_records_in_handle_order) {
    for (const fake_fw_width width : {fake_fw_width::x64, fake_fw_width::ia32}) {
        fake_fw_reset(width);
        // Different seeds and sizes make it visible if one device's image ends up in the other's
        // record.
        const std::vector<uint8_t> big = rom_bytes(0x10000, 1);
        const std::vector<uint8_t> small = rom_bytes(0x600, 9);
        // The arguments run vendor, device ID, class, command register, then bus, device and
        // function, with the ROM bytes last.
        fake_pci_add(0x8086, 0x100e, 0x0200, 0x7, 0, 2, 0, big);
        fake_pci_add(0x1234, 0x1111, 0x0300, 0x3, 0, 1, 0);  // no ROM
        fake_pci_device &odd = fake_pci_add(0x1af4, 0x1000, 0x0200, 0x7, 0, 3, 0);
        fake_pci_set_rom(odd, fake_fw_alloc(16), 0);  // a zero size
        fake_pci_device &huge = fake_pci_add(0x1af4, 0x1001, 0x0200, 0x7, 0, 4, 0);
        // Only 16 bytes back a claimed size one above the limit, so the size has to be rejected
        // before anything is copied.
        fake_pci_set_rom(huge, fake_fw_alloc(16), pci_rom_size_limit + 1);
        fake_pci_device &missing = fake_pci_add(0x1af4, 0x1002, 0x0200, 0x7, 0, 5, 0);
        // The reverse of the zero-size device: a plausible size with no image address.
        fake_pci_set_rom(missing, 0, 0x1000);
        fake_pci_add(0x10ec, 0x8139, 0x0200, 0x7, 0x12, 0x1f, 7, small);

        boot_params *page = fake_fw_alloc_as<boot_params>();
        setup_data *earlier = fake_fw_alloc_as<setup_data>();
        earlier->type = XREC_E820_MORE;
        // The chain starts out with one record, so the new ones have to be linked behind it and
        // not in its place.
        page->hdr.setup_data = reinterpret_cast<uintptr_t>(earlier);
        fake_fw_run_low([&] { collect_pci_option_roms(page); });

        const auto records = chain(*page);
        // Six devices yield two records, and the earlier one makes three.
        ASSERT_EQ(records.size(), 3u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(records[0]), reinterpret_cast<uintptr_t>(earlier));
        const pci_setup_rom &first = *records[1];
        // The unary plus turns each field into a plain value, so the macro does not bind a
        // reference to the record's member.
        EXPECT_EQ(+first.data.type, XREC_PCI_ROM);
        EXPECT_EQ(+first.data.len, 65584u);
        EXPECT_EQ(+first.pcilen, 65536u);
        EXPECT_EQ(+first.vendor, 0x8086);
        EXPECT_EQ(+first.devid, 0x100e);
        EXPECT_EQ(+first.reserved, 0u);
        EXPECT_EQ(+first.bus, 0u);
        EXPECT_EQ(+first.device, 2u);
        // The image follows directly behind the 64-byte head.
        const uint8_t *data = reinterpret_cast<const uint8_t *>(&first) + 64;
        EXPECT_EQ(memcmp(data, big.data(), big.size()), 0);
        const uint64_t block = reinterpret_cast<uintptr_t>(&first);
        // The record's address must itself be a pool block, of 64 + 65,536 = 65,600 bytes, which
        // shows that head and image share one allocation.
        ASSERT_EQ(fake_fw().pool.count(block), 1u);
        EXPECT_EQ(fake_fw().pool.at(block).size, 65600u);
        EXPECT_EQ(fake_fw().pool.at(block).memory_type, EFI_LOADER_DATA);

        const pci_setup_rom &second = *records[2];
        // Bus, device and function are all nonzero and distinct here, so swapped location fields
        // would show.
        EXPECT_EQ(+second.vendor, 0x10ec);
        EXPECT_EQ(+second.bus, 0x12u);
        EXPECT_EQ(+second.device, 0x1fu);
        EXPECT_EQ(+second.function, 7u);
        EXPECT_EQ(+second.data.next, 0u);
        EXPECT_EQ(
            memcmp(reinterpret_cast<const uint8_t *>(&second) + 64, small.data(), small.size()), 0);
        EXPECT_EQ(fake_fw_conout_utf8(), "");
        EXPECT_EQ(fake_fw().pool.size(), 2u) << "only the two records stay allocated";
        EXPECT_TRUE(fake_fw().violations.empty());
    }
}

// A ROM of exactly the limit is collected, into an empty chain.
TEST(stub_pci, rom_at_the_size_limit) {
    fake_fw_reset(fake_fw_width::x64);
    const uint64_t image = fake_fw_alloc(pci_rom_size_limit);
    // Marking only the last byte is enough to catch a copy that stops short; in the record it sits
    // at index 64 + limit - 1.
    static_cast<uint8_t *>(reinterpret_cast<void *>(image))[pci_rom_size_limit - 1] = 0x5a;
    fake_pci_device &d = fake_pci_add(0x8086, 0x10d3, 0x0200, 0x7, 0, 2, 0);
    fake_pci_set_rom(d, image, pci_rom_size_limit);
    boot_params page = {};
    collect_pci_option_roms(&page);
    const auto records = chain(page);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(+records[0]->pcilen, pci_rom_size_limit);
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(records[0])[64 + pci_rom_size_limit - 1], 0x5a);
}

// A record whose filling fails is freed and not linked; later devices are
// still collected.
TEST(stub_pci, failed_reads_free_the_record) {
    struct Case {
        const char *what;
        // The value ~0 matches no register offset and stands for a case in which every read works.
        uint32_t read_fails;  // offset, or ~0
        bool location_fails;
        bool pool_fails;
        const char *message;
    };
    const Case cases[] = {
        {"vendor id", pci_vendor_id, false, false,
         "EFI stub: ERROR: Failed to read rom->vendor\r\n"},
        {"device id", pci_device_id, false, false,
         "EFI stub: ERROR: Failed to read rom->devid\r\n"},
        {"location", ~0u, true, false, ""},
        {"allocation", ~0u, false, true,
         "EFI stub: ERROR: Failed to allocate memory for 'rom'\r\n"},
    };
    for (const Case &c : cases) {
        fake_fw_reset(fake_fw_width::x64);
        // The failing device comes first, so the second one is reached only if the loop carries on
        // after the failure.
        fake_pci_device &bad = fake_pci_add(0x8086, 0x100e, 0x0200, 0x7, 0, 2, 0, rom_bytes(64, 1));
        if (c.read_fails != ~0u) {
            bad.read_fails.insert(c.read_fails);
        }
        bad.location_fails = c.location_fails;
        fake_pci_add(0x1af4, 0x1000, 0x0200, 0x7, 0, 3, 0, rom_bytes(32, 2));
        if (c.pool_fails) {
            // The refusal must hit a single call, because the second device's allocation has to
            // succeed for the one record expected below.
            fake_fw_fail(fake_fw_service::allocate_pool, EFI_OUT_OF_RESOURCES);
        }
        boot_params page = {};
        collect_pci_option_roms(&page);
        const auto records = chain(page);
        // The surviving record must be the second device's, told apart by its vendor 0x1af4.
        ASSERT_EQ(records.size(), 1u) << c.what;
        EXPECT_EQ(+records[0]->vendor, 0x1af4) << c.what;
        EXPECT_EQ(fake_fw_conout_utf8(), c.message) << c.what;
        EXPECT_EQ(fake_fw().pool.size(), 1u) << c.what << ": the failed record leaked";
        EXPECT_TRUE(fake_fw().violations.empty()) << c.what;
    }

    // No PCI I/O handles at all: nothing, silently.
    fake_fw_reset(fake_fw_width::x64);
    boot_params page = {};
    collect_pci_option_roms(&page);
    EXPECT_EQ(page.hdr.setup_data, 0u);
    EXPECT_EQ(fake_fw_conout_utf8(), "");
}

// Drivers go from devices behind bridges, except VGA display controllers;
// then bridges stop mastering, those that were mastering only.
TEST(stub_pci, bus_master_stop) {
    for (const fake_fw_width width : {fake_fw_width::x64, fake_fw_width::ia32}) {
        fake_fw_reset(width);
        // The host bridge has class 0x0600, not 0x0604, and sits on bus 0, so neither pass may
        // touch it.
        fake_pci_device &host = fake_pci_add(0x8086, 0x29c0, 0x0600, 0x6, 0, 0, 0);
        fake_pci_device &bridge = fake_pci_add(0x1b36, 0x000c, 0x0604, 0x7, 0, 0x10, 0);
        fake_pci_device &idle_bridge = fake_pci_add(0x1b36, 0x000c, 0x0604, 0x3, 0, 0x11, 0);
        fake_pci_device &nic = fake_pci_add(0x8086, 0x100e, 0x0200, 0x7, 2, 0, 0);
        fake_pci_device &vga = fake_pci_add(0x1234, 0x1111, 0x0300, 0x7, 3, 0, 0);
        fake_pci_device &onboard = fake_pci_add(0x8086, 0x2922, 0x0106, 0x7, 0, 0x1f, 2);
        // This bridge is subject to both passes: its bus is not 0, so its driver goes, and its
        // class is 0x0604, so its mastering stops.
        fake_pci_device &deep_bridge = fake_pci_add(0x1b36, 0x000c, 0x0604, 0x7, 4, 0, 0);
        fake_pci_device &unreadable = fake_pci_add(0x8086, 0x100e, 0x0200, 0x7, 5, 0, 0);
        // With the class unreadable, the device can be neither cleared for a disconnect nor
        // recognized as a bridge, so both passes skip it.
        unreadable.read_fails.insert(pci_class_code);
        fake_pci_device &lost = fake_pci_add(0x8086, 0x100e, 0x0200, 0x7, 6, 0, 0);
        // Without a location the first pass cannot tell the bus and leaves the driver; the second
        // pass skips the device by its class.
        lost.location_fails = true;
        fake_fw_run_low([] { stop_pci_bus_mastering(); });

        // Disconnects are expected in handle order, and only for devices off bus 0 that are not
        // VGA.
        const std::vector<uint64_t> expected = {nic.handle, deep_bridge.handle};
        EXPECT_EQ(fake_pci_disconnected(), expected);
        // The register started at 0x7, and clearing 0x4 leaves 0x3.
        EXPECT_EQ(fake_pci_config16(bridge, pci_command), 0x3);
        EXPECT_EQ(fake_pci_config16(deep_bridge, pci_command), 0x3);
        EXPECT_TRUE(idle_bridge.writes.empty()) << "a bridge not mastering was written";
        for (const fake_pci_device *d : {&host, &nic, &vga, &onboard}) {
            EXPECT_TRUE(d->writes.empty());
            EXPECT_EQ(fake_pci_config16(*d, pci_command) & pci_command_bus_master,
                      pci_command_bus_master);
        }
        // Every disconnect came before the first bridge write.
        size_t last_disconnect = 0;
        // The largest size_t means that no write has been seen yet. The register checks above
        // already require bridge writes, so the comparison below does not pass merely for lack of
        // one.
        size_t first_write = ~size_t{0};
        const auto &calls = fake_fw_extra_calls();
        for (size_t i = 0; i < calls.size(); i++) {
            if (calls[i].name == "DisconnectController") {
                last_disconnect = i;
            }
            if (calls[i].name == "Pci.Write" && first_write == ~size_t{0}) {
                first_write = i;
            }
        }
        EXPECT_LT(last_disconnect, first_write);
        EXPECT_EQ(fake_fw_conout_utf8(), "");
        EXPECT_TRUE(fake_fw().pool.empty()) << "handle buffer not freed";
        EXPECT_TRUE(fake_fw().violations.empty());
    }
}

// Covers the two failures that are logged. A refused write on one bridge must not keep the next
// from being stopped, and a failed handle lookup ends the routine with a message, where the ROM
// collector would stay silent.
TEST(stub_pci, bus_master_stop_failures) {
    fake_fw_reset(fake_fw_width::x64);
    fake_pci_device &bridge = fake_pci_add(0x1b36, 0x000c, 0x0604, 0x7, 0, 0x10, 0);
    bridge.write_fails = true;
    fake_pci_device &later = fake_pci_add(0x1b36, 0x000c, 0x0604, 0x7, 0, 0x11, 0);
    stop_pci_bus_mastering();
    EXPECT_EQ(fake_fw_conout_utf8(), "EFI stub: ERROR: Failed to disable PCI busmastering\r\n");
    // The second bridge went from 0x7 to 0x3 although the first refused its write.
    EXPECT_EQ(fake_pci_config16(later, pci_command), 0x3);

    fake_fw_reset(fake_fw_width::x64);
    fake_fw_fail(fake_fw_service::locate_handle_buffer, EFI_OUT_OF_RESOURCES);
    stop_pci_bus_mastering();
    EXPECT_EQ(fake_fw_conout_utf8(), "EFI stub: ERROR: Failed to locate PCI I/O handles\r\n");
}

}  // namespace
