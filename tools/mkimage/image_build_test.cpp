/*
 * Builds boot images from small made-up linked images, reads fields back out of the finished bytes
 * and runs the structure check on them. Values are compared with fixed numbers or recomputed from
 * the image's offsets. The negative tests start from a file the check accepts, damage a fresh copy
 * through small lambdas and look for a fragment of the expected message among the reported faults.
 * The same fault list serves the small image and, when the build supplies paths, the really linked
 * one, so its damage is placed by the image's own offsets where these vary.
 */
#include "tools/mkimage/image_build.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>

#include "boot/common/boot_params.h"
#include "boot/direct/image_info.h"
#include "tools/mkimage/image_format.h"

namespace {

// Packed header fields cannot bind to the references the assertions take.
uint64_t u64(uint64_t value) {
    return value;
}

// A small linked image laid out like the real one: entries, payload, code,
// the info record, one page of initialised data and a zero-filled area.
linked_image small_image(uint32_t unpacked_length) {
    // Only the offsets, the frame magic, the trailer and the info record carry meaning. The rest
    // is filler, so these tests exercise layout and never decompress anything.
    linked_image image;
    image.entry32 = 0;
    image.entry64 = 0x200;
    image.payload = 0x2cc;
    image.payload_length = 0x1000;
    // The payload ends at 0x2cc + 0x1000 = 0x12cc. Rounded up to 16 bytes that gives 0x12d0, the
    // same rule the linked image is held to in the last test.
    image.post_copy_start = 0x12d0;
    image.image_info = 0x2000;
    image.data_start = 0x3000;
    image.data_end = 0x4000;
    // Memory runs on to 0x40000 while the file extent stops at 0x4000, so 0x3c000 bytes exist only
    // in memory. This keeps mix-ups of file size and memory size visible.
    image.memory_end = 0x40000;
    image.bytes.assign(image.data_end, 0x90);
    memcpy(&image.bytes[image.payload], zstd_frame_magic, sizeof zstd_frame_magic);
    // The trailer counts as part of payload_length, so it takes the last four payload bytes,
    // 0x12c8 to 0x12cb. The builder gets the unpacked length separately from core_mem_size, which
    // stays 0 here.
    memcpy(&image.bytes[image.payload + image.payload_length - 4], &unpacked_length, 4);
    image_info_record_layout info = {{'Q', 't', 'R', 'b'}, 16, 16, image_info_max_record_kind};
    memcpy(&image.bytes[image.image_info], &info, sizeof info);
    return image;
}

// Takes the image by value, so the caller's copy stays without firmware entries. The handover
// entries must stay handover64_distance apart: 0x1a00 + 0x200 = 0x1c00.
linked_image with_uefi_entries(linked_image image) {
    image.firmware_entry = 0x1800;
    image.firmware_entry32 = 0x1900;
    image.handover32 = 0x1a00;
    image.handover64 = 0x1c00;
    return image;
}

// Builds with an empty setup, which selects the interim setup part. A failed build is recorded as
// a test failure and yields an empty vector, because the ASSERT macros cannot be used in a
// function that returns a value. Callers that index the result depend on the build having
// succeeded.
std::vector<uint8_t> built(const linked_image &image) {
    std::string error;
    std::optional<std::vector<uint8_t>> file = build_boot_image(image, {}, error);
    EXPECT_TRUE(file.has_value()) << error;
    return file.value_or(std::vector<uint8_t>{});
}

// Returns a copy, so a test may damage the file afterwards and still compare with the header as
// built. The file must reach at least to 0x26c, the end of the header.
setup_header header_of(const std::vector<uint8_t> &file) {
    setup_header hdr;
    memcpy(&hdr, file.data() + setup_header_offset, sizeof hdr);
    return hdr;
}

// T sets how many bytes are overwritten, so callers name it: a bare literal would deduce int and
// spill into the next field of a 16-bit one. There is no bounds check; offset plus the size of T
// must lie inside the file.
template <typename T>
void poke(std::vector<uint8_t> &file, uint64_t offset, T value) {
    memcpy(file.data() + offset, &value, sizeof value);
}

// Matches a fragment, not the whole message, and ignores other faults in the list, since one
// damaged field may break several rules.
bool reports(const std::vector<std::string> &faults, const std::string &text) {
    for (const std::string &f : faults) {
        if (f.find(text) != std::string::npos)
            return true;
    }
    return false;
}

std::string joined(const std::vector<std::string> &faults) {
    std::string all;
    for (const std::string &f : faults)
        all += f + "; ";
    return all;
}

TEST(MkImage, BuiltFileHasTheHeaderValuesThatLocateThePieces) {
    // Both variants run through the same body: without firmware entries the header must offer
    // none, with them it must point at each.
    for (const linked_image &image :
         {small_image(0x8000), with_uefi_entries(small_image(0x8000))}) {
        std::vector<uint8_t> file = built(image);
        // 0x5000 + 0x4000 = 0x9000 bytes. A wrong size ends the test here, before the reads at
        // fixed offsets below.
        ASSERT_EQ(file.size(), setup_part_size + image.data_end);
        EXPECT_TRUE(check_boot_image(file, image).empty()) << joined(check_boot_image(file, image));
        setup_header hdr = header_of(file);
        // The first sector is not counted: 0x5000 / 512 = 40 sectors, less one.
        EXPECT_EQ(u64(hdr.setup_sects), u64(39));
        // syssize counts 16-byte units of the protected-mode part alone, here 0x4000 / 16 = 0x400.
        EXPECT_EQ(u64(hdr.syssize * 16u), u64(image.data_end));
        EXPECT_EQ(u64(hdr.payload_offset), u64(image.payload));
        EXPECT_EQ(u64(hdr.payload_length), u64(image.payload_length));
        EXPECT_EQ(u64(hdr.kernel_info_offset), u64(image.image_info));
        EXPECT_EQ(u64(hdr.header), u64(setup_header_magic));
        EXPECT_EQ(u64(hdr.version), u64(0x020f));
        // A short jump over the header: the displacement counts from the next instruction, so
        // 0x202 + 0x6a = 0x26c, where the setup program's code begins.
        EXPECT_EQ(u64(file[0x200]), u64(0xeb));
        EXPECT_EQ(u64(file[0x201]), u64(0x6a));
        // The protected-mode image follows the setup part byte for byte.
        EXPECT_EQ(
            u64(memcmp(file.data() + setup_part_size, image.bytes.data(), image.bytes.size())),
            u64(0));
        pe32plus_optional_header optional;
        memcpy(&optional, file.data() + optional_header_offset, sizeof optional);
        // The PE view includes the setup part, and memory rather than file size counts: 0x45000 -
        // 0x5000 = 0x40000.
        EXPECT_EQ(u64(optional.size_of_image - setup_part_size), u64(image.memory_end));
        EXPECT_EQ(u64(optional.size_of_code), u64(image.data_start));
        // The zero-filled area counts as initialised data here, 0x40000 - 0x3000 = 0x3d000, and
        // the separate uninitialised size is 0.
        EXPECT_EQ(u64(optional.size_of_initialized_data), u64(image.memory_end - image.data_start));
        if (image.handover32) {
            EXPECT_EQ(u64(hdr.xloadflags), u64(0x7f));
            EXPECT_EQ(u64(hdr.handover_offset), u64(*image.handover32));
            // PE addresses count from the start of the file, so the setup part is added: 0x5000 +
            // 0x1800 = 0x6800. handover_offset above counts from _head and gets no such addition.
            EXPECT_EQ(u64(optional.address_of_entry_point),
                      u64(setup_part_size + *image.firmware_entry));
            compat_entry entry;
            memcpy(&entry, file.data() + compat_table_offset, sizeof entry);
            EXPECT_EQ(u64(entry.kind), u64(1));
            EXPECT_EQ(u64(entry.size), u64(8));
            EXPECT_EQ(u64(entry.machine), u64(0x014c));
            EXPECT_EQ(u64(entry.entry_point), u64(setup_part_size + *image.firmware_entry32));
            // A kind of 0 straight after the single 8-byte entry ends the table; a reader would
            // otherwise walk on into whatever follows.
            EXPECT_EQ(u64(file[compat_table_offset + 8]), u64(0));
        } else {
            // No firmware entries linked in: none offered.
            EXPECT_EQ(u64(hdr.xloadflags & (xloadflag_efi_handover_32 | xloadflag_efi_handover_64)),
                      u64(0));
            // With no entry to offer, the terminator is the first byte of the table.
            EXPECT_EQ(u64(file[compat_table_offset]), u64(0));
        }
    }
}

// Every PE/COFF field of the headers and the section table, read back from
// the file at its published offset [PE/COFF]: firmware loads the image by
// these, and most of them no structure check can derive.
TEST(MkImage, PeHeadersHoldTheImagesFixedValues) {
    const linked_image image = with_uefi_entries(small_image(0x8000));
    const std::vector<uint8_t> file = built(image);
    // A width may span neighbouring fields: the 4 bytes of OperatingSystemVersion cover its major
    // and minor halves, which must both be 0.
    struct Case {
        const char *field;
        uint32_t offset;
        uint32_t width;
        uint64_t value;
    };
    // The small image: _head at 0x5000, initialised data from image offset
    // 0x3000 to 0x4000, memory image 0x40000, PE entry at image offset 0x1800.
    const Case cases[] = {
        {"signature", 0x40, 4, 0x00004550},
        {"Machine", 0x44, 2, 0x8664},
        {"NumberOfSections", 0x46, 2, 4},
        {"TimeDateStamp", 0x48, 4, 0},
        {"PointerToSymbolTable", 0x4c, 4, 0},
        {"NumberOfSymbols", 0x50, 4, 1},
        {"SizeOfOptionalHeader", 0x54, 2, 0xa0},
        {"Characteristics", 0x56, 2, 0x206},
        {"Magic", 0x58, 2, 0x20b},
        {"MajorLinkerVersion", 0x5a, 1, 2},
        {"MinorLinkerVersion", 0x5b, 1, 20},
        {"SizeOfCode", 0x5c, 4, 0x3000},
        {"SizeOfInitializedData", 0x60, 4, 0x3d000},
        {"SizeOfUninitializedData", 0x64, 4, 0},
        {"AddressOfEntryPoint", 0x68, 4, 0x6800},
        {"BaseOfCode", 0x6c, 4, 0x5000},
        {"ImageBase", 0x70, 8, 0},
        {"SectionAlignment", 0x78, 4, 0x1000},
        {"FileAlignment", 0x7c, 4, 0x200},
        {"OperatingSystemVersion", 0x80, 4, 0},
        {"MajorImageVersion", 0x84, 2, 3},
        {"MinorImageVersion", 0x86, 2, 0},
        {"SubsystemVersion", 0x88, 4, 0},
        {"SizeOfImage", 0x90, 4, 0x45000},
        {"SizeOfHeaders", 0x94, 4, 0x1000},
        {"CheckSum", 0x98, 4, 0},
        {"Subsystem", 0x9c, 2, 10},
        {"DllCharacteristics", 0x9e, 2, 0x100},
        {"SizeOfStackReserve", 0xa0, 8, 0},
        {"SizeOfHeapCommit", 0xb8, 8, 0},
        {"LoaderFlags", 0xc0, 4, 0},
        {"NumberOfRvaAndSizes", 0xc4, 4, 6},
        {".setup VirtualSize", 0x100, 4, 0x3000},
        {".setup VirtualAddress", 0x104, 4, 0x1000},
        {".setup SizeOfRawData", 0x108, 4, 0x3000},
        {".setup PointerToRawData", 0x10c, 4, 0x1000},
        {".setup Characteristics", 0x11c, 4, 0x42000040},
        {".compat VirtualSize", 0x128, 4, 0x1000},
        {".compat VirtualAddress", 0x12c, 4, 0x4000},
        {".compat SizeOfRawData", 0x130, 4, 0x1000},
        {".compat PointerToRawData", 0x134, 4, 0x4000},
        {".compat Characteristics", 0x144, 4, 0x42000040},
        {".text VirtualSize", 0x150, 4, 0x3000},
        {".text VirtualAddress", 0x154, 4, 0x5000},
        {".text SizeOfRawData", 0x158, 4, 0x3000},
        {".text PointerToRawData", 0x15c, 4, 0x5000},
        {".text Characteristics", 0x16c, 4, 0x60000020},
        {".data VirtualSize", 0x178, 4, 0x3d000},
        {".data VirtualAddress", 0x17c, 4, 0x8000},
        {".data SizeOfRawData", 0x180, 4, 0x1000},
        {".data PointerToRawData", 0x184, 4, 0x8000},
        {".data Characteristics", 0x194, 4, 0xc0000040},
    };
    for (const Case &c : cases) {
        // Cleared on each round because only the low c.width bytes are copied; the upper ones must
        // be 0 for the 64-bit comparison. This counts on a little-endian host.
        uint64_t value = 0;
        memcpy(&value, file.data() + c.offset, c.width);
        EXPECT_EQ(value, c.value) << c.field;
    }
    // Section names, 8 bytes padded with NULs, in file order.
    const char names[4][8] = {".setup", ".compat", ".text", ".data"};
    // All 8 bytes are compared, so the NUL padding is tested too. The third header, .text, starts
    // at 0xf8 + 40 * 2 = 0x148.
    for (uint32_t section = 0; section < 4; section++) {
        EXPECT_EQ(memcmp(file.data() + 0xf8 + 40 * section, names[section], 8), 0)
            << names[section];
    }
    // No section carries relocations or line numbers.
    for (uint32_t section = 0; section < 4; section++) {
        // Byte 24 of a section header starts the two pointers and two counts for relocations and
        // line numbers, 4 + 4 + 2 + 2 = 12 bytes, ending right before the characteristics.
        const uint8_t *fields = file.data() + 0xf8 + 40 * section + 24;
        EXPECT_TRUE(std::all_of(fields, fields + 12, [](uint8_t b) { return b == 0; }))
            << "section " << section;
    }
}

// A kernel core with a large zero-filled area (memory size well above its
// unpacked length) is placed at the aligned load address too: init_size must
// cover what the loader reserves for it, the check refuses a file where it
// does not.
TEST(MkImage, InitSizeCoversTheImageTheKernelCoreAndInPlaceUnpacking) {
    struct Case {
        uint32_t unpacked;
        uint64_t core_mem_size;
    };
    // Either size can decide the reservation: 0x400384 unpacked against 0x24a000 of memory rounds
    // up to 0x600000, and so does 0x8000 unpacked against 0x5f0000 of memory. The small cores with
    // no memory size still reserve a full 2 MiB.
    const Case cases[] = {{0x10, 0},
                          {0x8000, 0},
                          {0x100000, 0},
                          {0x3d7d5a0, 0x3430000},
                          {0x400384, 0x24a000},
                          {0x8000, 0x5f0000},
                          {0x10, 0x3430000}};
    for (const Case &c : cases) {
        linked_image image = small_image(c.unpacked);
        image.core_mem_size = c.core_mem_size;
        std::vector<uint8_t> file = built(image);
        setup_header hdr = header_of(file);
        const uint64_t reserved = kernel_core_reserved_size(image, c.unpacked);
        EXPECT_EQ(u64(reserved % 0x200000), u64(0)) << c.unpacked;
        EXPECT_GE(u64(reserved), u64(std::max<uint64_t>(c.unpacked, c.core_mem_size)));
        EXPECT_GE(u64(hdr.init_size), u64(reserved)) << c.unpacked << " " << c.core_mem_size;
        EXPECT_TRUE(check_boot_image(file, image).empty()) << joined(check_boot_image(file, image));
        // One page less than the reservation keeps the value a multiple of 4 KiB, so the shortage
        // does not hide behind an alignment fault. hdr was copied earlier and keeps the built
        // init_size for the checks below.
        poke<uint32_t>(file, 0x260, static_cast<uint32_t>(reserved - 0x1000));
        EXPECT_TRUE(reports(check_boot_image(file, image),
                            "init_size below the kernel core's reserved size"))
            << c.unpacked << " " << c.core_mem_size;
        // The image is copied to the end of the init_size area, so this is where the copy's _head
        // lies above the load address. The subtraction is unsigned and means something only if the
        // next expectation holds.
        const uint64_t copy_offset = hdr.init_size - image.memory_end;
        EXPECT_GE(u64(hdr.init_size), u64(image.memory_end)) << c.unpacked;
        EXPECT_EQ(u64(hdr.init_size % 0x1000), u64(0u));
        // The compressed input must end far enough above the unpacked output, or the growing
        // output would overwrite frame bytes not yet read.
        EXPECT_GE(u64(copy_offset + image.payload + image.payload_length),
                  u64(c.unpacked + in_place_margin(c.unpacked)))
            << c.unpacked;
        // What lies from post_copy_start on in the copy must survive unpacking, so it has to begin
        // at or above the end of the output.
        EXPECT_GE(u64(copy_offset + image.post_copy_start), u64(c.unpacked));
        // No more than a page beyond what the rule needs.
        const uint64_t want = c.unpacked + in_place_margin(c.unpacked);
        const uint64_t payload_end = image.payload + image.payload_length;
        // Solves the in-place rule for init_size: init_size - memory_end + payload_end must reach
        // want. The comparison guards the unsigned subtraction when the payload already ends above
        // want.
        const uint64_t least =
            std::max(image.memory_end + (want > payload_end ? want - payload_end : 0), reserved);
        // Rounding up to 4 KiB adds at most 0xfff, so the strict bound proves that init_size is
        // the smallest page multiple that meets all the needs.
        EXPECT_LT(u64(hdr.init_size), u64(least + 0x1000));
    }
}

TEST(MkImage, RefusesImagesItCannotDescribe) {
    struct Case {
        const char *what;
        std::function<void(linked_image &)> change;
    };
    const Case cases[] = {
        {"64-bit entry elsewhere", [](linked_image &i) { i.entry64 = 0x210; }},
        {"handover entries not 0x200 apart",
         [](linked_image &i) {
             // Starts from the complete set of entries, so that the change after it breaks exactly
             // one rule.
             i = with_uefi_entries(i);
             // 0x1a00 + 0x100 = 0x1b00 instead of 0x1c00. The header carries a single
             // handover_offset, so the distance between the two entries has to be fixed.
             i.handover64 = *i.handover32 + 0x100;
         }},
        {"only the 32-bit handover entry",
         [](linked_image &i) {
             i = with_uefi_entries(i);
             i.handover64.reset();
         }},
        {"only the 64-bit handover entry",
         [](linked_image &i) {
             i = with_uefi_entries(i);
             i.handover32.reset();
         }},
        {"the PE entry without the 32-bit one",
         [](linked_image &i) {
             i = with_uefi_entries(i);
             i.firmware_entry32.reset();
         }},
    };
    for (const Case &c : cases) {
        linked_image image = small_image(0x8000);
        c.change(image);
        std::string error;
        EXPECT_FALSE(build_boot_image(image, {}, error).has_value()) << c.what;
    }
    std::string error;
    // One byte more than the setup part's 0x5000, which would run into the protected-mode image.
    EXPECT_FALSE(build_boot_image(small_image(0x8000), std::vector<uint8_t>(0x5001), error));
}

// heap_end_ptr is what the setup program's link wrote at 0x224; the interim
// setup part, with no program, offers no heap.
TEST(MkImage, HeapEndComesFromTheSetupProgramsLink) {
    // A setup program may be shorter than the setup part. Being non-empty is what makes the
    // builder treat it as a real program and take heap_end_ptr from it.
    std::vector<uint8_t> setup(0x3000, 0);
    setup[0x200] = 0xeb;
    setup[0x201] = 0x6a;
    poke<uint16_t>(setup, 0x224, 0x6b14);
    std::string error;
    std::optional<std::vector<uint8_t>> file = build_boot_image(small_image(0x8000), setup, error);
    ASSERT_TRUE(file.has_value()) << error;
    EXPECT_EQ(u64(header_of(*file).heap_end_ptr), u64(0x6b14));
    EXPECT_EQ(u64(header_of(built(small_image(0x8000))).heap_end_ptr), u64(0));
    // The same 0 that the interim part carries is refused once there is a program, and the error
    // must name the field.
    poke<uint16_t>(setup, 0x224, 0);
    EXPECT_FALSE(build_boot_image(small_image(0x8000), setup, error).has_value());
    EXPECT_NE(error.find("heap_end_ptr"), std::string::npos) << error;
}

// One fault at a time in a sound file; the check must name each.
struct file_fault {
    // A fragment of the message the check must give once damage has been applied to a sound file.
    const char *expected;
    std::function<void(std::vector<uint8_t> &)> damage;
};

void expect_each_fault_found(const std::vector<uint8_t> &sound, const linked_image &image,
                             const std::vector<file_fault> &faults) {
    // An unsound starting file would make the later matches meaningless, so the helper stops here.
    // ASSERT returns from this function only; the calling test goes on.
    ASSERT_TRUE(check_boot_image(sound, image).empty()) << joined(check_boot_image(sound, image));
    for (const file_fault &f : faults) {
        // A fresh copy for each fault keeps earlier damage from producing the expected message.
        std::vector<uint8_t> file = sound;
        f.damage(file);
        std::vector<std::string> found = check_boot_image(file, image);
        EXPECT_TRUE(reports(found, f.expected)) << f.expected << " not in: " << joined(found);
    }
}

// The lambdas capture the image and head by value because the returned list outlives this call and
// may outlive the argument. Each one must write a value that differs from the sound one in every
// image the list is used with.
std::vector<file_fault> structural_faults(const linked_image &image) {
    // Added to an image offset, this gives the file offset: the info record at 0x2000 of the small
    // image lies at 0x7000 in the file.
    const uint64_t head = setup_part_size;
    // Offsets inside a structure are added by hand: directories start at byte 112 of the optional
    // header and take 8 bytes each, so 112 + 40 is the address of the sixth. In a 40-byte section
    // header, 12 is the virtual address and 20 the raw-data pointer.
    return {
        {"no MZ magic", [](auto &f) { f[0] = 'N'; }},
        {"DOS marker", [](auto &f) { poke<uint32_t>(f, dos_marker_offset, 0x818223cc); }},
        {"DOS header byte", [](auto &f) { f[0x10] = 1; }},
        {"PE signature", [](auto &f) { f[pe_header_offset + 1] = 'X'; }},
        {"four PE sections", [](auto &f) { poke<uint16_t>(f, coff_header_offset + 2, 3); }},
        {"not PE32+", [](auto &f) { poke<uint16_t>(f, optional_header_offset, 0x10b); }},
        {"SizeOfImage", [](auto &f) { poke<uint32_t>(f, optional_header_offset + 56, 0x5000); }},
        {"data directory",
         [](auto &f) { poke<uint32_t>(f, optional_header_offset + 112 + 40, 8); }},
        {"virtual address differs",
         [](auto &f) { poke<uint32_t>(f, section_table_offset + 40 * 2 + 20, 0x5200); }},
        {"do not follow",
         [](auto &f) {
             // The virtual address and the raw-data pointer move together, so they still agree and
             // only the order of the sections is broken: .data would start inside .text.
             poke<uint32_t>(f, section_table_offset + 40 * 3 + 12, 0x6000);
             poke<uint32_t>(f, section_table_offset + 40 * 3 + 20, 0x6000);
         }},
        {"not 0xff", [](auto &f) { f[0x1f0] = 0; }},
        {"HdrS", [](auto &f) { f[0x202] = 'h'; }},
        {"0x020f", [](auto &f) { poke<uint16_t>(f, 0x206, 0x020e); }},
        {"setup_sects", [](auto &f) { f[0x1f1] = 38; }},
        {"syssize", [](auto &f) { poke<uint32_t>(f, 0x1f4, 0x10); }},
        {"version text", [](auto &f) { poke<uint16_t>(f, 0x20e, 0x7000); }},
        {"zstd magic", [head, image](auto &f) { f[head + image.payload] ^= 1; }},
        {"payload fields", [](auto &f) { poke<uint32_t>(f, 0x248, 0x2d0); }},
        {"QtRb", [head, image](auto &f) { f[head + image.image_info + 1] = 'T'; }},
        {"QtRb", [head, image](auto &f) { f[head + image.image_info + 12] = 9; }},
        {"kernel_info_offset outside", [](auto &f) { poke<uint32_t>(f, 0x268, 0x7ffffff0); }},
        {"init_size below",
         [image](auto &f) {
             // For the small image 0x40000 - 0x1000 = 0x3f000, a page short of its own memory
             // size.
             poke<uint32_t>(f, 0x260, static_cast<uint32_t>(image.memory_end - 0x1000));
         }},
        // A page below what in-place unpacking needs (the kernel core's
        // reserved size may lie above it).
        {"too little room",
         [image](auto &f) {
             // Read from the image's trailer rather than fixed, so the same fault works for the
             // linked image, whose kernel core has another length.
             uint32_t unpacked;
             memcpy(&unpacked, &image.bytes[image.payload + image.payload_length - 4], 4);
             const uint64_t want = unpacked + in_place_margin(unpacked);
             const uint64_t payload_end = image.payload + image.payload_length;
             const uint64_t least =
                 image.memory_end + (want > payload_end ? want - payload_end : 0);
             // Rounding up and then taking one page off gives the highest page multiple still
             // below the need: a least of 0x40d34 would become 0x41000, then 0x40000. The value
             // stays aligned, so only the lack of room is at fault.
             poke<uint32_t>(f, 0x260,
                            static_cast<uint32_t>(((least + 0xfff) & ~0xfffull) - 0x1000));
         }},
        {"multiple of 4 KiB",
         [](auto &f) {
             // Reads the built value and raises it by 0x10, so the lower limits still hold and
             // only the alignment is broken.
             setup_header hdr = header_of(f);
             poke<uint32_t>(f, 0x260, hdr.init_size + 0x10);
         }},
        {"64-bit entry and 5-level", [](auto &f) { poke<uint16_t>(f, 0x236, 0x7e); }},
    };
}

TEST(MkImage, CheckFindsEveryStructuralFault) {
    const linked_image image = small_image(0x8000);
    expect_each_fault_found(built(image), image, structural_faults(image));
}

TEST(MkImage, CheckFindsFaultsOfTheFirmwareEntries) {
    const linked_image image = with_uefi_entries(small_image(0x8000));
    // Offset 16 of the optional header is the entry point and offset 2 of the table entry its
    // machine. 0x1c00 is the 64-bit handover entry, while handover_offset must name the 32-bit one
    // at 0x1a00. 0x73 drops both handover bits from 0x7f; 0x7b and 0x6f drop one bit each.
    std::vector<file_fault> faults = {
        {"PE entry point", [](auto &f) { poke<uint32_t>(f, optional_header_offset + 16, 0); }},
        {".compat entry", [](auto &f) { poke<uint16_t>(f, compat_table_offset + 2, 0x8664); }},
        {".compat table not ended", [](auto &f) { f[compat_table_offset + 8] = 1; }},
        {"handover_offset", [](auto &f) { poke<uint32_t>(f, 0x264, 0x1c00); }},
        {"xloadflags wrong", [](auto &f) { poke<uint16_t>(f, 0x236, 0x73); }},
        // Without the 32-bit handover, or without the reload through it.
        {"xloadflags wrong", [](auto &f) { poke<uint16_t>(f, 0x236, 0x7b); }},
        {"xloadflags wrong", [](auto &f) { poke<uint16_t>(f, 0x236, 0x6f); }},
    };
    expect_each_fault_found(built(image), image, faults);
    // Without firmware entries the header must not offer handover.
    const linked_image plain = small_image(0x8000);
    std::vector<uint8_t> file = built(plain);
    // The flags that are right for an image with firmware entries are wrong here: a loader
    // believing them would jump to handover entries that do not exist.
    poke<uint16_t>(file, 0x236, 0x7f);
    EXPECT_TRUE(reports(check_boot_image(file, plain), "handover entries the image does not have"));
}

#ifdef VELTO_BOOTIMAGE_PATH
// A file that cannot be opened gives an empty vector, not an exception, so callers must test for
// emptiness.
std::vector<uint8_t> read_all(const char *path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
}

TEST(BootImageFile, PassesEveryCheckAndCatchesDamage) {
    // A build that defines VELTO_BOOTIMAGE_PATH must define this path too, and it must name the
    // ELF file the bootimage was made from, since the offsets read from it are what the file is
    // checked against.
    std::vector<uint8_t> elf = read_all(VELTO_PROTECTED_IMAGE_PATH);
    std::vector<uint8_t> file = read_all(VELTO_BOOTIMAGE_PATH);
    ASSERT_FALSE(elf.empty());
    ASSERT_FALSE(file.empty());
    std::string error;
    std::optional<linked_image> image = read_linked_image(elf, error);
    ASSERT_TRUE(image.has_value()) << error;
    // The linked layout: the payload straight after the 64-bit entry, the
    // code after it, page-aligned data, the two table areas at the end.
    EXPECT_EQ(u64(image->entry64), u64(0x200u));
    EXPECT_GT(u64(image->payload), u64(image->entry64));
    // The code that follows the payload starts at the next 16-byte boundary, with no other gap.
    EXPECT_EQ(u64(image->post_copy_start),
              u64((image->payload + image->payload_length + 15) & ~15ull));
    EXPECT_EQ(u64(image->data_start % 0x1000), u64(0u));
    EXPECT_EQ(u64(image->data_end % 0x1000), u64(0u));
    expect_each_fault_found(file, *image, structural_faults(*image));

    // The same image around a kernel core with a large zero-filled area: its
    // memory size, not its unpacked length, sets what init_size must cover.
    linked_image large_core = *image;
    // Only the memory size changes; the bytes and the unpacked length stay those of the linked
    // image.
    large_core.core_mem_size = 0x3430000;
    // The finished file's setup part serves as the setup program, which works because the builder
    // expects it from file byte 0. Its 0x5000 bytes are the largest size accepted, and it brings a
    // heap_end_ptr already filled in.
    const std::vector<uint8_t> setup(file.begin(), file.begin() + 0x5000);
    std::optional<std::vector<uint8_t>> rebuilt = build_boot_image(large_core, setup, error);
    ASSERT_TRUE(rebuilt.has_value()) << error;
    // 0x3430000 rounded up to 2 MiB is 0x3600000.
    EXPECT_GE(u64(header_of(*rebuilt).init_size), u64(0x3600000));
    EXPECT_TRUE(check_boot_image(*rebuilt, large_core).empty())
        << joined(check_boot_image(*rebuilt, large_core));
    // The untouched file, sized for the smaller core, must fail against the larger one. This shows
    // that the check takes the memory size from the image it is given and not from the file.
    EXPECT_TRUE(reports(check_boot_image(file, large_core),
                        "init_size below the kernel core's reserved size"));
}
#endif

}  // namespace
