// The stand-in loader and its services, driven by real fixture module files
// built and signed by the module build.
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/kcore/kcore.h"
#include "host/kcore/loader_test_support.h"
#include "host/kcore/module_file.h"

namespace {

using namespace loader_test;

// A key and self-signed certificate the build never saw.
X509 *foreign_certificate(EVP_PKEY *key) {
    X509 *cert = X509_new();
    // The version field counts from zero, so 2 means X.509 v3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from now for 3600 seconds, so the certificate is current for the whole test and expiry
    // cannot be why it is refused.
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("someone else"), -1, -1, 0);
    // Issuer and subject are the same name, which together with signing by its own key makes the
    // certificate self-signed.
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_set_pubkey(cert, key);
    // Signing comes last because the signature covers the fields set above; changing one
    // afterwards would invalidate it. The certificate holds its own reference to the key, so the
    // caller frees both.
    X509_sign(cert, key, EVP_sha512());
    return cert;
}

// Wraps each test in a reset of the global loader state, so modules, log records and memory counts
// from one test cannot satisfy or upset the checks of the next.
class loader : public ::testing::Test {
protected:
    void SetUp() override {
        // In this style a death test runs its statement in a freshly started copy of the test
        // program, which replays the test up to that point. The parent's modules, locks and blocks
        // are not touched by what the child does.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        kcore_reset();
    }
    void TearDown() override { kcore_reset(); }

    // Loads the fixture and records a failure with the loader's message if that does not work. A
    // failed ASSERT_EQ returns only from this helper, so the calling test still runs on.
    void load_fixture(const std::string &arguments = "") {
        load_result r = kcore_load_file(module_path("kcore_fixture"), arguments);
        ASSERT_EQ(r.error, 0) << r.message;
    }
};

// Reads the metadata back through the loaded module, so it covers both what the build wrote and
// how the loader looks it up by tag.
TEST_F(loader, SignedModuleLoadsWithItsMetadata) {
    load_fixture();
    loaded_module *m = kcore_find_module("kcore_fixture");
    ASSERT_NE(m, nullptr);
    // The value 42 is the parameter's default, as no arguments were passed.
    EXPECT_TRUE(kcore_log_contains("fixture: answer=42"));
    EXPECT_EQ(kcore_modinfo(m, "description"), "Loader test fixture");
    EXPECT_EQ(kcore_modinfo(m, "alias"), "kcore-fixture");
    EXPECT_EQ(kcore_modinfo(m, "intree"), "Y");
    EXPECT_EQ(kcore_modinfo(m, "retpoline"), "Y");
    EXPECT_EQ(kcore_modinfo(m, "depends"), "");
    // The trailing space is part of the version magic; the comparison is exact, so dropping it on
    // either side fails.
    EXPECT_EQ(kcore_modinfo(m, "vermagic"),
              VELTO_KERNEL_RELEASE_TEXT " SMP preempt_rt mod_unload ");
    std::string version = kcore_modinfo(m, "srcversion");
    // Asserted before the character check, because an empty string would pass that check: it has
    // no character outside the set either.
    ASSERT_EQ(version.size(), 23u);
    EXPECT_EQ(version.find_first_not_of("0123456789ABCDEF"), std::string::npos) << version;
    // A tag may occur several times; the list is compared in order, one name:type entry per
    // parameter.
    EXPECT_EQ(kcore_modinfo_all(m, "parmtype"),
              (std::vector<std::string>{"answer:int", "leak:int", "init_result:int"}));
    EXPECT_EQ(kcore_modinfo_all(m, "parm")[0], "answer:Number reported at load");
}

