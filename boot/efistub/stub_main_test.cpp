#include "boot/efistub/stub_main.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "boot/common/boot_params.h"
#include "boot/common/cpu_features.h"
#include "boot/common/firmware_info.h"
#include "boot/common/unpack.h"
#include "boot/efistub/exit_boot.h"
#include "boot/efistub/fw_call.h"
#include "boot/efistub/stub_console.h"
#include "boot/efistub/stub_core.h"
#include "boot/efistub/stub_memory.h"
#include "boot/efistub/stub_options.h"
#include "boot/efistub/stub_paging.h"
#include "boot/image/kernel_core.h"
#include "tests/fakes/cpu/fake_cpu.h"
#include "tests/fakes/firmware/fake_firmware.h"
#include "tests/support/stub_test_support.h"
#include VELTO_TEST_KERNEL_PAYLOAD_SIZES

// ---------------------------------------------------------------------------
// The kernel core of host builds: the test kernel core's payload, read from
// the build, optionally damaged.

namespace {

bool damage_payload = false;

const std::vector<uint8_t> &test_payload() {
    static const std::vector<uint8_t> bytes = [] {
        std::ifstream in(VELTO_TEST_KERNEL_PAYLOAD, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>());
    }();
    return bytes;
}

}  // namespace

kernel_core_payload kernel_core_payload_get() {
    return kernel_core_payload{0,
                               static_cast<uint32_t>(test_payload().size()),
                               CORE_PAYLOAD_UNPACKED_LENGTH,
                               CORE_MEM_SIZE,
                               CORE_TEXT_SIZE,
                               CORE_INITTEXT_OFFSET,
                               CORE_INITTEXT_SIZE};
}

int64_t unpack_kernel_image(uint8_t *destination, uint64_t destination_size,
                            uint64_t virtual_address, unpack_error_routine error) {
    std::vector<uint8_t> payload = test_payload();
    if (damage_payload) {
        // Zeros in the middle of the frame.
        memset(payload.data() + payload.size() / 2, 0, 64);
    }
    const core_payload_view view = {payload.data(), static_cast<uint32_t>(payload.size()),
                                    CORE_PAYLOAD_UNPACKED_LENGTH};
    return unpack_kernel_payload(view, destination, destination_size, virtual_address, error);
}

namespace {

// Packed fields go to the comparisons by value.
uint64_t u64(uint64_t value) {
    return value;
}

constexpr uint64_t core_entry_offset = CORE_ENTRY_OFFSET;
// What the stub reserves for the kernel core: its larger figure in 2 MiB.
constexpr uint64_t core_block =
    ((CORE_PAYLOAD_UNPACKED_LENGTH > CORE_MEM_SIZE ? CORE_PAYLOAD_UNPACKED_LENGTH : CORE_MEM_SIZE) +
     0x1fffff) &
    ~uint64_t{0x1fffff};

void reset_stub_state() {
    fake_cpu_reset();
    // CPUID is gathered once; each run reads the fake processor afresh.
    cpuid_snapshot = {};
    loaded_image = 0;
    dxe_services_table = 0;
    memattr_protocol = 0;
    memory_option_seen = 0;
    reset_stub_switches();
    active_boot_params = 0;
    boot_services_exit_begun = 0;
    trampoline_page = 0;
    stub_handoff = {};
    damage_payload = false;
}

struct outcome {
    bool exited = false;       // the firmware's Exit was called
    uint64_t exit_status = 0;  // as the firmware got it
    bool halted = false;       // the processor halted (also after the jump)
    bool entered = false;      // the kernel core was entered
    std::string conout;
};

outcome run_stub(uint64_t page = 0) {
    outcome o;
    try {
        efi_stub_entry(fake_fw().image_handle, fake_fw().system_table, page);
    } catch (const fake_exit &e) {
        o.exited = true;
        o.exit_status = e.status;
    } catch (const fake_halt &) {
        o.halted = true;
    }
    o.entered = stub_handoff.entered;
    o.conout = fake_fw_conout_utf8();
    return o;
}

// The lines of the console output in order, CR LF removed.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::string line;
    for (char c : text) {
        if (c == '\r') {
            continue;
        }
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty()) {
        lines.push_back(line);
    }
    return lines;
}

