// core loaded from its signed module file with the c2port_client test module,
// whose ports are target models of the C2 bench: the class and its files, the
// wire protocol and flash programming, injected target faults, and ports used
// by several tasks at once.
#include "drivers/misc/c2port/c2port.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host/kcore/kcore.h"
#include "host/kcore/kcore_class.h"
#include "host/kcore/tasks.h"
#include "tests/c2target/c2_bench.h"
#include "tests/c2target/c2_wires.h"

namespace {

using c2_target::fault;

// These repeat the default `block_size` and `blocks_num` of the c2port_client module, as most
// tests load it without arguments; 512 x 32 gives the 16384 bytes the size checks expect. Changing
// a default there means changing it here.
constexpr uint32_t block_size = 512;
constexpr uint32_t blocks_num = 32;
constexpr uint32_t flash_size = block_size * blocks_num;

// "core" becomes the module directory followed by "/core.ko"; VELTO_MODULE_DIR has to be a string
// literal set by the build.
std::string module_path(const std::string &name) {
    return std::string(VELTO_MODULE_DIR) + "/" + name + ".ko";
}

// A failure is folded into the text, as "error " and the negative number, so that one comparison
// with the expected contents also catches a refused read and shows its error.
std::string read(const std::string &path) {
    attr_read_result r = kcore_attr_read(path);
    return r.result < 0 ? "error " + std::to_string(r.result) : r.text;
}

// Returns the number of bytes the handler took, or a negative error, so a successful write of
// "0\n" gives 2 and not 0.
int64_t write(const std::string &path, const std::string &text) {
    return kcore_attr_write(path, text);
}

// The same size and seed give the same bytes on each run, so a failure can be repeated. Seeds are
// multiplied by a large constant to set neighbouring ones far apart.
std::vector<uint8_t> pattern(uint32_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    uint32_t x = seed * 2654435761u + 1;
    for (uint8_t &b : bytes) {
        // The arithmetic wraps modulo 2^32 by design. Bits 16 to 23 are used because the low bits
        // of such a generator repeat quickly: bit 0 just alternates between 0 and 1.
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return bytes;
}

// Writes `bytes` at `offset` and reads them back through "flash_data", in
// the 128-byte calls the port takes; false at the first short or failed call.
bool write_flash(const std::string &port, uint32_t offset, const std::vector<uint8_t> &bytes) {
    // 300 bytes go out as calls of 128, 128 and 44. The `std::min` keeps the last chunk from
    // running past the end of `bytes`; an empty vector makes no call and counts as success.
    for (uint32_t at = 0; at < bytes.size(); at += 128) {
        std::vector<uint8_t> chunk(bytes.begin() + at,
                                   bytes.begin() + std::min<size_t>(at + 128, bytes.size()));
        // The port may take fewer bytes than offered, for example at the end of flash, so the
        // result is compared with the chunk's size and not just tested for an error.
        if (kcore_attr_write_at(port + "/flash_data", offset + at, chunk) !=
            static_cast<int64_t>(chunk.size()))
            return false;
    }
    return true;
}

// The reading half of the pair. `out` is emptied first and then grows chunk by chunk, so after a
// false return it holds the bytes read before the call that failed.
bool read_flash(const std::string &port, uint32_t offset, uint32_t size,
                std::vector<uint8_t> *out) {
    out->clear();
    std::vector<uint8_t> chunk;
    for (uint32_t at = 0; at < size; at += 128) {
        uint32_t want = std::min<uint32_t>(128, size - at);
        // `want` is widened to the signed 64-bit result type for this comparison, so a negative
        // error stays negative and differs from it. `chunk` is reused, which relies on each call
        // replacing its contents.
        if (kcore_attr_read_at(port + "/flash_data", offset + at, want, &chunk) != want)
            return false;
        out->insert(out->end(), chunk.begin(), chunk.end());
    }
    return true;
}

// Each test starts with both modules freshly loaded and one port, c2port0, on bench target 0.
// Tests reach the driver through its files, through the client's exported functions, or through
// core's registration functions directly, and the bench targets record what happened on the wires.
class c2port : public ::testing::Test {
protected:
    // Tests that need other module arguments or another target call `start` again in their body,
    // which discards this first load.
    void SetUp() override { start(); }

    // All bench targets are checked, registered or not, so any test fails if the driver broke the
    // wire protocol on the way. A test that provokes violations on purpose has to clear them
    // before it ends.
    void TearDown() override {
        for (int port = 0; port < c2_bench_ports; ++port) {
            EXPECT_EQ(c2_bench::target(port).violations, std::vector<std::string>{})
                << "target " << port;
        }
        kcore_reset();
    }

    // The order matters: the reset drops modules from an earlier start, the bench must be in place
    // before the client drives its wires, and core comes before the client, whose load already
    // calls core's registration. A failed ASSERT here leaves this function only; the calling test
    // goes on.
    void start(const std::string &client_arguments = "",
               const c2_target::config &cfg = c2_target::config{}) {
        kcore_reset();
        c2_bench::install();
        c2_bench::reset(cfg);
        load_result core = kcore_load_file(module_path("core"));
        ASSERT_EQ(core.error, 0) << core.message;
        load_result client = kcore_load_file(module_path("c2port_client"), client_arguments);
        ASSERT_EQ(client.error, 0) << client.message;
        core_module = core.module;
        client_module = client.module;
    }

    // `F` is the function's type, such as `int(int)`. The symbol carries no type, so nothing
    // checks that `F` matches the definition in the client; change both together. The lookup is
    // made anew for each call because `start` may have replaced the module.
    template <typename F>
    F *client_symbol(const char *name) {
        return reinterpret_cast<F *>(const_cast<void *>(kcore_module_symbol(client_module, name)));
    }

    // The argument of these three is the bench index, which is not the port's id: index 2 can well
    // get id 0. Adding an index that is out of range or already in use gives -EINVAL, and asking
    // for the id of an empty index gives -1.
    int add_port(int index) { return client_symbol<int(int)>("c2port_client_add")(index); }
    void remove_port(int index) { client_symbol<void(int)>("c2port_client_remove")(index); }
    int port_id(int index) { return client_symbol<int(int)>("c2port_client_id")(index); }

    // Registers with core directly, behind the client's back, so unloading the client does not
    // remove such a port and the test must call `unregister_port`. The device refers to `ops` by
    // pointer, as the client's own `index_of` relies on, so the record has to outlive the device.
    c2port_device *register_port(const char *name, const c2port_ops *ops) {
        auto *reg = reinterpret_cast<c2port_device *(*)(const char *, const c2port_ops *, void *)>(
            const_cast<void *>(kcore_module_symbol(core_module, "c2port_device_register")));
        return reg(name, ops, nullptr);
    }

    void unregister_port(c2port_device *dev) {
        auto *unreg = reinterpret_cast<void (*)(c2port_device *)>(
            const_cast<void *>(kcore_module_symbol(core_module, "c2port_device_unregister")));
        unreg(dev);
    }

    // "access" and "flash_access" on, as a programmer would start.
    void enable(const std::string &port = "c2port0") {
        // Access has to come first: with it off, the write to "flash_access" is refused with
        // -EBUSY.
        ASSERT_EQ(write(port + "/access", "1"), 1);
        ASSERT_EQ(write(port + "/flash_access", "1"), 1);
    }

    // Both are set at the end of a successful `start` and go stale at the next `kcore_reset`, so
    // they must not be used between a reset and the next start.
    loaded_module *core_module = nullptr;
    loaded_module *client_module = nullptr;
};

// Host-side operations for registrations made by the tests themselves; they
// drive no wires.
void no_access(c2port_device *, int) {}
void no_dir(c2port_device *, int) {}
int no_get(c2port_device *) {
    return 0;
}
void no_set(c2port_device *, int) {}

// All five operations are filled in, since registration refuses a record with one missing; tests
// of that refusal clear one of them afterwards. `no_set` serves both the data and the clock wire,
// as the two have the same signature.
c2port_ops host_ops(uint16_t bs = 512, uint16_t n = 32) {
    return {bs, n, no_access, no_dir, no_get, no_set, no_set};
}

// ---- The class, registration and the plain files ----

TEST_F(c2port, PortShowsItsFilesWithTheirModes) {
    EXPECT_EQ(kcore_modinfo(core_module, "description"), "Tessal Labs C2 port support v. 0.51.0");
    EXPECT_EQ(kcore_class_devices("c2port"), std::vector<std::string>{"c2port0"});
    // The vectors are compared whole, so the order of the files counts as well as their names and
    // modes. "raw" marks the one file that is read and written at an offset.
    const std::vector<std::string> files = {
        "name 0444",        "flash_blocks_num 0444", "flash_block_size 0444",
        "flash_size 0444",  "access 0644",           "reset 0200",
        "dev_id 0444",      "rev_id 0444",           "flash_access 0644",
        "flash_erase 0200", "flash_data 0644 raw"};
    EXPECT_EQ(kcore_attr_list("c2port0"), files);
    EXPECT_EQ(read("c2port0/name"), "bench port 0\n");
    EXPECT_EQ(read("c2port0/flash_blocks_num"), "32\n");
    EXPECT_EQ(read("c2port0/flash_block_size"), "512\n");
    EXPECT_EQ(read("c2port0/flash_size"), "16384\n");
    EXPECT_EQ(kcore_attr_size("c2port0/flash_data"), 16384);
    EXPECT_EQ(read("c2port0/access"), "0\n");
    EXPECT_EQ(read("c2port0/flash_access"), "0\n");
    EXPECT_TRUE(kcore_log_contains("Tessal Labs C2 port support v. 0.51.0"));
    EXPECT_TRUE(kcore_log_contains("C2 port bench port 0 added\n"));
    EXPECT_TRUE(
        kcore_log_contains("bench port 0 flash has 32 blocks x 512 bytes (16384 bytes total)\n"));
    // The client was told to release the wires, and nothing moved on them.
    EXPECT_FALSE(c2_bench::target(0).wires_taken);
    // No strobe means that registering the port did not clock the target at all.
    EXPECT_EQ(c2_bench::target(0).strobes, 0u);

    // The modes hold whatever the handlers would do.
    EXPECT_EQ(kcore_attr_read("c2port0/reset").result, -EACCES);
    EXPECT_EQ(kcore_attr_read("c2port0/flash_erase").result, -EACCES);
    EXPECT_EQ(write("c2port0/name", "x"), -EACCES);
    EXPECT_EQ(write("c2port0/dev_id", "1"), -EACCES);
    EXPECT_EQ(write("c2port0/nothing", "1"), -ENOENT);
}

// The sizes are 16-bit numbers, so their product needs care: 512 x 128 = 65536 no longer fits 16
// bits, and 65535 x 65535 = 4294836225 exceeds a signed 32-bit int, to which both factors are
// promoted, but fits an unsigned one.
TEST_F(c2port, FlashSizeIsTheProductWithoutOverflow) {
    struct Case {
        uint16_t block_size, blocks_num;
        const char *shown;
    };
    const Case cases[] = {{512, 128, "65536\n"}, {65535, 65535, "4294836225\n"}, {0, 7, "0\n"}};
    for (const Case &c : cases) {
        c2port_ops ops = host_ops(c.block_size, c.blocks_num);
        c2port_device *dev = register_port("sized", &ops);
        ASSERT_FALSE(is_err(dev));
        // The name is built from the id the driver gave, as c2port0 already belongs to the
        // client's port.
        std::string name = "c2port" + std::to_string(dev->id);
        EXPECT_EQ(read(name + "/flash_size"), c.shown);
        // One factor is widened before the multiplication, so that the expected value does not
        // itself overflow an int.
        EXPECT_EQ(kcore_attr_size(name + "/flash_data"),
                  static_cast<int64_t>(c.block_size) * c.blocks_num);
        unregister_port(dev);
    }
}

TEST_F(c2port, RegistrationRefusesMissingOperationsBeforeAllocating) {
    struct Case {
        const char *missing;
        void (*clear)(c2port_ops *);
    };
    const Case cases[] = {
        {"access", [](c2port_ops *o) { o->access = nullptr; }},
        {"c2d_dir", [](c2port_ops *o) { o->c2d_dir = nullptr; }},
        {"c2ck_set", [](c2port_ops *o) { o->c2ck_set = nullptr; }},
        {"c2d_get", [](c2port_ops *o) { o->c2d_get = nullptr; }},
        {"c2d_set", [](c2port_ops *o) { o->c2d_set = nullptr; }},
    };
    // The total counts blocks that have been freed again too, so it shows a registration that
    // allocates first and cleans up after noticing the missing operation; the number of live
    // blocks would not.
    uint64_t allocations = kcore_memory_of("core").total_allocations;
    for (const Case &c : cases) {
        c2port_ops ops = host_ops();
        c.clear(&ops);
        // Registration reports failure through an error value packed into the pointer, which
        // `ptr_err` unpacks; the returned pointer must not be followed here.
        EXPECT_EQ(ptr_err(register_port("broken", &ops)), -EINVAL) << c.missing;
    }
    EXPECT_EQ(ptr_err(register_port("no ops", nullptr)), -EINVAL);
    EXPECT_EQ(kcore_memory_of("core").total_allocations, allocations);
    EXPECT_EQ(kcore_class_devices("c2port"), std::vector<std::string>{"c2port0"});
    unregister_port(nullptr);  // ignored
}

// Registration is broken at three successive steps, and after each one the memory and the class
// must look as if it had never been tried.
TEST_F(c2port, FailedRegistrationLeavesNothingBehind) {
    struct Case {
        const char *what;
        void (*inject)();
        int error;
    };
    const Case cases[] = {
        {"no memory", [] { kcore_fail_allocation(); }, -ENOMEM},
        {"id allocation", [] { kcore_class_fail_next(kcore_class_step::idr_alloc, -ENOSPC); },
         -ENOSPC},
        {"device creation", [] { kcore_class_fail_next(kcore_class_step::device_create, -ENOMEM); },
         -ENOMEM},
    };
    memory_account before = kcore_memory_of("core");
    for (const Case &c : cases) {
        c.inject();
        // Index 1 can be used in each row because the client fills its slot only after a
        // successful registration.
        EXPECT_EQ(add_port(1), c.error) << c.what;
        // Live blocks are compared here, not total allocations, since a failure at a later step
        // may have allocated memory and released it again.
        EXPECT_EQ(kcore_memory_of("core").live_blocks, before.live_blocks) << c.what;
        EXPECT_EQ(kcore_class_devices("c2port"), std::vector<std::string>{"c2port0"}) << c.what;
    }
    // No id was kept by the failures.
    ASSERT_EQ(add_port(1), 0);
    // Id 1 is still the lowest free one. Had the device creation failure kept the id it had been
    // given, this port would have got 2.
    EXPECT_EQ(port_id(1), 1);
}

TEST_F(c2port, ClassCreationFailureFailsTheLoad) {
    // SetUp has already loaded core, so that load is dropped first; the injected failure then hits
    // the class creation of the load below.
    kcore_reset();
    kcore_class_fail_next(kcore_class_step::class_create, -ENOMEM);
    load_result r = kcore_load_file(module_path("core"));
    EXPECT_EQ(r.error, -ENOMEM);
    EXPECT_TRUE(kcore_log_contains("c2port: failed to allocate class\n"));
    EXPECT_FALSE(kcore_class_exists("c2port"));
}

TEST_F(c2port, LongNamesAreCutTo31Characters) {
    c2port_ops ops = host_ops();
    // Forty characters, of which the first 31 end at "u": ten digits and 21 letters. The shortened
    // name must appear in the file as well as in the log.
    const std::string forty = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
    c2port_device *dev = register_port(forty.c_str(), &ops);
    ASSERT_FALSE(is_err(dev));
    EXPECT_EQ(read("c2port1/name"), forty.substr(0, 31) + "\n");
    unregister_port(dev);
    EXPECT_TRUE(kcore_log_contains("C2 port " + forty.substr(0, 31) + " removed\n"));
}

// Ids and bench indexes part company here: ports 0 and 1 get ids 0 and 1, removing port 0 frees id
// 0, and port 2 then takes it. The name read from c2port0 proves that the new device answers, not
// remains of the old.
TEST_F(c2port, IdsAreTheLowestFreeAndReusedAfterUnregistration) {
    ASSERT_EQ(add_port(1), 0);
    EXPECT_EQ(port_id(0), 0);
    EXPECT_EQ(port_id(1), 1);
    remove_port(0);
    EXPECT_EQ(kcore_class_devices("c2port"), std::vector<std::string>{"c2port1"});
    EXPECT_EQ(read("c2port0/name"), "error " + std::to_string(-ENOENT));
    ASSERT_EQ(add_port(2), 0);
    EXPECT_EQ(port_id(2), 0);
    EXPECT_EQ(read("c2port0/name"), "bench port 2\n");
    // Unloading the client unregisters its ports; nothing is left over.
    unload_report client = kcore_unload("c2port_client");
    EXPECT_EQ(client.leaked_blocks, 0u);
    // Checked between the two unloads, while core is still loaded: by now the client's cleanup has
    // unregistered its ports, so core should hold no memory for any of them.
    EXPECT_EQ(kcore_memory_of("core").live_blocks, 0u);
    EXPECT_TRUE(kcore_class_devices("c2port").empty());
    unload_report core = kcore_unload("core");
    EXPECT_EQ(core.leftover_objects, 0u);
    EXPECT_EQ(core.leaked_blocks, 0u);
}

// The clock level is set high before the wires are handed over, since a clock that stays low
// resets the target. Releasing needs the one call and leaves the levels alone.
TEST_F(c2port, AccessHandsTheWiresOverClockFirst) {
    c2_bench::trace(true);
    ASSERT_EQ(write("c2port0/access", "1"), 1);
    EXPECT_EQ(c2_bench::calls(0),
              (std::vector<std::string>{"c2ck_set(1)", "access(1)", "c2d_dir(1)"}));
    EXPECT_EQ(read("c2port0/access"), "1\n");
    // Emptied so that the next comparison sees only the calls made by the second write.
    c2_bench::calls(0).clear();
    ASSERT_EQ(write("c2port0/access", "0\n"), 2);
    EXPECT_EQ(c2_bench::calls(0), std::vector<std::string>{"access(0)"});
    EXPECT_EQ(read("c2port0/access"), "0\n");
}

TEST_F(c2port, NumberTextsOfAccessAndFlashAccess) {
    // "%d": blanks skipped, a sign allowed, anything after the number ignored.
    struct Case {
        const char *text;
        int64_t result;  // of the write to "access"
        const char *access_after;
    };
    // Any number but zero means on, so "-1" and 2147483647 both do. 99999999999 does not fit an
    // int and is refused, not cut down to some other value. An accepted text returns its full
    // length, such as 4 for "1abc", though the number ends after one character.
    const Case cases[] = {
        {"abc", -EINVAL, "0\n"},
        {"", -EINVAL, "0\n"},
        {" \n", -EINVAL, "0\n"},
        {"-", -EINVAL, "0\n"},
        {"+x", -EINVAL, "0\n"},
        {"x1", -EINVAL, "0\n"},
        {"99999999999", -EINVAL, "0\n"},
        {" 1", 2, "1\n"},
        {"0", 1, "0\n"},
        {"1abc", 4, "1\n"},
        {"\t-1\n", 4, "1\n"},
        {"+0", 2, "0\n"},
        {"2147483647", 10, "1\n"},
    };
    for (const Case &c : cases) {
        // Each row starts with access off, so a flag left on by the row before cannot pass for
        // this row's result. The trace is emptied after this write and holds just the calls of the
        // text under test.
        ASSERT_EQ(write("c2port0/access", "0"), 1);
        uint64_t strobes = c2_bench::target(0).strobes;
        c2_bench::trace(true);
        c2_bench::calls(0).clear();
        EXPECT_EQ(write("c2port0/access", c.text), c.result) << '"' << c.text << '"';
        EXPECT_EQ(read("c2port0/access"), c.access_after) << '"' << c.text << '"';
        if (c.result < 0)
            EXPECT_TRUE(c2_bench::calls(0).empty()) << '"' << c.text << '"';
        // Taking or releasing the wires must not clock the target, whatever the text was.
        EXPECT_EQ(c2_bench::target(0).strobes, strobes);
        c2_bench::trace(false);
    }
    // "flash_access" takes the same texts; a bad one is refused without a word.
    ASSERT_EQ(write("c2port0/access", "1"), 1);
    // With the log emptied, the check after the loop can demand complete silence. In "- 1" the
    // blank between sign and digit makes the text invalid, although blanks before the number are
    // skipped.
    kcore_log_clear();
    for (const char *bad : {"abc", "", "- 1", "99999999999"})
        EXPECT_EQ(write("c2port0/flash_access", bad), -EINVAL) << '"' << bad << '"';
    EXPECT_TRUE(kcore_log().empty());
    EXPECT_EQ(c2_bench::target(0).strobes, 0u);
}

TEST_F(c2port, FilesThatDriveTheWiresNeedAccess) {
    EXPECT_EQ(write("c2port0/reset", "1"), -EBUSY);
    EXPECT_EQ(kcore_attr_read("c2port0/dev_id").result, -EBUSY);
    EXPECT_EQ(kcore_attr_read("c2port0/rev_id").result, -EBUSY);
    // The three are the version line, the added port and its flash geometry. The count has to be
    // taken before the next write, which does log its refusal.
    EXPECT_EQ(kcore_log().size(), 3u);  // the load's messages only
    EXPECT_EQ(write("c2port0/flash_access", "1"), -EBUSY);
    EXPECT_TRUE(kcore_log_contains("cannot enable bench port 0 flash programming\n"));
    EXPECT_EQ(read("c2port0/flash_access"), "0\n");

    // Flash files need both flags; they refuse without logging.
    ASSERT_EQ(write("c2port0/access", "1"), 1);
    // Emptied because the refused enabling above has logged its message, which would hide whether
    // the flash files log one too.
    kcore_log_clear();
    std::vector<uint8_t> out;
    EXPECT_EQ(kcore_attr_read_at("c2port0/flash_data", 0, 16, &out), -EBUSY);
    EXPECT_EQ(kcore_attr_write_at("c2port0/flash_data", 0, {1, 2}), -EBUSY);
    EXPECT_EQ(write("c2port0/flash_erase", "1"), -EBUSY);
    EXPECT_TRUE(kcore_log().empty());
    EXPECT_EQ(c2_bench::target(0).strobes, 0u);

    // Turning access off keeps flash_access, and the flash files refuse again.
    ASSERT_EQ(write("c2port0/flash_access", "1"), 1);
    ASSERT_EQ(write("c2port0/access", "0"), 1);
    EXPECT_EQ(read("c2port0/flash_access"), "1\n");
    EXPECT_EQ(kcore_attr_read_at("c2port0/flash_data", 0, 16, &out), -EBUSY);
}

// ---- Protocol and flash programming ----

TEST_F(c2port, IdsComeFromAnAddressWriteAndADataRead) {
    ASSERT_EQ(write("c2port0/access", "1"), 1);
    // The files show decimal numbers, so the byte 0x16 that the target sends appears as 22.
    EXPECT_EQ(read("c2port0/dev_id"), "22\n");
    EXPECT_EQ(read("c2port0/rev_id"), "2\n");
    const auto &frames = c2_bench::target(0).frames;
    // Two frames for each of the two files read: the address write that picks the register, then
    // the data read that fetches its value.
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].kind, c2_target::frame_kind::address_write);
    EXPECT_EQ(frames[0].byte, c2_target::reg_device_id);
    EXPECT_EQ(frames[1].kind, c2_target::frame_kind::data_read);
    EXPECT_EQ(frames[1].byte, 0x16);
    EXPECT_EQ(frames[2].byte, c2_target::reg_revision_id);
    EXPECT_EQ(frames[3].byte, 0x02);
}

