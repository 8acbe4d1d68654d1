/*
 * Checks make_range_readonly_exec against a fake firmware that can offer the memory attribute
 * protocol, the DXE services table, both or neither. The routine picks its path from two globals,
 * which use_interfaces sets after each fake reset and each test clears at its end. The tests
 * compare the exact attribute calls, the number of descriptor lookups and the console text, so
 * page rounding, clipping, the order of calls and early exits all become visible. Status differs
 * by path: a protocol refusal is returned, while the DXE path reports success even after a refused
 * change.
 */
#include "boot/efistub/stub_protect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boot/efistub/stub_console.h"
#include "boot/efistub/stub_main.h"
#include "tests/fakes/firmware/fake_firmware.h"

namespace {

// Both globals are cleared first, so an interface offered to an earlier case cannot leak into this
// one. The gcd map is used only when dxe is true.
void use_interfaces(bool memattr, bool dxe, const std::vector<gcd_memory_space> &gcd = {}) {
    memattr_protocol = 0;
    dxe_services_table = 0;
    if (memattr) {
        fake_fw_offer_memattr();
        memattr_protocol = fake_fw().memattr;
    }
    if (dxe) {
        fake_fw_offer_dxe(gcd);
        dxe_services_table = fake_fw().dxe_services;
    }
}

// One attribute call the fake is expected to have recorded, with set telling a set from a clear. A
// refused call is not recorded, which is why the refusal cases list fewer than two.
struct memattr_expect {
    bool set;
    uint64_t base;
    uint64_t length;
    uint64_t attributes;
};

// With the memory attribute protocol: the whole pages of the range become
// read-only, then executable; a refusal ends the routine with its status.
TEST(stub_protect, memory_attribute_protocol) {
    struct Case {
        const char *what;
        uint64_t start;
        uint64_t size;
        fake_fw_service refused;  // count: none refused
        efi_status status;
        std::vector<memattr_expect> calls;
        std::string console;
    };
    // The pages are worked out by rounding outwards. In the first case 0x1234567 rounds down to
    // 0x1234000 and the end 0x1234667 rounds up to 0x1235000, one page. In the second, two bytes
    // from 0x100001fff end at 0x100002001, which rounds up to 0x100003000, so the length is
    // 0x2000.
    const Case cases[] = {
        {"a range inside one page",
         0x1234567,
         0x100,
         fake_fw_service::count,
         EFI_SUCCESS,
         {{true, 0x1234000, 0x1000, EFI_MEMORY_RO}, {false, 0x1234000, 0x1000, EFI_MEMORY_XP}},
         ""},
        {"a range across a page boundary, above 4 GiB",
         0x1'0000'1fffull,
         2,
         fake_fw_service::count,
         EFI_SUCCESS,
         {{true, 0x1'0000'1000ull, 0x2000, EFI_MEMORY_RO},
          {false, 0x1'0000'1000ull, 0x2000, EFI_MEMORY_XP}},
         ""},
        {"read-only refused",
         0x200000,
         0x3000,
         fake_fw_service::memattr_set,
         EFI_ACCESS_DENIED,
         {},
         "EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\r\n"},
        {"executable refused",
         0x200000,
         0x3000,
         fake_fw_service::memattr_clear,
         EFI_ACCESS_DENIED,
         {{true, 0x200000, 0x3000, EFI_MEMORY_RO}},
         "EFI stub: WARNING: Failed to clear EFI_MEMORY_XP attribute\r\n"},
    };
    for (const fake_fw_width width : {fake_fw_width::x64, fake_fw_width::ia32}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(width == fake_fw_width::x64 ? "x64" : "IA-32");
            SCOPED_TRACE(c.what);
            fake_fw_reset(width);
            // The DXE table is there too: the protocol comes first.
            use_interfaces(true, true,
                           {{0, 1ull << 40, 0, EFI_MEMORY_XP, EFI_GCD_MEMORY_TYPE_SYSTEM_MEMORY}});
            // The enum's count value names no service, so it marks the cases in which nothing is
            // refused.
            if (c.refused != fake_fw_service::count) {
                fake_fw_fail(c.refused, EFI_ACCESS_DENIED);
            }
            fake_fw_run_low(
                [&c] { EXPECT_EQ(make_range_readonly_exec(c.start, c.size), c.status); });
            // A mismatch in the number of calls has to stop the test here, because the loop below
            // indexes both lists.
            ASSERT_EQ(fake_fw().memattr_calls.size(), c.calls.size());
            for (size_t i = 0; i < c.calls.size(); i++) {
                EXPECT_EQ(fake_fw().memattr_calls[i].set, c.calls[i].set);
                EXPECT_EQ(fake_fw().memattr_calls[i].base, c.calls[i].base);
                EXPECT_EQ(fake_fw().memattr_calls[i].length, c.calls[i].length);
                EXPECT_EQ(fake_fw().memattr_calls[i].attributes, c.calls[i].attributes);
            }
            // This holds for the refusal cases too: a refused protocol call does not fall back to
            // the DXE table.
            EXPECT_EQ(fake_fw_count_calls(fake_fw_service::dxe_get_memory_space_descriptor), 0u);
            EXPECT_EQ(fake_fw_conout_utf8(), c.console);
        }
    }
    // The globals outlive the test and would otherwise keep pointing at interfaces of this fake
    // firmware.
    memattr_protocol = dxe_services_table = 0;
}