// A handover loader's page with a command line in fake memory.
uint64_t loader_page(const std::string &command_line) {
    boot_params *page = fake_fw_alloc_as<boot_params>();
    const uint64_t text = fake_fw_alloc(command_line.size() + 1);
    memcpy(reinterpret_cast<void *>(text), command_line.c_str(), command_line.size() + 1);
    page->hdr.cmd_line_ptr = static_cast<uint32_t>(text);
    page->ext_cmd_line_ptr = static_cast<uint32_t>(text >> 32);
    page->hdr.initrd_addr_max = 0x37ffffff;
    return reinterpret_cast<uintptr_t>(page);
}

const boot_params *page_of(uint64_t address) {
    return reinterpret_cast<const boot_params *>(static_cast<uintptr_t>(address));
}

// The AllocatePages call at a chosen address: the kernel core's block.
const fake_fw_page_call *kernel_block_call() {
    const fake_fw_page_call *found = nullptr;
    for (const fake_fw_page_call &c : fake_fw().page_calls) {
        if (c.allocate_type == EFI_ALLOCATE_ADDRESS && c.memory_type == EFI_LOADER_CODE) {
            found = &c;
        }
    }
    return found;
}

// True when `destination` is the lowest eligible slot: the first 2 MiB-
// aligned block of the kernel core's size at or above 16 MiB in the free
// memory the allocation saw (the conventional memory left now, and the
// block itself).
bool lowest_eligible_slot(uint64_t destination) {
    std::vector<std::pair<uint64_t, uint64_t>> free_ranges;  // (start, end), address order
    std::vector<efi_memory_descriptor> map = fake_fw().memory_map;
    std::sort(map.begin(), map.end(),
              [](const efi_memory_descriptor &a, const efi_memory_descriptor &b) {
                  return a.physical_start < b.physical_start;
              });
    for (const efi_memory_descriptor &d : map) {
        const bool block = d.physical_start == destination && d.type == EFI_LOADER_CODE;
        if (d.type != EFI_CONVENTIONAL_MEMORY && !block) {
            continue;
        }
        const uint64_t end = d.physical_start + d.number_of_pages * efi_page_size;
        if (!free_ranges.empty() && free_ranges.back().second == d.physical_start) {
            free_ranges.back().second = end;
        } else {
            free_ranges.push_back({d.physical_start, end});
        }
    }
    for (const auto &[start, end] : free_ranges) {
        uint64_t first = start < kernel_lowest_address ? kernel_lowest_address : start;
        first = (first + 0x1fffff) & ~uint64_t{0x1fffff};
        if (first + core_block <= end) {
            return first == destination;
        }
    }
    return false;
}

class stub_main : public ::testing::Test {
protected:
    void SetUp() override {
        fake_fw_reset(fake_fw_width::x64);
        reset_stub_state();
    }
    void TearDown() override { reset_stub_state(); }
};

// ---------------------------------------------------------------------------
// The whole sequence.

