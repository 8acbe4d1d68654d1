/*
 * Checks the boot parameter page from three sides: where its fields lie, what survives sanitising,
 * and how split values are read back. The layout tests write through a field's name and look at
 * raw bytes, or write raw bytes and read through the name, so an error in the declarations shows
 * up as a moved or resized span. The sanitising tests compare the result byte by byte with a
 * second, hand-written keep list. The remaining tests feed 32-bit halves and entry counts to the
 * page_ accessors. Each case builds its own page, so no state passes from one case to the next.
 */
#include "boot/common/boot_params.h"

#include <gtest/gtest.h>
#include <string.h>

#include <type_traits>
#include <vector>

namespace {

// Bytes [first, last) of the page that are not zero.
struct byte_span {
    // First non-zero offset, or boot_params_page_size if the page is all zero. With last then 0,
    // an empty span matches no field, and a write that changed nothing fails the test.
    uint32_t first;
    uint32_t last;
};

// Scans the whole page, so a stray write far from the expected field also widens the span. Zero
// bytes between the two ends go unnoticed: bytes set at 0x060 and 0x06f give {0x060, 0x070}. That
// is why writing only the ends of a record is enough to measure it.
byte_span nonzero_span(const boot_params &page) {
    const auto *bytes = reinterpret_cast<const uint8_t *>(&page);
    byte_span span{boot_params_page_size, 0};
    for (uint32_t i = 0; i < boot_params_page_size; i++) {
        if (bytes[i] != 0) {
            if (span.first == boot_params_page_size)
                span.first = i;
            // Moves on with every non-zero byte, so after the loop it is one past the last of
            // them.
            span.last = i + 1;
        }
    }
    return span;
}

// Cast down to the field's own type, this fills each byte with 0xff, whether the field has 1, 2, 4
// or 8 bytes, so the span shows the field's full width.
constexpr uint64_t ones = ~uint64_t{0};

// A copy of a packed field: gtest takes its arguments by reference, which a
// packed field cannot give.
template <typename T>
T value(T field) {
    return field;
}

// Writing all ones into a field through its name must light up exactly the
// bytes that the published layout gives it. For arrays and records the first
// and the last element are written.
struct page_field_case {
    const char *name;
    uint32_t offset;
    uint32_t size;
    // A plain function pointer is enough because the lambdas in the table capture nothing. It lets
    // fields of different types share one array.
    void (*write)(boot_params &);
};

// The field may be a path such as eddbuf[1].params.length, which is pasted after p. and also
// turned into the case's name. remove_cvref_t is needed because decltype of an indexed element is
// a reference type.
#define SCALAR(field, off, size)                                                           \
    page_field_case {                                                                      \
#field, off, size,                                                                 \
            [](boot_params &                                                               \
               p) { p.field = static_cast<std::remove_cvref_t<decltype(p.field)>>(ones); } \
    }
// Takes the members at the two ends of a record. The size must run from the start of the first to
// the end of the last: ist_info begins at 0x060 with signature, and perf_level must end at 0x070.
#define ENDS(field, first, last, off, size)                                 \
    page_field_case {                                                       \
#field, off, size, [](boot_params &p) {                                   \
            p.field.first = static_cast<std::remove_cvref_t<decltype(p.field.first)>>(ones);           \
            p.field.last = static_cast<std::remove_cvref_t<decltype(p.field.last)>>(ones);             \
        } \
    }
// For byte arrays only, since it stores uint8_t values. The count is in elements and the size in
// bytes.
#define ARRAY(field, count, off, size)                                      \
    page_field_case {                                                       \
#field, off, size, [](boot_params &p) {                                   \
            p.field[0] = static_cast<uint8_t>(ones);                              \
            p.field[(count)-1] = static_cast<uint8_t>(ones);                      \
        } \
    }

