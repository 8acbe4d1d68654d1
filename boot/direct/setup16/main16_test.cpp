/*
 * Runs the whole of setup_run against the fake BIOS and processor, then checks the boot
 * parameters, heap bounds, screen and serial output it leaves. A test sets up the machine, writes
 * a header into the fake loaded image and calls run(), which turns the closing exception into a
 * jump record or nullopt. Header fields have to go in through load(), because setup_run copies the
 * image's header over setup_boot_params.hdr. Tests that loop over cases reset the shared state
 * before each one.
 */
#include <optional>

#include "tests/support/setup16_test_support.h"

namespace {

using main16 = setup16_test;

constexpr uint32_t full_edx = 0x07008161;
// The long-mode bit in EDX of CPUID leaf 0x80000001. Without it the processor check reports an
// i686 and the boot halts.
constexpr uint32_t lm = 1u << 29;

// What the loader left in the first sector: the image's header with its own
// fields filled in, and the old command-line words.
struct loaded_setup {
    // Bit 7 tells the program it may use the heap; the ancient boot loader case clears it with
    // 0x01.
    uint8_t loadflags = 0x81;
    // With the 0x200 bias this gives 0x10000, so by default the stack pointer sets the heap limit.
    uint16_t heap_end_ptr = 0xfe00;
    uint32_t cmd_line_ptr = 0;
    uint16_t legacy_magic = 0;
    uint16_t legacy_offset = 0;
    uint32_t code32_start = 0x100000;
};

void load(const loaded_setup &l) {
    std::vector<uint8_t> &image = fake_bios().loaded_image;
    setup_header hdr = {};
    hdr.setup_sects = 39;
    hdr.header = 0x53726448;  // "HdrS"
    hdr.version = 0x020f;
    hdr.loadflags = l.loadflags;
    // The boundary for old command-line offsets: 0x7000 lies in the setup segment, 0x8000 already
    // in the old one.
    hdr.setup_move_size = 0x8000;
    hdr.heap_end_ptr = l.heap_end_ptr;
    hdr.cmd_line_ptr = l.cmd_line_ptr;
    hdr.code32_start = l.code32_start;
    hdr.type_of_loader = 0xb0;
    memcpy(image.data() + setup_header_offset, &hdr, sizeof hdr);
    memcpy(image.data() + 0x20, &l.legacy_magic, 2);
    memcpy(image.data() + 0x22, &l.legacy_offset, 2);
}

void install_machine(bool long_mode = true) {
    fake_cpu_set_cpuid(0, {0xd, 0x756e6547, 0x6c65746e, 0x49656e69});  // GenuineIntel
    fake_cpu_set_cpuid(1, {0x906e0, 0, 0, full_edx});
    fake_cpu_set_cpuid(0x80000000, {0x80000008, 0, 0, 0});
    fake_cpu_set_cpuid(0x80000001, {0, 0, 0, long_mode ? lm : 0});
    // With the gate already open, a20_switch_on succeeds at its first probe and tries none of its
    // methods.
    fake_bios().a20_on = true;
    fake_bios().handlers[0x15] = fake_bios_e820_handler({
        {0x0, 0x9fc00, E820_TYPE_RAM},
        {0x9fc00, 0x400, E820_TYPE_RESERVED},
        {0x100000, 0x1fee0000, E820_TYPE_RAM},
    });
}

// Runs the main sequence to its jump; nullopt when it halted instead.
std::optional<fake_pm_jump> run() {
    try {
        setup_run();
    } catch (const fake_pm_jump &jump) {
        return jump;
    } catch (const fake_halt &) {
        return std::nullopt;
    }
    // Reached only if setup_run comes back normally, which neither a jump nor a halt does.
    ADD_FAILURE() << "setup_run returned";
    return std::nullopt;
}

// With DS 0x1000, offset 0x7000 becomes 0x10000 + 0x7000 = 0x17000; offset 0x8000 is not below
// setup_move_size and becomes 0x90000 + 0x8000 = 0x98000.
TEST_F(main16, old_command_line_protocol) {
    struct Case {
        const char *name;
        loaded_setup loaded;
        uint32_t cmd_line_ptr;
    };
    const Case cases[] = {
        {"offset in the setup segment", {.legacy_magic = 0xa33f, .legacy_offset = 0x7000}, 0x17000},
        {"offset at setup_move_size: the old segment",
         {.legacy_magic = 0xa33f, .legacy_offset = 0x8000},
         0x98000},
        {"the loader's pointer stays",
         {.cmd_line_ptr = 0x20000, .legacy_magic = 0xa33f, .legacy_offset = 0x7000},
         0x20000},
        {"no magic, no command line", {.legacy_offset = 0x7000}, 0},
    };
    for (const Case &c : cases) {
        setup16_state_reset();
        fake_bios().ds = 0x1000;
        install_machine();
        load(c.loaded);
        ASSERT_TRUE(run().has_value()) << c.name;
        EXPECT_EQ(setup_boot_params.hdr.cmd_line_ptr, c.cmd_line_ptr) << c.name;
    }
}

// The limit is the lower of heap_end_ptr + 0x200 and the stack pointer less 0x400. For 0x5000 and
// a stack at 0x5400 these are 0x5200 and 0x5000, so the stack decides.
TEST_F(main16, early_messages_and_the_heap) {
    struct Case {
        const char *name;
        loaded_setup loaded;
        const char *command_line;  // nullptr: none
        uint16_t sp;
        const char *screen_start;
        uint32_t heap_limit;
    };
    const Case cases[] = {
        {"debug", {}, "debug", 0xfff0, "early console in setup code\r\n", 0xfbf0},
        {"no command line counts as debug",
         {},
         nullptr,
         0xfff0,
         "early console in setup code\r\n",
         0xfbf0},
        {"quiet", {}, "quiet", 0xfff0, "", 0xfbf0},
        {"heap end below the stack", {.heap_end_ptr = 0x7000}, "quiet", 0xfff0, "", 0x7200},
        {"stack below the heap end", {.heap_end_ptr = 0x5000}, "quiet", 0x5400, "", 0x5000},
        {"ancient boot loader: no heap",
         {.loadflags = 0x01},
         "quiet",
         0xfff0,
         "WARNING: Ancient bootloader, some functionality may be limited!\r\n",
         0x6000},
    };
    for (const Case &c : cases) {
        setup16_state_reset();
        install_machine();
        fake_bios().sp = c.sp;
        fake_bios().program_end = 0x6000;
        loaded_setup loaded = c.loaded;
        if (c.command_line != nullptr) {
            memcpy(fake_low_memory() + 0x20000, c.command_line, strlen(c.command_line) + 1);
            loaded.cmd_line_ptr = 0x20000;
        }
        load(loaded);
        ASSERT_TRUE(run().has_value()) << c.name;
        EXPECT_EQ(fake_bios().screen.substr(0, strlen(c.screen_start)), c.screen_start) << c.name;
        // An empty prefix matches any screen, so the quiet cases need this check for no output at
        // all.
        if (c.screen_start[0] == 0) {
            EXPECT_EQ(fake_bios().screen, "") << c.name;
        }
        EXPECT_EQ(setup_heap_top, 0x6000u) << c.name;
        EXPECT_EQ(setup_heap_limit, c.heap_limit) << c.name;
        // The queries run whatever the loader offers.
        EXPECT_EQ(setup_boot_params.e820_entries, 3) << c.name;
    }
}

TEST_F(main16, the_page_the_32_bit_entry_receives) {
    install_machine();
    // 38 bytes are the 37 characters and the NUL that ends the scan.
    memcpy(fake_low_memory() + 0x20000, "earlyprintk=serial,ttyS0,115200 debug", 38);
    load({.cmd_line_ptr = 0x20000, .code32_start = 0x2000000});
    std::optional<fake_pm_jump> jump = run();
    ASSERT_TRUE(jump.has_value());
    EXPECT_EQ(jump->entry, 0x2000000u);
    EXPECT_EQ(jump->page, 0x10000u + data_offset(&setup_boot_params));
    // The header stays identical only because the loader gave a command-line pointer; otherwise
    // legacy_command_line could rewrite that field in the copy.
    EXPECT_EQ(memcmp(&setup_boot_params.hdr, fake_bios().loaded_image.data() + setup_header_offset,
                     sizeof(setup_header)),
              0);
    EXPECT_EQ(setup_boot_params.e820_entries, 3);
    EXPECT_EQ(setup_boot_params.e820_table[2].size, 0x1fee0000u);
    EXPECT_EQ(uart_base_port, 0x3f8u);
    // The early message went to the serial port as well.
    std::string serial;
    for (uint16_t c : writes_to(0x3f8)) {
        serial.push_back(static_cast<char>(c));
    }
    // A search, not a comparison: the divisor's low byte goes to the same port and precedes the
    // text.
    EXPECT_NE(serial.find("early console in setup code\r\n"), std::string::npos) << serial;
}

TEST_F(main16, an_unsuitable_processor_stops_before_the_queries) {
    install_machine(false);
    set_command_line("quiet");
    // Without this pointer the flag lookup would answer -1, which counts as debug, and the early
    // message would spoil the screen comparison.
    load({.cmd_line_ptr = 0x20000});
    EXPECT_FALSE(run().has_value());
    EXPECT_EQ(fake_bios().screen,
              "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n"
              "Unable to boot - please use a kernel appropriate for your CPU.\r\n");
    EXPECT_EQ(bios_calls_of(0x15, 0xe8), 0);
    EXPECT_EQ(fake_cpu().halts, 1);
}

}  // namespace