// The PE road: a page of the stub's own, the command line from the load
// options, the kernel core unpacked at its destination and entered with
// the page, boot services left behind.
TEST_F(stub_main, pe_road_builds_the_page_and_enters_the_kernel_core) {
    fake_fw_set_load_options_text(u"console=ttyS0 velto=1");
    outcome o = run_stub();
    ASSERT_TRUE(o.entered) << o.conout;
    EXPECT_FALSE(o.exited);
    EXPECT_TRUE(fake_fw().boot_services_exited);
    EXPECT_TRUE(fake_fw().violations.empty());

    const boot_params *page = page_of(stub_handoff.page);
    EXPECT_EQ(u64(page->hdr.root_flags), 1u);
    EXPECT_EQ(u64(page->hdr.vid_mode), 0xffffu);
    EXPECT_EQ(u64(page->hdr.type_of_loader), 0x21u);
    EXPECT_EQ(u64(page->hdr.initrd_addr_max), 0x7fffffffu);
    EXPECT_EQ(u64(page->hdr.header), 0u) << "the stub's own page carries no copy of the header";
    const uint64_t command_line =
        uint64_t{page->hdr.cmd_line_ptr} | (uint64_t{page->ext_cmd_line_ptr} << 32);
    ASSERT_NE(command_line, 0u);
    EXPECT_STREQ(reinterpret_cast<const char *>(static_cast<uintptr_t>(command_line)),
                 "console=ttyS0 velto=1");
    EXPECT_EQ(u64(page->hdr.loadflags & loadflag_kaslr), loadflag_kaslr);
    EXPECT_EQ(u64(page->secure_boot), secure_boot_disabled);
    EXPECT_EQ(u64(page->efi_info.efi_loader_signature), efi_signature_el64);
    // The final memory map that efi_info names is the one installed among
    // the configuration tables, where the kernel core finds it too.
    const uint64_t memmap =
        uint64_t{page->efi_info.efi_memmap} | (uint64_t{page->efi_info.efi_memmap_hi} << 32);
    bool memmap_installed = false;
    for (const auto &[guid, table] : fake_fw().config_tables) {
        if (efi_guid_equal(guid, memory_map_table_guid) && memmap_descriptors(table) == memmap) {
            memmap_installed = true;
        }
    }
    EXPECT_TRUE(memmap_installed);
    EXPECT_EQ(active_boot_params, stub_handoff.page);
    EXPECT_EQ(loaded_image, fake_fw().loaded_image);

    const fake_fw_page_call *block = kernel_block_call();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->pages, core_block / efi_page_size);
    EXPECT_GE(block->result, kernel_lowest_address);
    EXPECT_EQ(block->result % 0x200000, 0u);
    EXPECT_EQ(stub_handoff.entry, block->result + core_entry_offset);
    // The test kernel core's text begins with its marker.
    EXPECT_EQ(memcmp(reinterpret_cast<const void *>(static_cast<uintptr_t>(block->result)),
                     "VeltoTestKernelCore", 19),
              0);
}

// The handover road: the loader's page, command line, RAM disk limit and
// Secure Boot state are used as they are; no page is allocated and no
// loaded image is looked up.
TEST_F(stub_main, handover_road_uses_the_loaders_page) {
    const uint64_t page = loader_page("nokaslr console=ttyS0");
    boot_params *bp = reinterpret_cast<boot_params *>(static_cast<uintptr_t>(page));
    bp->secure_boot = secure_boot_enabled;
    outcome o = run_stub(page);
    ASSERT_TRUE(o.entered) << o.conout;
    EXPECT_EQ(stub_handoff.page, page);
    EXPECT_EQ(loaded_image, 0u);
    EXPECT_EQ(fake_fw_count_calls(fake_fw_service::handle_protocol), 0u);
    for (const fake_fw_page_call &c : fake_fw().page_calls) {
        EXPECT_NE(c.pages, 1u) << "a page was allocated on the handover road";
    }
    EXPECT_EQ(u64(bp->secure_boot), secure_boot_enabled);
    EXPECT_EQ(u64(bp->hdr.initrd_addr_max), 0x37ffffffu);
    EXPECT_EQ(u64(bp->hdr.type_of_loader), 0u);
    EXPECT_EQ(u64(bp->hdr.loadflags & loadflag_kaslr), 0u) << "nokaslr leaves loadflags alone";
}

// ---------------------------------------------------------------------------
// The failure table: messages in order, the status Exit gets, what is freed.