TEST(BootParamsLayout, EveryPageFieldSitsAtItsOffset) {
    const page_field_case cases[] = {
        ENDS(screen_info, orig_x, _reserved[1], 0x000, 64),
        ARRAY(apm_bios_info.bytes, 20, 0x040, 20),
        SCALAR(tboot_addr, 0x058, 8),
        ENDS(ist_info, signature, perf_level, 0x060, 16),
        SCALAR(acpi_rsdp_addr, 0x070, 8),
        ARRAY(hd0_info, 16, 0x080, 16),
        ARRAY(hd1_info, 16, 0x090, 16),
        ENDS(sys_desc_table, length, table[13], 0x0a0, 16),
        ENDS(olpc_ofw_header, words[0], words[3], 0x0b0, 16),
        SCALAR(ext_ramdisk_image, 0x0c0, 4),
        SCALAR(ext_ramdisk_size, 0x0c4, 4),
        SCALAR(ext_cmd_line_ptr, 0x0c8, 4),
        SCALAR(cc_blob_address, 0x13c, 4),
        ARRAY(edid_info.bytes, 128, 0x140, 128),
        ENDS(efi_info, efi_loader_signature, efi_memmap_hi, 0x1c0, 32),
        SCALAR(alt_mem_k, 0x1e0, 4),
        SCALAR(scratch, 0x1e4, 4),
        SCALAR(e820_entries, 0x1e8, 1),
        SCALAR(eddbuf_entries, 0x1e9, 1),
        SCALAR(edd_mbr_sig_buf_entries, 0x1ea, 1),
        SCALAR(kbd_status, 0x1eb, 1),
        SCALAR(secure_boot, 0x1ec, 1),
        SCALAR(sentinel, 0x1ef, 1),
        ENDS(hdr, setup_sects, kernel_info_offset, 0x1f1, 123),
        {"edd_mbr_sig_buffer", 0x290, 64,
         [](boot_params &p) {
             // Sixteen 4-byte entries make up the 64 bytes, so index 15 must end at 0x2d0, where
             // e820_table starts.
             p.edd_mbr_sig_buffer[0] = ~0u;
             p.edd_mbr_sig_buffer[15] = ~0u;
         }},
        {"e820_table", 0x2d0, 2560,
         [](boot_params &p) {
             // An entry takes 20 bytes: 8 for addr, 8 for size and 4 for type. 128 of them give
             // 2560, and entry 1 starts at 0x2d0 + 0x14 = 0x2e4, the offset used for it further
             // down.
             p.e820_table[0].addr = ones;
             p.e820_table[127].type = ~0u;
         }},
        {"eddbuf", 0xd00, 492,
         [](boot_params &p) {
             // Six records of 82 bytes give 492. Record 1 therefore starts at 0xd00 + 0x52 =
             // 0xd52, the base of the eddbuf[1] rows below.
             p.eddbuf[0].device = 0xff;
             p.eddbuf[5].params.checksum = 0xff;
         }},
        // Inside the sub-records, the fields other Parts of the loader name.
        SCALAR(screen_info.orig_y, 0x001, 1),
        SCALAR(screen_info.ext_mem_k, 0x002, 2),
        SCALAR(screen_info.orig_video_mode, 0x006, 1),
        SCALAR(screen_info.orig_video_lines, 0x00e, 1),
        SCALAR(screen_info.orig_video_isVGA, 0x00f, 1),
        SCALAR(screen_info.lfb_base, 0x018, 4),
        SCALAR(screen_info.lfb_linelength, 0x024, 2),
        SCALAR(screen_info.rsvd_pos, 0x02d, 1),
        SCALAR(screen_info.capabilities, 0x036, 4),
        SCALAR(screen_info.ext_lfb_base, 0x03a, 4),
        SCALAR(efi_info.efi_systab, 0x1c4, 4),
        SCALAR(efi_info.efi_memmap, 0x1d0, 4),
        SCALAR(efi_info.efi_systab_hi, 0x1d8, 4),
        SCALAR(e820_table[1].addr, 0x2e4, 8),
        SCALAR(e820_table[1].size, 0x2ec, 8),
        SCALAR(e820_table[1].type, 0x2f4, 4),
        SCALAR(eddbuf[1].legacy_sectors_per_track, 0xd52 + 7, 1),
        SCALAR(eddbuf[1].params.length, 0xd52 + 8, 2),
        SCALAR(eddbuf[1].params.number_of_sectors, 0xd52 + 8 + 0x10, 8),
        SCALAR(eddbuf[1].params.dpte_ptr, 0xd52 + 8 + 0x1a, 4),
        SCALAR(eddbuf[1].params.host_bus_type[0], 0xd52 + 8 + 0x24, 1),
        SCALAR(eddbuf[1].params.device_path[15], 0xd52 + 8 + 0x47, 1),
    };
    for (const auto &c : cases) {
        boot_params page;
        // The span counts any non-zero byte, so leftover stack contents would be taken for part of
        // the field.
        memset(&page, 0, sizeof page);
        c.write(page);
        const byte_span span = nonzero_span(page);
        EXPECT_EQ(span.first, c.offset) << c.name;
        EXPECT_EQ(span.last, c.offset + c.size) << c.name;
    }
}

