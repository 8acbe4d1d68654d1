// vexa and the two library modules it imports, loaded from their signed
// module files, exercised through the stand-in crypto layer.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host/kcore/kcore.h"

namespace {

// Drives the vexa module through the host kernel core: registration, lookup by name and priority,
// dependencies, compression, failed allocations and unloading. The fixture starts each test from a
// reset core with both library modules and vexa loaded, and resets it again afterwards. Tests that
// move data take a transform from the crypto layer, pass buffers through it and free it, since a
// transform still held keeps vexa from unloading. Counts of algorithms, contexts and memory blocks
// show whether failures and unloads leave anything behind.
constexpr uint64_t work_area_size = 61440;

std::string module_path(const std::string &name) {
    return std::string(VELTO_MODULE_DIR) + "/" + name + ".ko";
}

std::vector<uint8_t> pseudo_random(size_t n, uint32_t seed) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        out[i] = static_cast<uint8_t>(seed >> 16);
    }
    return out;
}

class vexa : public ::testing::Test {
protected:
    // The libraries go first because vexa is refused while either is absent. A failed ASSERT here
    // also keeps the test body from running.
    void SetUp() override {
        kcore_reset();
        for (const char *name : {"vexa_compress", "vexa_decompress", "vexa"}) {
            load_result r = kcore_load_file(module_path(name));
            ASSERT_EQ(r.error, 0) << name << ": " << r.message;
        }
    }
    void TearDown() override { kcore_reset(); }

    kcore_comp *transform() {
        // Starts at 1 so that an allocation that never sets the error fails the check. The caller
        // must test the result for null and free it.
        int error = 1;
        kcore_comp *tfm = kcore_crypto_alloc("vexa", &error);
        EXPECT_EQ(error, 0);
        return tfm;
    }
};

TEST_F(vexa, RegisteredWithItsNamesAndPriority) {
    // One registration answers to both names: the loop finds the same fields under the algorithm
    // name and the driver name.
    EXPECT_EQ(kcore_crypto_algorithms(), 1u);
    for (const char *name : {"vexa", "vexa-scomp"}) {
        const crypto_alg *alg = kcore_crypto_find(name);
        ASSERT_NE(alg, nullptr) << name;
        EXPECT_STREQ(alg->cra_name, "vexa");
        EXPECT_STREQ(alg->cra_driver_name, "vexa-scomp");
        EXPECT_EQ(alg->cra_priority, 100);
        EXPECT_EQ(alg->cra_flags, 0u);
        EXPECT_EQ(alg->cra_blocksize, 0u);
        EXPECT_EQ(alg->cra_ctxsize, 0u);
        EXPECT_EQ(alg->cra_alignmask, 0u);
    }
    loaded_module *m = kcore_find_module("vexa");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(kcore_modinfo(m, "description"), "vexa Software Compression Algorithm");
    EXPECT_EQ(kcore_modinfo(m, "depends"), "vexa_compress,vexa_decompress");
    // Comparing whole vectors fixes the order of the aliases as well as their text.
    EXPECT_EQ(
        kcore_modinfo_all(m, "alias"),
        (std::vector<std::string>{"vexa", "crypto-vexa", "vexa-generic", "crypto-vexa-generic"}));
}

namespace host_alg {
// These callbacks only fill the required slots of algorithms that are registered and looked up but
// not run; an accidental call would show up as -EIO.
int never(crypto_scomp *, const u8 *, unsigned int, u8 *, unsigned int *, void *) {
    return -EIO;
}
void *context() {
    return nullptr;
}
void release(void *) {}
}  // namespace host_alg