struct failure_case {
    const char *what;
    std::function<uint64_t()> arrange;  // returns the page to hand over, or 0
    std::vector<std::string> messages;  // the console's lines, in order
    efi_status exit_status;
    std::function<void(const outcome &)> check;  // what else must hold
};

void run_failure_cases(const std::vector<failure_case> &cases) {
    for (const failure_case &c : cases) {
        fake_fw_reset(fake_fw_width::x64);
        reset_stub_state();
        const uint64_t page = c.arrange();
        outcome o = run_stub(page);
        EXPECT_TRUE(o.exited) << c.what;
        EXPECT_FALSE(o.entered) << c.what;
        EXPECT_EQ(o.exit_status, c.exit_status) << c.what;
        EXPECT_EQ(lines_of(o.conout), c.messages) << c.what;
        EXPECT_FALSE(fake_fw().exit_boot_services_called) << c.what;
        if (c.check) {
            c.check(o);
        }
    }
}

const char entry_failed[] = "EFI stub: ERROR: efi_stub_entry() failed!";
const char decompress_failed[] = "EFI stub: ERROR: Failed to decompress kernel";

// Pages freed that were allocated as one 4 KiB page.
bool one_page_freed() {
    for (const auto &[address, pages] : fake_fw().freed_pages) {
        if (pages == 1) {
            return true;
        }
    }
    return false;
}

bool kernel_block_freed() {
    const fake_fw_page_call *block = kernel_block_call();
    if (block == nullptr || block->result == 0) {
        return false;
    }
    for (const auto &[address, pages] : fake_fw().freed_pages) {
        if (address == block->result && pages == core_block / efi_page_size) {
            return true;
        }
    }
    return false;
}

// A CPU whose CPUID offers LA57, so that the paging trampoline is prepared.
void offer_la57() {
    fake_cpu_set_cpuid(0, cpuid_regs{7, 0, 0, 0});
    fake_cpu_set_cpuid(7, cpuid_regs{0, 0, 1u << 16, 0}, 0);
}