TEST_F(c2port, ResetHoldsTheClockLowLongEnoughAndClearsFlashAccess) {
    enable();
    uint64_t before = kcore_clock_ns();
    // The text plays no part in a reset, but the write still returns its whole length, here 8.
    ASSERT_EQ(write("c2port0/reset", "anything"), 8);
    const c2_target::model &t = c2_bench::target(0);
    EXPECT_EQ(t.resets, 1u);
    // The target measures how long the clock was low, and the driver must stay between 20 and 30
    // microseconds. The whole write has to take at least 26, so a bare 20 microsecond low without
    // further waiting would not do.
    EXPECT_GE(t.last_reset_low_ns, 20000u);
    EXPECT_LE(t.last_reset_low_ns, 30000u);
    EXPECT_GE(kcore_clock_ns() - before, 26000u);
    // A reset takes the target out of programming mode, so the driver's flag must drop with it. A
    // flag left at 1 would let the flash files send commands to a target that no longer accepts
    // them.
    EXPECT_EQ(read("c2port0/flash_access"), "0\n");
    EXPECT_FALSE(t.programming);
    // A strobe is never mistaken for a reset (TearDown checks the lows).
    EXPECT_EQ(read("c2port0/dev_id"), "22\n");
    EXPECT_EQ(t.resets, 1u);
}