// Algorithms of the same name compete by priority; a driver name is taken
// once.
TEST_F(vexa, LookupPrefersTheHighestPriorityAndRefusesDuplicates) {
    // Every algorithm made here shares the name vexa and differs only in driver name and priority,
    // so the lookups below depend on those two alone.
    auto make = [](const char *driver, int32_t priority) {
        scomp_alg alg{};
        alg.compress = host_alg::never;
        alg.decompress = host_alg::never;
        alg.streams = {host_alg::context, host_alg::release};
        alg.base.cra_priority = priority;
        std::snprintf(alg.base.cra_name, sizeof(alg.base.cra_name), "vexa");
        std::snprintf(alg.base.cra_driver_name, sizeof(alg.base.cra_driver_name), "%s", driver);
        return alg;
    };
    // The module's own priority is 100, so 50 must lose to it and 300 must win. The duplicate has
    // the highest of all, 500, which shows that priority does not help when the driver name is
    // taken.
    scomp_alg slower = make("vexa-slow", 50);
    scomp_alg faster = make("vexa-fast", 300);
    scomp_alg duplicate = make("vexa-scomp", 500);
    ASSERT_EQ(crypto_register_scomp(&slower), 0);
    EXPECT_STREQ(kcore_crypto_find("vexa")->cra_driver_name, "vexa-scomp");
    ASSERT_EQ(crypto_register_scomp(&faster), 0);
    EXPECT_STREQ(kcore_crypto_find("vexa")->cra_driver_name, "vexa-fast");
    EXPECT_STREQ(kcore_crypto_find("vexa-scomp")->cra_driver_name, "vexa-scomp");
    EXPECT_STREQ(kcore_crypto_find("vexa-slow")->cra_driver_name, "vexa-slow");
    EXPECT_EQ(crypto_register_scomp(&duplicate), -EEXIST);
    EXPECT_EQ(crypto_register_scomp(&faster), -EEXIST);
    // The module's algorithm plus the slow and fast ones; the two refused registrations added
    // nothing.
    EXPECT_EQ(kcore_crypto_algorithms(), 3u);
    crypto_unregister_scomp(&faster);
    crypto_unregister_scomp(&slower);
    // With the faster one gone, the plain name falls back to the module's algorithm.
    EXPECT_STREQ(kcore_crypto_find("vexa")->cra_driver_name, "vexa-scomp");
}

// A refused registration fails the load and leaves the library modules free
// to go.
TEST_F(vexa, RegistrationErrorFailsTheLoad) {
    // The module must give up its driver name before the squatter can take it; the two libraries
    // stay loaded.
    ASSERT_EQ(kcore_unload("vexa").error, 0);
    scomp_alg squatter{};
    squatter.compress = host_alg::never;
    squatter.decompress = host_alg::never;
    squatter.streams = {host_alg::context, host_alg::release};
    // A different algorithm name leaves the driver name as the only conflict, and lets the later
    // lookup of vexa return null if the failed load left nothing registered.
    std::snprintf(squatter.base.cra_name, sizeof(squatter.base.cra_name), "other");
    std::snprintf(squatter.base.cra_driver_name, sizeof(squatter.base.cra_driver_name),
                  "vexa-scomp");
    ASSERT_EQ(crypto_register_scomp(&squatter), 0);

    load_result r = kcore_load_file(module_path("vexa"));
    EXPECT_EQ(r.error, -EEXIST);
    EXPECT_EQ(kcore_find_module("vexa"), nullptr);
    EXPECT_EQ(kcore_crypto_find("vexa"), nullptr);
    // Only the squatter remains.
    EXPECT_EQ(kcore_crypto_algorithms(), 1u);
    crypto_unregister_scomp(&squatter);
    // Both unloads succeed only if the failed load dropped its hold on the modules it imports
    // from.
    EXPECT_EQ(kcore_unload("vexa_compress").error, 0);
    EXPECT_EQ(kcore_unload("vexa_decompress").error, 0);
}