TEST_F(stub_main, every_row_of_the_failure_table) {
    const std::vector<failure_case> cases = {
        {"no loaded image",
         [] {
             fake_fw_fail(fake_fw_service::handle_protocol, EFI_UNSUPPORTED);
             return uint64_t{0};
         },
         {"EFI stub: ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL"},
         EFI_UNSUPPORTED,
         {}},
        {"no page for boot_params",
         [] {
             fake_fw_fail(fake_fw_service::allocate_pages, EFI_OUT_OF_RESOURCES);
             return uint64_t{0};
         },
         {},
         EFI_OUT_OF_RESOURCES,
         {}},
        {"no pool memory for the command line: the page is freed",
         [] {
             fake_fw_set_load_options_text(u"console=ttyS0");
             fake_fw_fail(fake_fw_service::allocate_pool, EFI_OUT_OF_RESOURCES);
             return uint64_t{0};
         },
         {},
         EFI_OUT_OF_RESOURCES,
         [](const outcome &) { EXPECT_TRUE(one_page_freed()); }},
        {"unsupported SEV-SNP features",
         [] {
             fake_cpu_set_cpuid(0x80000000, cpuid_regs{0x8000001f, 0, 0, 0});
             fake_cpu_set_cpuid(0x8000001f, cpuid_regs{1u << 1, 0, 0, 0});
             fake_cpu().msr[0xc0010131] = 0x10007;
             return loader_page("");
         },
         {"EFI stub: ERROR: Unsupported SEV-SNP features detected: 0x10000"},
         EFI_UNSUPPORTED,
         {}},
        {"no pages for the paging trampoline",
         [] {
             offer_la57();
             fake_fw_fail(fake_fw_service::allocate_pages, EFI_OUT_OF_RESOURCES);
             return loader_page("");
         },
         {"EFI stub: ERROR: efi_setup_5level_paging() failed!", entry_failed},
         EFI_OUT_OF_RESOURCES,
         {}},
        {"no pool memory for reading the options",
         [] {
             fake_fw_fail(fake_fw_service::allocate_pool, EFI_OUT_OF_RESOURCES);
             return loader_page("nokaslr");
         },
         {"EFI stub: ERROR: Failed to parse options", entry_failed},
         EFI_OUT_OF_RESOURCES,
         {}},
        {"no conventional memory left for the kernel core",
         [] {
             std::vector<efi_memory_descriptor> map;
             for (const efi_memory_descriptor &d : fake_fw().memory_map) {
                 if (d.type != EFI_CONVENTIONAL_MEMORY) {
                     map.push_back(d);
                 }
             }
             fake_fw_set_memory_map(map);
             return loader_page("");
         },
         {decompress_failed, entry_failed},
         EFI_OUT_OF_RESOURCES,
         [](const outcome &) { EXPECT_EQ(kernel_block_call(), nullptr); }},
        {"the memory map cannot be read for the placement",
         [] {
             fake_fw_fail(fake_fw_service::get_memory_map, EFI_INVALID_PARAMETER);
             return loader_page("");
         },
         {decompress_failed, entry_failed},
         EFI_LOAD_ERROR,
         [](const outcome &) { EXPECT_EQ(kernel_block_call(), nullptr); }},
        {"a corrupted payload: the destination is freed",
         [] {
             damage_payload = true;
             return loader_page("");
         },
         {"EFI stub: WARNING: Decompression failed: ZSTD-compressed data is corrupt",
          decompress_failed, entry_failed},
         EFI_LOAD_ERROR,
         [](const outcome &) { EXPECT_TRUE(kernel_block_freed()); }},
        {"the memory attribute protocol refuses: the destination stays",
         [] {
             fake_fw_offer_memattr();
             fake_fw_fail(fake_fw_service::memattr_set, EFI_ACCESS_DENIED);
             return loader_page("");
         },
         {"EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute", decompress_failed,
          entry_failed},
         EFI_ACCESS_DENIED,
         [](const outcome &) { EXPECT_FALSE(kernel_block_freed()); }},
        {"exit_boot fails before ExitBootServices",
         [] {
             // The second clear of the kernel core's protection arms a
             // refusal of the next pool allocation: the exit's memory map.
             fake_fw_offer_memattr();
             fake_fw_fail(fake_fw_service::memattr_clear, EFI_SUCCESS);
             fake_fw_fail(fake_fw_service::memattr_clear, EFI_SUCCESS, [] {
                 fake_fw_fail(fake_fw_service::allocate_pool, EFI_OUT_OF_RESOURCES);
             });
             return loader_page("");
         },
         {"EFI stub: ERROR: exit_boot() failed!", entry_failed},
         EFI_OUT_OF_RESOURCES,
         {}},
    };
    run_failure_cases(cases);
}

// The bad system table exits at once, whatever byte of the signature is
// wrong, and touches nothing else.
TEST_F(stub_main, a_bad_system_table_signature_exits_at_once) {
    for (uint32_t byte = 0; byte < 8; byte++) {
        fake_fw_reset(fake_fw_width::x64);
        reset_stub_state();
        fake_fw_set_signature(EFI_SYSTEM_TABLE_SIGNATURE ^ (uint64_t{0x20} << (byte * 8)));
        outcome o = run_stub();
        EXPECT_TRUE(o.exited) << byte;
        EXPECT_EQ(o.exit_status, EFI_INVALID_PARAMETER) << byte;
        EXPECT_EQ(o.conout, "") << byte;
        EXPECT_EQ(fake_fw_services_called(), std::vector<fake_fw_service>{fake_fw_service::exit})
            << byte;
        EXPECT_EQ(saved_systab, fake_fw().system_table);
    }
}

