// The loader against module objects that lie about their sections, entries
// and exports, and the stand-in's checks of what a module's code does: locks
// and interrupts across calls, writes around and after its blocks.
#include <gtest/gtest.h>
#include <velto/slab.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host/kcore/kcore.h"
#include "host/kcore/kcore_internal.h"
#include "host/kcore/loader_test_support.h"
#include "host/kcore/module_file.h"

namespace {

using namespace loader_test;

// An unsigned fixture object whose headers a case rewrites in place.
struct object_edit {
    std::vector<uint8_t> bytes;

    Elf64_Ehdr *header() { return reinterpret_cast<Elf64_Ehdr *>(bytes.data()); }
    Elf64_Shdr *sections() {
        return reinterpret_cast<Elf64_Shdr *>(bytes.data() + header()->e_shoff);
    }

    // Looks names up in the section-name table that the ELF header points to. When nothing
    // matches, the test is marked as failed and section 0 is returned, so the caller still has an
    // entry to write to.
    Elf64_Shdr *section(const std::string &name) {
        const Elf64_Shdr &names = sections()[header()->e_shstrndx];
        for (uint32_t i = 0; i < header()->e_shnum; ++i) {
            const char *text = reinterpret_cast<const char *>(bytes.data() + names.sh_offset +
                                                              sections()[i].sh_name);
            if (name == text)
                return &sections()[i];
        }
        ADD_FAILURE() << "no section " << name;
        return &sections()[0];
    }

    // The symbol table's sh_link gives the section that holds its names. A missing name marks the
    // test as failed and gives 0, the null symbol.
    uint32_t symbol_index(const std::string &name) {
        Elf64_Shdr *symtab = section(".symtab");
        const auto *symbols = reinterpret_cast<const Elf64_Sym *>(bytes.data() + symtab->sh_offset);
        const char *strings =
            reinterpret_cast<const char *>(bytes.data() + sections()[symtab->sh_link].sh_offset);
        for (uint32_t i = 0; i < symtab->sh_size / sizeof(Elf64_Sym); ++i) {
            if (name == strings + symbols[i].st_name)
                return i;
        }
        ADD_FAILURE() << "no symbol " << name;
        return 0;
    }

    // Points the relocation at `offset` in the section that `rela` relocates
    // at another symbol.
    void retarget(const std::string &rela, uint64_t offset, const std::string &symbol) {
        Elf64_Shdr *s = section(rela);
        auto *relocations = reinterpret_cast<Elf64_Rela *>(bytes.data() + s->sh_offset);
        for (uint64_t i = 0; i < s->sh_size / sizeof(Elf64_Rela); ++i) {
            if (relocations[i].r_offset == offset) {
                // Replaces just the symbol half of r_info. The type, the place and the addend
                // stay, so the loader patches the same field with another address.
                relocations[i].r_info =
                    ELF64_R_INFO(symbol_index(symbol), ELF64_R_TYPE(relocations[i].r_info));
                return;
            }
        }
        ADD_FAILURE() << "no relocation at " << offset << " in " << rela;
    }
};

class loader_hardening : public ::testing::Test {
protected:
    void SetUp() override {
        // In this style the child process runs the test again from its start up to the death
        // statement, so the set-up before that statement happens there too.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // Resetting before and after each test keeps modules, blocks and log lines from leaking
        // between tests.
        kcore_reset();
    }
    void TearDown() override { kcore_reset(); }

