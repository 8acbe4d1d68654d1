/*
 * Runs the Apple steps against a fake firmware and checks what they leave behind: the setup_data
 * chain, the pool blocks, the console text and the calls the fakes recorded. The table-driven
 * tests reset the fake firmware for each case, then install the vendor, SMBIOS data and protocols,
 * and only then call the code under test. The last test calls the two SMBIOS helpers directly.
 */
#include "boot/efistub/stub_apple.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boot/common/setup_data.h"
#include "boot/efistub/fw_call.h"
#include "tests/fakes/fake_apple.h"
#include "tests/fakes/firmware/fake_firmware.h"
#include "tests/support/stub_test_support.h"

namespace {

// Twelve bytes, which is where the expected record length 12 comes from; with the 16-byte header
// the pool block is 28 bytes.
const std::vector<uint8_t> property_bytes = {0x10, 0, 0, 0, 1, 0, 0, 0, 0xde, 0xad, 0xbe, 0xef};

// Apple firmware on `model`, with a BIOS-information structure before the
// system one.
fake_apple_set_os &apple_machine(const std::string &model) {
    fake_fw_set_vendor(u"Apple");
    // The type 0 structure in front makes the lookup depend on the type filter: taking whatever
    // comes first would give the wrong structure. The 2 is the product name's string number, which
    // selects the model.
    fake_smbios_offer({fake_smbios_structure{{0, 0x18, 0, 0}, {"Apple Inc."}},
                       fake_smbios_system({"Apple Inc.", model, "1.0"}, 2)});
    return fake_apple_offer_set_os(2);
}

// The near misses cover a longer name, another letter case and a name cut short, so a prefix match
// or a case-blind match would fail here.
TEST(stub_apple, only_apple_firmware) {
    struct Case {
        std::u16string vendor;
        bool acts;
    };
    const Case cases[] = {
        {u"Apple", true},  {u"Apple Inc", false}, {u"Apple2", false},
        {u"apple", false}, {u"Appl", false},
    };
    for (const Case &c : cases) {
        fake_fw_reset(fake_fw_width::x64);
        fake_apple_set_os &s = apple_machine("MacBookPro16,1");
        // Must follow apple_machine, which sets the vendor to "Apple" itself.
        fake_fw_set_vendor(c.vendor);
        fake_apple_offer_properties(apple_properties_version, property_bytes);
        boot_params page = {};
        apply_apple_quirks(&page);
        EXPECT_EQ(setup_data_chain(page).size(), c.acts ? 1u : 0u);
        EXPECT_EQ(s.calls.size(), c.acts ? 2u : 0u);
        // The three lookups are the properties, SMBIOS and set-OS protocols. Zero for other
        // vendors shows that the vendor is checked before any lookup.
        EXPECT_EQ(fake_fw_count_calls(fake_fw_service::locate_protocol), c.acts ? 3u : 0u);
    }
}

TEST(stub_apple, device_properties_record) {
    struct Case {
        const char *what;
        uint64_t version;
        // Bytes the properties gain between calls: growth of 20 and then 4 turns 12 into 32 and
        // then 36, the length expected for "grown twice".
        std::vector<uint32_t> growth;
        std::vector<efi_status> copy_answers;
        bool pool_fails;
        std::vector<uint8_t> data;
        uint32_t expect_len;  // 0: no record
        const char *message;
    };
    const Case cases[] = {
        {"plain", apple_properties_version, {}, {}, false, property_bytes, 12, ""},
        {"grown twice", apple_properties_version, {20, 4}, {}, false, property_bytes, 36, ""},
        {"other version",
         0x20000,
         {},
         {},
         false,
         property_bytes,
         0,
         "EFI stub: ERROR: Unsupported properties proto version\r\n"},
        {"no properties", apple_properties_version, {}, {}, false, {}, 0, ""},
        {"copy fails",
         apple_properties_version,
         {},
         {EFI_DEVICE_ERROR},
         false,
         property_bytes,
         0,
         "EFI stub: ERROR: Failed to read device properties\r\n"},
        {"no memory",
         apple_properties_version,
         {},
         {},
         true,
         property_bytes,
         0,
         "EFI stub: ERROR: Failed to allocate memory for 'properties'\r\n"},
    };
    for (const Case &c : cases) {
        fake_fw_reset(fake_fw_width::x64);
        fake_fw_set_vendor(u"Apple");
        fake_apple_properties &p = fake_apple_offer_properties(c.version, c.data);
        p.growth.assign(c.growth.begin(), c.growth.end());
        p.copy_answers.assign(c.copy_answers.begin(), c.copy_answers.end());
        if (c.pool_fails) {
            fake_fw_fail(fake_fw_service::allocate_pool, EFI_OUT_OF_RESOURCES);
        }
        boot_params page = {};
        // A record already in the chain shows that the new one is appended behind it and that
        // failures leave it in place. That is why one record is expected on failure and two on
        // success.
        setup_data earlier = {};
        earlier.type = XREC_PCI_ROM;
        page.hdr.setup_data = reinterpret_cast<uintptr_t>(&earlier);
        apply_apple_quirks(&page);
        const auto records = setup_data_chain(page);
        EXPECT_EQ(fake_fw_conout_utf8(), c.message) << c.what;
        if (c.expect_len == 0) {
            EXPECT_EQ(records.size(), 1u) << c.what;
            EXPECT_TRUE(fake_fw().pool.empty()) << c.what << ": a record leaked";
            continue;
        }
        // Stops the test here if the record is absent, since records[1] is read next.
        ASSERT_EQ(records.size(), 2u) << c.what;
        const setup_data &r = *records[1];
        EXPECT_EQ(r.type, XREC_APPLE_DEVDATA) << c.what;
        EXPECT_EQ(r.len, c.expect_len) << c.what;
        EXPECT_EQ(r.next, 0u) << c.what;
        // The payload starts directly behind the header, which is where &r + 1 points.
        EXPECT_EQ(memcmp(&r + 1, p.data.data(), p.data.size()), 0) << c.what;
        // The fake pool is keyed by block address, so the lookups below also prove that the record
        // sits at the very start of its allocation.
        const uint64_t block = reinterpret_cast<uintptr_t>(&r);
        ASSERT_EQ(fake_fw().pool.size(), 1u) << c.what << ": outgrown records not freed";
        EXPECT_EQ(fake_fw().pool.at(block).size, c.expect_len + 16u) << c.what;
        EXPECT_EQ(fake_fw().pool.at(block).memory_type, EFI_LOADER_DATA) << c.what;
        // One call asks for the size and one copy succeeds; each growth adds a copy that was too
        // small. Growing twice therefore makes four calls.
        EXPECT_EQ(p.sizes_asked.size(), c.growth.size() + 2) << c.what;
    }
}

TEST(stub_apple, set_os_on_listed_models) {
    struct Case {
        const char *model;
        uint64_t version;
        bool vendor_fails;
        bool version_fails;
        std::vector<std::string> calls;
        const char *message;
    };
    // The order matters in the comparison: the vendor is set before the version.
    const std::vector<std::string> both = {"vendor:Apple Inc.", "version:Mac OS X 10.9"};
    // Beside the eight listed models stand near misses: an unlisted number, a trailing space and a
    // name cut after the comma. Version 3 must act like 2, version 1 sets the OS version alone,
    // and version 0 sets nothing. In the last case both setters fail, yet both are called and both
    // messages appear in call order.
    const Case cases[] = {
        {"MacBookPro11,3", 2, false, false, both, ""},
        {"MacBookPro11,5", 2, false, false, both, ""},
        {"MacBookPro13,3", 2, false, false, both, ""},
        {"MacBookPro14,3", 2, false, false, both, ""},
        {"MacBookPro15,1", 2, false, false, both, ""},
        {"MacBookPro15,3", 2, false, false, both, ""},
        {"MacBookPro16,1", 3, false, false, both, ""},
        {"MacBookPro16,4", 2, false, false, both, ""},
        {"MacBookPro16,2", 2, false, false, {}, ""},
        {"MacBookPro16,1 ", 2, false, false, {}, ""},
        {"MacBookPro16,", 2, false, false, {}, ""},
        {"MacBookAir8,1", 2, false, false, {}, ""},
        {"MacBookPro16,1", 1, false, false, {"version:Mac OS X 10.9"}, ""},
        {"MacBookPro16,1", 0, false, false, {}, ""},
        {"MacBookPro16,1", 2, true, true, both,
         "EFI stub: ERROR: Failed to set OS vendor via apple_set_os\r\n"
         "EFI stub: ERROR: Failed to set OS version via apple_set_os\r\n"},
    };
    for (const Case &c : cases) {
        fake_fw_reset(fake_fw_width::x64);
        fake_fw_set_vendor(u"Apple");
        fake_smbios_offer({fake_smbios_system({"Apple Inc.", c.model, "1.0"}, 2)});
        fake_apple_set_os &s = fake_apple_offer_set_os(c.version);
        s.vendor_fails = c.vendor_fails;
        s.version_fails = c.version_fails;
        // A properties protocol of another version does not stop the set-OS step.
        fake_apple_offer_properties(0x20000, property_bytes);
        boot_params page = {};
        apply_apple_quirks(&page);
        const std::string what = std::string(c.model) + " v" + std::to_string(c.version);
        EXPECT_EQ(s.calls, c.calls) << what;
        // The first message comes from the properties step, which meets version 0x20000 in every
        // case; what follows it belongs to the set-OS step.
        EXPECT_EQ(
            fake_fw_conout_utf8(),
            "EFI stub: ERROR: Unsupported properties proto version\r\n" + std::string(c.message))
            << what;
    }

    // Without SMBIOS, or without apple_set_os, nothing is set.
    fake_fw_reset(fake_fw_width::x64);
    fake_fw_set_vendor(u"Apple");
    fake_apple_set_os &lonely = fake_apple_offer_set_os(2);
    boot_params page = {};
    apply_apple_quirks(&page);
    EXPECT_TRUE(lonely.calls.empty());
    fake_fw_reset(fake_fw_width::x64);
    fake_fw_set_vendor(u"Apple");
    // The model is listed and found this time, so the run gets as far as the lookup of the set-OS
    // protocol. The empty console shows that its absence is not reported as an error.
    fake_smbios_offer({fake_smbios_system({"Apple Inc.", "MacBookPro16,1"}, 2)});
    apply_apple_quirks(&page);
    EXPECT_EQ(fake_fw_conout_utf8(), "");
}

// On 32-bit firmware the properties still go to the kernel core; set-OS
// never runs.
TEST(stub_apple, ia32_firmware_skips_set_os) {
    fake_fw_reset(fake_fw_width::ia32);
    fake_apple_set_os &s = apple_machine("MacBookPro16,1");
    fake_apple_offer_properties(apple_properties_version, property_bytes);
    boot_params *page = fake_fw_alloc_as<boot_params>();
    // The code under test hands the firmware addresses of its own locals, such as the size, and
    // 32-bit firmware can take only addresses below 4 GiB. Hence the call is wrapped here and the
    // page is not a plain local.
    fake_fw_run_low([&] { apply_apple_quirks(page); });
    const auto records = setup_data_chain(*page);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->len, 12u);
    EXPECT_TRUE(s.calls.empty());
    // The single lookup is for the properties protocol: the word-size check returns before SMBIOS
    // is even asked.
    EXPECT_EQ(fake_fw_count_calls(fake_fw_service::locate_protocol), 1u);
    EXPECT_TRUE(fake_fw().violations.empty());
}