TEST_F(c2port, EnableSendsItsSequenceAndWaitsBeforeTheFirstCommand) {
    ASSERT_EQ(write("c2port0/access", "1"), 1);
    uint64_t before = kcore_clock_ns();
    ASSERT_EQ(write("c2port0/flash_access", "1"), 1);
    // 25 milliseconds, in the nanoseconds of the kernel core's clock. The wait is part of the
    // write itself, so the caller may use the flash files as soon as it returns.
    EXPECT_GE(kcore_clock_ns() - before, 25000000u);
    const c2_target::model &t = c2_bench::target(0);
    EXPECT_EQ(c2_target::data_written(&t, c2_target::reg_fpctl),
              (std::vector<uint8_t>{0x02, 0x01}));
    EXPECT_TRUE(t.programming);
    std::vector<uint8_t> out;
    ASSERT_EQ(kcore_attr_read_at("c2port0/flash_data", 0, 4, &out), 4);
    // The same wait seen from the target: from the last byte of the enable sequence to the first
    // flash command.
    EXPECT_GE(t.first_command_ns - t.last_enable_ns, 25000000u);

    // "0" only clears the flag and sends nothing.
    uint64_t strobes = t.strobes;
    ASSERT_EQ(write("c2port0/flash_access", "0"), 1);
    EXPECT_EQ(read("c2port0/flash_access"), "0\n");
    EXPECT_EQ(t.strobes, strobes);
}