    // The object is unsigned so that a case can edit it and then sign the result. The load then
    // passes the signature check and reaches the check under test.
    static object_edit fixture_object() {
        return {read_bytes(std::string(VELTO_MODULE_DIR) + "/kcore_fixture.unsigned.ko")};
    }
};

// What both the build check and the loader must refuse: sections that are
// copied from outside the file or whose sizes wrap the layout.
TEST_F(loader_hardening, RefusesSectionsThatDoNotFit) {
    struct Case {
        const char *what;
        std::function<void(object_edit &)> edit;
        int error;
        const char *message;
    };
    const Case cases[] = {
        {"allocated section without a type",
         [](object_edit &o) {
             // Section 0 is ELF's null entry and has no type. Flagged as allocated, with an offset
             // 4096 bytes past the end of the file, it would make a plain copy read outside the
             // image.
             Elf64_Shdr &s = o.sections()[0];
             s.sh_flags = SHF_ALLOC;
             s.sh_offset = o.bytes.size() + 4096;
             s.sh_size = 4096;
         },
         -ENOEXEC, "allocated section 0 has no type"},
        {"zero-filled section near 2^64",
         [](object_edit &o) { o.section(".bss")->sh_size = ~uint64_t{0} - 0xfff; }, -ENOEXEC,
         "is too large"},
        {"zero-filled sections whose sum passes the limit",
         [](object_edit &o) {
             // Each section alone is exactly at the limit; the sum is twice that. Making .data
             // zero-filled means that its size need not be backed by bytes in the file.
             o.section(".bss")->sh_size = module_memory_limit;
             Elf64_Shdr *data = o.section(".data");
             data->sh_type = SHT_NOBITS;
             data->sh_size = module_memory_limit;
         },
         -EFBIG, "module needs more than 256 MiB"},
    };
    for (const Case &c : cases) {
        object_edit object = fixture_object();
        ASSERT_GT(object.bytes.size(), sizeof(Elf64_Ehdr));
        c.edit(object);
        // The build check must refuse the object with the same error and message as the loader
        // does below.
        file_check checked = kcore_check_object(object.bytes);
        EXPECT_EQ(checked.error, c.error) << c.what << ": " << checked.message;
        EXPECT_NE(checked.message.find(c.message), std::string::npos)
            << c.what << ": " << checked.message;

        kcore_reset();
        load_result loaded = kcore_load_image(sign_with_build_key(object.bytes), "edited.ko");
        EXPECT_EQ(loaded.error, c.error) << c.what << ": " << loaded.message;
        EXPECT_NE(loaded.message.find(c.message), std::string::npos)
            << c.what << ": " << loaded.message;
        // A refused module must not stay in the loaded list.
        EXPECT_TRUE(kcore_modules_empty()) << c.what;
    }
}

// A module's entries run and its exports are linked against only where the
// module keeps code or data of its own.
TEST_F(loader_hardening, RefusesEntriesAndExportsOutsideTheModule) {
    struct Case {
        const char *what;
        const char *rela;
        // Relative to the section being relocated. For the export table this is the value field of
        // the first entry, which the expected message names as fixture_apply.
        uint64_t offset;
        const char *symbol;
        const char *message;
    };
    // The new targets all resolve, so linking gets past the symbols and it is the address checks
    // that refuse. "answer" lies inside the module but not in its code, while "kfree" lies outside
    // the module altogether.
    const Case cases[] = {
        {"init in writable data", ".rela.this_module", offsetof(module, init), "answer",
         "module entries lie outside the module's code"},
        {"exit in a service", ".rela.this_module", offsetof(module, exit), "kfree",
         "module entries lie outside the module's code"},
        {"export of a service", ".rela__ksymtab", offsetof(kernel_symbol, value), "kfree",
         "export fixture_apply lies outside the module"},
    };
    for (const Case &c : cases) {
        kcore_reset();
        object_edit object = fixture_object();
        object.retarget(c.rela, c.offset, c.symbol);
        load_result r = kcore_load_image(sign_with_build_key(object.bytes), "edited.ko");
        EXPECT_EQ(r.error, -ENOEXEC) << c.what << ": " << r.message;
        EXPECT_NE(r.message.find(c.message), std::string::npos) << c.what << ": " << r.message;
        EXPECT_TRUE(kcore_modules_empty()) << c.what;
    }
}

// The init_result argument sets what the fixture's init returns. With 5 the module stays loaded
// and the load reports 0; with -12 the load returns -12 and the module is gone again.
TEST_F(loader_hardening, OnlyANegativeInitResultFailsTheLoad) {
    struct Case {
        const char *arguments;
        int error;
    };
    const Case cases[] = {{"init_result=5", 0}, {"init_result=-12", -12}};
    for (const Case &c : cases) {
        kcore_reset();
        load_result r = kcore_load_file(module_path("kcore_fixture"), c.arguments);
        EXPECT_EQ(r.error, c.error) << c.arguments << ": " << r.message;
        EXPECT_EQ(kcore_find_module("kcore_fixture") != nullptr, c.error == 0) << c.arguments;
    }
}

// A module's exit is a plain function pointer and cannot carry a capture, so the flag has to be a
// global.
bool stray_exit_ran = false;
void stray_exit() {
    stray_exit_ran = true;
}

// The record is writable module data: what it says at unload is not what was
// checked at load.
TEST_F(loader_hardening, UnloadRunsTheExitCheckedAtLoad) {
    ASSERT_EQ(kcore_load_file(module_path("kcore_fixture")).error, 0);
    auto *record = symbol<module>("kcore_fixture", "__this_module");
    ASSERT_NE(record, nullptr);
    // Possible because the record stays writable after the load. The unload must use the pointer
    // copied into m->exit when the module was linked.
    record->exit = stray_exit;
    EXPECT_EQ(kcore_unload("kcore_fixture").error, 0);
    EXPECT_FALSE(stray_exit_ran);
    // The log line shows that the fixture's own exit ran, not merely that the stray one was
    // skipped.
    EXPECT_TRUE(kcore_log_contains("fixture: unloaded"));
}

// A call into a module that returns with a lock held or interrupts off is
// reported when it returns, naming that module, not whoever runs next.
TEST_F(loader_hardening, CallsReturningWithLocksOrInterruptsChangedAbort) {
    ASSERT_EQ(kcore_load_file(module_path("kcore_fixture")).error, 0);
    auto *lock = symbol<void()>("kcore_fixture", "fixture_lock");
    auto *interrupts_off = symbol<void()>("kcore_fixture", "fixture_interrupts_off");
    ASSERT_NE(lock, nullptr);
    ASSERT_NE(interrupts_off, nullptr);
    // The death statement runs in a child process, so the lock is never taken in this one and the
    // later fixture_apply call starts with none held.
    EXPECT_DEATH(kcore_call(lock),
                 "\\(kcore_fixture\\) returned holding 1 locks, entered holding 0");
    EXPECT_DEATH(kcore_call(interrupts_off), "\\(kcore_fixture\\) returned with interrupts off");
    auto *apply = symbol<int(int, int, int)>("kcore_fixture", "fixture_apply");
    ASSERT_NE(apply, nullptr);
    EXPECT_EQ(kcore_call(apply, 0, 2, 3), 5);  // a call that leaves both as it found them
}

TEST_F(loader_hardening, HugeAllocationsFail) {
    // The first two sizes wrap when bookkeeping is added: the largest size less 15, plus 16, is 0.
    // The third, 2^40, does not wrap but is still too large to grant.
    const size_t sizes[] = {~size_t{0}, ~size_t{0} - 15, size_t{1} << 40};
    for (size_t size : sizes) {
        EXPECT_EQ(__kmalloc_large_noprof(size, GFP_KERNEL), nullptr) << size;
        // With zeroing asked for, the failure must be noticed before any memory is cleared.
        EXPECT_EQ(__kmalloc_large_noprof(size, GFP_KERNEL | GFP_ZERO), nullptr) << size;
    }
}

TEST_F(loader_hardening, WritesBeforeABlockOrAfterItsFreeAbort) {
    ASSERT_EQ(kcore_load_file(module_path("kcore_fixture")).error, 0);
    auto *allocate = symbol<uint8_t *(uint32_t, int)>("kcore_fixture", "fixture_allocate");
    auto *release = symbol<void(void *)>("kcore_fixture", "fixture_free");
    ASSERT_NE(allocate, nullptr);
    // The write before the start is found when the block is released, so the statement must
    // include the release.
    EXPECT_DEATH(
        {
            uint8_t *block = allocate(10, 0);
            block[-1] = 1;
            release(block);
        },
        "block .* of 10 bytes \\(owner kcore_fixture\\) was written before its start");
    // Found when the module unloads, and when the block leaves the quarantine.
    EXPECT_DEATH(
        {
            uint8_t *block = allocate(24, 0);
            release(block);
            block[3] = 0;
            (void)kcore_unload("kcore_fixture");
        },
        "block .* of 24 bytes \\(owner kcore_fixture\\) was written after it was freed");
    // No unload here: a thousand further allocations and releases push the block out of the
    // quarantine, and its contents are checked as it leaves. The write hits byte 23, the last of
    // the block.
    EXPECT_DEATH(
        {
            uint8_t *block = allocate(24, 0);
            release(block);
            block[23] = 0;
            for (int i = 0; i < 1000; ++i)
                release(allocate(8, 0));
        },
        "of 24 bytes \\(owner kcore_fixture\\) was written after it was freed");
    // Blocks freed soundly pass both checks.
    for (int i = 0; i < 1000; ++i)
        release(allocate(8, 1));
    // The blocks in the death statements belong to child processes, so this process unloads a
    // module that has released all it allocated.
    EXPECT_EQ(kcore_unload("kcore_fixture").error, 0);
}

}  // namespace