TEST_F(vexa, NeedsBothLibraryModules) {
    struct Case {
        std::vector<const char *> first;
        const char *message;
    };
    // The message names the first missing import in the module's depends order, so with neither
    // library loaded it is vexa_compress.
    const Case cases[] = {
        {{}, "depends on vexa_compress, which is not loaded"},
        {{"vexa_compress"}, "depends on vexa_decompress, which is not loaded"},
        {{"vexa_decompress"}, "depends on vexa_compress, which is not loaded"},
    };
    for (const Case &c : cases) {
        // Drops the modules that SetUp loaded, so that only those listed in the case are present.
        kcore_reset();
        for (const char *name : c.first)
            ASSERT_EQ(kcore_load_file(module_path(name)).error, 0);
        load_result r = kcore_load_file(module_path("vexa"));
        EXPECT_EQ(r.error, -ENOENT);
        EXPECT_NE(r.message.find(c.message), std::string::npos) << r.message;
        EXPECT_EQ(kcore_crypto_algorithms(), 0u);
    }
}

TEST_F(vexa, RoundTripsThroughTheCryptoLayer) {
    std::string text = "vexa vexa vexa: Software Compression Algorithm for the crypto layer";
    std::vector<uint8_t> repeated = pseudo_random(600, 2);
    for (int i = 0; i < 4; ++i)
        repeated.insert(repeated.end(), repeated.begin(), repeated.begin() + 600);
    struct Case {
        const char *what;
        std::vector<uint8_t> input;
    };
    const Case cases[] = {
        {"empty", {}},
        {"one byte", {0x7f}},
        {"text", std::vector<uint8_t>(text.begin(), text.end())},
        {"zeros", std::vector<uint8_t>(4096, 0)},
        {"random", pseudo_random(10000, 4)},
        {"repeated block", repeated},
    };
    kcore_comp *tfm = transform();
    ASSERT_NE(tfm, nullptr);
    for (const Case &c : cases) {
        // Leaves room for input that does not shrink: 10000 random bytes need at most 10000 + 79 +
        // 4 = 10083, and this gives 10000 + 156 + 16 = 10172.
        std::vector<uint8_t> packed(c.input.size() + c.input.size() / 64 + 16);
        auto packed_length = static_cast<uint32_t>(packed.size());
        ASSERT_EQ(kcore_crypto_compress(tfm, c.input.data(), static_cast<uint32_t>(c.input.size()),
                                        packed.data(), &packed_length),
                  0)
            << c.what;
        EXPECT_LE(packed_length, packed.size()) << c.what;
        // The 8 spare bytes make the room differ from the true size, so the length check below
        // fails if the room is merely handed back.
        std::vector<uint8_t> unpacked(c.input.size() + 8);
        auto unpacked_length = static_cast<uint32_t>(unpacked.size());
        ASSERT_EQ(kcore_crypto_decompress(tfm, packed.data(), packed_length, unpacked.data(),
                                          &unpacked_length),
                  0)
            << c.what;
        ASSERT_EQ(unpacked_length, c.input.size()) << c.what;
        unpacked.resize(unpacked_length);
        EXPECT_EQ(unpacked, c.input) << c.what;
    }
    kcore_crypto_free(tfm);
}

