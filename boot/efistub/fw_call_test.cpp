#include "boot/efistub/fw_call.h"

#include <gtest/gtest.h>
#include <string.h>

#include <stdexcept>
#include <vector>

#include "tests/fakes/firmware/fake_firmware.h"

namespace {

// The 32-bit side as the thunk would see it: the function address and the
// eight slots, answering a chosen 32-bit status.
struct slot_capture {
    uint32_t function = 0;
    std::vector<uint32_t> slots;
    uint32_t answer = 0;
    int calls = 0;
};
slot_capture capture;

uint32_t capture_call_32(uint32_t function, const uint32_t *slots) {
    capture.function = function;
    capture.slots.assign(slots, slots + fw_max_slots_32);
    capture.calls++;
    return capture.answer;
}

class fw_call_32 : public ::testing::Test {
protected:
    void SetUp() override {
        fake_fw_reset(fake_fw_width::ia32);
        capture = slot_capture{};
        fw_call_path.call_32 = capture_call_32;
    }
};

std::vector<uint32_t> slots(std::initializer_list<uint32_t> used) {
    std::vector<uint32_t> s(used);
    s.resize(fw_max_slots_32, 0);
    return s;
}

// Every argument kind on its way into 32-bit slots: one slot per pointer or
// UINTN, two (low half first) per 64-bit value, the Exit status narrowed.
TEST_F(fw_call_32, arguments_take_their_slots) {
    static uint64_t out = 0;
    struct Case {
        const char *what;
        void (*call)();
        efi_field member;
        std::vector<uint32_t> expected;
    };
    const Case cases[] = {
        {"FreePages: a 64-bit address in two slots", [] { (void)fw_free_pages(0x123456000ull, 3); },
         efi_bs_free_pages, slots({0x23456000u, 0x1u, 3})},
        {"Exit: the status narrowed", [] { (void)fw_exit(0x4000, EFI_INVALID_PARAMETER); },
         efi_bs_exit, slots({0x4000, 0x80000002u, 0, 0})},
        {"Exit: success stays 0", [] { (void)fw_exit(0x4000, EFI_SUCCESS); }, efi_bs_exit,
         slots({0x4000, 0, 0, 0})},
        {"AllocatePool: pointer out-variable in one slot",
         [] { (void)fw_allocate_pool(EFI_LOADER_DATA, 0x2000, &out); }, efi_bs_allocate_pool,
         slots(
             {EFI_LOADER_DATA, 0x2000, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&out))})},
        {"ExitBootServices: handle and key", [] { (void)fw_exit_boot_services(0x5000, 0x77); },
         efi_bs_exit_boot_services, slots({0x5000, 0x77})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        capture = slot_capture{};
        c.call();
        EXPECT_EQ(capture.calls, 1);
        EXPECT_EQ(capture.function, fw_boot_service(c.member));
        EXPECT_EQ(capture.slots, c.expected);
    }
}

TEST_F(fw_call_32, protocol_members_split_wide_arguments) {
    const uint64_t protocol = fake_fw_alloc(sizeof(efi_memory_attribute_32));
    efi_memory_attribute_32 table = {0x100, 0x104, 0x108};
    memcpy(reinterpret_cast<void *>(protocol), &table, sizeof(table));
    (void)fw_memattr_update(protocol, efi_memattr_clear, 0x1'0000'2000ull, 0x3000, EFI_MEMORY_XP);
    EXPECT_EQ(capture.function, 0x108u);
    EXPECT_EQ(capture.slots,
              slots({static_cast<uint32_t>(protocol), 0x2000, 0x1, 0x3000, 0, 0x4000, 0}));

    const uint64_t dxe = fake_fw_alloc(sizeof(dxe_services_32));
    dxe_services_32 d = {};
    d.set_memory_space_attributes = 0x200;
    memcpy(reinterpret_cast<void *>(dxe), &d, sizeof(d));
    (void)fw_dxe_set_memory_space_attributes(dxe, 0x2'0000'0000ull, 0x1'0000'0000ull,
                                             EFI_MEMORY_WB);
    EXPECT_EQ(capture.function, 0x200u);
    EXPECT_EQ(capture.slots, slots({0, 2, 0, 1, 8, 0}));
}

