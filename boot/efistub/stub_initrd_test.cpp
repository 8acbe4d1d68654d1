#include "boot/efistub/stub_initrd.h"

#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "boot/common/setup_data.h"
#include "tests/fakes/firmware/fake_firmware.h"
#include "tests/fakes/firmware/fake_fw_extra.h"
#include "tests/fakes/firmware/fake_fw_media.h"
#include "tests/fakes/firmware/fake_fw_tables.h"
#include "tests/support/stub_test_support.h"

namespace {

constexpr uint64_t all_ones = ~uint64_t{0};
constexpr uint64_t MiB = 1ull << 20;

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) {
        v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    }
    return v;
}

void fresh(fake_fw_width width = fake_fw_width::x64) {
    fake_fw_reset(width);
    fake_media_reset();
    reset_stub_switches();
    dp_from_text_protocol = 0;
}

struct fetched {
    efi_status status;
    uint64_t table;
    std::vector<uint8_t> bytes;  // the RAM disk the table names
    uint64_t base;
};

fetched fetch(bool with_loaded_image = true, uint64_t preferred = 0x7fffffff) {
    uint64_t table = 0;
    const efi_status status =
        ramdisk_fetch(with_loaded_image ? fake_fw().loaded_image : 0, preferred, all_ones, &table);
    fetched f = {status, table, {}, 0};
    if (table != 0) {
        const auto *initrd = reinterpret_cast<const velto_efi_initrd *>(table);
        f.base = initrd->base;
        f.bytes.assign(reinterpret_cast<const uint8_t *>(initrd->base),
                       reinterpret_cast<const uint8_t *>(initrd->base) + initrd->size);
    }
    return f;
}

// Pages handed out and not given back.
int64_t pages_held() {
    int64_t held = 0;
    for (const auto &c : fake_fw().page_calls) {
        held += c.result != 0 ? static_cast<int64_t>(c.pages) : 0;
    }
    for (const auto &f : fake_fw().freed_pages) {
        held -= static_cast<int64_t>(f.second);
    }
    return held;
}

std::vector<uint8_t> join(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
    std::vector<uint8_t> v = a;
    v.insert(v.end(), b.begin(), b.end());
    return v;
}