TEST_F(c2port, WholeFlashErasedWrittenAndReadBack) {
    enable();
    // The image and the earlier contents come from different seeds, so bytes that were never
    // erased or written cannot match by accident.
    const std::vector<uint8_t> image = pattern(flash_size, 1);
    c2_bench::target(0).flash = pattern(flash_size, 2);  // whatever was there before
    ASSERT_EQ(write("c2port0/flash_erase", "1\n"), 2);
    EXPECT_EQ(c2_bench::target(0).flash, std::vector<uint8_t>(flash_size, 0xff));
    // Compared before any flash data is written, while the target's record of this register holds
    // nothing but the erase command's bytes.
    EXPECT_EQ(c2_target::data_written(&c2_bench::target(0), c2_target::reg_fpdat),
              (std::vector<uint8_t>{0x03, 0xde, 0xad, 0xa5}));

    ASSERT_TRUE(write_flash("c2port0", 0, image));
    // The target's memory is looked at directly before it is read through the driver; a writing
    // and a reading error that cancel each other out would otherwise go unnoticed.
    EXPECT_EQ(c2_bench::target(0).flash, image);
    std::vector<uint8_t> back;
    ASSERT_TRUE(read_flash("c2port0", 0, flash_size, &back));
    EXPECT_EQ(back, image);

    // Programming only clears bits: a second write without an erase ANDs.
    ASSERT_EQ(kcore_attr_write_at("c2port0/flash_data", 0, {0x0f}), 1);
    ASSERT_EQ(kcore_attr_read_at("c2port0/flash_data", 0, 1, &back), 1);
    // If the image began with 0xb7, for example, writing 0x0f over it would leave 0x07.
    EXPECT_EQ(back[0], image[0] & 0x0f);
}

