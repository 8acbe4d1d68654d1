#include "boot/efistub/stub_seed.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "boot/common/setup_data.h"
#include "boot/efistub/fw_call.h"
#include "tests/fakes/firmware/fake_firmware.h"
#include "tests/fakes/firmware/fake_fw_extra.h"
#include "tests/fakes/firmware/fake_fw_tables.h"
#include "tests/support/stub_test_support.h"

namespace {

constexpr char16_t seed_name[] = u"RandomSeed";
constexpr uint32_t nv_bs_rt = 7;

std::vector<uint8_t> bytes_of(size_t n, uint8_t first) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) {
        v[i] = static_cast<uint8_t>(first + i);
    }
    return v;
}

void fresh() {
    fake_fw_reset();
    reset_stub_switches();
}

// An earlier loader's seed table in firmware pool memory.
uint64_t earlier_table(const std::vector<uint8_t> &bits) {
    uint64_t t = 0;
    EXPECT_EQ(fw_allocate_pool(EFI_ACPI_RECLAIM_MEMORY, 4 + bits.size(), &t), EFI_SUCCESS);
    const uint32_t size = static_cast<uint32_t>(bits.size());
    memcpy(reinterpret_cast<void *>(t), &size, 4);
    memcpy(reinterpret_cast<void *>(t + 4), bits.data(), bits.size());
    fake_fw_add_config_table(random_seed_table_guid, t);
    return t;
}

std::vector<uint8_t> seed_bits(uint64_t table) {
    uint32_t size;
    memcpy(&size, reinterpret_cast<const void *>(table), 4);
    const uint8_t *b = reinterpret_cast<const uint8_t *>(table + 4);
    return std::vector<uint8_t>(b, b + size);
}