// Eight slots at most: nine are refused without calling the firmware.
TEST_F(fw_call_32, more_than_eight_slots_is_refused) {
    const fw_arg five_wide[] = {fw_wide(1), fw_wide(2), fw_wide(3), fw_wide(4), fw_word(5)};
    EXPECT_EQ(fw_invoke(0x100, five_wide, 5), EFI_INVALID_PARAMETER);
    EXPECT_EQ(capture.calls, 0);
    const fw_arg four_wide[] = {fw_wide(1), fw_wide(2), fw_wide(3), fw_wide(4)};
    EXPECT_EQ(fw_invoke(0x100, four_wide, 4), EFI_SUCCESS);
    EXPECT_EQ(capture.calls, 1);
}

// A pointer or UINTN that does not fit 32 bits would reach the firmware
// truncated: the call is refused before any slot is used or any
// out-variable touched. 64-bit values in two slots pass.
TEST_F(fw_call_32, values_above_4_gib_are_refused) {
    static uint64_t low_variable = 0x1234'5678'9abc'def0ull;
    uint64_t high_variable = 0x1234'5678'9abc'def0ull;
    ASSERT_GT(reinterpret_cast<uintptr_t>(&high_variable), 0xffffffffu);
    struct Case {
        const char *what;
        efi_status (*call)(uint64_t *high);
        efi_status expected;
    };
    const Case cases[] = {
        {"an out-variable above 4 GiB",
         [](uint64_t *high) { return fw_allocate_pool(EFI_LOADER_DATA, 64, high); },
         EFI_INVALID_PARAMETER},
        {"a UINTN of 4 GiB",
         [](uint64_t *) { return fw_allocate_pool(EFI_LOADER_DATA, 1ull << 32, &low_variable); },
         EFI_INVALID_PARAMETER},
        {"a handle above 4 GiB",
         [](uint64_t *) {
             return fw_handle_protocol(0x1'0000'0000ull, &loaded_image_protocol_guid,
                                       &low_variable);
         },
         EFI_INVALID_PARAMETER},
        {"a 64-bit address in two slots",
         [](uint64_t *) { return fw_free_pages(0x1'0000'0000ull, 1); }, EFI_SUCCESS},
    };
    for (const Case &c : cases) {
        capture = slot_capture{};
        EXPECT_EQ(c.call(&high_variable), c.expected) << c.what;
        EXPECT_EQ(capture.calls, c.expected == EFI_SUCCESS ? 1 : 0) << c.what;
        EXPECT_EQ(high_variable, 0x1234'5678'9abc'def0ull) << c.what;
        EXPECT_EQ(low_variable, 0x1234'5678'9abc'def0ull) << c.what;
    }
}

TEST_F(fw_call_32, statuses_are_widened) {
    struct Case {
        uint32_t firmware;
        efi_status stub;
    };
    const Case cases[] = {
        {0, EFI_SUCCESS},
        {0x80000005u, EFI_BUFFER_TOO_SMALL},
        {0x8000000eu, EFI_NOT_FOUND},
        {0x80000002u, EFI_INVALID_PARAMETER},
        {0x00000004u, 4},  // a warning keeps its value
    };
    for (const auto &c : cases) {
        capture.answer = c.firmware;
        EXPECT_EQ(fw_stall(1), c.stub) << std::hex << c.firmware;
    }
}

// The firmware stores 4 bytes into a UINTN out-variable; a stale high half
// must not survive into the 64-bit value the stub reads.
TEST(fw_call_rule, ia32_out_variables_lose_their_high_half) {
    fake_fw_reset(fake_fw_width::ia32);
    fake_fw_run_low([] {
        uint64_t block = 0xdeadbeef'00000000ull;
        ASSERT_EQ(fw_allocate_pool(EFI_LOADER_DATA, 64, &block), EFI_SUCCESS);
        EXPECT_EQ(block >> 32, 0u);
        EXPECT_EQ(fake_fw().pool.count(block), 1u);

        uint64_t size = 0xffffffff'00000000ull;
        uint64_t key = ~0ull;
        uint64_t descriptor_size = ~0ull;
        uint32_t version = 0;
        EXPECT_EQ(fw_get_memory_map(&size, nullptr, &key, &descriptor_size, &version),
                  EFI_BUFFER_TOO_SMALL);
        EXPECT_EQ(size, fake_fw().memory_map.size() * 48);
        EXPECT_EQ(descriptor_size, 48u);
        EXPECT_EQ(version, 1u);

        uint64_t interface = ~0ull;
        ASSERT_EQ(
            fw_handle_protocol(fake_fw().image_handle, &loaded_image_protocol_guid, &interface),
            EFI_SUCCESS);
        EXPECT_EQ(interface, fake_fw().loaded_image);
    });
}

// The stub's own 32-bit path ends in the mixed-mode thunk, which keeps the
// caller's frame in a 32-bit register: a call made on a stack above 4 GiB
// is caught, and the same call on the low stack arrives.
TEST(fw_call_rule, ia32_calls_reach_the_thunk_on_a_low_stack_only) {
    fake_fw_reset(fake_fw_width::ia32);
    int here = 0;
    ASSERT_GT(reinterpret_cast<uintptr_t>(&here), 0xffffffffu);
    EXPECT_THROW((void)fw_stall(10), std::runtime_error);
    ASSERT_EQ(fake_fw().violations.size(), 1u);
    EXPECT_EQ(fake_fw().violations[0], "32-bit firmware call on a stack above 4 GiB");

    fake_fw_reset(fake_fw_width::ia32);
    fake_fw_run_low([] { EXPECT_EQ(fw_stall(10), EFI_SUCCESS); });
    EXPECT_EQ(fake_fw_count_calls(fake_fw_service::stall), 1u);
    EXPECT_TRUE(fake_fw().violations.empty());
}

// One sequence of services on both widths, through the real call paths: the
// direct x64 call into the fake and the 32-bit slots that reach the fake
// through the thunk's double.
TEST(fw_call_rule, services_work_on_both_widths) {
    for (const fake_fw_width width : {fake_fw_width::x64, fake_fw_width::ia32}) {
        SCOPED_TRACE(width == fake_fw_width::x64 ? "x64" : "IA-32");
        fake_fw_reset(width);
        fake_fw_run_low([width] {
            // Pages below a limit, then freed.
            uint64_t address = 0xffffffffull;
            ASSERT_EQ(fw_allocate_pages(EFI_ALLOCATE_MAX_ADDRESS, EFI_LOADER_DATA, 2, &address),
                      EFI_SUCCESS);
            EXPECT_LE(address + 0x2000 - 1, 0xffffffffull);
            EXPECT_EQ(fake_fw().page_calls.back().max_or_address, 0xffffffffull);
            ASSERT_EQ(fw_free_pages(address, 2), EFI_SUCCESS);
            EXPECT_EQ(fake_fw().freed_pages.back(), std::make_pair(address, uint64_t{2}));

            // Anywhere: on x64 the fake's big region lies above 4 GiB, and
            // the whole address must make the round trip.
            uint64_t anywhere = 0;
            ASSERT_EQ(fw_allocate_pages(EFI_ALLOCATE_ANY_PAGES, EFI_LOADER_CODE, 1, &anywhere),
                      EFI_SUCCESS);
            if (width == fake_fw_width::x64) {
                EXPECT_GT(anywhere, 0xffffffffull);
            }
            ASSERT_EQ(fw_free_pages(anywhere, 1), EFI_SUCCESS);

            // The memory map at the firmware's stride.
            uint64_t size = 0, key = 0, descriptor_size = 0;
            uint32_t version = 0;
            ASSERT_EQ(fw_get_memory_map(&size, nullptr, &key, &descriptor_size, &version),
                      EFI_BUFFER_TOO_SMALL);
            // (Memory handed to 32-bit firmware lies below 4 GiB: not the
            // host heap.)
            uint8_t *map = fake_fw_alloc_as<uint8_t>(size);
            ASSERT_EQ(fw_get_memory_map(&size, map, &key, &descriptor_size, &version), EFI_SUCCESS);
            EXPECT_EQ(key, fake_fw().map_key);
            efi_memory_descriptor last;
            memcpy(&last, map + size - descriptor_size, sizeof(last));
            EXPECT_EQ(last.physical_start, fake_fw().memory_map.back().physical_start);
            EXPECT_EQ(fw_exit_boot_services(fake_fw().image_handle, key + 1),
                      EFI_INVALID_PARAMETER);
            EXPECT_TRUE(fake_fw().violations.empty());
            fake_fw().exit_boot_services_called = false;

            // A configuration table, found again by walking the table.
            static const efi_guid guid = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
            ASSERT_EQ(fw_install_configuration_table(&guid, 0x12345000), EFI_SUCCESS);
            const uint64_t tables = fw_systab_read(efi_systab_tables);
            ASSERT_EQ(fw_systab_read(efi_systab_table_count), 1u);
            EXPECT_EQ(fw_config_entry_table(tables, 0), 0x12345000u);
            EXPECT_EQ(fw_config_entry_bytes(), width == fake_fw_width::x64 ? 24u : 20u);

            // Variables.
            static const char16_t name[] = u"RandomSeed";
            static const uint8_t bytes[4] = {1, 2, 3, 4};
            ASSERT_EQ(fw_set_variable(name, &global_variable_guid, EFI_VARIABLE_BOOTSERVICE_ACCESS,
                                      4, bytes),
                      EFI_SUCCESS);
            uint8_t back[8] = {};
            uint64_t back_size = 2;
            uint32_t attributes = 0;
            EXPECT_EQ(fw_get_variable(name, &global_variable_guid, &attributes, &back_size, back),
                      EFI_BUFFER_TOO_SMALL);
            EXPECT_EQ(back_size, 4u);
            back_size = sizeof(back);
            ASSERT_EQ(fw_get_variable(name, &global_variable_guid, &attributes, &back_size, back),
                      EFI_SUCCESS);
            EXPECT_EQ(memcmp(back, bytes, 4), 0);
            EXPECT_EQ(attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS);

            // Protocols that are not there.
            uint64_t none = 7;
            EXPECT_EQ(fw_locate_protocol(&memory_attribute_protocol_guid, 0, &none), EFI_NOT_FOUND);
            EXPECT_EQ(none, 0u);

            // The console.
            static const char16_t hello[] = u"hi\r\n";
            (void)fw_conout_output_string(hello);
            EXPECT_EQ(fake_fw().conout, u"hi\r\n");

            // Exit hands the status at the firmware's width and does not
            // come back.
            try {
                (void)fw_exit(fake_fw().image_handle, EFI_LOAD_ERROR);
                ADD_FAILURE() << "Exit returned";
            } catch (const fake_exit &e) {
                EXPECT_EQ(e.status, width == fake_fw_width::x64 ? EFI_LOAD_ERROR : 0x80000001u);
            }
        });
        EXPECT_TRUE(fake_fw().violations.empty()) << fake_fw().violations.front();
    }
}

TEST(fw_call_rule, dxe_descriptor_is_read_in_the_firmware_layout) {
    for (const fake_fw_width width : {fake_fw_width::x64, fake_fw_width::ia32}) {
        fake_fw_reset(width);
        fake_fw_offer_dxe({{0x100000, 0x200000, 0xf, EFI_MEMORY_XP | EFI_MEMORY_WB,
                            EFI_GCD_MEMORY_TYPE_SYSTEM_MEMORY}});
        fake_fw_run_low([] {
            gcd_memory_space d = {};
            ASSERT_EQ(fw_dxe_get_memory_space_descriptor(fake_fw().dxe_services, 0x180000, &d),
                      EFI_SUCCESS);
            EXPECT_EQ(d.base_address, 0x100000u);
            EXPECT_EQ(d.length, 0x200000u);
            EXPECT_EQ(d.attributes, EFI_MEMORY_XP | EFI_MEMORY_WB);
            EXPECT_EQ(d.gcd_memory_type, EFI_GCD_MEMORY_TYPE_SYSTEM_MEMORY);
            EXPECT_EQ(fw_dxe_get_memory_space_descriptor(fake_fw().dxe_services, 0x300000, &d),
                      EFI_NOT_FOUND);
            // A hand-made answer: the IA-32 record's tail (the handles)
            // must not bleed into the fields the stub keeps.
            fake_fw().gcd_answer = [](uint64_t, gcd_memory_space *g) {
                *g = {0x5000, 0, 0, EFI_MEMORY_RO, EFI_GCD_MEMORY_TYPE_MORE_RELIABLE};
                return true;
            };
            ASSERT_EQ(fw_dxe_get_memory_space_descriptor(fake_fw().dxe_services, 0x9000, &d),
                      EFI_SUCCESS);
            EXPECT_EQ(d.base_address, 0x5000u);
            EXPECT_EQ(d.length, 0u);
            EXPECT_EQ(d.gcd_memory_type, EFI_GCD_MEMORY_TYPE_MORE_RELIABLE);
        });
    }
}

}  // namespace