TEST_F(vexa, CompressorAndDecompressorErrorsPassThrough) {
    kcore_comp *tfm = transform();
    ASSERT_NE(tfm, nullptr);
    std::vector<uint8_t> input = pseudo_random(500, 8);
    std::vector<uint8_t> out(1024);

    // Far too small for 500 pseudo-random bytes, so the codec's -ENOSPC has to travel back through
    // the module and the crypto layer.
    uint32_t room = 100;
    EXPECT_EQ(kcore_crypto_compress(tfm, input.data(), 500, out.data(), &room), -ENOSPC);
    EXPECT_EQ(room, 100u);  // unchanged on failure

    uint32_t packed_length = static_cast<uint32_t>(out.size());
    ASSERT_EQ(kcore_crypto_compress(tfm, input.data(), 500, out.data(), &packed_length), 0);
    std::vector<uint8_t> unpacked(500);
    // One byte less than the 500 declared in the packed header.
    uint32_t small = 499;
    EXPECT_EQ(kcore_crypto_decompress(tfm, out.data(), packed_length, unpacked.data(), &small),
              -ENOSPC);

    struct Case {
        const char *what;
        std::vector<uint8_t> input;
    };
    // Losing the last byte leaves the final token short of its data, whether it is a literal run
    // or a match. In the last case one byte has been produced when the match asks for distance 2.
    const Case malformed[] = {
        {"truncated stream", std::vector<uint8_t>(out.begin(), out.begin() + packed_length - 1)},
        {"short header", {1, 0}},
        {"distance before the start", {6, 0, 0, 0, 0x00, 'a', 0x80, 2, 0}},
    };
    for (const Case &c : malformed) {
        uint32_t length = static_cast<uint32_t>(unpacked.size());
        EXPECT_EQ(
            kcore_crypto_decompress(tfm, c.input.data(), static_cast<uint32_t>(c.input.size()),
                                    unpacked.data(), &length),
            -EINVAL)
            << c.what;
    }
    kcore_crypto_free(tfm);
}

// Each stream gets one 61,440-byte work area from the module; a failed one
// fails the transform with -ENOMEM and gives back the areas already made.
TEST_F(vexa, ContextAllocationFailureGivesEnomem) {
    // Moves the failure through each stream in turn: at 0 nothing has been made yet, while at the
    // last index all the earlier areas must be given back.
    for (uint32_t failing = 0; failing < kcore_crypto_streams; ++failing) {
        kcore_fail_allocation(failing);
        int error = 0;
        EXPECT_EQ(kcore_crypto_alloc("vexa", &error), nullptr);
        EXPECT_EQ(error, -ENOMEM) << failing;
        EXPECT_EQ(kcore_crypto_live_contexts(), 0u);
        EXPECT_EQ(kcore_memory_of("vexa").live_blocks, 0u) << failing;
    }
    // A normal allocation must work again after the failures, with exactly one work area per
    // stream and no extra bytes.
    kcore_comp *tfm = transform();
    ASSERT_NE(tfm, nullptr);
    EXPECT_EQ(kcore_crypto_live_contexts(), kcore_crypto_streams);
    EXPECT_EQ(kcore_memory_of("vexa").live_bytes, kcore_crypto_streams * work_area_size);
    kcore_crypto_free(tfm);
}

TEST_F(vexa, UnloadUnregistersAndFreesEveryContext) {
    kcore_comp *first = transform();
    kcore_comp *second = transform();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Two transforms share one set of contexts, so the count equals the streams of a single one.
    // It stays there after the first is freed and drops to 0 only with the last.
    EXPECT_EQ(kcore_crypto_live_contexts(), kcore_crypto_streams);
    EXPECT_EQ(kcore_unload("vexa").error, -EBUSY);           // transforms hold it
    EXPECT_EQ(kcore_unload("vexa_compress").error, -EBUSY);  // vexa imports from it
    kcore_crypto_free(first);
    EXPECT_EQ(kcore_crypto_live_contexts(), kcore_crypto_streams);
    kcore_crypto_free(second);
    EXPECT_EQ(kcore_crypto_live_contexts(), 0u);

    // vexa has to go first, because its imports pin both libraries; they can be unloaded once it
    // is gone.
    unload_report report = kcore_unload("vexa");
    EXPECT_EQ(report.error, 0);
    EXPECT_EQ(report.leaked_blocks, 0u);
    EXPECT_EQ(report.leftover_objects, 0u);
    EXPECT_EQ(kcore_crypto_find("vexa"), nullptr);
    EXPECT_EQ(kcore_memory_of("vexa").live_blocks, 0u);
    EXPECT_EQ(kcore_unload("vexa_compress").error, 0);
    EXPECT_EQ(kcore_unload("vexa_decompress").error, 0);
}

}  // namespace