TEST(stub_apple, smbios_strings) {
    fake_fw_reset(fake_fw_width::x64);
    struct Case {
        uint8_t number;
        const char *expect;  // nullptr: none
    };
    // Numbers 0 and 1 both skip nothing. Number 4 skips all three strings and stops on the NUL
    // that closes the set, giving an empty text; number 5 meets that NUL inside the loop and gives
    // 0.
    const Case cases[] = {
        {0, "first"}, {1, "first"}, {2, "second"}, {3, "third"}, {4, ""}, {5, nullptr},
    };
    for (const Case &c : cases) {
        fake_fw_reset(fake_fw_width::x64);
        fake_smbios_offer({fake_smbios_structure{{3, 0x10, 0, 0}, {"chassis"}},
                           fake_smbios_system({"first", "second", "third"}, c.number)});
        const uint64_t system = smbios_find_structure(1);
        ASSERT_NE(system, 0u);
        const uint64_t text = smbios_nth_text(system, system + smbios_system_product_name);
        if (c.expect == nullptr) {
            EXPECT_EQ(text, 0u) << int{c.number};
        } else {
            // The address is read as a C string next, so a 0 has to end the test first.
            ASSERT_NE(text, 0u) << int{c.number};
            EXPECT_STREQ(reinterpret_cast<const char *>(static_cast<uintptr_t>(text)), c.expect)
                << int{c.number};
        }
    }
    // Two ways to get 0: no SMBIOS protocol at all, and a table that holds structures but none of
    // the wanted type.
    fake_fw_reset(fake_fw_width::x64);
    EXPECT_EQ(smbios_find_structure(1), 0u);
    fake_smbios_offer({fake_smbios_structure{{3, 0x10, 0, 0}, {"chassis"}}});
    EXPECT_EQ(smbios_find_structure(1), 0u);
}

}  // namespace