// Each row gives an argument string, the expected load error and a log fragment that must appear.
// Accepted values are seen through the line the fixture's init prints, refused ones through the
// loader's complaint.
TEST_F(loader, ParametersComeFromTheLoadArguments) {
    struct Case {
        const char *arguments;
        int error;
        const char *log;
    };
    // Hexadecimal is accepted, so 0x10 is reported as 16, and so are negative numbers. An unknown
    // name is only logged and the load goes on, while a known name with a bad value fails it.
    // 99999999999 does not fit an int, whose largest value is 2147483647, and a bare name without
    // a value is refused too.
    const Case cases[] = {
        {"", 0, "fixture: answer=42"},
        {"answer=7", 0, "fixture: answer=7"},
        {"answer=0x10", 0, "fixture: answer=16"},
        {"answer=-3", 0, "fixture: answer=-3"},
        {"colour=blue answer=5", 0, "unknown parameter 'colour' ignored"},
        {"answer=abc", -EINVAL, "'abc' invalid for parameter 'answer'"},
        {"answer=99999999999", -EINVAL, "invalid for parameter 'answer'"},
        {"answer", -EINVAL, "invalid for parameter 'answer'"},
    };
    for (const Case &c : cases) {
        // Without the reset the copy from the previous row would still be loaded, and its log
        // lines could satisfy this row's check.
        kcore_reset();
        load_result r = kcore_load_file(module_path("kcore_fixture"), c.arguments);
        EXPECT_EQ(r.error, c.error) << c.arguments;
        EXPECT_TRUE(kcore_log_contains(c.log)) << c.arguments << "\n" << kcore_log_text();
        // The module must be present exactly when the load succeeded; a refused parameter may not
        // leave it half loaded.
        EXPECT_EQ(kcore_find_module("kcore_fixture") != nullptr, c.error == 0) << c.arguments;
    }
}

// A module file changed after signing, or carrying what the loader cannot
// link, is refused before any of its code runs and leaves nothing behind.
TEST_F(loader, RefusesBrokenModuleFiles) {
    std::vector<uint8_t> good = read_bytes(module_path("kcore_fixture"));
    ASSERT_GT(good.size(), 200u);
    // The split tells where the object ends and how long the signature is, which the edits below
    // need to hit a chosen part of the file.
    signature_split halves{};
    ASSERT_EQ(split_signed_file(good.data(), good.size(), &halves).error, 0);

    std::vector<uint8_t> tampered_code = good;
    tampered_code[0x40 + 8] ^= 0x01;  // inside the first section after the ELF header
    std::vector<uint8_t> tampered_signature = good;
    // Eight bytes before the end of the PKCS#7 block lies inside the signature value, so the
    // structure still parses and only the verification can fail.
    tampered_signature[halves.object_size + halves.pkcs7_size - 8] ^= 0x40;
    // Dropping the final newline is enough to break the match with the 28-byte magic string, so
    // the file counts as unsigned.
    std::vector<uint8_t> no_magic(good.begin(), good.end() - 1);
    // The trailer is 40 bytes: a 12-byte record and the 28-byte magic. Alone it still announces a
    // signature length, with no bytes in front of it to hold one.
    std::vector<uint8_t> only_trailer(good.end() - 40, good.end());
    std::vector<uint8_t> long_length = good;
    // The length is the last four bytes of the record, highest byte first, so this turns it into
    // more than two billion bytes.
    long_length[good.size() - 28 - 4] = 0x7f;  // top byte of the signature length
    std::vector<uint8_t> wrong_kind = good;
    wrong_kind[good.size() - 28 - 12 + 2] = 1;  // id_type other than PKCS#7

    struct Case {
        const char *what;
        std::vector<uint8_t> file;
        int error;
        const char *message;
    };
    // Messages are matched as fragments. The -ENODATA rows have no recognisable trailer, the
    // -EBADMSG rows have one whose length cannot be right, and the fixtures from the build carry
    // faults in the module itself.
    const Case cases[] = {
        {"tampered code", tampered_code, -EKEYREJECTED, "module signature does not verify"},
        {"tampered signature", tampered_signature, -EKEYREJECTED,
         "module signature does not verify"},
        {"unsigned", read_bytes(std::string(VELTO_MODULE_DIR) + "/kcore_fixture.unsigned.ko"),
         -ENODATA, "no signature trailer"},
        {"magic cut short", no_magic, -ENODATA, "no signature trailer"},
        {"trailer without data", only_trailer, -EBADMSG, "signature trailer is truncated"},
        {"length beyond the file", long_length, -EBADMSG, "signature trailer is truncated"},
        {"not PKCS#7", wrong_kind, -ENOPKG, "signature is not PKCS#7"},
        {"empty file", {}, -ENODATA, "no signature trailer"},
        {"foreign version magic", read_bytes(module_path("kcore_fixture_oldmagic")), -ENOEXEC,
         "version magic '0.9.0 SMP mod_unload ' should be '" VELTO_KERNEL_RELEASE_TEXT
         " SMP preempt_rt mod_unload '"},
        {"unresolved import", read_bytes(module_path("kcore_fixture_unresolved")), -ENOENT,
         "Unknown symbol velto_missing_service"},
        {"GOT-relative relocation", read_bytes(module_path("kcore_fixture_gotpcrel")), -ENOEXEC,
         "unsupported relocation type 42 (R_X86_64_REX_GOTPCRELX)"},
        {"constructor section", read_bytes(module_path("kcore_fixture_ctor")), -ENOEXEC,
         "constructor section .init_array is not allowed"},
    };
    for (const Case &c : cases) {
        kcore_reset();
        // The image is passed as bytes, so the altered copies need no files on disk.
        load_result r = kcore_load_image(c.file, "broken.ko");
        EXPECT_EQ(r.error, c.error) << c.what << ": " << r.message;
        EXPECT_NE(r.message.find(c.message), std::string::npos) << c.what << ": " << r.message;
        // The reason must reach the log as well as the result, and the three checks after it show
        // that no module came of the attempt.
        EXPECT_TRUE(kcore_log_contains(c.message)) << c.what;
        EXPECT_EQ(r.module, nullptr) << c.what;
        EXPECT_TRUE(kcore_modules_empty()) << c.what;
    }
}