#undef SCALAR
#undef ENDS
#undef ARRAY

// The header is written byte by byte into an image file at 0x1f1 + its
// header offset, copied into a page as the setup program does, and read back
// by name: every field must come out at the same offset in both.
struct header_field_case {
    const char *name;
    // Counted from the start of the header, not of the page: boot_flag at 0x0d lies at 0x1f1 +
    // 0x0d = 0x1fe in both file and page.
    uint32_t header_offset;
    uint32_t size;
    // Widens every field to 64 bits so that one comparison serves all sizes.
    uint64_t (*read)(const setup_header &);
};

#define FIELD(field, off, size)                                                      \
    header_field_case {                                                              \
#field, off, size, [](const setup_header &h) -> uint64_t { return h.field; } \
    }

TEST(BootParamsLayout, HeaderFieldsAtTheSameOffsetInFileAndPage) {
    const header_field_case cases[] = {
        FIELD(setup_sects, 0x00, 1),
        FIELD(root_flags, 0x01, 2),
        FIELD(syssize, 0x03, 4),
        FIELD(ram_size, 0x07, 2),
        FIELD(vid_mode, 0x09, 2),
        FIELD(root_dev, 0x0b, 2),
        FIELD(boot_flag, 0x0d, 2),
        FIELD(jump, 0x0f, 2),
        FIELD(header, 0x11, 4),
        FIELD(version, 0x15, 2),
        FIELD(realmode_swtch, 0x17, 4),
        FIELD(start_sys_seg, 0x1b, 2),
        FIELD(kernel_version, 0x1d, 2),
        FIELD(type_of_loader, 0x1f, 1),
        FIELD(loadflags, 0x20, 1),
        FIELD(setup_move_size, 0x21, 2),
        FIELD(code32_start, 0x23, 4),
        FIELD(ramdisk_image, 0x27, 4),
        FIELD(ramdisk_size, 0x2b, 4),
        FIELD(bootsect_kludge, 0x2f, 4),
        FIELD(heap_end_ptr, 0x33, 2),
        FIELD(ext_loader_ver, 0x35, 1),
        FIELD(ext_loader_type, 0x36, 1),
        FIELD(cmd_line_ptr, 0x37, 4),
        FIELD(initrd_addr_max, 0x3b, 4),
        FIELD(kernel_alignment, 0x3f, 4),
        FIELD(relocatable_kernel, 0x43, 1),
        FIELD(min_alignment, 0x44, 1),
        FIELD(xloadflags, 0x45, 2),
        FIELD(cmdline_size, 0x47, 4),
        FIELD(hardware_subarch, 0x4b, 4),
        FIELD(hardware_subarch_data, 0x4f, 8),
        FIELD(payload_offset, 0x57, 4),
        FIELD(payload_length, 0x5b, 4),
        FIELD(setup_data, 0x5f, 8),
        FIELD(pref_address, 0x67, 8),
        FIELD(init_size, 0x6f, 4),
        FIELD(handover_offset, 0x73, 4),
        FIELD(kernel_info_offset, 0x77, 4),
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> file(0x5000, 0);
        // A value whose bytes differ from each other and from their
        // neighbours' pattern, so a shifted or narrowed field reads wrong.
        uint64_t expected = 0;
        for (uint32_t i = 0; i < c.size; i++) {
            // Gives 0x81, 0x92, 0xa3 and so on up to 0xf8 for the eighth byte, with no wrap and no
            // zero. The top bit is always set, so a field declared signed and narrower than 64
            // bits would be sign-extended on reading and differ from the expected value.
            const uint8_t byte = static_cast<uint8_t>(0x81 + 0x11 * i);
            file[setup_header_offset + c.header_offset + i] = byte;
            // Builds the little-endian value: a 4-byte field gets 81 92 a3 b4 and must read as
            // 0xb4a39281.
            expected |= static_cast<uint64_t>(byte) << (8 * i);
        }
        boot_params page;
        memset(&page, 0, sizeof page);
        // Copies just setup_header_size bytes. The last field, kernel_info_offset, ends at 0x7b =
        // 123, so a smaller size would cut it off and fail its case.
        memcpy(reinterpret_cast<uint8_t *>(&page) + setup_header_offset,
               file.data() + setup_header_offset, setup_header_size);

        EXPECT_EQ(c.read(page.hdr), expected) << c.name;
        const auto *raw = reinterpret_cast<const uint8_t *>(&page);
        // One side uses setup_header_offset and the other the literal 0x1f1, so a wrong constant
        // is caught too, although the file was filled through that same constant.
        EXPECT_EQ(raw[setup_header_offset + c.header_offset], file[0x1f1 + c.header_offset])
            << c.name;
        // The two span checks show that the bytes arrived at the published place in the page and
        // that none landed beside them.
        EXPECT_EQ(nonzero_span(page).first, 0x1f1 + c.header_offset) << c.name;
        EXPECT_EQ(nonzero_span(page).last, 0x1f1 + c.header_offset + c.size) << c.name;
    }
}