// A failure once ExitBootServices has been called goes to neither the
// console nor Exit: the firmware may be gone.
TEST_F(stub_main, a_failure_after_exit_boot_services_halts_silently) {
    const uint64_t page = loader_page("");
    fake_fw_fail(fake_fw_service::exit_boot_services, EFI_INVALID_PARAMETER, {}, 2);
    outcome o = run_stub(page);
    EXPECT_TRUE(o.halted);
    EXPECT_FALSE(o.entered);
    EXPECT_FALSE(o.exited);
    EXPECT_TRUE(fake_fw().exit_boot_services_called);
    EXPECT_EQ(o.conout, "");
    EXPECT_TRUE(fake_fw().violations.empty())
        << (fake_fw().violations.empty() ? "" : fake_fw().violations.front());
}

// ---------------------------------------------------------------------------
// Placement.

TEST_F(stub_main, virtual_address_from_the_random_value) {
    struct Case {
        uint64_t r;
        uint64_t mem_size;
        uint64_t expected;
    };
    const Case cases[] = {
        {0, 0x3430000, 0x1000000},
        {0xffffffff00000000, 0x3430000, 0x3ca00000},
        {0xffffffffffffffff, 0x3430000, 0x3ca00000},
        {0x00000000ffffffff, 0x3430000, 0x1000000},   // the low half is the seed only
        {0x8000000000000000, 0x3430000, 0x1ec00000},  // half the span, aligned down
        {0xffffffff00000000, 0x3e000000, 0x1e00000},  // a kernel core that leaves 16 MiB
    };
    for (const Case &c : cases) {
        EXPECT_EQ(randomized_virtual_address(c.r, c.mem_size), c.expected) << std::hex << c.r;
    }
}

// "nokaslr": the lowest eligible slot at or above 16 MiB, the unrandomized
// virtual address (the kernel core runs unrelocated) and loadflags untouched.
TEST_F(stub_main, nokaslr_takes_the_lowest_slot) {
    const uint64_t page = loader_page("nokaslr");
    outcome o = run_stub(page);
    ASSERT_TRUE(o.entered) << o.conout;
    const fake_fw_page_call *block = kernel_block_call();
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(lowest_eligible_slot(block->result)) << std::hex << block->result;
    EXPECT_EQ(u64(page_of(page)->hdr.loadflags & loadflag_kaslr), 0u);
}

struct vendor_case {
    const char *what;
    uint32_t revision;
    std::u16string vendor;
    const char *command_line;
    bool physical_randomized;
    std::vector<std::string> messages;
};