TEST_F(c2port, TransfersStopAtTheEndOfFlashAndAt128Bytes) {
    enable();
    struct Case {
        bool write;
        int64_t offset;
        size_t count;
        int64_t result;
    };
    // A transfer is the least of what was asked for, 128 bytes and what is left of the flash: 300
    // bytes asked at 16374 give 10. At or past the end a read returns 0, the usual end of file,
    // while a write is an error, since 0 would tell the writer nothing.
    const Case cases[] = {
        {false, 0, 300, 128},
        {false, flash_size - 10, 300, 10},
        {false, flash_size, 16, 0},
        {false, flash_size + 4096, 16, 0},
        {true, 0, 300, 128},
        {true, flash_size - 10, 300, 10},
        {true, flash_size, 16, -EINVAL},
    };
    for (const Case &c : cases) {
        kcore_log_clear();
        uint64_t strobes = c2_bench::target(0).strobes;
        std::vector<uint8_t> out;
        int64_t result = c.write
                             ? kcore_attr_write_at("c2port0/flash_data", c.offset,
                                                   std::vector<uint8_t>(c.count, 0x5a))
                             : kcore_attr_read_at("c2port0/flash_data", c.offset, c.count, &out);
        EXPECT_EQ(result, c.result) << (c.write ? "write at " : "read at ") << c.offset;
        // When nothing is transferred, the decision must fall before the wires are touched.
        if (result <= 0)
            EXPECT_EQ(c2_bench::target(0).strobes, strobes) << c.offset;
        // This checks both directions: a failed write logs the message, and a short transfer or a
        // read at the end of flash logs nothing.
        EXPECT_EQ(kcore_log_contains("cannot write bench port 0 flash\n"), result < 0) << c.offset;
    }
}