std::vector<uint8_t> join(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Whether any live pool block holds `needle` (seed bytes left behind).
bool pool_holds(const std::vector<uint8_t> &needle) {
    for (const auto &[address, block] : fake_fw().pool) {
        const uint8_t *b = reinterpret_cast<const uint8_t *>(address);
        if (block.size >= needle.size() &&
            std::search(b, b + block.size, needle.begin(), needle.end()) != b + block.size) {
            return true;
        }
    }
    return false;
}

// The table merges RNG bytes, the variable (deleted once read) and an
// earlier table of at most 512 bytes, in that order; the merged earlier
// table is wiped and freed, a larger one left alone.
TEST(stub_seed, sources_merge_in_order) {
    const auto rng = bytes_of(32, 0x10);
    const auto variable = bytes_of(64, 0x40);
    const auto small = bytes_of(16, 0xa0);
    const auto large = bytes_of(600, 0x01);
    struct Case {
        const char *what;
        bool offer_rng;
        bool offer_variable;
        const std::vector<uint8_t> *earlier;
        std::vector<uint8_t> expected;
        bool earlier_freed;
    };
    const Case cases[] = {
        {"RNG only", true, false, nullptr, rng, false},
        {"variable and earlier table", false, true, &small, join(variable, small), true},
        {"all three", true, true, &small, join(join(rng, variable), small), true},
        {"earlier table too large to merge", true, false, &large, rng, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        if (c.offer_rng) {
            fake_fw_offer_rng(rng);
        }
        if (c.offer_variable) {
            fake_fw_put_variable(seed_name, random_seed_table_guid, nv_bs_rt, variable);
        }
        const uint64_t earlier = c.earlier != nullptr ? earlier_table(*c.earlier) : 0;
        EXPECT_EQ(seed_table_publish(), EFI_SUCCESS);
        const uint64_t table = fake_fw_installed_table(random_seed_table_guid);
        ASSERT_NE(table, 0u);
        ASSERT_NE(table, earlier);
        EXPECT_EQ(seed_bits(table), c.expected);
        EXPECT_EQ(fake_fw().pool.at(table).size, 4 + c.expected.size());
        EXPECT_EQ(fake_fw_find_variable(seed_name, random_seed_table_guid), nullptr);
        if (earlier != 0) {
            EXPECT_EQ(fake_fw().pool.count(earlier) == 0, c.earlier_freed);
            if (!c.earlier_freed) {
                EXPECT_EQ(seed_bits(earlier), *c.earlier) << "left as it was";
            }
        }
        EXPECT_EQ(fake_fw_conout_utf8(), "");
        EXPECT_TRUE(fake_fw().violations.empty());
    }
}

// The raw algorithm first, the default one when the raw one is not
// offered.
TEST(stub_seed, rng_falls_back_to_the_default_algorithm) {
    fresh();
    fake_fw_offer_rng(bytes_of(32, 0x33));
    fake_fw_fail(fake_fw_service::rng_get_rng, EFI_UNSUPPORTED);
    EXPECT_EQ(seed_table_publish(), EFI_SUCCESS);
    EXPECT_EQ(seed_bits(fake_fw_installed_table(random_seed_table_guid)), bytes_of(32, 0x33));
    std::vector<uint64_t> algorithms;
    for (const auto &call : fake_fw().calls) {
        if (call.service == fake_fw_service::rng_get_rng) {
            algorithms.push_back(call.args[1]);
        }
    }
    ASSERT_EQ(algorithms.size(), 2u);
    EXPECT_NE(algorithms[0], 0u);
    EXPECT_EQ(algorithms[1], 0u);

    fresh();
    uint8_t out[8] = {};
    EXPECT_EQ(rng_protocol_read(8, out), EFI_NOT_FOUND);
    fake_fw_offer_rng(bytes_of(8, 0x70));
    EXPECT_EQ(rng_protocol_read(8, out), EFI_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 8), bytes_of(8, 0x70));
}

// The variable counts with the size the read returned, not the size the
// probe reported: a variable that shrinks in between adds only what it
// holds.
TEST(stub_seed, variable_counts_with_the_size_read) {
    fresh();
    fake_fw_offer_rng({});
    fake_fw_put_variable(seed_name, random_seed_table_guid, nv_bs_rt, bytes_of(64, 0x40));
    // The RNG is asked between the probe and the read; it fails, and the
    // variable shrinks meanwhile.
    fake_fw_fail(fake_fw_service::rng_get_rng, EFI_DEVICE_ERROR, [] {
        fake_fw_put_variable(seed_name, random_seed_table_guid, nv_bs_rt, bytes_of(40, 0x80));
    });
    EXPECT_EQ(seed_table_publish(), EFI_SUCCESS);
    EXPECT_EQ(seed_bits(fake_fw_installed_table(random_seed_table_guid)), bytes_of(40, 0x80));
}

// A variable that cannot be deleted is not used and its bytes are cleared;
// without other bytes no table is installed, the allocation is cleared
// before it is freed, and both warnings name the earlier table kept.
TEST(stub_seed, undeletable_variable_is_not_used) {
    const auto variable = bytes_of(64, 0x40);
    for (const bool with_rng : {false, true}) {
        SCOPED_TRACE(with_rng ? "with RNG bytes" : "variable alone");
        fresh();
        if (with_rng) {
            fake_fw_offer_rng(bytes_of(32, 0x10));
        }
        fake_fw_put_variable(seed_name, random_seed_table_guid, nv_bs_rt, variable);
        const uint64_t earlier = with_rng ? 0 : earlier_table(bytes_of(16, 0xa0));
        fake_fw_fail(fake_fw_service::set_variable, EFI_WRITE_PROTECTED);
        bool cleared_before_free = true;
        fake_fw_fail(fake_fw_service::free_pool, EFI_SUCCESS, [&] {
            // The block about to be freed: the new table.
            for (const auto &[address, block] : fake_fw().pool) {
                if (address != earlier && block.memory_type == EFI_ACPI_RECLAIM_MEMORY) {
                    const uint8_t *b = reinterpret_cast<const uint8_t *>(address);
                    cleared_before_free =
                        cleared_before_free &&
                        std::all_of(b, b + block.size, [](uint8_t x) { return x == 0; });
                }
            }
        });
        seed_table_publish();
        EXPECT_FALSE(pool_holds(std::vector<uint8_t>(variable.begin(), variable.begin() + 16)))
            << "variable bytes left in memory";
        const std::string out = fake_fw_conout_utf8();
        if (with_rng) {
            EXPECT_EQ(seed_bits(fake_fw_installed_table(random_seed_table_guid)),
                      bytes_of(32, 0x10));
            EXPECT_EQ(out, "");
        } else {
            EXPECT_EQ(fake_fw_installed_table(random_seed_table_guid), earlier)
                << "the earlier table stays";
            EXPECT_EQ(seed_bits(earlier), bytes_of(16, 0xa0));
            EXPECT_TRUE(cleared_before_free);
            EXPECT_NE(
                out.find(
                    "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\r\n"),
                std::string::npos);
            EXPECT_NE(out.find("WARNING: Retaining bootloader-supplied seed only"),
                      std::string::npos);
        }
    }
}

// Nothing to gather: no table and no message, even with an earlier table.
// No pool: a warning, and the earlier table kept.
TEST(stub_seed, nothing_or_no_memory) {
    fresh();
    const uint64_t earlier = earlier_table(bytes_of(16, 0xa0));
    EXPECT_EQ(seed_table_publish(), EFI_SUCCESS);
    EXPECT_EQ(fake_fw_installed_table(random_seed_table_guid), earlier);
    EXPECT_EQ(fake_fw_conout_utf8(), "");

    fake_fw_offer_rng(bytes_of(32, 0x10));
    fake_fw_fail(fake_fw_service::allocate_pool, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(seed_table_publish(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fake_fw_installed_table(random_seed_table_guid), earlier);
    EXPECT_EQ(fake_fw_conout_utf8(),
              "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n"
              "EFI stub: WARNING: Retaining bootloader-supplied seed only");
}

}  // namespace