// Only a SHA-512 signature by the build's key is accepted; the helper's own
// signature with the build key shows the refusals are about key and digest.
TEST_F(loader, SignatureMustComeFromTheBuildKeyWithSha512) {
    std::vector<uint8_t> file = read_bytes(module_path("kcore_fixture"));
    signature_split halves{};
    ASSERT_EQ(split_signed_file(file.data(), file.size(), &halves).error, 0);
    // Cuts the signature and trailer off, leaving the bare object to be signed again in each case
    // below.
    std::vector<uint8_t> object(halves.object, halves.object + halves.object_size);

    EVP_PKEY *build_key = read_key(VELTO_SIGNING_KEY);
    X509 *build_cert = read_cert(VELTO_MODULE_CERT);
    // A freshly made P-384 key, so its signature is well formed but comes from a key the loader
    // has no certificate for.
    EVP_PKEY *other_key = EVP_EC_gen("P-384");
    X509 *other_cert = foreign_certificate(other_key);
    ASSERT_NE(build_key, nullptr);
    ASSERT_NE(build_cert, nullptr);
    ASSERT_NE(other_cert, nullptr);

    struct Case {
        const char *what;
        EVP_PKEY *key;
        X509 *cert;
        const EVP_MD *digest;
        int error;
        const char *message;
    };
    // The first row is the control: same helper, right key, right digest. Each other row changes
    // one thing from it, the digest or the signer. An empty message matches whatever text the
    // result holds.
    const Case cases[] = {
        {"build key, SHA-512", build_key, build_cert, EVP_sha512(), 0, ""},
        {"build key, SHA-256", build_key, build_cert, EVP_sha256(), -EKEYREJECTED, "SHA-512"},
        {"foreign key", other_key, other_cert, EVP_sha512(), -EKEYREJECTED, "does not verify"},
    };
    for (const Case &c : cases) {
        kcore_reset();
        std::vector<uint8_t> signed_file = sign_object(object, c.key, c.cert, c.digest);
        // An empty result from the helper means that signing failed, which would otherwise look
        // like a refusal by the loader.
        ASSERT_FALSE(signed_file.empty()) << c.what;
        load_result r = kcore_load_image(signed_file, "resigned.ko");
        EXPECT_EQ(r.error, c.error) << c.what << ": " << r.message;
        EXPECT_NE(r.message.find(c.message), std::string::npos) << c.what << ": " << r.message;
    }
    // The cases above hold plain pointers to these objects, so they are released only after the
    // loop.
    X509_free(other_cert);
    EVP_PKEY_free(other_key);
    X509_free(build_cert);
    EVP_PKEY_free(build_key);
}

// Covers two refusals that do not depend on the file's contents: a name already loaded, and a
// certificate that cannot be read.
TEST_F(loader, RefusesASecondCopyAndAMissingCertificate) {
    load_fixture();
    load_result again = kcore_load_file(module_path("kcore_fixture"));
    EXPECT_EQ(again.error, -EEXIST);
    // Unloads the first copy, so that the next load cannot be refused for being a duplicate.
    kcore_reset();
    kcore_set_certificate("/nonexistent/cert.pem");
    load_result r = kcore_load_file(module_path("kcore_fixture"));
    // Put back before the result is checked, so that later loads use the build's certificate again
    // whatever the outcome here.
    kcore_set_certificate(VELTO_MODULE_CERT);
    EXPECT_EQ(r.error, -ENOKEY);
}