TEST_F(c2port, OffsetsPast64KiBAreRefusedRatherThanAliased) {
    // 1,024 blocks of 512 bytes: more flash than 16 address bits reach.
    c2_target::config cfg;
    // 0x80000 is 524288 bytes, the same 1,024 x 512 that the client is told below, so the target
    // really has memory at the offsets that are refused.
    cfg.flash_size = 0x80000;
    start("block_size=512 blocks_num=1024", cfg);
    EXPECT_EQ(read("c2port0/flash_size"), "524288\n");
    enable();
    // These bytes are the trap for a shortened address: 0x10000 cut to 16 bits is 0. The write of
    // a zero byte there would then clear the 0x11 at offset 0, which the check after the loop
    // would notice.
    ASSERT_TRUE(write_flash("c2port0", 0, {0x11, 0x22, 0x33}));

    std::vector<uint8_t> out;
    // Just past the limit, one byte further, and near the end of the flash. All three lie inside
    // the flash size, so the refusal comes from the address width and not from the end of flash.
    for (int64_t offset : {0x10000, 0x10001, 0x7ff00}) {
        kcore_log_clear();
        EXPECT_EQ(kcore_attr_read_at("c2port0/flash_data", offset, 3, &out), -EINVAL) << offset;
        EXPECT_TRUE(kcore_log_contains("cannot read bench port 0 flash\n"));
        EXPECT_EQ(kcore_attr_write_at("c2port0/flash_data", offset, {0}), -EINVAL) << offset;
        EXPECT_TRUE(kcore_log_contains("cannot write bench port 0 flash\n"));
    }
    EXPECT_EQ(c2_bench::target(0).flash[0], 0x11);
    // A transfer that would run over the last address the device can be
    // given ends there.
    EXPECT_EQ(kcore_attr_read_at("c2port0/flash_data", 0x10000 - 10, 128, &out), 10);
    EXPECT_EQ(kcore_attr_write_at("c2port0/flash_data", 0x10000 - 4, {1, 2, 3, 4, 5, 6}), 4);
}

// ---- Target faults ----

enum class operation { read, write, erase, dev_id, enable };

// One row of the fault table: the operation to run, what goes wrong in the target, and the error
// and log message that must come of it. A row uses either `injected` or the two status fields.
struct fault_case {
    const char *what;
    operation op;
    fault injected;
    int status_command;  // >= 0: inject this status answer instead of a fault
    // Which answer of the command is replaced: 0 for the one to the command itself, 1 for the one
    // to its parameters.
    int status_stage;
    int error;
    const char *message;
};