#undef FIELD

TEST(BootParamsLayout, HeaderConstantsMatchTheProtocol) {
    // "HdrS" and "EL64"/"EL32" as they stand in memory.
    EXPECT_EQ(memcmp(&setup_header_magic, "HdrS", 4), 0);
    EXPECT_EQ(memcmp(&efi_signature_el64, "EL64", 4), 0);
    EXPECT_EQ(memcmp(&efi_signature_el32, "EL32", 4), 0);
    // In x86 code 0xeb is a short jump and the next byte its distance. The field sits at page
    // offset 0x200, so the jump goes to 0x202 + 0x6a = 0x26c, which is just where the header ends:
    // 0x1f1 + 0x7b.
    const uint8_t jump_bytes[2] = {0xeb, 0x6a};
    EXPECT_EQ(memcmp(&setup_jump, jump_bytes, 2), 0);
    EXPECT_EQ(setup_header_version, 0x020f);
}

// The ranges that survive sanitising, written out as published.
struct kept_range {
    uint32_t start;
    uint32_t len;
};
// Not sorted, and the order matters: the next test compares it with page_keep_list index by index.
// Offsets outside all ranges are the ones to be cleared, among them 0x070 (acpi_rsdp_addr), 0x0c0
// to 0x0cb (the ext_ fields), 0x1eb (kbd_status) and 0x1ef (sentinel).
constexpr kept_range published_keep_list[] = {
    {0x000, 0x40}, {0x040, 0x14}, {0x058, 0x08},  {0x060, 0x10},  {0x080, 0x10},
    {0x090, 0x10}, {0x0a0, 0x10}, {0x0b0, 0x10},  {0x1c0, 0x20},  {0x1e0, 0x04},
    {0x1e4, 0x04}, {0x1e8, 0x01}, {0x1e9, 0x01},  {0x1ea, 0x01},  {0x290, 0x40},
    {0x1ec, 0x01}, {0x1f1, 0x7b}, {0x2d0, 0xa00}, {0xd00, 0x1ec}, {0x13c, 0x04},
};

// Ranges are half open: 0x1ec is kept through {0x1ec, 0x01}, while 0x1ed is not.
bool published_kept(uint32_t offset) {
    for (const auto &r : published_keep_list) {
        if (offset >= r.start && offset < r.start + r.len)
            return true;
    }
    return false;
}

TEST(BootParamsSanitise, KeepListMatchesThePublishedTable) {
    // Has to stop the test on a mismatch, because the loop indexes both lists by page_keep_count
    // and would run past the end of a shorter published list.
    ASSERT_EQ(page_keep_count, sizeof published_keep_list / sizeof published_keep_list[0]);
    for (uint32_t i = 0; i < page_keep_count; i++) {
        EXPECT_EQ(page_keep_list[i].start, published_keep_list[i].start) << i;
        EXPECT_EQ(page_keep_list[i].len, published_keep_list[i].len) << i;
    }
}