// Compares a clean unload with one where the leak parameter makes the fixture keep its block. A
// leak is reported in the result and the log, but the unload itself still succeeds.
TEST_F(loader, UnloadReportsWhatCleanupLeft) {
    struct Case {
        const char *arguments;
        uint64_t leaked_bytes;
        uint32_t leaked_blocks;
    };
    const Case cases[] = {{"", 0, 0}, {"leak=1", 100, 1}};
    for (const Case &c : cases) {
        kcore_reset();
        load_fixture(c.arguments);
        // The fixture holds one 100-byte block while loaded; with leak=1 that is the block the
        // report counts.
        EXPECT_EQ(kcore_memory_of("kcore_fixture").live_blocks, 1u);
        unload_report report = kcore_unload("kcore_fixture");
        EXPECT_EQ(report.error, 0);
        EXPECT_EQ(report.leaked_bytes, c.leaked_bytes) << c.arguments;
        EXPECT_EQ(report.leaked_blocks, c.leaked_blocks) << c.arguments;
        // Checked in both directions: the leak line must appear in the leaking case and must be
        // absent in the clean one.
        EXPECT_EQ(kcore_log_contains("leaked 100 bytes in 1 blocks"), c.leaked_blocks != 0);
        EXPECT_TRUE(kcore_log_contains("fixture: unloaded"));
        EXPECT_EQ(kcore_find_module("kcore_fixture"), nullptr);
        // Zero even after a leak, so a later load of the same name starts with an empty account.
        EXPECT_EQ(kcore_memory_of("kcore_fixture").live_blocks, 0u);
    }
    // The last pass of the loop already unloaded the module, so there is nothing left under that
    // name.
    EXPECT_EQ(kcore_unload("kcore_fixture").error, -ENOENT);
}

TEST_F(loader, FailedInitUnloadsAndReportsLeaks) {
    // The init_result parameter sets what the fixture's init returns, and that number must come
    // back unchanged as the load error.
    load_result r = kcore_load_file(module_path("kcore_fixture"), "init_result=-19");
    EXPECT_EQ(r.error, -19);
    EXPECT_EQ(kcore_find_module("kcore_fixture"), nullptr);
    EXPECT_TRUE(kcore_log_contains("init_module failed with error -19"));
    // The fixture's init keeps its block when it fails.
    EXPECT_TRUE(kcore_log_contains("kcore_fixture: leaked 100 bytes in 1 blocks"));
}

// The module a user links against stays loaded while the user is, whether
// the user's metadata names it or only its imports do.
TEST_F(loader, ModulesLinkAgainstEachOthersExports) {
    struct Case {
        const char *user;
        const char *refusal_alone;
    };
    // The first user is refused by its declared dependency, the second by the first import that
    // cannot be resolved. The second fragment stops at the common prefix, so it does not matter
    // which symbol is reported.
    const Case cases[] = {
        {"kcore_fixture_user", "depends on kcore_fixture, which is not loaded"},
        {"kcore_fixture_undeclared", "Unknown symbol fixture_"},
    };
    for (const Case &c : cases) {
        kcore_reset();
        // Right after the reset the fixture is not loaded, so the user must be refused on its own
        // first.
        load_result alone = kcore_load_file(module_path(c.user));
        EXPECT_EQ(alone.error, -ENOENT) << c.user;
        EXPECT_NE(alone.message.find(c.refusal_alone), std::string::npos)
            << c.user << ": " << alone.message;

        load_fixture();
        load_result user = kcore_load_file(module_path(c.user));
        ASSERT_EQ(user.error, 0) << c.user << ": " << user.message;
        // The line is printed by the user's init with values obtained through the fixture's
        // exports, so it shows that the links work and not merely that they resolved.
        EXPECT_TRUE(kcore_log_contains("fixture_user: 2+3=5 counter=7")) << c.user;
        // Refused while the user is loaded, and the fixture must still be there afterwards. Once
        // the user is gone the same call succeeds, which shows that the hold is released with it.
        EXPECT_EQ(kcore_unload("kcore_fixture").error, -EBUSY) << c.user;
        EXPECT_NE(kcore_find_module("kcore_fixture"), nullptr) << c.user;
        EXPECT_EQ(kcore_unload(c.user).error, 0) << c.user;
        EXPECT_EQ(kcore_unload("kcore_fixture").error, 0) << c.user;
    }
}