// Physical randomization is given up for old AMI firmware and for memory
// options, each with its message (shown with "efi=debug"); the AMI test
// comes first. Randomized runs draw three different random values, so
// that a lowest slot by chance cannot pass for a seed of 0.
TEST_F(stub_main, old_ami_firmware_and_memory_options_disable_physical_randomization) {
    const char ami[] =
        "EFI stub: DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR";
    const std::vector<vendor_case> cases = {
        {"UEFI 2.10 AMI", efi_revision_2_10, u"American Megatrends", "efi=debug", true, {}},
        {"UEFI 2.0 AMI", efi_revision_2_00, u"American Megatrends", "efi=debug", false, {ami}},
        {"UEFI 2.0 AMI, default verbosity",
         efi_revision_2_00,
         u"American Megatrends",
         "",
         false,
         {}},
        {"UEFI 2.0, another vendor",
         efi_revision_2_00,
         u"American Megatrends Inc",
         "efi=debug",
         true,
         {}},
        {"memmap=",
         efi_revision_2_10,
         u"Velto",
         "efi=debug memmap=1G!4G",
         false,
         {"EFI stub: memmap= detected on the kernel command line - disabling physical KASLR"}},
        {"both: only the AMI message",
         efi_revision_2_00,
         u"American Megatrends",
         "efi=debug hugepages=4",
         false,
         {ami}},
        {"xmem= is no memory option", efi_revision_2_10, u"Velto", "efi=debug xmem=1G", true, {}},
    };
    for (const vendor_case &c : cases) {
        bool any_above_lowest = false;
        for (uint64_t draw :
             {0x1234567890abcdefull, 0x0fedcba987654321ull, 0x5555aaaa3333ccccull}) {
            fake_fw_reset(fake_fw_width::x64);
            reset_stub_state();
            fake_fw_set_revision(c.revision);
            fake_fw_set_vendor(c.vendor);
            // RDRAND offered: each draw changes the random value.
            fake_cpu_set_cpuid(0, cpuid_regs{1, 0, 0, 0});
            fake_cpu_set_cpuid(1, cpuid_regs{0, 0, 1u << 30, 0});
            fake_cpu().rdrand.push_back(draw);
            const uint64_t page = loader_page(c.command_line);
            outcome o = run_stub(page);
            ASSERT_TRUE(o.entered) << c.what << o.conout;
            EXPECT_EQ(lines_of(o.conout), c.messages) << c.what;
            EXPECT_EQ(u64(page_of(page)->hdr.loadflags & loadflag_kaslr), loadflag_kaslr) << c.what;
            const uint64_t destination = kernel_block_call()->result;
            if (!c.physical_randomized) {
                EXPECT_TRUE(lowest_eligible_slot(destination)) << c.what;
            } else if (!lowest_eligible_slot(destination)) {
                any_above_lowest = true;
            }
        }
        if (c.physical_randomized) {
            EXPECT_TRUE(any_above_lowest) << c.what;
        }
    }
}

// Only a name that begins the command line or follows white space counts,
// and only its first occurrence is looked at.
TEST_F(stub_main, memory_options_on_the_command_line) {
    struct Case {
        const char *command_line;
        const char *found;  // nullptr: none
    };
    const Case cases[] = {
        {"mem=1G", "mem="},
        {"quiet mem=1G", "mem="},
        {"quiet\tmemmap=1G!4G", "memmap="},
        {"xmem=1G", nullptr},
        {"xmem=1G mem=1G", nullptr},
        {"xmem=1G mem=1G memmap=2G", "memmap="},
        {"hugepages=16 mem=1G", "mem="},
        {"xhugepages=1 hugepages=2", nullptr},
        {"mem", nullptr},
        {"", nullptr},
    };
    for (const Case &c : cases) {
        const char *found = memory_option_find(c.command_line);
        if (c.found == nullptr) {
            EXPECT_EQ(found, nullptr) << c.command_line;
        } else {
            ASSERT_NE(found, nullptr) << c.command_line;
            EXPECT_STREQ(found, c.found) << c.command_line;
        }
    }
    EXPECT_EQ(memory_option_find(nullptr), nullptr);
}

// ---------------------------------------------------------------------------
// Steps before the options are read, and their neighbours.

// A DXE services table with a bad signature is ignored with a warning that
// the default verbosity shows whatever the command line says; a good one is
// kept. The memory attribute protocol is looked up either way.
TEST_F(stub_main, dxe_services_table_and_memory_attribute_protocol) {
    struct Case {
        uint64_t signature;
        bool offer_memattr;
        bool warned;
    };
    const Case cases[] = {
        {DXE_SERVICES_SIGNATURE, false, false},
        {DXE_SERVICES_SIGNATURE ^ 1, false, true},
        {DXE_SERVICES_SIGNATURE, true, false},
    };
    for (const Case &c : cases) {
        fake_fw_reset(fake_fw_width::x64);
        reset_stub_state();
        fake_fw_offer_dxe({}, c.signature);
        if (c.offer_memattr) {
            fake_fw_offer_memattr();
        }
        const uint64_t page = loader_page("quiet");
        outcome o = run_stub(page);
        ASSERT_TRUE(o.entered) << o.conout;
        EXPECT_EQ(dxe_services_table, c.warned ? 0u : fake_fw().dxe_services);
        EXPECT_EQ(memattr_protocol, fake_fw().memattr);
        EXPECT_EQ(
            o.conout.find("EFI stub: WARNING: Ignoring DXE services table: invalid signature") !=
                std::string::npos,
            c.warned);
        EXPECT_GE(fake_fw_count_calls(fake_fw_service::locate_protocol), 1u);
    }
}