TEST_F(c2port, TargetFaultsGiveTheirErrorAndMessage) {
    // A target that stops responding or never finishes gives -EIO, while one that answers with a
    // refusal gives -EBUSY. The message depends on the operation and the port, not on the kind of
    // fault.
    const fault_case cases[] = {
        {"read, WAIT never high", operation::read, fault::wait_never_ready, -1, 0, -EIO,
         "cannot read bench port 0 flash\n"},
        {"write, C2D stuck low", operation::write, fault::data_stuck_low, -1, 0, -EIO,
         "cannot write bench port 0 flash\n"},
        {"erase, clock stuck", operation::erase, fault::clock_stuck, -1, 0, -EIO,
         "cannot erase bench port 0 flash\n"},
        {"read, C2D stuck high", operation::read, fault::data_stuck_high, -1, 0, -EIO,
         "cannot read bench port 0 flash\n"},
        {"write, input always busy", operation::write, fault::input_always_busy, -1, 0, -EIO,
         "cannot write bench port 0 flash\n"},
        {"read, no result", operation::read, fault::result_never_ready, -1, 0, -EIO,
         "cannot read bench port 0 flash\n"},
        {"erase never finishes", operation::erase, fault::erase_never_finishes, -1, 0, -EIO,
         "cannot erase bench port 0 flash\n"},
        {"read command refused", operation::read, fault::none, c2_target::command_block_read, 0,
         -EBUSY, "cannot read bench port 0 flash\n"},
        {"write parameters refused", operation::write, fault::none, c2_target::command_block_write,
         1, -EBUSY, "cannot write bench port 0 flash\n"},
        {"erase command refused", operation::erase, fault::none, c2_target::command_device_erase, 0,
         -EBUSY, "cannot erase bench port 0 flash\n"},
        {"dev_id, WAIT never high", operation::dev_id, fault::wait_never_ready, -1, 0, -EIO,
         "cannot read from bench port 0\n"},
        {"enable, C2D stuck low", operation::enable, fault::data_stuck_low, -1, 0, -EIO,
         "cannot enable bench port 0 flash programming\n"},
    };
    for (const fault_case &c : cases) {
        // Each row gets newly loaded modules and a reset target, as a fault may leave the wires or
        // the target in the middle of a frame.
        start();
        c2_target::model &t = c2_bench::target(0);
        ASSERT_EQ(write("c2port0/access", "1"), 1);
        // The enable row performs this write as its own operation, with the fault active, and
        // reading dev_id needs access alone.
        if (c.op != operation::enable && c.op != operation::dev_id)
            ASSERT_EQ(write("c2port0/flash_access", "1"), 1) << c.what;
        if (c.status_command >= 0)
            c2_target::inject_status(&t, static_cast<uint8_t>(c.status_command), c.status_stage,
                                     0x0c);
        // Set only once the preparation is done; an earlier fault would make the enabling fail
        // instead of the operation under test.
        t.active_fault = c.injected;
        kcore_log_clear();
        std::vector<uint8_t> out;
        int64_t result = 0;
        switch (c.op) {
            case operation::read:
                result = kcore_attr_read_at("c2port0/flash_data", 0, 16, &out);
                break;
            case operation::write:
                result = kcore_attr_write_at("c2port0/flash_data", 0, {1, 2, 3});
                break;
            case operation::erase:
                result = write("c2port0/flash_erase", "1");
                break;
            case operation::dev_id:
                result = kcore_attr_read("c2port0/dev_id").result;
                break;
            case operation::enable:
                result = write("c2port0/flash_access", "1");
                break;
        }
        EXPECT_EQ(result, c.error) << c.what;
        EXPECT_TRUE(kcore_log_contains(c.message)) << c.what << "\n" << kcore_log_text();
        // One failure gives one message, even though the operation goes through several protocol
        // steps.
        EXPECT_EQ(kcore_log().size(), 1u) << c.what;
        // Failures leave the flags as they were, except that a target which
        // did not take the enable sequence is not left marked programmable.
        EXPECT_EQ(read("c2port0/access"), "1\n") << c.what;
        // The flag is 0 in the enable row because enabling failed, and in the dev_id row because
        // it was never turned on. The other rows enabled it beforehand and must keep it.
        EXPECT_EQ(read("c2port0/flash_access"),
                  c.op == operation::enable || c.op == operation::dev_id ? "0\n" : "1\n")
            << c.what;
        t.violations.clear();  // the faults themselves break the protocol
    }
}

TEST_F(c2port, EnableWaitShorterThanTheTargetNeedsIsRefused) {
    c2_target::config cfg;
    cfg.enable_delay_ns = 30000000;  // a slower part than the driver is written for
    start("", cfg);
    // This still succeeds: the driver waits its 25 milliseconds, and nothing shows that the target
    // wanted 30 until the first command is sent.
    enable();
    std::vector<uint8_t> out;
    EXPECT_EQ(kcore_attr_read_at("c2port0/flash_data", 0, 8, &out), -EBUSY);
    EXPECT_TRUE(kcore_log_contains("cannot read bench port 0 flash\n"));
    // The early command is the one violation expected. It is cleared once counted, or TearDown
    // would fail the test for it.
    ASSERT_EQ(c2_bench::target(0).violations.size(), 1u);
    c2_bench::target(0).violations.clear();
}

// ---- Tasks ----

TEST_F(c2port, TwoPortsProgrammedInParallel) {
    start("ports=2");
    enable("c2port0");
    enable("c2port1");
    // Different patterns at different offsets, so data that reached the wrong port would show. At
    // 128 bytes a call, each task makes eight writes and eight reads.
    const std::vector<uint8_t> first = pattern(1024, 3), second = pattern(1024, 4);
    std::vector<uint8_t> back0, back1;
    bool ok0 = false, ok1 = false;
    // The counter goes on from earlier use of the bench, so only the difference over the parallel
    // part counts. Two ports served one after the other would give a handful of changes, not over
    // a thousand.
    uint64_t changes = c2_bench::port_changes();
    kcore_run_tasks({
        [&] { ok0 = write_flash("c2port0", 0, first) && read_flash("c2port0", 0, 1024, &back0); },
        [&] {
            ok1 = write_flash("c2port1", 512, second) && read_flash("c2port1", 512, 1024, &back1);
        },
    });
    ASSERT_TRUE(ok0);
    ASSERT_TRUE(ok1);
    EXPECT_EQ(back0, first);
    EXPECT_EQ(back1, second);
    // The two ports' wires were driven turn about, not one port after the other.
    EXPECT_GT(c2_bench::port_changes() - changes, 1000u);
}