// Follows one debug site through off, on and off again, calling the same function each time and
// looking at the log.
TEST_F(loader, DynamicDebugSwitchesPerFunction) {
    load_fixture();
    auto *apply = symbol<int(int, int, int)>("kcore_fixture", "fixture_apply");
    ASSERT_NE(apply, nullptr);
    // The first argument picks the operation: 1 subtracts, giving 5 - 2 = 3, and 0 adds, giving 5
    // + 2 = 7 below.
    EXPECT_EQ(apply(1, 5, 2), 3);  // through the table of operations
    EXPECT_FALSE(kcore_log_contains("apply 1 to 5 and 2"));

    // The return value counts the sites that matched, so an unknown function gives 0 and does not
    // change anything.
    EXPECT_EQ(kcore_dynamic_debug("kcore_fixture", "no_such_function", true), 0u);
    EXPECT_EQ(kcore_dynamic_debug("kcore_fixture", "fixture_apply", true), 1u);
    EXPECT_EQ(apply(0, 5, 2), 7);
    ASSERT_FALSE(kcore_log().empty());
    EXPECT_EQ(kcore_log().back().level, 7);
    EXPECT_EQ(kcore_log().back().prefix, "kcore_fixture");
    EXPECT_EQ(kcore_log().back().text, "apply 0 to 5 and 2\n");

    // An empty function name selects every site of the module; the count of 1 means the fixture
    // has a single one.
    EXPECT_EQ(kcore_dynamic_debug("kcore_fixture", "", false), 1u);
    // Cleared so that an empty log afterwards proves the call printed nothing.
    kcore_log_clear();
    EXPECT_EQ(apply(0, 1, 1), 2);
    EXPECT_TRUE(kcore_log().empty());
}

TEST_F(loader, AllocationsArePoisonedCountedAndCanFail) {
    load_fixture();
    auto *allocate = symbol<uint8_t *(uint32_t, int)>("kcore_fixture", "fixture_allocate");
    auto *release = symbol<void(void *)>("kcore_fixture", "fixture_free");
    ASSERT_NE(allocate, nullptr);
    ASSERT_NE(release, nullptr);

    struct Case {
        uint32_t size;
        int zeroed;
        uint8_t fill;
    };
    // Fresh blocks must be filled with the poison byte unless zeroing was asked for. The sizes run
    // from a single byte to 9000, more than two 4096-byte pages.
    const Case cases[] = {
        {1, 0, kcore_poison_fresh}, {64, 1, 0}, {9000, 0, kcore_poison_fresh}, {9000, 1, 0}};
    for (const Case &c : cases) {
        uint8_t *block = allocate(c.size, c.zeroed);
        ASSERT_NE(block, nullptr);
        // Two blocks: the 100-byte one the fixture holds since its init, and this one. For size 64
        // the live bytes must be 100 + 64 = 164.
        EXPECT_EQ(kcore_memory_of("kcore_fixture").live_blocks, 2u);
        EXPECT_EQ(kcore_memory_of("kcore_fixture").live_bytes, 100u + c.size);
        for (uint32_t i = 0; i < c.size; ++i)
            ASSERT_EQ(block[i], c.fill) << c.size << " at " << i;
        release(block);
    }

    // The argument is the number of allocations to let through first: with 1, the first succeeds,
    // the second returns null and the third succeeds again, so the failure happens once.
    kcore_fail_allocation(1);
    uint8_t *first = allocate(16, 0);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(allocate(16, 0), nullptr);
    uint8_t *third = allocate(16, 0);
    EXPECT_NE(third, nullptr);
    release(first);
    release(third);
    // Back to the fixture's own block, so the failed allocation was not counted.
    EXPECT_EQ(kcore_memory_of("kcore_fixture").live_blocks, 1u);
}

// Each statement dies in a child process, so the damaged or twice released block never exists in
// the parent. The strings are patterns matched against what the child writes to stderr.
TEST_F(loader, MemoryMisuseAborts) {
    load_fixture();
    auto *allocate = symbol<uint8_t *(uint32_t, int)>("kcore_fixture", "fixture_allocate");
    auto *release = symbol<void(void *)>("kcore_fixture", "fixture_free");
    // Index 10 is the first byte past a 10-byte block, the smallest possible overrun.
    EXPECT_DEATH(
        {
            uint8_t *block = allocate(10, 0);
            block[10] = 1;
            release(block);
        },
        "was written past its end");
    EXPECT_DEATH(
        {
            uint8_t *block = allocate(10, 0);
            release(block);
            release(block);
        },
        "not a live block");
}