// Which route gives the RAM disk: the loader's media path before any
// "initrd=" option, the options only on the PE road, nothing at all with
// "noinitrd"; only a RAM disk that is there gets a table.
TEST(stub_initrd, route_precedence) {
    const auto loader = pattern(5000, 1);
    const auto file = pattern(3000, 2);
    struct Case {
        const char *what;
        bool offer_loader;
        bool noinitrd;
        bool loaded_image;
        std::vector<uint8_t> expected;  // empty: no table
        const char *message;
    };
    const Case cases[] = {
        {"media path wins", true, false, true, loader,
         "Loaded initrd from VELTO_EFI_INITRD_MEDIA_GUID device path"},
        {"options without a loader", false, false, true, file,
         "Loaded initrd from command line option"},
        {"noinitrd skips both", true, true, true, {}, nullptr},
        {"handover road: media path only", true, false, false, loader, "device path"},
        {"handover road without a loader", false, false, false, {}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        stub_verbosity = stub_verbosity_debug;
        noinitrd_seen = c.noinitrd ? 1 : 0;
        if (c.offer_loader) {
            fake_media_offer_initrd(loader);
        }
        fake_media_add_volume({{u"a.img", file}}, true);
        fake_fw_set_load_options_text(u"initrd=a.img");
        const fetched f = fetch(c.loaded_image);
        EXPECT_EQ(f.status, EFI_SUCCESS);
        EXPECT_EQ(f.bytes, c.expected);
        EXPECT_EQ(fake_fw_installed_table(initrd_table_guid), c.expected.empty() ? 0 : f.table);
        if (c.message != nullptr) {
            EXPECT_NE(fake_fw_conout_utf8().find(c.message), std::string::npos);
        }
        if (c.offer_loader && !c.noinitrd) {
            EXPECT_TRUE(fake_media().opened.empty()) << "options read although the loader won";
        }
        EXPECT_EQ(fake_media().open_handles, 0);
    }
}

// Several "initrd=" options join in order; the allocation grows only when
// the page count grows, and the earlier pages go back. Separators are
// skipped, '/' becomes '\', empty files add nothing and all-empty files
// give no RAM disk and no message.
TEST(stub_initrd, option_files_concatenate) {
    fresh();
    stub_verbosity = stub_verbosity_debug;
    const auto a = pattern(3000, 3);
    const auto b = pattern(5000, 4);
    fake_media_add_volume({{u"a.img", a}, {u"dir\\b.img", b}, {u"empty", {}}}, true);
    fake_fw_set_load_options_text(u"quiet initrd=\\a.img initrd=empty root=x initrd=/dir/b.img");
    const fetched f = fetch();
    ASSERT_EQ(f.status, EFI_SUCCESS);
    EXPECT_EQ(f.bytes, join(a, b));
    EXPECT_EQ(fake_media().opened,
              (std::vector<std::u16string>{u"a.img", u"empty", u"dir\\b.img"}));
    EXPECT_EQ(pages_held(), 2) << "8000 bytes in two pages, the one-page block given back";
    EXPECT_EQ(fake_media().open_handles, 0);

    fresh();
    fake_media_add_volume({{u"empty", {}}}, true);
    fake_fw_set_load_options_text(u"initrd=empty initrd=empty");
    const fetched none = fetch();
    EXPECT_EQ(none.status, EFI_SUCCESS);
    EXPECT_EQ(none.table, 0u);
    EXPECT_EQ(fake_fw_installed_table(initrd_table_guid), 0u);
    EXPECT_EQ(fake_fw_conout_utf8(), "");
}

// A name that is a textual device path opens the file on the volume the
// path names, under the name its file-path node holds; a path that ends in
// another node is refused.
TEST(stub_initrd, textual_device_path_names_the_volume) {
    for (const fake_fw_width width : {fake_fw_width::x64, fake_fw_width::ia32}) {
        SCOPED_TRACE(width == fake_fw_width::x64 ? "x64" : "IA-32");
        fresh(width);
        const auto on_second = pattern(100, 5);
        fake_media_add_volume({{u"x.img", pattern(10, 6)}}, true);
        const uint32_t second = fake_media_add_volume({{u"boot\\x.img", on_second}}, false);
        fake_media_offer_text_paths();
        fake_media().text_paths[u"VOL2/x"] = fake_media_path_to(second, u"\\boot\\x.img");
        fake_fw_set_load_options_text(u"initrd=VOL2/x initrd=VOL2/x");
        fetched f = {};
        fake_fw_run_low([&] { f = fetch(); });
        ASSERT_EQ(f.status, EFI_SUCCESS);
        EXPECT_EQ(f.bytes, join(on_second, on_second));
        EXPECT_EQ(fake_media().opened,
                  (std::vector<std::u16string>{u"\\boot\\x.img", u"\\boot\\x.img"}));
        uint32_t located = 0;
        for (const auto &call : fake_fw().calls) {
            located += call.service == fake_fw_service::locate_protocol &&
                       efi_guid_equal(*reinterpret_cast<const efi_guid *>(call.args[0]),
                                      device_path_from_text_protocol_guid);
        }
        EXPECT_EQ(located, 1u) << "the protocol is located once and kept";
        EXPECT_TRUE(fake_fw().violations.empty());
    }

    fresh();
    const uint32_t vol = fake_media_add_volume({{u"x.img", pattern(10, 6)}}, true);
    fake_media_offer_text_paths();
    fake_media().text_paths[u"odd"] = fake_media_path_to(vol, u"x", 1, 2);
    fake_fw_set_load_options_text(u"initrd=odd");
    EXPECT_EQ(fetch().status, EFI_LOAD_ERROR);
    EXPECT_NE(fake_fw_conout_utf8().find("Unexpected device path node type: (1, 2)"),
              std::string::npos);
    EXPECT_NE(fake_fw_conout_utf8().find("Failed to load initrd: 0x8000000000000001"),
              std::string::npos);
}

// Names are cut at 255 units so the buffer keeps its terminator, whether
// they come from the options or from a file-path node that is longer.
TEST(stub_initrd, long_names_keep_their_terminator) {
    const std::u16string long_name(300, u'n');
    const std::u16string cut(255, u'n');
    for (const bool through_path : {false, true}) {
        SCOPED_TRACE(through_path ? "file-path node" : "option text");
        fresh();
        const uint32_t vol = fake_media_add_volume({{cut, pattern(20, 7)}}, true);
        if (through_path) {
            fake_media_offer_text_paths();
            fake_media().text_paths[u"p"] = fake_media_path_to(vol, long_name);
            fake_fw_set_load_options_text(u"initrd=p");
        } else {
            fake_fw_set_load_options_text(u"initrd=" + long_name);
        }
        const fetched f = fetch();
        EXPECT_EQ(f.status, EFI_SUCCESS);
        ASSERT_EQ(fake_media().opened.size(), 1u);
        EXPECT_EQ(fake_media().opened[0], cut);
    }
}

// Files are read in 1 MiB chunks, or whole with "efi=nochunk"; the loop
// follows the byte count each Read reports, however short.
TEST(stub_initrd, chunked_reads) {
    const auto big = pattern(2 * MiB + 512 * 1024, 8);
    struct Case {
        const char *what;
        bool nochunk;
        uint64_t cap;
        std::vector<uint64_t> requests;
    };
    const Case cases[] = {
        {"1 MiB chunks", false, 0, {MiB, MiB, 512 * 1024}},
        {"nochunk", true, 0, {big.size()}},
        {"short reads", true, MiB + 1, {big.size(), big.size() - MiB - 1, 512 * 1024 - 2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        nochunk_seen = c.nochunk ? 1 : 0;
        fake_media().read_cap = c.cap;
        fake_media_add_volume({{u"big", big}}, true);
        fake_fw_set_load_options_text(u"initrd=big");
        const fetched f = fetch();
        ASSERT_EQ(f.status, EFI_SUCCESS);
        EXPECT_TRUE(f.bytes == big);
        EXPECT_EQ(fake_media().read_requests, c.requests);
    }
}

// The options route allocates below the preferred limit and falls back to
// the hard one when nothing is free there; the media path ignores the
// preferred limit.
TEST(stub_initrd, limits) {
    for (const bool media : {false, true}) {
        SCOPED_TRACE(media ? "media path" : "options");
        fresh();
        if (media) {
            fake_media_offer_initrd(pattern(4096, 9));
        } else {
            fake_media_add_volume({{u"a", pattern(4096, 9)}}, true);
            fake_fw_set_load_options_text(u"initrd=a");
        }
        // Nothing free below 1 MiB.
        const fetched f = fetch(true, MiB - 1);
        ASSERT_EQ(f.status, EFI_SUCCESS);
        EXPECT_GE(f.base, MiB);
        const auto &calls = fake_fw().page_calls;
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().max_or_address, all_ones);
        EXPECT_EQ(calls.size(), media ? 1u : 2u)
            << "the options route tries the preferred limit first";
    }
}

// Every failure names its step and the status, gives back every page and
// closes every file and volume; a Read that brings nothing before the end
// and sizes that wrap around fail instead of spinning or overflowing.
TEST(stub_initrd, failures_give_everything_back) {
    struct Case {
        const char *what;
        void (*arrange)();
        efi_status status;
        const char *message;
    };
    const Case cases[] = {
        {"open",
         [] {
             fake_media().open_faults = {EFI_SUCCESS, EFI_NOT_FOUND};
         },
         EFI_NOT_FOUND, "Failed to open file: b.img"},
        {"get info",
         [] {
             fake_media().get_info_faults = {EFI_SUCCESS, EFI_DEVICE_ERROR};
         },
         EFI_DEVICE_ERROR, "Failed to get file info"},
        {"read", [] { fake_media().read_faults.push_back(EFI_DEVICE_ERROR); }, EFI_DEVICE_ERROR,
         "Failed to read file"},
        {"zero-byte read before the end",
         [] {
             fake_media().short_files = true;
             fake_media().short_after = 10;
         },
         EFI_LOAD_ERROR, "Failed to read file"},
        {"sizes that wrap around", [] { fake_media().claimed_sizes[u"b.img"] = all_ones - 100; },
         EFI_OUT_OF_RESOURCES, "Failed to allocate memory for files"},
        {"no pages",
         [] { fake_fw_fail(fake_fw_service::allocate_pages, EFI_OUT_OF_RESOURCES, {}, 2); },
         EFI_OUT_OF_RESOURCES, "Failed to allocate memory for files"},
        {"volume", [] { fake_media().open_volume_faults.push_back(EFI_DEVICE_ERROR); },
         EFI_DEVICE_ERROR, "Failed to open volume"},
        {"no file system on the image's device",
         [] {
             fake_fw_put_field(fake_fw().loaded_image, efi_loaded_image_device_handle,
                               fake_fw().image_handle);
         },
         EFI_SUCCESS, "Failed to handle fs_proto"},
        {"no pool for the table",
         [] { fake_fw_fail(fake_fw_service::allocate_pool, EFI_OUT_OF_RESOURCES); },
         EFI_OUT_OF_RESOURCES, "Failed to load initrd: 0x8000000000000009"},
        {"table not installed",
         [] { fake_fw_fail(fake_fw_service::install_configuration_table, EFI_OUT_OF_RESOURCES); },
         EFI_OUT_OF_RESOURCES, "Failed to load initrd: 0x8000000000000009"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        fake_media_add_volume({{u"a.img", pattern(3000, 10)}, {u"b.img", pattern(5000, 11)}}, true);
        fake_fw_set_load_options_text(u"initrd=a.img initrd=b.img");
        c.arrange();
        const fetched f = fetch();
        EXPECT_EQ(f.status, c.status);
        EXPECT_EQ(f.table, 0u);
        const std::string out = fake_fw_conout_utf8();
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        // A file system the image's device lacks means no RAM disk, which
        // is no failure of the boot.
        EXPECT_EQ(out.find("Failed to load initrd: 0x") != std::string::npos,
                  c.status != EFI_SUCCESS);
        EXPECT_EQ(pages_held(), 0);
        EXPECT_EQ(fake_media().open_handles, 0);
        EXPECT_EQ(fake_fw_installed_table(initrd_table_guid), 0u);
        EXPECT_TRUE(fake_fw().violations.empty());
    }
}

// A media-path failure other than "not found" fails the RAM disk without
// trying the options, and gives its pages back.
TEST(stub_initrd, media_path_failures_do_not_fall_back) {
    struct Case {
        const char *what;
        void (*arrange)();
        efi_status status;
    };
    const Case cases[] = {
        {"protocol refused",
         [] { fake_fw_fail(fake_fw_service::handle_protocol, EFI_DEVICE_ERROR); },
         EFI_DEVICE_ERROR},
        {"load refused", [] { fake_media().load_faults.push_back(EFI_DEVICE_ERROR); },
         EFI_DEVICE_ERROR},
        {"no pages", [] { fake_fw_fail(fake_fw_service::allocate_pages, EFI_OUT_OF_RESOURCES); },
         EFI_OUT_OF_RESOURCES},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        fake_media_offer_initrd(pattern(5000, 12));
        fake_media_add_volume({{u"a", pattern(10, 13)}}, true);
        fake_fw_set_load_options_text(u"initrd=a");
        c.arrange();
        EXPECT_EQ(fetch().status, c.status);
        EXPECT_TRUE(fake_media().opened.empty());
        EXPECT_EQ(pages_held(), 0);
        EXPECT_TRUE(fake_fw().violations.empty());
    }
}

}  // namespace
