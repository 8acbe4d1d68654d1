/*
 * Runs the load-option conversion, the descriptor fixup and the switch reader against the fake
 * firmware. Options go into the fake's loaded image, load_options_to_cmdline turns them into a
 * pool block, and the tests read that block, its pool record and the captured console text. The
 * switch tests skip the conversion and hand read_stub_switches a line of their own, then look at
 * the global switches. Those globals and the fake firmware outlive a single call, so they are
 * reset before each test, and the loops clear what the next case compares.
 */
#include "boot/efistub/stub_options.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "boot/common/firmware_info.h"
#include "boot/efistub/fw_call.h"
#include "boot/efistub/stub_console.h"
#include "tests/fakes/firmware/fake_firmware.h"
#include "tests/support/stub_test_support.h"

namespace {

// The firmware is reset before the switches, and the switches are put back after the test as well,
// since they are globals that any later test in the same process would see.
class stub_options : public ::testing::Test {
protected:
    void SetUp() override {
        fake_fw_reset(fake_fw_width::x64);
        reset_stub_switches();
    }
    void TearDown() override { reset_stub_switches(); }
};

// Firmware addresses in the fake are plain host pointers, so the text is read in place up to its
// first NUL. The address must not be 0, which is why callers that could get 0 assert first.
std::string cmdline_text(uint64_t address) {
    return std::string(reinterpret_cast<const char *>(static_cast<uintptr_t>(address)));
}

// Blanks fall on the indexes that end in 9: 9, 19, 29 and so on. The text for a smaller count is a
// prefix of the text for a larger one, which lets a cut result be compared with a shorter call.
std::u16string words_of_nine(size_t characters) {
    std::u16string s;
    while (s.size() < characters) {
        s += (s.size() % 10 == 9) ? u' ' : u'w';
    }
    return s;
}

// Narrowing loses nothing because the units are only 'w' and blank. For 2,039 characters the last
// index is 2,038, a 'w', so the blank at 2,039 where the cut falls is not part of the text.
std::string ascii_words_of_nine(size_t characters) {
    const std::u16string units = words_of_nine(characters);
    return std::string(units.begin(), units.end());
}

const char too_long[] = "EFI stub: ERROR: Command line is too long: truncated to ";

// The command line from UTF-16 load options: conversion, where it ends, and
// the cut at the last unquoted blank before 2,048 bytes.
TEST_F(stub_options, load_options_become_the_command_line) {
    // `message` is the whole console output expected for the case; empty means that nothing may be
    // printed.
    struct Case {
        const char *what;
        std::u16string options;
        bool with_nul;
        std::string cmdline;
        std::string message;
    };
    // The quote opens at index 6 and stays open past the limit, so the only unquoted blank before
    // 2,048 is the one at index 3. The cut there leaves "a=1", 3 bytes.
    const std::u16string quoted = u"a=1 b=\"" + std::u16string(2100, u'q') + u" x\" c=2";
    // The limit counts UTF-8 bytes, not UTF-16 units: 683 euro signs are 3 * 683 = 2,049 bytes and
    // are cut, with no blank to stop at, to nothing. A lone surrogate inside the text becomes
    // U+FFFD (ef bf bd), while a high surrogate that is the very last unit is dropped. In the
    // 3,000-character text the blanks near the limit are at 2,039 and 2,049, so 2,039 bytes stay.
    const Case cases[] = {
        {"plain options", u"console=ttyS0 nokaslr", true, "console=ttyS0 nokaslr", ""},
        {"no terminator: the size bounds it", u"quiet", false, "quiet", ""},
        {"a line feed ends them", u"abc\ndef", true, "abc", ""},
        {"a NUL inside ends them", std::u16string(u"ab\0cd", 5), false, "ab", ""},
        {"two-byte characters", u"caf\u00e9", true, "caf\xc3\xa9", ""},
        {"a surrogate pair", u"\xd83d\xde00!", true, "\xf0\x9f\x98\x80!", ""},
        {"a lone low surrogate", u"a\xdc00z", true, "a\xef\xbf\xbdz", ""},
        {"a lone high surrogate inside", u"a\xd800z", true, "a\xef\xbf\xbdz", ""},
        {"half a pair at the very end", u"ab\xd83d", false, "ab", ""},
        {"2,047 bytes are taken whole", std::u16string(2047, u'a'), true, std::string(2047, 'a'),
         ""},
        {"2,048 without a blank leave nothing", std::u16string(2048, u'a'), true, "",
         std::string(too_long) + "0 bytes\r\n"},
        {"cut before the last blank under the limit", words_of_nine(3000), true,
         ascii_words_of_nine(2039), std::string(too_long) + "2039 bytes\r\n"},
        {"a quoted value across the limit goes whole", quoted, true, "a=1",
         std::string(too_long) + "3 bytes\r\n"},
        {"three-byte characters reach the limit sooner", std::u16string(683, u'\u20ac'), true, "",
         std::string(too_long) + "0 bytes\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The firmware is reset once for the whole loop, so without this the message of an earlier
        // case would still be in the output.
        fake_fw().conout.clear();
        fake_fw_set_load_options_text(c.options, c.with_nul);
        const uint64_t cmdline = load_options_to_cmdline(fake_fw().loaded_image);
        ASSERT_NE(cmdline, 0u);
        EXPECT_EQ(cmdline_text(cmdline), c.cmdline);
        EXPECT_EQ(fake_fw_conout_utf8(), c.message);
        // Pool memory, sized for the text and its NUL, and kept.
        ASSERT_EQ(fake_fw().pool.count(cmdline), 1u);
        // The block fits the text after the cut: the 2,039-byte result takes 2,040 bytes, not the
        // full limit.
        EXPECT_EQ(fake_fw().pool[cmdline].size, c.cmdline.size() + 1);
        EXPECT_EQ(fake_fw().pool[cmdline].memory_type, EFI_LOADER_DATA);
    }
}

// Missing options are not an error. The result is a real, empty string, because address 0 is kept
// for the lack of pool memory.
TEST_F(stub_options, no_load_options_give_an_empty_line) {
    fake_fw_set_load_options({});
    const uint64_t cmdline = load_options_to_cmdline(fake_fw().loaded_image);
    ASSERT_NE(cmdline, 0u);
    EXPECT_EQ(cmdline_text(cmdline), "");
}

// The failure shows only in the returned 0; nothing is printed.
TEST_F(stub_options, no_pool_memory_gives_no_command_line) {
    fake_fw_set_load_options_text(u"quiet");
    fake_fw_fail(fake_fw_service::allocate_pool, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(load_options_to_cmdline(fake_fw().loaded_image), 0u);
    EXPECT_EQ(fake_fw_conout_utf8(), "");
}

// An EFI_LOAD_OPTION descriptor: u32 attributes, u16 path-list length, a
// UCS-2 description, device-path nodes, then the optional data.
struct descriptor_parts {
    uint32_t attributes = 0x1;
    int32_t path_length_delta = 0;  // added to the true path-list length
    std::u16string description = u"Velto";
    bool description_terminated = true;
    // A node starts with its type, its subtype and a little-endian u16 length that counts these
    // four bytes too. The first node is 4 + 4 = 8 bytes and the end node 4, so the true path-list
    // length is 12.
    std::vector<std::vector<uint8_t>> nodes = {
        {0x04, 0x04, 0x08, 0x00, 'a', 0, 'b', 0},  // a file-path node
        {0x7f, 0xff, 0x04, 0x00},                  // the end node
    };
    // Written without a terminator: 13 units, 26 bytes, up to the end of the buffer.
    std::u16string optional = u"quiet nokaslr";
};

// Lays the parts out back to back. With the defaults that is 6 bytes of head, 10 of description, 2
// of NUL, 12 of path and 26 of optional data: 56 bytes, with the optional data at offset 30.
std::vector<uint8_t> build_descriptor(const descriptor_parts &p) {
    std::vector<uint8_t> path;
    for (const auto &n : p.nodes) {
        path.insert(path.end(), n.begin(), n.end());
    }
    // Only the stored length is shifted by the delta; the path bytes written below stay the same.
    // The sum is signed so that a negative delta works too.
    const uint16_t path_length =
        static_cast<uint16_t>(static_cast<int32_t>(path.size()) + p.path_length_delta);
    // The head is packed, 4 + 2 bytes. It is filled bytewise because a struct of these two fields
    // would be padded to 8.
    std::vector<uint8_t> b(6);
    memcpy(b.data(), &p.attributes, 4);
    memcpy(b.data() + 4, &path_length, 2);
    for (char16_t u : p.description) {
        b.push_back(static_cast<uint8_t>(u));
        b.push_back(static_cast<uint8_t>(u >> 8));
    }
    // The buffer stops right after the last description unit, so a search for the NUL meets the
    // end of the data, although the head still declares a path list.
    if (!p.description_terminated) {
        return b;
    }
    b.push_back(0);
    b.push_back(0);
    b.insert(b.end(), path.begin(), path.end());
    for (char16_t u : p.optional) {
        b.push_back(static_cast<uint8_t>(u));
        b.push_back(static_cast<uint8_t>(u >> 8));
    }
    return b;
}

TEST_F(stub_options, descriptor_options_are_replaced_by_their_optional_data) {
    struct Case {
        const char *what;
        descriptor_parts parts;
        bool replaced;
    };
    // Each case starts from a valid descriptor and changes what its name says, so a refusal can be
    // traced to that change.
    const auto with = [](auto change) {
        descriptor_parts p;
        change(p);
        return p;
    };
    // For the bad lengths: a delta of 2 declares 14 bytes where the end node closes the list at
    // 12; a node length of 3 is less than the 4-byte node head; and 0x40 claims 64 bytes for the
    // end node where only 4 + 26 = 30 are left.
    const Case cases[] = {
        {"a whole descriptor", descriptor_parts{}, true},
        {"category and hidden bits", with([](descriptor_parts &p) { p.attributes = 0x1f09; }),
         true},
        {"an end-of-instance node is passed over", with([](descriptor_parts &p) {
             // Subtype 0x01 ends one instance of the path, not the whole list, so the walk has to
             // go on to the 0xff end node.
             p.nodes.insert(p.nodes.begin(), {0x7f, 0x01, 0x04, 0x00});
         }),
         true},
        {"an end node of type 0xff", with([](descriptor_parts &p) { p.nodes.back()[0] = 0xff; }),
         true},
        {"no optional data", with([](descriptor_parts &p) { p.optional.clear(); }), true},
        {"an attribute outside the known bits",
         with([](descriptor_parts &p) { p.attributes = 0x2; }), false},
        {"a path-list length that does not match",
         with([](descriptor_parts &p) { p.path_length_delta = 2; }), false},
        {"a node shorter than its head", with([](descriptor_parts &p) { p.nodes.front()[2] = 3; }),
         false},
        {"a node longer than the buffer",
         with([](descriptor_parts &p) { p.nodes.back()[2] = 0x40; }), false},
        {"no end node", with([](descriptor_parts &p) {
             // The text goes as well, since its bytes would otherwise follow the first node and be
             // read as another one. The stored length is computed from the nodes left, so it still
             // matches.
             p.nodes.pop_back();
             p.optional.clear();
         }),
         false},
        {"a description without its NUL",
         with([](descriptor_parts &p) { p.description_terminated = false; }), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> bytes = build_descriptor(c.parts);
        uint64_t options = fake_fw_alloc(bytes.size());
        memcpy(reinterpret_cast<void *>(options), bytes.data(), bytes.size());
        const uint64_t before = options;
        uint32_t size = static_cast<uint32_t>(bytes.size());
        // Called on local copies of pointer and size, so a refused descriptor must leave both
        // exactly as they were.
        loadopts_descriptor_fixup(&options, &size);
        if (!c.replaced) {
            EXPECT_EQ(options, before);
            EXPECT_EQ(size, bytes.size());
            continue;
        }
        const uint32_t optional_bytes = static_cast<uint32_t>(c.parts.optional.size() * 2);
        EXPECT_EQ(size, optional_bytes);
        // The optional data is the tail of the buffer: for the defaults before + 56 - 26 = before
        // + 30. When there is none the pointer becomes 0 instead of pointing at the buffer's end.
        EXPECT_EQ(options, optional_bytes == 0 ? 0 : before + bytes.size() - optional_bytes);
    }
}

TEST_F(stub_options, descriptor_warnings_appear_once) {
    const std::vector<uint8_t> bytes = build_descriptor(descriptor_parts{});
    const std::string warnings =
        "EFI stub: WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\r\n"
        "EFI stub: WARNING: [Firmware Bug]: Using OptionalData as a workaround\r\n";
    // Nothing resets loadopts_warned between the rounds. The second round must still replace the
    // options, but silently.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        fake_fw().conout.clear();
        fake_fw_set_load_options(bytes);
        const uint64_t cmdline = load_options_to_cmdline(fake_fw().loaded_image);
        EXPECT_EQ(cmdline_text(cmdline), "quiet nokaslr");
        EXPECT_EQ(fake_fw_conout_utf8(), round == 0 ? warnings : "");
    }
}

// A path list of odd length leaves the optional data at an odd address; the
// text is still read whole (and without a misaligned load).
TEST_F(stub_options, descriptor_optional_data_at_an_odd_address) {
    descriptor_parts parts;
    // Five bytes with the head, so the path list is 5 + 4 = 9 bytes and the optional data starts
    // at 6 + 10 + 2 + 9 = 27.
    parts.nodes.front() = {0x04, 0x04, 0x05, 0x00, 'a'};
    parts.optional = u"quiet caf\u00e9 \xd83d\xde00";
    const std::vector<uint8_t> bytes = build_descriptor(parts);
    fake_fw_set_load_options(bytes);
    // The fixup runs on copies here, only to show where the optional data lies. The loaded image
    // still holds the descriptor, and load_options_to_cmdline does its own fixup below.
    uint64_t options = fw_read_field(fake_fw().loaded_image, efi_loaded_image_load_options);
    uint32_t size = static_cast<uint32_t>(bytes.size());
    loadopts_descriptor_fixup(&options, &size);
    ASSERT_EQ(options % 2, 1u);
    const uint64_t cmdline = load_options_to_cmdline(fake_fw().loaded_image);
    EXPECT_EQ(cmdline_text(cmdline), "quiet caf\xc3\xa9 \xf0\x9f\x98\x80");
}

// On 32-bit firmware the options come from the IA-32 loaded-image layout
// and the pool block from the 32-bit AllocatePool.
TEST(stub_options_ia32, load_options_from_a_32bit_loaded_image) {
    // The fixture would start 64-bit firmware, so this test is a plain TEST and does both resets
    // itself.
    fake_fw_reset(fake_fw_width::ia32);
    reset_stub_switches();
    fake_fw_set_load_options_text(u"root=/dev/sda1 caf\u00e9");
    fake_fw_run_low([] {
        const uint64_t cmdline = load_options_to_cmdline(fake_fw().loaded_image);
        // Leaves only the lambda when it fails; the check for violations after it still runs.
        ASSERT_NE(cmdline, 0u);
        EXPECT_LT(cmdline, 0x80000000u);
        EXPECT_EQ(cmdline_text(cmdline), "root=/dev/sda1 caf\xc3\xa9");
        EXPECT_EQ(read_stub_switches(cmdline), EFI_SUCCESS);
    });
    EXPECT_TRUE(fake_fw().violations.empty());
}

// The stub's own switches, in command-line order.
TEST_F(stub_options, switches_from_the_command_line) {
    // The defaults are the state after a reset, so a case names only the switches that its line
    // changes.
    struct expected {
        uint8_t nokaslr = 0;
        int32_t verbosity = stub_verbosity_default;
        uint8_t noinitrd = 0;
        uint8_t no5lvl = 0;
        int32_t mem_encrypt = 0;
        uint8_t nochunk = 0;
        uint8_t nosoftreserve = 0;
        uint8_t pci_dma = 0;
    };
    struct Case {
        std::string cmdline;
        expected e;
    };
    const auto with = [](auto change) {
        expected e;
        change(e);
        return e;
    };
    // Words match whole and by case, and a value after nokaslr is ignored, so "nokaslr=0" still
    // sets it. A bare "--" ends the reading, but "--=1" does not. Of quiet (1) and efi=debug (10)
    // the later one wins. In the last two cases the line is 2040 + 1 + 7 = 2,048 bytes, which
    // loses the final letter of nokaslr, and 2,047 bytes, which just fits.
    const Case cases[] = {
        {"", expected{}},
        {"   \t ", expected{}},
        {"nokaslr -- quiet", with([](expected &e) { e.nokaslr = 1; })},
        {"--=1 quiet", with([](expected &e) { e.verbosity = 1; })},
        {"nokaslr=0 noinitrd no5lvl",
         with([](expected &e) { e.nokaslr = e.noinitrd = e.no5lvl = 1; })},
        {"Quiet NOKASLR xquiet", expected{}},
        {"quiet efi=debug", with([](expected &e) { e.verbosity = 10; })},
        {"efi=debug quiet", with([](expected &e) { e.verbosity = 1; })},
        {"efi=nosoftreserve efi=debug", with([](expected &e) { e.verbosity = 10; })},
        {"efi=nosoftreserve,debug", with([](expected &e) {
             // The option counts here because it shares its efi= word with debug. In the case
             // above, a later efi= word without it leaves nosoftreserve_seen at 0.
             e.verbosity = 10;
             e.nosoftreserve = 1;
         })},
        {"efi=nochunk efi", with([](expected &e) { e.nochunk = 1; })},
        {"efi=disable_early_pci_dma", with([](expected &e) { e.pci_dma = 1; })},
        {"efi=disable_early_pci_dma,no_disable_early_pci_dma", expected{}},
        {"efi=disable_early_pci_dma efi=nochunk", with([](expected &e) {
             // Unlike nosoftreserve, these two add up over separate efi= words.
             e.pci_dma = 1;
             e.nochunk = 1;
         })},
        {"mem_encrypt=on", with([](expected &e) { e.mem_encrypt = 1; })},
        {"mem_encrypt=off", with([](expected &e) { e.mem_encrypt = -1; })},
        {"mem_encrypt=off,on", with([](expected &e) { e.mem_encrypt = 1; })},
        {"mem_encrypt=maybe mem_encrypt", expected{}},
        {"a=\"quiet nokaslr\" no5lvl", with([](expected &e) { e.no5lvl = 1; })},
        // Only the first 2,047 bytes are read: the word that crosses that
        // point is cut short.
        {std::string(2040, 'x') + " nokaslr", expected{}},
        {std::string(2039, 'x') + " nokaslr", with([](expected &e) { e.nokaslr = 1; })},
    };
    for (const auto &c : cases) {
        // Two of the lines are over 2,000 characters long, too much for a failure message.
        SCOPED_TRACE(c.cmdline.substr(0, 60));
        reset_stub_switches();
        const uint64_t cmdline = fake_fw_alloc(c.cmdline.size() + 1);
        memcpy(reinterpret_cast<void *>(cmdline), c.cmdline.c_str(), c.cmdline.size() + 1);
        // Counted after the line's own block exists, so any difference later comes from
        // read_stub_switches alone.
        const size_t live_pool = fake_fw().pool.size();
        ASSERT_EQ(read_stub_switches(cmdline), EFI_SUCCESS);
        EXPECT_EQ(fake_fw().pool.size(), live_pool);  // the working copy is freed
        EXPECT_EQ(nokaslr_seen, c.e.nokaslr);
        EXPECT_EQ(stub_verbosity, c.e.verbosity);
        EXPECT_EQ(noinitrd_seen, c.e.noinitrd);
        EXPECT_EQ(no5lvl_seen, c.e.no5lvl);
        EXPECT_EQ(mem_encrypt_choice, c.e.mem_encrypt);
        EXPECT_EQ(nochunk_seen, c.e.nochunk);
        EXPECT_EQ(nosoftreserve_seen, c.e.nosoftreserve);
        EXPECT_EQ(disable_early_pci_dma_seen, c.e.pci_dma);
        // The command line itself is left as it was.
        EXPECT_EQ(cmdline_text(cmdline), c.cmdline);
    }
    EXPECT_TRUE(fake_fw().violations.empty());
}

TEST_F(stub_options, switch_reading_needs_pool_memory) {
    // Address 0 stands for no command line: it succeeds before any memory is asked for, as the
    // call count shows.
    EXPECT_EQ(read_stub_switches(0), EFI_SUCCESS);
    EXPECT_EQ(fake_fw_count_calls(fake_fw_service::allocate_pool), 0u);
    const uint64_t cmdline = fake_fw_alloc(8);
    // Six bytes, so that the NUL comes along.
    memcpy(reinterpret_cast<void *>(cmdline), "quiet", 6);
    fake_fw_fail(fake_fw_service::allocate_pool, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(read_stub_switches(cmdline), EFI_OUT_OF_RESOURCES);
    // The line says "quiet", so the untouched level shows that no switch is taken when the working
    // copy cannot be made.
    EXPECT_EQ(stub_verbosity, stub_verbosity_default);
}

}  // namespace
