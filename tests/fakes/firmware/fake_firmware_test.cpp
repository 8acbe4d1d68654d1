// The fake firmware behaves as the stub's tests rely on: allocations change
// the map and its key, injected answers can change the map first, and calls
// the firmware no longer serves after ExitBootServices are noticed.
#include "tests/fakes/firmware/fake_firmware.h"

#include <gtest/gtest.h>

#include <functional>

#include "boot/efistub/fw_call.h"

namespace {

// Walks the map in order and returns the type of the first descriptor whose half-open range, start
// up to start plus pages times 4 KiB, holds the address. An address in no descriptor gives ~0u, so
// a hole fails a comparison with an expected type.
uint32_t type_at(uint64_t address) {
    for (const auto &d : fake_fw().memory_map) {
        if (address >= d.physical_start &&
            address < d.physical_start + d.number_of_pages * 0x1000) {
            return d.type;
        }
    }
    return ~0u;
}

TEST(fake_firmware, page_allocations_split_the_map) {
    for (const fake_fw_width width : {fake_fw_width::x64, fake_fw_width::ia32}) {
        fake_fw_reset(width);
        // The body passes addresses of its own locals as call arguments. On IA-32 a pointer is 32
        // bits wide, so these locals must lie where the fake accepts 32-bit pointers, such as its
        // low stack.
        fake_fw_run_low([] {
            // 0x100000 bytes are 256 pages. Taking two pages at offset 0x4000 leaves pages 0-3
            // free, 4-5 as loader code and 6-255 free: one descriptor becomes three, hence the two
            // more expected below.
            const uint64_t region = fake_fw_add_memory(EFI_CONVENTIONAL_MEMORY, 0x100000);
            const size_t descriptors = fake_fw().memory_map.size();
            const uint64_t key = fake_fw().map_key;
            uint64_t address = region + 0x4000;
            ASSERT_EQ(fw_allocate_pages(EFI_ALLOCATE_ADDRESS, EFI_LOADER_CODE, 2, &address),
                      EFI_SUCCESS);
            EXPECT_EQ(fake_fw().memory_map.size(), descriptors + 2);
            EXPECT_NE(fake_fw().map_key, key);
            // The three probes sit at the edges of the split: the last page before the block, its
            // second page, and the first page after it.
            EXPECT_EQ(type_at(region + 0x3000), EFI_CONVENTIONAL_MEMORY);
            EXPECT_EQ(type_at(region + 0x5000), EFI_LOADER_CODE);
            EXPECT_EQ(type_at(region + 0x6000), EFI_CONVENTIONAL_MEMORY);

            struct Case {
                uint64_t address;
                uint64_t pages;
                efi_status status;
            };
            // These run while the two pages are still held, which the first case depends on. In
            // the second, 0xff000 is the region's last page, so two pages would end at 0x101000.
            const Case refused[] = {
                {region + 0x4000, 1, EFI_NOT_FOUND},          // taken already
                {region + 0xff000, 2, EFI_NOT_FOUND},         // runs past the region
                {region + 0x8001, 1, EFI_INVALID_PARAMETER},  // not page aligned
                {region + 0x8000, 0, EFI_INVALID_PARAMETER},
            };
            for (const auto &c : refused) {
                // The call takes the address by pointer, so each case passes a copy of the
                // constant table entry.
                uint64_t a = c.address;
                EXPECT_EQ(fw_allocate_pages(EFI_ALLOCATE_ADDRESS, EFI_LOADER_DATA, c.pages, &a),
                          c.status);
            }
            ASSERT_EQ(fw_free_pages(region + 0x4000, 2), EFI_SUCCESS);
            EXPECT_EQ(type_at(region + 0x5000), EFI_CONVENTIONAL_MEMORY);
            // Checked before the double free: the refused allocations above are ordinary error
            // answers and record no violation, while freeing pages that are no longer allocated
            // does.
            EXPECT_TRUE(fake_fw().violations.empty());
            EXPECT_EQ(fw_free_pages(region + 0x4000, 2), EFI_NOT_FOUND);
            EXPECT_EQ(fake_fw().violations.size(), 1u);
        });
    }
}

// ExitBootServices refusing the key once while the map changes, as
// firmware does when an event allocates behind the caller's back.
TEST(fake_firmware, an_injected_answer_can_change_the_map) {
    fake_fw_reset(fake_fw_width::x64);
    // The injected answer serves one call only. Its callback adds a single page as the call is
    // refused, so the map differs from the one the caller read.
    fake_fw_fail(fake_fw_service::exit_boot_services, EFI_INVALID_PARAMETER,
                 [] { fake_fw_add_memory(EFI_BOOT_SERVICES_DATA, 0x1000); });
    // The size goes in as the buffer's room and comes back as the bytes used, which is why it is
    // set again before the second read.
    uint64_t size = 0x10000, key = 0, descriptor_size = 0;
    uint32_t version = 0;
    uint8_t *map = fake_fw_alloc_as<uint8_t>(size);
    ASSERT_EQ(fw_get_memory_map(&size, map, &key, &descriptor_size, &version), EFI_SUCCESS);
    const uint64_t first_size = size;
    // The key is still current here, so this refusal comes from the injection; the next one comes
    // from the key itself.
    EXPECT_EQ(fw_exit_boot_services(fake_fw().image_handle, key), EFI_INVALID_PARAMETER);
    EXPECT_FALSE(fake_fw().boot_services_exited);
    // The old key no longer fits the changed map.
    EXPECT_EQ(fw_exit_boot_services(fake_fw().image_handle, key), EFI_INVALID_PARAMETER);
    size = 0x10000;
    ASSERT_EQ(fw_get_memory_map(&size, map, &key, &descriptor_size, &version), EFI_SUCCESS);
    // One added region means one more descriptor, measured with the descriptor size the firmware
    // reported.
    EXPECT_EQ(size, first_size + descriptor_size);
    EXPECT_EQ(fw_exit_boot_services(fake_fw().image_handle, key), EFI_SUCCESS);
    EXPECT_TRUE(fake_fw().boot_services_exited);
    EXPECT_TRUE(fake_fw().violations.empty());
}

TEST(fake_firmware, calls_after_exit_boot_services_are_violations) {
    // Static, so that the lambdas can use it without a capture; a capturing lambda would not
    // convert to the plain function pointer in Case.
    static const char16_t text[] = u"late";
    struct Case {
        const char *what;
        bool exited;  // ExitBootServices succeeded, not only called
        void (*call)();
        bool violation;
    };
    const Case cases[] = {
        {"the memory map after a refused exit", false,
         [] {
             uint64_t size = 0, key = 0, ds = 0;
             uint32_t v = 0;
             (void)fw_get_memory_map(&size, nullptr, &key, &ds, &v);
         },
         false},
        {"the console after a refused exit", false, [] { (void)fw_conout_output_string(text); },
         true},
        {"Exit after a refused exit", false,
         [] {
             // The fake's Exit can leave by throwing, so the exception is caught here to let the
             // loop reach its violation check.
             try {
                 (void)fw_exit(fake_fw().image_handle, EFI_LOAD_ERROR);
             } catch (const fake_exit &) {
             }
         },
         true},
        {"the memory map once boot services are gone", true,
         [] {
             uint64_t size = 0, key = 0, ds = 0;
             uint32_t v = 0;
             (void)fw_get_memory_map(&size, nullptr, &key, &ds, &v);
         },
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake_fw_reset(fake_fw_width::x64);
        (void)fw_exit_boot_services(fake_fw().image_handle, c.exited ? fake_fw().map_key : 0);
        // Confirms the setup: key 0 must have been refused and the current key accepted, or the
        // case would test the wrong state.
        ASSERT_EQ(fake_fw().boot_services_exited, c.exited);
        c.call();
        EXPECT_EQ(fake_fw().violations.size(), c.violation ? 1u : 0u);
    }
}

TEST(fake_firmware, a_growing_pool_adds_descriptors) {
    fake_fw_reset(fake_fw_width::x64);
    // Set after the reset, which builds a new firmware, and before the baseline count. Even a
    // 16-byte allocation then adds two descriptors.
    fake_fw().pool_map_growth = 2;
    const size_t descriptors = fake_fw().memory_map.size();
    const uint64_t key = fake_fw().map_key;
    uint64_t block = 0;
    ASSERT_EQ(fw_allocate_pool(EFI_LOADER_DATA, 16, &block), EFI_SUCCESS);
    EXPECT_EQ(fake_fw().memory_map.size(), descriptors + 2);
    EXPECT_NE(fake_fw().map_key, key);
}

// Real firmware may change the map under any pool or table call: a key
// read before one of them no longer leaves boot services.
TEST(fake_firmware, pool_and_table_calls_change_the_map_key) {
    static const efi_guid guid = {0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}};
    static uint64_t spare = 0;
    struct Case {
        const char *what;
        std::function<efi_status()> call;  // made after the map is read
    };
    const Case cases[] = {
        {"AllocatePool", [] { return fw_allocate_pool(EFI_LOADER_DATA, 16, &spare); }},
        {"FreePool", [] { return fw_free_pool(spare); }},
        {"InstallConfigurationTable",
         [] { return fw_install_configuration_table(&guid, 0x1234000); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake_fw_reset(fake_fw_width::x64);
        uint64_t block = 0;
        // Both blocks are allocated before the map is read, since any pool call changes the key.
        // The spare one gives the FreePool case something to free, leaving the call under test as
        // the only change after the read.
        ASSERT_EQ(fw_allocate_pool(EFI_LOADER_DATA, 0x4000, &block), EFI_SUCCESS);
        ASSERT_EQ(fw_allocate_pool(EFI_LOADER_DATA, 16, &spare), EFI_SUCCESS);
        uint64_t size = 0x4000, key = 0, descriptor_size = 0;
        uint32_t version = 0;
        ASSERT_EQ(fw_get_memory_map(&size, reinterpret_cast<void *>(block), &key, &descriptor_size,
                                    &version),
                  EFI_SUCCESS);
        ASSERT_EQ(c.call(), EFI_SUCCESS);
        EXPECT_EQ(fw_exit_boot_services(fake_fw().image_handle, key), EFI_INVALID_PARAMETER);
        // A stale key is refused with an error but is not counted as a violation.
        EXPECT_TRUE(fake_fw().violations.empty());
    }
}

// GetMemoryMap is told the room of the buffer; more than the pool block
// really holds is a caller's fault.
TEST(fake_firmware, memory_map_buffer_size_is_checked_against_its_block) {
    struct Case {
        uint64_t block_bytes;
        uint64_t claimed;
        bool violation;
    };
    // Claiming less than the block holds is fine. The last case claims 0x4000 bytes for a 0x1000
    // block, 0x3000 too many.
    const Case cases[] = {{0x4000, 0x4000, false}, {0x4000, 0x3000, false}, {0x1000, 0x4000, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.claimed);
        fake_fw_reset(fake_fw_width::x64);
        uint64_t block = 0;
        ASSERT_EQ(fw_allocate_pool(EFI_LOADER_DATA, c.block_bytes, &block), EFI_SUCCESS);
        uint64_t size = c.claimed, key = 0, descriptor_size = 0;
        uint32_t version = 0;
        (void)fw_get_memory_map(&size, reinterpret_cast<void *>(block), &key, &descriptor_size,
                                &version);
        EXPECT_EQ(fake_fw().violations.size(), c.violation ? 1u : 0u);
    }
}

TEST(fake_firmware, pool_blocks_are_not_cleared_and_freed_once) {
    fake_fw_reset(fake_fw_width::x64);
    uint64_t block = 0;
    ASSERT_EQ(fw_allocate_pool(EFI_LOADER_DATA, 16, &block), EFI_SUCCESS);
    // New pool memory holds a nonzero fill, so code that expects zeroed blocks shows up in tests.
    EXPECT_EQ(*reinterpret_cast<const uint8_t *>(block), 0xaf);
    EXPECT_EQ(fw_free_pool(block), EFI_SUCCESS);
    // The second free is both refused and recorded, so a caller that ignores the status is still
    // noticed.
    EXPECT_EQ(fw_free_pool(block), EFI_INVALID_PARAMETER);
    EXPECT_EQ(fake_fw().violations.size(), 1u);
}

}  // namespace