TEST_F(c2port, OnePortSerialisesConcurrentReadersAndWriters) {
    enable();
    // Three separate 512-byte areas: tasks 0 and 1 write at 0 and 1024, and task 2 reads at 2048.
    // Mixed-up transfers would therefore damage or return the wrong area.
    const std::vector<uint8_t> a = pattern(512, 5), b = pattern(512, 6), c = pattern(512, 7);
    // Placed in the target's memory directly, so the reader's expected data does not depend on a
    // write through the port.
    std::copy(c.begin(), c.end(), c2_bench::target(0).flash.begin() + 2048);
    // Tasks that ran one after the other in the order given would leave this sorted, as 0 0 0 0 1
    // 1 1 1 and then eight times 3. Task 2 leaves no entries, since `read_flash` makes its calls
    // in a loop of its own.
    std::vector<int> chunks_done;  // which task finished each chunk, in order
    bool ok[4] = {false, false, false, false};
    std::vector<uint8_t> back;
    auto writer = [&](int task, uint32_t offset, const std::vector<uint8_t> &bytes) {
        ok[task] = true;
        for (uint32_t at = 0; at < bytes.size(); at += 128) {
            // The end is not limited as in `write_flash`, so the size of `bytes` must be a
            // multiple of 128, as the 512 used here is.
            std::vector<uint8_t> chunk(bytes.begin() + at, bytes.begin() + at + 128);
            ok[task] =
                ok[task] && kcore_attr_write_at("c2port0/flash_data", offset + at, chunk) == 128;
            chunks_done.push_back(task);
        }
    };
    kcore_run_tasks({
        [&] { writer(0, 0, a); },
        [&] { writer(1, 1024, b); },
        [&] { ok[2] = read_flash("c2port0", 2048, 512, &back); },
        [&] {
            ok[3] = true;
            for (int i = 0; i < 8; ++i) {
                // Reading the id sends an address write of its own. If it slipped in between the
                // steps of a flash command, the command would go on with the wrong register, so
                // this task tests that whole operations are kept apart.
                ok[3] = ok[3] && read("c2port0/dev_id") == "22\n";
                chunks_done.push_back(3);
            }
        },
    });
    for (int task = 0; task < 4; ++task)
        EXPECT_TRUE(ok[task]) << "task " << task;
    EXPECT_EQ(back, c);
    const std::vector<uint8_t> &flash = c2_bench::target(0).flash;
    EXPECT_EQ(std::vector<uint8_t>(flash.begin(), flash.begin() + 512), a);
    EXPECT_EQ(std::vector<uint8_t>(flash.begin() + 1024, flash.begin() + 1536), b);
    // The tasks took turns at the port's mutex.
    EXPECT_FALSE(std::is_sorted(chunks_done.begin(), chunks_done.end()));
}

// Three tasks meet at one port: a long read, a removal begun during it, and a late reader. The
// removal has to wait for the first and turn the last away.
TEST_F(c2port, UnregistrationWaitsForARunningFlashRead) {
    enable();
    const std::vector<uint8_t> image = pattern(128, 8);
    c2_bench::target(0).flash.assign(flash_size, 0xff);
    std::copy(image.begin(), image.end(), c2_bench::target(0).flash.begin());
    std::vector<std::string> events;
    std::vector<uint8_t> out;
    int64_t read_result = 0, late_read = 0;
    bool removing = false;
    kcore_run_tasks({
        [&] {
            events.push_back("read");
            read_result = kcore_attr_read_at("c2port0/flash_data", 0, 128, &out);
            events.push_back("read done");
        },
        [&] {
            // Waits until a handler is running on the port, so that the removal is certain to
            // begin in the middle of the read.
            while (kcore_attr_active("c2port0") == 0)
                kcore_task_yield();
            events.push_back("remove");
            // Set before the call because `remove_port` does not return until the read is over;
            // the late reader has to try while the removal is still waiting.
            removing = true;
            remove_port(0);
            events.push_back("remove done");
        },
        [&] {
            while (!removing)
                kcore_task_yield();
            late_read = kcore_attr_read("c2port0/name").result;
        },
    });
    // "remove" before "read done" shows that the two overlapped, and "remove done" at the end
    // shows that the removal waited.
    EXPECT_EQ(events, (std::vector<std::string>{"read", "remove", "read done", "remove done"}));
    EXPECT_EQ(read_result, 128);
    EXPECT_EQ(out, image);
    EXPECT_EQ(late_read, -ENODEV);  // no new handler once removal began
    EXPECT_TRUE(kcore_class_devices("c2port").empty());
    EXPECT_EQ(kcore_memory_of("core").live_blocks, 0u);
}

// While a removal waits for a reader, c2port0 still exists under its name, so its id must not be
// given out yet; a new port would otherwise be created under the same name.
TEST_F(c2port, IdIsNotReusedWhileItsDeviceIsGoing) {
    enable();
    bool removing = false;
    // Neither success nor an error code, so a task that never got to add the port would be
    // noticed.
    int added = 1;
    int64_t read_result = 0;
    std::vector<uint8_t> out;
    kcore_run_tasks({
        [&] { read_result = kcore_attr_read_at("c2port0/flash_data", 0, 128, &out); },
        [&] {
            while (kcore_attr_active("c2port0") == 0)
                kcore_task_yield();
            removing = true;
            remove_port(0);
        },
        [&] {
            while (!removing)
                kcore_task_yield();
            added = add_port(1);
        },
    });
    EXPECT_EQ(read_result, 128);
    ASSERT_EQ(added, 0);
    EXPECT_EQ(port_id(1), 1);  // c2port0 still existed when port 1 was added
    EXPECT_FALSE(kcore_log_contains("duplicate"));
    ASSERT_EQ(add_port(2), 0);
    // With the removal finished, id 0 is free again and, as the lowest, goes to the next port.
    EXPECT_EQ(port_id(2), 0);
}

// A second task uses the new port the moment its device shows up, possibly before the registration
// has returned, so the name, the operations and the released wires must all be settled by then.
TEST_F(c2port, PortIsCompleteWhenItsFilesAppear) {
    std::string name;
    int64_t access = 0;
    int added = 1;
    kcore_run_tasks({
        [&] { added = add_port(1); },
        [&] {
            // SetUp has registered one port already, so the second device in the class is the one
            // being added.
            while (kcore_class_devices("c2port").size() < 2)
                kcore_task_yield();
            name = read("c2port1/name");
            access = write("c2port1/access", "1");
        },
    });
    EXPECT_EQ(added, 0);
    EXPECT_EQ(name, "bench port 1\n");
    EXPECT_EQ(access, 1);
    // The registration did not take the wires back from the early writer.
    EXPECT_EQ(read("c2port1/access"), "1\n");
    // The flag alone would not prove it: a late release by the registration would leave "access"
    // at 1 with the wires given up, so the target is asked as well.
    EXPECT_TRUE(c2_bench::target(1).wires_taken);
}

}  // namespace