TEST_F(loader, LockMisuseAborts) {
    load_fixture();
    auto *lock_twice = symbol<void()>("kcore_fixture", "fixture_lock_twice");
    auto *lock = symbol<void()>("kcore_fixture", "fixture_lock");
    auto *unlock = symbol<void()>("kcore_fixture", "fixture_unlock");
    auto *sleep_irqs_off = symbol<void()>("kcore_fixture", "fixture_sleep_with_interrupts_off");
    ASSERT_NE(lock_twice, nullptr);
    ASSERT_NE(sleep_irqs_off, nullptr);

    lock();
    unlock();  // the sound order passes
    EXPECT_DEATH(lock_twice(), "recursive locking in rt_spin_lock");
    // The lock is taken as the current task and released after switching to task 2, so ownership
    // is what fails here, not the state of the lock.
    EXPECT_DEATH(
        {
            lock();
            kcore_set_current_task(2);
            unlock();
        },
        "mutex_unlock of .* by task 2, which does not hold it");
    // Nobody holds the lock here: the pair above released it, and the death tests locked it only
    // in their own processes.
    EXPECT_DEATH(unlock(), "which does not hold it");
    EXPECT_DEATH(sleep_irqs_off(), "sleeping function called with interrupts off: msleep");
    // Interrupts were turned off in the child alone, so the parent must still have them on.
    EXPECT_TRUE(kcore_interrupts_enabled());
}

TEST_F(loader, DelaysAdvanceTheVirtualClock) {
    load_fixture();
    auto *delay = symbol<void(uint32_t, uint32_t)>("kcore_fixture", "fixture_delay");
    ASSERT_NE(delay, nullptr);
    struct Case {
        uint32_t milliseconds;
        uint32_t microseconds;
        uint64_t nanoseconds;
    };
    // Milliseconds and microseconds add up: 3 ms and 5 us are 3000000 + 5000 = 3005000 ns. Exact
    // equality is possible because the clock moves by the requested delay and not by elapsed time.
    const Case cases[] = {{0, 0, 0}, {0, 1, 1000}, {3, 5, 3005000}, {20, 0, 20000000}};
    for (const Case &c : cases) {
        // The clock is not reset between cases, so only the difference counts.
        uint64_t before = kcore_clock_ns();
        delay(c.milliseconds, c.microseconds);
        EXPECT_EQ(kcore_clock_ns() - before, c.nanoseconds)
            << c.milliseconds << " ms " << c.microseconds << " us";
    }
}

// The build's check of unsigned objects shares the loader's rules.
TEST_F(loader, BuildCheckRefusesWhatTheLoaderRefuses) {
    struct Case {
        const char *module;
        int error;
        const char *message;
    };
    // The plain fixture is the control that must pass; the other two expect the same error codes
    // and reasons as the loader gives for their signed forms.
    const Case cases[] = {
        {"kcore_fixture", 0, ""},
        {"kcore_fixture_ctor", -ENOEXEC, "constructor section .init_array"},
        {"kcore_fixture_gotpcrel", -ENOEXEC, "unsupported relocation type 42"},
    };
    for (const Case &c : cases) {
        file_check r = kcore_check_object(
            read_bytes(std::string(VELTO_MODULE_DIR) + "/" + c.module + ".unsigned.ko"));
        EXPECT_EQ(r.error, c.error) << c.module << ": " << r.message;
        EXPECT_NE(r.message.find(c.message), std::string::npos) << c.module << ": " << r.message;
    }
}

TEST_F(loader, TrailerLayout) {
    // Four different bytes in the length make its byte order visible: the record must end in 01 02
    // 03 04, highest byte first. The 2 in the record's third byte is the id type for PKCS#7.
    std::vector<uint8_t> trailer = kcore_signature_trailer(0x01020304);
    ASSERT_EQ(trailer.size(), 40u);
    const uint8_t record[12] = {0, 0, 2, 0, 0, 0, 0, 0, 0x01, 0x02, 0x03, 0x04};
    EXPECT_EQ(std::memcmp(trailer.data(), record, sizeof(record)), 0);
    EXPECT_EQ(std::string(trailer.begin() + 12, trailer.end()), "~Module signature appended~\n");

    std::vector<uint8_t> file = read_bytes(module_path("kcore_fixture"));
    signature_split halves{};
    ASSERT_EQ(split_signed_file(file.data(), file.size(), &halves).error, 0);
    // Object, signature and 40-byte trailer must account for the entire file, with no gap or
    // overlap.
    EXPECT_EQ(halves.object_size + halves.pkcs7_size + 40, file.size());
    EXPECT_EQ(halves.pkcs7[0], 0x30);  // a DER SEQUENCE
}

}  // namespace
