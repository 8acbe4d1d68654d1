/*
 * Runs the direct-boot main routine and its helpers in an ordinary test process, on top of a fake
 * CPU, fake low memory and a fake TDX module. The payload getter and the unpacker are defined
 * here, so a run ends in a recorded call whose arguments the tests compare with the chosen
 * placement. Results are read back from the boot page, the loader's globals, the collected serial
 * bytes and that record. Since the globals outlive a test, the fixture's SetUp has to put them
 * back before each run, and tests that loop over cases call it again themselves.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "boot/base/fake_phys.h"
#include "boot/common/boot_params.h"
#include "boot/common/console.h"
#include "boot/common/firmware_info.h"
#include "boot/common/heap.h"
#include "boot/common/port_access.h"
#include "boot/common/unpack.h"
#include "boot/direct/direct_boot.h"
#include "boot/direct/placement.h"
#include "boot/image/kernel_core.h"
#include "boot/machine/acceptance_map.h"
#include "boot/machine/exceptions.h"
#include "boot/machine/sev.h"
#include "boot/machine/tdx.h"
#include "tests/fakes/cpu/fake_cpu.h"
#include "tests/fakes/fake_tdx_module.h"
#include "tests/support/acceptance_test_support.h"
#include "tests/support/placement_test_support.h"

// The payload the image links in, as a test sets it up: the lengths, and
// the unpacker's calls recorded instead of made.
namespace {
struct unpack_call {
    uint64_t destination;
    uint64_t size;
    uint64_t virtual_address;
    unpack_error_routine error;
    bool destination_accepted;  // by the fake TDX module, when the call came
};
std::vector<unpack_call> unpack_calls;
// These defaults make the unpacked length the larger of the two: 0x3d7d5a0 against 0x3430000,
// which rounds up to 0x3e00000 bytes at the destination. The expected sizes and end addresses in
// the tests below depend on that result.
uint32_t fake_unpacked_length = 0x3d7d5a0;
uint64_t fake_mem_size = 0x3430000;
int64_t fake_entry_offset = 0x1234;
}  // namespace

kernel_core_payload kernel_core_payload_get() {
    return kernel_core_payload{0x7000000, 0x1000, fake_unpacked_length, fake_mem_size, 0, 0, 0};
}
// Writes nothing to the destination, so physical addresses such as 0x2200000 need not be mapped in
// the test process. The returned offset is what direct_boot_main adds to the destination to form
// the entry address.
int64_t unpack_kernel_image(uint8_t *destination, uint64_t size, uint64_t virtual_address,
                            unpack_error_routine error) {
    const uint64_t at = reinterpret_cast<uint64_t>(destination);
    // Acceptance is sampled during the call, because a look after direct_boot_main returns could
    // not tell memory accepted before unpacking from memory accepted after it.
    unpack_calls.push_back({at, size, virtual_address, error, fake_tdx_accepted(at, at + size)});
    return fake_entry_offset;
}

namespace {

constexpr uint16_t com1 = 0x3f8;

// Packed page fields cannot bind to the references the assertions take.
uint64_t u64(uint64_t value) {
    return value;
}

// A page with a command line, the console on COM1 and a UART that is always
// ready; every serial byte is collected.
struct DirectMain : ::testing::Test {
    alignas(4096) boot_params page{};
    char command_line[256] = {};

    // Resets globals and fakes but does not clear the page: when a test calls this again inside a
    // loop, page fields not written here keep the values of the previous case.
    void SetUp() override {
        fake_cpu_reset();
        fake_low_memory_reset();
        // Placement runs once per boot, from zeroed globals.
        placement_reset();
        // The record is shared by the whole program; calls left from an earlier test would break
        // the checks for exactly one call.
        unpack_calls.clear();
        fake_unpacked_length = 0x3d7d5a0;
        fake_mem_size = 0x3430000;
        uart_base_port = 0;
        screen_rows = 0;
        screen_columns = 0;
        nmi_tally = 0;
        guest_encryption_status = 0;
        loader_heap = {};
        port_access_table = {};
        // Offset 5 from the base is the UART's line status register and 0x20 its bit for an empty
        // transmit register, so code that polls before sending a byte does not wait. Other ports
        // read as 0.
        fake_cpu().port_in = [](uint16_t port) -> uint8_t {
            return port == com1 + 5 ? 0x20 : 0x00;
        };
        page.hdr.header = setup_header_magic;
        page.hdr.kernel_alignment = 0x200000;
        set_command_line("earlyprintk=serial,ttyS0,115200");
    }

    void set_command_line(const char *text) {
        // Copies at most 255 characters, so the last byte keeps its initial zero and the text
        // stays terminated even when cut. strncpy also fills the rest with zeros, which wipes the
        // tail of a longer line set before.
        strncpy(command_line, text, sizeof command_line - 1);
        // The address is split over two 32-bit fields because the fixture may lie above 4 GiB in a
        // test process; the low half alone would then point elsewhere.
        page.hdr.cmd_line_ptr = static_cast<uint32_t>(reinterpret_cast<uint64_t>(command_line));
        page.ext_cmd_line_ptr =
            static_cast<uint32_t>(reinterpret_cast<uint64_t>(command_line) >> 32);
    }

    uint64_t page_address() { return reinterpret_cast<uint64_t>(&page); }

    std::string serial_output() { return com1_serial_output(); }
};

TEST_F(DirectMain, UnpacksAtTheAlignedLoadAddressAndReturnsTheEntry) {
    // With nokaslr the placement stays at the address handed in, so exact values can be expected
    // below.
    set_command_line("earlyprintk=serial,ttyS0,115200 nokaslr");
    // The bit starts set, so finding it clear afterwards shows that direct_boot_main removed it.
    page.hdr.loadflags = loadflag_loaded_high | loadflag_kaslr;
    nmi_tally = 3;
    // Filled with ones so that the zeros checked below must have been written during the run.
    memset(fake_cpu().idt, 0xff, sizeof fake_cpu().idt);
    uint64_t entry = direct_boot_main(page_address(), 0x2200000);

    ASSERT_EQ(unpack_calls.size(), 1u);
    EXPECT_EQ(unpack_calls[0].destination, 0x2200000u);
    EXPECT_EQ(unpack_calls[0].size, 0x3e00000u);
    EXPECT_EQ(unpack_calls[0].virtual_address, default_virtual_offset);
    EXPECT_EQ(unpack_calls[0].error, &fatal_halt);
    // 0x2200000 plus the entry offset 0x1234 gives 0x2201234, an absolute address and not an
    // offset.
    EXPECT_EQ(entry, 0x2200000u + 0x1234);
    EXPECT_EQ(active_boot_params, page_address());
    // Placement did not randomize, so the bit stays clear.
    EXPECT_EQ(u64(page.hdr.loadflags) & loadflag_kaslr, 0);
    // The exception table is retired: limit 0, base 0.
    for (uint8_t byte : fake_cpu().idt)
        EXPECT_EQ(byte, 0);
    EXPECT_NE(serial_output().find("Spurious early NMIs ignored: 3\n"), std::string::npos)
        << serial_output();
    EXPECT_EQ(port_access_table.read_byte, &port_read_byte);
    EXPECT_EQ(loader_heap.end - loader_heap.start, loader_heap_arena_size);
    EXPECT_NE(serial_output().find("KASLR disabled: 'nokaslr' on cmdline."), std::string::npos);
}

TEST_F(DirectMain, PlacementChoosesWhereTheKernelCoreIsUnpacked) {
    // The loader's working area runs from its payload at 0x7000000 to
    // 0x1000000 + init_size = 0x9000000.
    page.hdr.init_size = 0x8000000;
    page.e820_entries = 1;
    page.e820_table[0] = {0x100000, 0x80000000 - 0x100000, E820_TYPE_RAM};
    fake_cpu().tsc = 0x123456789;
    // The chosen slot is not predicted: the checks below are bounds that hold for every valid
    // choice.
    direct_boot_main(page_address(), 0x1000000);

    ASSERT_EQ(unpack_calls.size(), 1u);
    const uint64_t destination = unpack_calls[0].destination;
    const uint64_t offset = unpack_calls[0].virtual_address;
    EXPECT_EQ(destination % 0x200000, 0u);
    EXPECT_GE(destination, 0x1000000u);
    EXPECT_LE(destination + 0x3e00000, 0x80000000u);
    // The destination must miss the working area entirely. For example, 0x3200000 ends exactly at
    // 0x7000000 and passes, while 0x3400000 would end at 0x7200000 and overlap.
    EXPECT_TRUE(destination + 0x3e00000 <= 0x7000000 || destination >= 0x9000000) << destination;
    EXPECT_EQ(offset % 0x200000, 0u);
    EXPECT_LE(offset + 0x3e00000, 0x40000000u);
    // direct_boot_main clears this bit on entry, so finding it set means placement randomized and
    // set it again.
    EXPECT_NE(u64(page.hdr.loadflags) & loadflag_kaslr, 0);
}

// In a TDX guest the port operations go to the host from the serial set-up
// on, and the destination is accepted (and its units cleared in the
// firmware's table) before anything is unpacked into it.
TEST_F(DirectMain, TdxGuestTalksThroughTheHostAndAcceptsTheDestination) {
    reset_to_tdx_guest();
    // Placement stays at the aligned load address, so the accepted range is
    // known.
    set_command_line("earlyprintk=serial,ttyS0,115200 nokaslr");
    constexpr uint64_t unit = 0x200000;
    alignas(16) uint8_t table[sizeof(efi_unaccepted_memory) + 8] = {};
    // Units of 2 MiB counted from address 0, with an 8-byte bitmap after the header: 64 bits, one
    // per unit.
    const efi_unaccepted_memory header = {unaccepted_memory_version, unit, 0, 8};
    memcpy(table, &header, sizeof header);
    memset(table + sizeof header, 0xff, 8);  // 128 MiB marked
    efi_config_table_64 entry = {unaccepted_memory_table_guid, reinterpret_cast<uint64_t>(table)};
    uint8_t systab[efi_systab64_tables_offset + 8] = {};
    const uint64_t count = 1;
    const uint64_t array = reinterpret_cast<uint64_t>(&entry);
    memcpy(systab + efi_systab64_table_count_offset, &count, 8);
    memcpy(systab + efi_systab64_tables_offset, &array, 8);
    page.efi_info.efi_loader_signature = efi_signature_el64;
    page.efi_info.efi_systab = static_cast<uint32_t>(reinterpret_cast<uint64_t>(systab));
    page.efi_info.efi_systab_hi = static_cast<uint32_t>(reinterpret_cast<uint64_t>(systab) >> 32);

    direct_boot_main(page_address(), 0x2200000);

    ASSERT_EQ(unpack_calls.size(), 1u);
    EXPECT_TRUE(unpack_calls[0].destination_accepted);
    // [0x2200000, 0x6000000): units 17 to 47.
    EXPECT_EQ(fake_tdx_accepted_runs(),
              (std::vector<std::pair<uint64_t, uint64_t>>{{0x2200000, 0x6000000}}));
    std::vector<uint64_t> left;
    // The run covers units 0x2200000 / 0x200000 = 17 up to, but not including, 0x6000000 /
    // 0x200000 = 48. The other bits must still be marked, which shows that nothing beyond the
    // destination was accepted.
    for (uint64_t i = 0; i < 64; i++) {
        if (i < 17 || i >= 48) {
            left.push_back(i);
        }
    }
    EXPECT_EQ(table_marked_bits(reinterpret_cast<uint64_t>(table)), left);
    EXPECT_EQ(port_access_table.write_byte, &tdx_pio_write8);
    EXPECT_TRUE(fake_cpu().port_writes.empty());
    bool serial_to_host = false;
    for (const fake_tdx_port_access &a : fake_tdx().port_accesses) {
        serial_to_host = serial_to_host || (a.write && a.port == com1);
    }
    EXPECT_TRUE(serial_to_host);
    // SetUp does not assign these two globals, and the table is on this test's stack, so later
    // tests must not inherit them.
    acceptance_map = 0;
    tdx_probe_done = 0;
    fake_tdx_reset();
    fake_cpu_reset();
}

TEST_F(DirectMain, NoNmiNoReport) {
    direct_boot_main(page_address(), 0x1000000);
    EXPECT_EQ(serial_output().find("Spurious"), std::string::npos);
}

TEST_F(DirectMain, MemoryEncryptionRequestFollowsTheFirstWords) {
    struct Case {
        const char *command_line;
        bool set;
    };
    // Only the first occurrence of each word counts, so the trailing "on" in the third case
    // changes nothing. An empty line gives 0 for both words and no line gives -1 for both; the
    // comparison is strict, so these ties leave the bit clear.
    const Case cases[] = {
        {"mem_encrypt=off mem_encrypt=on", true},
        {"mem_encrypt=on mem_encrypt=off", false},
        {"mem_encrypt=on mem_encrypt=off mem_encrypt=on", false},
        {"quiet mem_encrypt=on", true},
        {"mem_encrypt=off", false},
        {"", false},
        {nullptr, false},
    };
    for (const Case &c : cases) {
        // Bits 0 to 6 start set and bit 7 clear: the call may add bit 7 and must keep the rest.
        page.hdr.xloadflags = 0x7f;
        if (c.command_line) {
            set_command_line(c.command_line);
        } else {
            page.hdr.cmd_line_ptr = 0;
            page.ext_cmd_line_ptr = 0;
        }
        // direct_boot_main normally sets this before the call; the routine finds its page through
        // this global, not through an argument.
        active_boot_params = page_address();
        note_memory_encryption_request();
        EXPECT_EQ((page.hdr.xloadflags & xloadflag_mem_encrypt) != 0, c.set)
            << (c.command_line ? c.command_line : "(no command line)");
        EXPECT_EQ(u64(page.hdr.xloadflags) & 0x7f, 0x7f);
    }
}

TEST_F(DirectMain, SanitisesAStalePageButKeepsHeaderAndMemoryMap) {
    page.sentinel = 1;
    page.kbd_status = 5;
    page.acpi_rsdp_addr = 0xe0000;
    page.e820_entries = 1;
    page.e820_table[0] = {0x100000, 0x1f00000, E820_TYPE_RAM};
    page.efi_info.efi_memdesc_size = 48;
    set_command_line("mem_encrypt=on earlyprintk=serial,ttyS0,115200");
    direct_boot_main(page_address(), 0x1000000);
    EXPECT_EQ(u64(page.sentinel), 0);
    EXPECT_EQ(u64(page.kbd_status), 0);
    // Cleared, then looked for again: the BIOS areas hold no RSDP here.
    EXPECT_EQ(u64(page.acpi_rsdp_addr), 0u);
    EXPECT_EQ(u64(page.e820_entries), 1);
    EXPECT_EQ(u64(page.e820_table[0].size), 0x1f00000u);
    EXPECT_EQ(u64(page.efi_info.efi_memdesc_size), 48u);
    EXPECT_EQ(u64(page.hdr.header), setup_header_magic);
    // Written into the kept header before sanitising: survives.
    EXPECT_NE(u64(page.hdr.xloadflags) & xloadflag_mem_encrypt, 0);
}

TEST_F(DirectMain, ScreenFollowsTheVideoModeAndStaysOffInAnSevEsGuest) {
    struct Case {
        uint8_t mode;
        uint64_t sev_status;
        uint64_t buffer;
        uint32_t crtc;
        uint32_t rows;
    };
    const Case cases[] = {
        {7, 0, 0xb0000, 0x3b4, 25},
        {3, 0, 0xb8000, 0x3d4, 25},
        {0, 0, 0xb8000, 0x3d4, 25},
        {3, sev_status_es | 1, 0xb8000, 0x3d4, 0},
    };
    for (const Case &c : cases) {
        SetUp();
        page.screen_info.orig_video_mode = c.mode;
        page.screen_info.orig_video_lines = 25;
        page.screen_info.orig_video_cols = 80;
        // Must follow SetUp, which zeroes the status. In the SEV-ES case the buffer and port still
        // follow the video mode, and only the geometry is zeroed afterwards.
        guest_encryption_status = c.sev_status;
        direct_boot_main(page_address(), 0x1000000);
        EXPECT_EQ(text_buffer, c.buffer) << int(c.mode);
        EXPECT_EQ(crtc_port, c.crtc);
        EXPECT_EQ(screen_rows, c.rows);
        EXPECT_EQ(screen_columns, c.rows == 0 ? 0u : 80u);
    }
    guest_encryption_status = 0;
}

TEST_F(DirectMain, ChecksOfThePlacementHaltInOrder) {
    struct Case {
        uint64_t destination;
        uint64_t virtual_offset;
        uint64_t needed;
        uint64_t heap_start;
        const char *message;  // null: passes
    };
    // The third case breaks both alignments and expects the physical message, which pins the order
    // of the checks. The heap limit itself is refused while one byte below it passes. 0x3c400000 +
    // 0x3e00000 is 0x40200000, one 2 MiB step past the mapping area.
    const Case cases[] = {
        {0x1000000, 0x1000000, 0x3e00000, 0x5000000, nullptr},
        {0x1100000, 0x1000000, 0x3e00000, 0x5000000, message_physical_misaligned},
        {0x1100000, 0x1100000, 0x3e00000, 0x5000000, message_physical_misaligned},
        {0x1000000, 0x1100000, 0x3e00000, 0x5000000, message_virtual_misaligned},
        {0x1000000, 0x1000000, 0x3e00000, 0x400000000000, message_too_large},
        {0x1000000, 0x1000000, 0x3e00000, 0x3fffffffffff, nullptr},
        // The largest offset placement can choose ends exactly at 1 GiB.
        {0x1000000, 0x3c200000, 0x3e00000, 0x5000000, nullptr},
        {0x1000000, 0x3c400000, 0x3e00000, 0x5000000, message_beyond_mapping},
    };
    for (const Case &c : cases) {
        SetUp();
        // check_placement is called directly here, so the port routines and UART base that the
        // main routine sets up must be supplied by hand, or the halt message would not reach COM1.
        install_default_port_access();
        uart_base_port = com1;
        if (c.message == nullptr) {
            EXPECT_NO_THROW(
                check_placement(c.destination, c.virtual_offset, c.needed, c.heap_start));
            continue;
        }
        // In the tests a halt arrives as a fake_halt exception, so the loop can go on to the next
        // case.
        EXPECT_THROW(check_placement(c.destination, c.virtual_offset, c.needed, c.heap_start),
                     fake_halt);
        std::string out = serial_output();
        EXPECT_NE(out.find(c.message), std::string::npos) << c.message << " not in " << out;
        EXPECT_NE(out.find(" -- System halted"), std::string::npos);
    }
}

TEST_F(DirectMain, MisalignedDestinationHaltsBeforeAnythingIsUnpacked) {
    // A load address the start-up code would never hand in, standing for a
    // placement that chose badly.
    EXPECT_THROW(direct_boot_main(page_address(), 0x1100000), fake_halt);
    EXPECT_TRUE(unpack_calls.empty());
    EXPECT_NE(serial_output().find(message_physical_misaligned), std::string::npos);
}

TEST(DirectDestination, SizeIsTheLargerLengthRoundedUpTo2MiB) {
    struct Case {
        uint32_t unpacked;
        uint64_t mem_size;
        uint64_t needed;
    };
    // Covers the unpacked length being larger, the memory size being larger, an exact multiple of
    // 2 MiB that stays as it is, and one byte more, which takes a whole further 2 MiB.
    const Case cases[] = {
        {0x3d7d5a0, 0x3430000, 0x3e00000},
        {0x100, 0x3430000, 0x3600000},
        {0x400000, 0x200000, 0x400000},
        {0x400001, 0, 0x600000},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(kernel_destination_size(c.unpacked, c.mem_size), c.needed) << c.unpacked;
    }
}

}  // namespace