// Every byte of a page filled with non-zero bytes either survives unchanged
// or becomes 0, by the keep list alone; the state the work page was left in
// by earlier use must not leak into the result.
TEST(BootParamsSanitise, KeepsExactlyTheListedRanges) {
    struct Case {
        const char *name;
        uint8_t sentinel;
        // What the work page holds before the call. If it were not cleared, 0xcc would turn up in
        // the gaps between kept ranges.
        uint8_t work_fill;
        bool sanitised;
    };
    const Case cases[] = {
        {"sentinel 0 leaves the page alone", 0, 0x00, false},
        {"sentinel 0 with a dirty work page", 0, 0xcc, false},
        {"sentinel 1", 1, 0x00, true},
        {"sentinel 0xff", 0xff, 0x00, true},
        {"dirty work page is zeroed first", 1, 0xcc, true},
    };
    for (const auto &c : cases) {
        boot_params page;
        auto *bytes = reinterpret_cast<uint8_t *>(&page);
        for (uint32_t i = 0; i < boot_params_page_size; i++) {
            // The forced low bit keeps every byte non-zero, so a cleared byte can always be told
            // from a kept one. For example, i = 1 gives 48 | 1 = 49.
            bytes[i] = static_cast<uint8_t>((i * 37 + 11) | 1);
        }
        // Must follow the fill, which also overwrites this byte, and come before the snapshot, so
        // that an untouched page is expected to hold the case's own sentinel.
        page.sentinel = c.sentinel;
        // A copy is needed because the page is sanitised in place.
        std::vector<uint8_t> before(bytes, bytes + boot_params_page_size);
        std::vector<uint8_t> work(boot_params_page_size, c.work_fill);

        sanitise_boot_params(&page, work.data());

        for (uint32_t i = 0; i < boot_params_page_size; i++) {
            // The sentinel's own offset is outside the keep list, so after sanitising it is
            // expected to be 0 as well.
            const uint8_t want = (!c.sanitised || published_kept(i)) ? before[i] : 0;
            // ASSERT ends the test at the first wrong byte instead of reporting thousands of them.
            ASSERT_EQ(bytes[i], want) << c.name << " at offset 0x" << std::hex << i;
        }
    }
}

TEST(BootParamsSanitise, StaleFieldsClearedAndHandOverFieldsKept) {
    boot_params page;
    memset(&page, 0, sizeof page);
    // Any non-zero sentinel triggers the clearing; with 0 the stale values below would all stay.
    page.sentinel = 1;
    page.kbd_status = 5;
    page.acpi_rsdp_addr = 0xe0000;
    // Joined with cmd_line_ptr below, this stale upper half would give 0x100020000. Once it is
    // cleared, the address reads 0x20000.
    page.ext_cmd_line_ptr = 0x1;
    page.ext_ramdisk_image = 0x2;
    page.ext_ramdisk_size = 0x3;
    page.edid_info.bytes[0] = 0x55;
    page.hdr.header = setup_header_magic;
    page.hdr.cmd_line_ptr = 0x20000;
    // Needs more than 32 bits, so the check afterwards shows that both halves of the field
    // survive.
    page.hdr.setup_data = 0x123456789;
    // Written into the header before sanitising, as the direct road does.
    page.hdr.loadflags = loadflag_loaded_high;
    page.hdr.xloadflags = xloadflag_mem_encrypt;
    page.e820_entries = 2;
    page.e820_table[0] = {0, 0x9fc00, E820_TYPE_RAM};
    page.e820_table[1] = {0x100000, 0x7ff00000, E820_TYPE_RAM};
    page.efi_info.efi_loader_signature = efi_signature_el64;
    page.efi_info.efi_systab = 0x7f000000;
    page.cc_blob_address = 0x8000;
    page.secure_boot = secure_boot_enabled;
    page.screen_info.orig_x = 3;
    std::vector<uint8_t> work(boot_params_page_size);

    sanitise_boot_params(&page, work.data());

    EXPECT_EQ(value(page.sentinel), 0);
    EXPECT_EQ(value(page.kbd_status), 0);
    EXPECT_EQ(value(page.acpi_rsdp_addr), 0u);
    EXPECT_EQ(page_command_line_address(&page), 0x20000u);
    // The header's ramdisk fields were zero from the start, so only a leftover ext_ half could
    // make this or the size non-zero.
    EXPECT_EQ(page_ramdisk_address(&page), 0u);
    EXPECT_EQ(page_ramdisk_size(&page), 0u);
    EXPECT_EQ(value(page.edid_info.bytes[0]), 0);
    EXPECT_EQ(value(page.hdr.header), setup_header_magic);
    EXPECT_EQ(value(page.hdr.setup_data), 0x123456789u);
    EXPECT_EQ(value(page.hdr.loadflags), loadflag_loaded_high);
    EXPECT_EQ(value(page.hdr.xloadflags), xloadflag_mem_encrypt);
    EXPECT_EQ(value(page.e820_entries), 2);
    EXPECT_EQ(value(page.e820_table[1].size), 0x7ff00000u);
    EXPECT_EQ(value(page.e820_table[1].type), E820_TYPE_RAM);
    EXPECT_EQ(value(page.efi_info.efi_loader_signature), efi_signature_el64);
    EXPECT_EQ(value(page.efi_info.efi_systab), 0x7f000000u);
    EXPECT_EQ(value(page.cc_blob_address), 0x8000u);
    EXPECT_EQ(value(page.secure_boot), secure_boot_enabled);
    EXPECT_EQ(value(page.screen_info.orig_x), 3);
}