// "mem_encrypt=on" sets xloadflags bit 7; "off" or nothing leaves it.
TEST_F(stub_main, memory_encryption_request) {
    struct Case {
        const char *command_line;
        bool set;
    };
    const Case cases[] = {{"mem_encrypt=on", true}, {"mem_encrypt=off", false}, {"", false}};
    for (const Case &c : cases) {
        fake_fw_reset(fake_fw_width::x64);
        reset_stub_state();
        const uint64_t page = loader_page(c.command_line);
        ASSERT_TRUE(run_stub(page).entered);
        EXPECT_EQ((u64(page_of(page)->hdr.xloadflags & xloadflag_mem_encrypt) != 0), c.set)
            << c.command_line;
    }
}

// 32-bit firmware: the kernel core's block stays below 4 GiB and the whole
// sequence runs through the 32-bit side of the call path, every call by way
// of the mixed-mode thunk (its double hands the slots to the fake).
TEST_F(stub_main, ia32_firmware_keeps_everything_below_4_gib) {
    fake_fw_reset(fake_fw_width::ia32);
    fake_fw_set_load_options_text(u"velto=32");
    outcome o;
    fake_fw_run_low([&] { o = run_stub(); });
    ASSERT_TRUE(o.entered) << o.conout;
    const fake_fw_page_call *block = kernel_block_call();
    ASSERT_NE(block, nullptr);
    EXPECT_LT(block->result + core_block, 0x100000000ull);
    EXPECT_LT(stub_handoff.page, 0x100000000ull);
    EXPECT_EQ(u64(page_of(stub_handoff.page)->efi_info.efi_loader_signature), efi_signature_el32);
    EXPECT_TRUE(fake_fw().violations.empty());
}

// 32-bit firmware gets the failure's status narrowed to 32 bits.
TEST_F(stub_main, ia32_firmware_gets_narrowed_statuses) {
    struct Case {
        const char *what;
        std::function<void()> arrange;
        uint64_t exit_status;
    };
    const Case cases[] = {
        {"bad system table", [] { fake_fw_set_signature(0); }, 0x80000002},
        {"no page", [] { fake_fw_fail(fake_fw_service::allocate_pages, EFI_OUT_OF_RESOURCES); },
         0x80000009},
        {"a corrupted payload", [] { damage_payload = true; }, 0x80000001},
    };
    for (const Case &c : cases) {
        fake_fw_reset(fake_fw_width::ia32);
        reset_stub_state();
        c.arrange();
        outcome o;
        fake_fw_run_low([&] { o = run_stub(); });
        EXPECT_TRUE(o.exited) << c.what;
        EXPECT_EQ(o.exit_status, c.exit_status) << c.what;
    }
}

// Exit comes back on a broken firmware: the processor halts.
TEST_F(stub_main, return_to_firmware_halts_when_exit_returns) {
    fake_fw_fail(fake_fw_service::exit, EFI_SUCCESS);
    EXPECT_THROW(return_to_firmware(fake_fw().image_handle, EFI_LOAD_ERROR), fake_halt);
    EXPECT_EQ(fake_fw_count_calls(fake_fw_service::exit), 1u);
}

// The unpacker's error routine prints one warning and returns.
TEST_F(stub_main, unpack_failures_are_reported_as_warnings) {
    report_unpack_failure("ZSTD-compressed data is corrupt");
    EXPECT_EQ(fake_fw_conout_utf8(),
              "EFI stub: WARNING: Decompression failed: ZSTD-compressed data is corrupt\r\n");
}

}  // namespace