constexpr uint32_t system = EFI_GCD_MEMORY_TYPE_SYSTEM_MEMORY;
constexpr uint32_t reliable = EFI_GCD_MEMORY_TYPE_MORE_RELIABLE;
constexpr uint32_t mmio = EFI_GCD_MEMORY_TYPE_MEMORY_MAPPED_IO;

// Fills the descriptor in its member order, where the type comes last, and leaves the third member
// 0.
gcd_memory_space gcd(uint64_t base, uint64_t length, uint32_t type, uint64_t attributes) {
    return gcd_memory_space{base, length, 0, attributes, type};
}

// Without the protocol, the GCD descriptors that overlap the range and
// carry a protection go back to write-back over the overlap only. Failures
// never fail the routine; a refused change is warned about and ends it.
TEST(stub_protect, dxe_memory_space_walk) {
    // The range [0x1ff800, 0x300800): pages [0x1ff000, 0x301000).
    constexpr uint64_t start = 0x1ff800;
    // Both ends of the range fall inside a page, so a change of 0x1000 bytes at either edge shows
    // that the overlap is clipped to whole pages and not to the raw range.
    constexpr uint64_t size = 0x101000;
    struct Case {
        const char *what;
        std::vector<gcd_memory_space> map;
        bool refuse_first_change;
        // The order counts as well, since the list is compared whole with the calls the fake
        // recorded.
        std::vector<std::vector<uint64_t>> changes;  // (base, length, attributes)
        uint32_t lookups;
        std::string console;
    };
    // Each map is walked by asking at 0x1ff800 first and then at the end of the last descriptor:
    // 0x200000, then 0x300000. The third descriptor ends at 0x400000, past the range's end at
    // 0x300800, so a full walk takes three lookups. A hole at 0x200000 or a refusal there stops it
    // after two, and the protected descriptor at 0x300000 is left as it was.
    const Case cases[] = {
        {"only the middle one is protected",
         {gcd(0x100000, 0x100000, system, EFI_MEMORY_WB),
          gcd(0x200000, 0x100000, system, EFI_MEMORY_XP),
          gcd(0x300000, 0x100000, system, EFI_MEMORY_WB)},
         false,
         {{0x200000, 0x100000, EFI_MEMORY_WB}},
         3,
         ""},
        {"all three protected: clipped to the range's pages",
         {gcd(0x100000, 0x100000, system, EFI_MEMORY_RO),
          gcd(0x200000, 0x100000, reliable, EFI_MEMORY_XP),
          gcd(0x300000, 0x100000, system, EFI_MEMORY_RO | EFI_MEMORY_XP)},
         false,
         {{0x1ff000, 0x1000, EFI_MEMORY_WB},
          {0x200000, 0x100000, EFI_MEMORY_WB},
          {0x300000, 0x1000, EFI_MEMORY_WB}},
         3,
         ""},
        {"device memory and reserved memory are left alone",
         {gcd(0x100000, 0x100000, mmio, EFI_MEMORY_XP),
          gcd(0x200000, 0x100000, EFI_GCD_MEMORY_TYPE_RESERVED, EFI_MEMORY_RO),
          gcd(0x300000, 0x100000, system, EFI_MEMORY_XP)},
         false,
         {{0x300000, 0x1000, EFI_MEMORY_WB}},
         3,
         ""},
        {"no descriptor for a part of the range: the walk ends there",
         {gcd(0x100000, 0x100000, system, EFI_MEMORY_XP),
          gcd(0x300000, 0x100000, system, EFI_MEMORY_XP)},
         false,
         {{0x1ff000, 0x1000, EFI_MEMORY_WB}},
         2,
         ""},
        {"a refused change is warned about and ends the walk",
         {gcd(0x100000, 0x100000, system, EFI_MEMORY_WB),
          gcd(0x200000, 0x100000, system, EFI_MEMORY_XP),
          gcd(0x300000, 0x100000, system, EFI_MEMORY_XP)},
         true,
         {},
         2,
         "EFI stub: WARNING: Unable to unprotect memory range [00200000,00300000]: "
         "8000000000000007\r\n"},
    };
    for (const fake_fw_width width : {fake_fw_width::x64, fake_fw_width::ia32}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(width == fake_fw_width::x64 ? "x64" : "IA-32");
            SCOPED_TRACE(c.what);
            fake_fw_reset(width);
            use_interfaces(false, true, c.map);
            if (c.refuse_first_change) {
                fake_fw_fail(fake_fw_service::dxe_set_memory_space_attributes, EFI_DEVICE_ERROR);
            }
            // Success is expected in every case, including the hole and the refused change; only
            // the console and the lists tell them apart.
            fake_fw_run_low([] { EXPECT_EQ(make_range_readonly_exec(start, size), EFI_SUCCESS); });
            EXPECT_EQ(fake_fw().dxe_set_calls, c.changes);
            EXPECT_EQ(fake_fw_count_calls(fake_fw_service::dxe_get_memory_space_descriptor),
                      c.lookups);
            // The refused status is printed in the same 64-bit form for both firmware widths.
            EXPECT_EQ(fake_fw_conout_utf8(), c.console);
        }
    }
    memattr_protocol = dxe_services_table = 0;
}