TEST(BootParamsAddresses, HalvesJoinIntoOneAddress) {
    struct Case {
        const char *name;
        uint64_t (*read)(const boot_params *);
        void (*write)(boot_params &, uint32_t low, uint32_t high);
    };
    // Each row pairs an accessor with a writer for the two fields it should join, so a reader that
    // takes the wrong field or swaps the halves fails under its own name.
    const Case cases[] = {
        {"command line", page_command_line_address,
         [](boot_params &p, uint32_t lo, uint32_t hi) {
             p.hdr.cmd_line_ptr = lo;
             p.ext_cmd_line_ptr = hi;
         }},
        {"ramdisk address", page_ramdisk_address,
         [](boot_params &p, uint32_t lo, uint32_t hi) {
             p.hdr.ramdisk_image = lo;
             p.ext_ramdisk_image = hi;
         }},
        {"ramdisk size", page_ramdisk_size,
         [](boot_params &p, uint32_t lo, uint32_t hi) {
             p.hdr.ramdisk_size = lo;
             p.ext_ramdisk_size = hi;
         }},
        {"system table", page_systab_address,
         [](boot_params &p, uint32_t lo, uint32_t hi) {
             p.efi_info.efi_systab = lo;
             p.efi_info.efi_systab_hi = hi;
         }},
        {"memory map", page_memmap_address,
         [](boot_params &p, uint32_t lo, uint32_t hi) {
             p.efi_info.efi_memmap = lo;
             p.efi_info.efi_memmap_hi = hi;
         }},
    };
    struct Halves {
        uint32_t low;
        uint32_t high;
        uint64_t joined;
    };
    // {0, 1} shows that the upper half counts in units of 4 GiB. The row with 0xfffff000 has the
    // top bit of the lower half set, so sign extension there would spoil the upper half instead of
    // giving 0x12fffff000.
    const Halves halves[] = {
        {0, 0, 0},
        {0x0009f000, 0, 0x0009f000},
        {0, 1, 0x100000000},
        {0xfffff000, 0x00000012, 0x12fffff000},
        {0xffffffff, 0xffffffff, ~uint64_t{0}},
    };
    for (const auto &c : cases) {
        for (const auto &h : halves) {
            boot_params page;
            memset(&page, 0, sizeof page);
            c.write(page, h.low, h.high);
            EXPECT_EQ(c.read(&page), h.joined) << c.name << " " << std::hex << h.joined;
        }
    }
}

TEST(BootParamsAddresses, E820CountNeverExceedsTheTable) {
    struct Case {
        uint8_t byte;
        uint32_t taken;
    };
    // The count byte can hold up to 255 but the table has 128 entries. 127, 128 and 129 test both
    // sides of the limit, and 255 the largest value a page can claim.
    const Case cases[] = {{0, 0}, {1, 1}, {127, 127}, {128, 128}, {129, 128}, {255, 128}};
    for (const auto &c : cases) {
        boot_params page;
        memset(&page, 0, sizeof page);
        page.e820_entries = c.byte;
        // The int conversion makes a failure print the count as a number; a uint8_t would be
        // printed as a character.
        EXPECT_EQ(page_e820_count(&page), c.taken) << int{c.byte};
    }
}

}  // namespace