// Answers that do not hold the address asked for: the walk must neither
// spin on them nor change memory outside the range.
TEST(stub_protect, dxe_answers_that_do_not_advance) {
    struct Case {
        const char *what;
        gcd_memory_space answer;
        uint32_t lookups;
    };
    // For the first two answers the descriptor's end, 0x400000 and 0x101000, is not above the
    // address 0x400000, so the walk gives up. The third ends at 0x901000 and passes that check,
    // but its overlap would run from 0x900000 to 0x402000, which is empty; the walk then moves
    // past the range and ends.
    const Case cases[] = {
        {"a descriptor of length 0 at the address", gcd(0x400000, 0, system, EFI_MEMORY_XP), 1},
        {"a descriptor that ends before the address", gcd(0x100000, 0x1000, system, EFI_MEMORY_XP),
         1},
        {"a descriptor beyond the range", gcd(0x900000, 0x1000, system, EFI_MEMORY_XP), 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake_fw_reset(fake_fw_width::x64);
        use_interfaces(false, true);
        const gcd_memory_space answer = c.answer;
        // The same answer is given for every address, so a walk that did not check for progress
        // would ask about 0x400000 forever on the zero-length descriptor.
        fake_fw().gcd_answer = [answer](uint64_t, gcd_memory_space *d) {
            *d = answer;
            return true;
        };
        EXPECT_EQ(make_range_readonly_exec(0x400000, 0x2000), EFI_SUCCESS);
        EXPECT_EQ(fake_fw_count_calls(fake_fw_service::dxe_get_memory_space_descriptor), c.lookups);
        EXPECT_TRUE(fake_fw().dxe_set_calls.empty());
    }
    memattr_protocol = dxe_services_table = 0;
}

TEST(stub_protect, nothing_to_ask) {
    struct Case {
        const char *what;
        bool dxe;
        uint64_t size;
    };
    const Case cases[] = {
        {"neither interface", false, 0x1000},
        {"an empty range", true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake_fw_reset(fake_fw_width::x64);
        // All memory in the map is protected, so the empty range is left alone because of its size
        // and not for want of something to change.
        use_interfaces(false, c.dxe, {gcd(0, 1ull << 40, system, EFI_MEMORY_XP)});
        EXPECT_EQ(make_range_readonly_exec(0x400000, c.size), EFI_SUCCESS);
        // No firmware call of any kind is allowed here, not even a descriptor lookup.
        EXPECT_TRUE(fake_fw().calls.empty());
    }
    memattr_protocol = dxe_services_table = 0;
}

}  // namespace
