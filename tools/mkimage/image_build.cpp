/*
 * Turns a linked x86-64 ELF file into a bootable image file and checks such a file.
 * read_linked_image flattens the loadable segments into one byte array and records the offsets of
 * the named symbols; build_boot_image puts a setup part with DOS, PE32+ and setup_header fields in
 * front of those bytes; check_boot_image reads the finished file back and compares it with the
 * same linked_image. Because _head is at address 0, a symbol's value is its offset in the image,
 * and adding setup_part_size gives its offset in the file. Reading and building stop at the first
 * error and describe it in `error`, while checking collects faults from independent checks into
 * one list.
 */
#include "tools/mkimage/image_build.h"

#include <elf.h>
#include <string.h>

#include <algorithm>
#include <map>

#include "boot/common/boot_params.h"
#include "boot/direct/image_info.h"
#include "tools/mkimage/image_format.h"

namespace {

// Copies a T out of the bytes, so `offset` needs no alignment. T must be trivially copyable.
template <typename T>
bool read_at(const std::vector<uint8_t> &bytes, uint64_t offset, T &out) {
    // The order of the two tests matters: once offset is known not to exceed the size, the
    // subtraction cannot wrap, whereas offset + sizeof(T) could for a huge offset taken from the
    // ELF file. On false, `out` is left untouched.
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) {
        return false;
    }
    memcpy(&out, bytes.data() + offset, sizeof(T));
    return true;
}

// Has no bounds check, unlike read_at: the caller must make sure that offset + sizeof(T) lies
// inside `bytes`. build_boot_image uses it for the headers at the front of a file it has already
// sized.
template <typename T>
void write_at(std::vector<uint8_t> &bytes, uint64_t offset, const T &value) {
    memcpy(bytes.data() + offset, &value, sizeof(T));
}

struct elf_symbol {
    uint64_t value;
    uint64_t size;
    uint16_t section;
};

// Every named symbol of the ELF file's .symtab.
bool read_symbols(const std::vector<uint8_t> &elf, const Elf64_Ehdr &header,
                  std::map<std::string, elf_symbol> &symbols, std::string &error) {
    // Takes the first SHT_SYMTAB section and returns after it, so a second symbol table would not
    // be read. Entry sizes come from e_shentsize, which lets the table's stride differ from
    // sizeof(Elf64_Shdr).
    for (uint32_t i = 0; i < header.e_shnum; i++) {
        Elf64_Shdr section;
        if (!read_at(elf, header.e_shoff + uint64_t{i} * header.e_shentsize, section)) {
            error = "section header beyond the file";
            return false;
        }
        if (section.sh_type != SHT_SYMTAB) {
            continue;
        }
        // A symbol table's sh_link is the index of the section that holds its names. Symbol names
        // are offsets into that string table, so its extent is checked before a pointer into it is
        // formed.
        Elf64_Shdr strings;
        if (!read_at(elf, header.e_shoff + uint64_t{section.sh_link} * header.e_shentsize,
                     strings) ||
            strings.sh_offset + strings.sh_size > elf.size()) {
            error = "string table beyond the file";
            return false;
        }
        for (uint64_t at = 0; at + sizeof(Elf64_Sym) <= section.sh_size; at += sizeof(Elf64_Sym)) {
            Elf64_Sym symbol;
            if (!read_at(elf, section.sh_offset + at, symbol)) {
                error = "symbol beyond the file";
                return false;
            }
            if (symbol.st_name >= strings.sh_size) {
                continue;
            }
            const char *name =
                reinterpret_cast<const char *>(elf.data() + strings.sh_offset + symbol.st_name);
            // The length is bounded by what is left of the string table, so a last name without a
            // terminator cannot run past it. Unnamed symbols are skipped.
            size_t length = strnlen(name, strings.sh_size - symbol.st_name);
            if (length == 0) {
                continue;
            }
            // A global definition wins over a local one of the same name.
            std::string key(name, length);
            bool global = ELF64_ST_BIND(symbol.st_info) != STB_LOCAL;
            // A local is stored only when the name is new, so the first of several locals stays. A
            // global replaces whatever is there, including an earlier global, and a later local
            // cannot displace it.
            if (symbols.count(key) == 0 || global) {
                symbols[key] = {symbol.st_value, symbol.st_size, symbol.st_shndx};
            }
        }
        return true;
    }
    error = "no symbol table";
    return false;
}

// Size of the output section that holds `address`.
uint64_t section_size_at(const std::vector<uint8_t> &elf, const Elf64_Ehdr &header,
                         uint64_t address) {
    // Only a section that starts exactly at the address matches, and it must be one that occupies
    // memory, since non-allocated sections usually have address 0. A result of 0 means that none
    // was found or a header was unreadable.
    for (uint32_t i = 0; i < header.e_shnum; i++) {
        Elf64_Shdr section;
        if (!read_at(elf, header.e_shoff + uint64_t{i} * header.e_shentsize, section)) {
            return 0;
        }
        if ((section.sh_flags & SHF_ALLOC) && section.sh_addr == address) {
            return section.sh_size;
        }
    }
    return 0;
}

uint32_t u32_of(const std::vector<uint8_t> &bytes, uint64_t offset) {
    // An offset outside the bytes gives 0 rather than an error, so callers that must tell the two
    // apart have to check the range first.
    uint32_t value = 0;
    read_at(bytes, offset, value);
    return value;
}

}  // namespace

std::optional<linked_image> read_linked_image(const std::vector<uint8_t> &elf, std::string &error) {
    Elf64_Ehdr header;
    if (!read_at(elf, 0, header) || memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_machine != EM_X86_64) {
        error = "not an x86-64 ELF64 file";
        return std::nullopt;
    }
    std::map<std::string, elf_symbol> symbols;
    if (!read_symbols(elf, header, symbols, error)) {
        return std::nullopt;
    }
    linked_image image;
    struct required {
        const char *name;
        uint64_t *field;
    };
    // Symbols the image cannot do without. Most give an offset in the image, but the value of
    // core_mem_size is itself a size: kernel_core_reserved_size uses it as a byte count.
    const required needed[] = {
        {"image_entry32", &image.entry32},        {"image_entry64", &image.entry64},
        {"core_payload", &image.payload},         {"post_copy_start", &image.post_copy_start},
        {"image_info_record", &image.image_info}, {"image_data_start", &image.data_start},
        {"image_data_end", &image.data_end},      {"image_memory_end", &image.memory_end},
        {"core_mem_size", &image.core_mem_size},
    };
    auto head = symbols.find("_head");
    // The rest of the code uses symbol values and segment addresses directly as indexes into
    // image.bytes. That holds only while the image is linked with its start at 0.
    if (head == symbols.end() || head->second.value != 0) {
        error = "_head missing or not at address 0";
        return std::nullopt;
    }
    for (const required &r : needed) {
        auto found = symbols.find(r.name);
        if (found == symbols.end()) {
            error = std::string("symbol missing: ") + r.name;
            return std::nullopt;
        }
        *r.field = found->second.value;
    }
    struct optional_entry {
        const char *name;
        std::optional<uint64_t> *field;
    };
    const optional_entry optional_entries[] = {
        {"firmware_launch_start", &image.firmware_entry},
        {"firmware_launch_start32", &image.firmware_entry32},
        {"handover32_entry", &image.handover32},
        {"handover64_entry", &image.handover64},
    };
    // An absent entry stays empty rather than failing the read. build_boot_image then leaves the
    // matching PE entry point at 0, omits the .compat entry or withdraws the handover flags.
    for (const optional_entry &o : optional_entries) {
        auto found = symbols.find(o.name);
        if (found != symbols.end()) {
            *o.field = found->second.value;
        }
    }
    // Indexing cannot insert an empty symbol here, because the loop over `needed` has already
    // returned if core_payload was missing. A symbol without a recorded size falls back to the
    // size of the section that starts at its address; if that is 0 too, the length check further
    // down rejects the image.
    image.payload_length = symbols["core_payload"].size;
    if (image.payload_length == 0) {
        image.payload_length = section_size_at(elf, header, image.payload);
    }

    // The order data_start, data_end, memory_end keeps the later size subtractions from wrapping.
    // data_end must be a multiple of 16 because setup_header's syssize counts 16-byte units:
    // 0x123450 bytes become 0x12345 units with no remainder to lose.
    if (image.data_end < image.data_start || image.memory_end < image.data_end ||
        image.data_end % 16 != 0) {
        error = "image extents out of order";
        return std::nullopt;
    }
    // The array covers only the initialised part, up to data_end. Gaps between segments stay zero,
    // and the zero-filled memory from data_end to memory_end is known only by its size.
    image.bytes.assign(image.data_end, 0);
    for (uint32_t i = 0; i < header.e_phnum; i++) {
        Elf64_Phdr segment;
        if (!read_at(elf, header.e_phoff + uint64_t{i} * header.e_phentsize, segment)) {
            error = "program header beyond the file";
            return std::nullopt;
        }
        // Segments that carry no file bytes, such as pure zero-filled ones, have nothing to copy
        // and are not held to the data_end limit below.
        if (segment.p_type != PT_LOAD || segment.p_filesz == 0) {
            continue;
        }
        if (segment.p_offset + segment.p_filesz > elf.size() ||
            segment.p_vaddr + segment.p_filesz > image.data_end) {
            error = "a loadable segment carries bytes beyond the initialised data";
            return std::nullopt;
        }
        memcpy(image.bytes.data() + segment.p_vaddr, elf.data() + segment.p_offset,
               segment.p_filesz);
    }
    // The payload must hold at least the zstd magic at its start and the trailer at its end.
    // build_boot_image relies on this when it subtracts payload_trailer_size to find the unpacked
    // length.
    if (image.payload_length < payload_trailer_size + sizeof(zstd_frame_magic) ||
        image.payload + image.payload_length > image.data_end) {
        error = "core_payload missing or outside the image";
        return std::nullopt;
    }
    return image;
}

// Extra room kept between the end of the unpacked output and the end of the compressed input when
// both share one buffer. It grows by 1/256 of the output on top of a fixed 192 KiB: for 0x2000000
// bytes it is 0x20000 + 0x30000 = 0x50000.
uint64_t in_place_margin(uint64_t unpacked_length) {
    return (unpacked_length >> 8) + 0x30000;
}

// Takes the larger of the unpacked file and the core's memory size, then rounds up to 2 MiB. For
// 0x1900000 and 0x1a34000 the larger is 0x1a34000, which gives 0x1c00000; an exact multiple stays
// as it is.
uint64_t kernel_core_reserved_size(const linked_image &image, uint32_t unpacked_length) {
    constexpr uint64_t alignment = 0x200000;
    uint64_t size = std::max<uint64_t>(unpacked_length, image.core_mem_size);
    return (size + alignment - 1) & ~(alignment - 1);
}

// Gives the memory a loader must reserve from the load address, as the largest of several needs.
// Take memory_end 0x900000, a payload ending at 0x804000 and 0x2000000 bytes unpacked: want is
// 0x2050000, the copy offset 0x184c000 and the size 0x214c000. With a core_mem_size of 0x2100000
// the reserved size of 0x2200000 is larger and wins.
uint32_t init_size_for(const linked_image &image, uint32_t unpacked_length) {
    uint64_t memory_size = image.memory_end;
    uint64_t payload_end = image.payload + image.payload_length;
    // The copy starts init_size - memory_size above the load address; its
    // payload must end at least unpacked + margin above it.
    uint64_t want = unpacked_length + in_place_margin(unpacked_length);
    // When the payload already ends high enough, the offset is 0 instead of a wrapped subtraction,
    // and the copy needs no shift for the payload's sake.
    uint64_t copy_offset = want > payload_end ? want - payload_end : 0;
    uint64_t size = copy_offset + memory_size;
    // The kernel core, placed at the aligned load address, may clear its
    // zero-filled areas up to the end of what is reserved for it.
    size = std::max(size, kernel_core_reserved_size(image, unpacked_length));
    // Rounding up to whole 4 KiB pages, like taking the larger size above, only moves the copy
    // higher. The distance from output to payload can therefore grow but not shrink below `want`.
    size = (size + 0xfff) & ~uint64_t{0xfff};
    return static_cast<uint32_t>(size);
}

std::optional<std::vector<uint8_t>> build_boot_image(const linked_image &image,
                                                     const std::vector<uint8_t> &setup,
                                                     std::string &error) {
    // These offsets are fixed by convention, not stored in the header, so an image linked
    // otherwise could not be entered correctly.
    if (image.entry32 != 0 || image.entry64 != entry64_offset) {
        error = "entries not at image offsets 0 and 0x200";
        return std::nullopt;
    }
    // An oversized setup program would be copied over the image bytes that begin at
    // setup_part_size. A smaller one is padded with the zeros the file is created with.
    if (setup.size() > setup_part_size) {
        error = "setup program larger than its part of the file";
        return std::nullopt;
    }
    // The handover entries come as a pair, the 64-bit one 0x200 after the
    // 32-bit one; the 32-bit PE entry comes with the 64-bit one.
    if (image.handover32.has_value() != image.handover64.has_value() ||
        (image.handover32 && *image.handover64 != *image.handover32 + handover64_distance)) {
        error = "the 64-bit handover entry must lie 0x200 after the 32-bit one";
        return std::nullopt;
    }
    if (image.firmware_entry32.has_value() != image.firmware_entry.has_value()) {
        error = "the PE entry and the 32-bit PE entry come together";
        return std::nullopt;
    }
    // With this limit setup_part_size + memory_end still fits 32 bits, and so do data_start,
    // data_end and the payload fields, which read_linked_image keeps at or below memory_end. The
    // narrowing casts of those values below depend on it.
    if (image.memory_end > 0xffffffffu - setup_part_size) {
        error = "image too large for 32-bit header fields";
        return std::nullopt;
    }
    const uint32_t payload_offset = static_cast<uint32_t>(image.payload);
    const uint32_t payload_length = static_cast<uint32_t>(image.payload_length);
    // The payload's trailer starts with the unpacked length as a 32-bit number. It is read from
    // the image itself, so init_size follows whatever payload was linked in.
    const uint32_t unpacked_length =
        u32_of(image.bytes, image.payload + image.payload_length - payload_trailer_size);

    // Only initialised data goes into the file. The zero-filled memory up to memory_end shows up
    // in the PE virtual sizes and in init_size instead.
    std::vector<uint8_t> file(setup_part_size + image.data_end, 0);
    if (!setup.empty()) {
        memcpy(file.data(), setup.data(), setup.size());
    } else {
        // FIXME: interim setup part until the 16-bit setup program is built:
        // its real-mode entry only halts (cli; hlt; jmp back to the hlt).
        const uint8_t halt_loop[] = {0xfa, 0xf4, 0xeb, 0xfd};
        memcpy(file.data() + real_mode_code_start, halt_loop, sizeof halt_loop);
        const char version[] = "Velto boot front end (direct road, no setup program)";
        // sizeof includes the terminating zero, which check_setup_header_fields looks for when it
        // tests the version text.
        memcpy(file.data() + interim_version_offset, version, sizeof version);
    }
    memcpy(file.data() + setup_part_size, image.bytes.data(), image.bytes.size());

    // DOS header: only the magic, the marker and the PE offset.
    memset(file.data(), 0, pe_header_offset);
    // The headers are written after the setup program has been copied in, so whatever the setup
    // program holds in the header areas is replaced. Doing the copy later would wipe them out.
    write_at(file, dos_magic_offset, dos_magic);
    write_at(file, dos_marker_offset, dos_marker);
    write_at(file, dos_pe_offset_field, pe_header_offset);

    // PE32+ headers [PE/COFF]. Every section's virtual address equals its
    // file offset and the image base is 0, so an RVA is a file offset.
    memset(file.data() + pe_header_offset, 0, setup_header_offset - pe_header_offset);
    write_at(file, pe_header_offset, pe_signature);
    coff_file_header coff = {};
    coff.machine = pe_machine_x86_64;
    coff.number_of_sections = pe_section_count;
    coff.number_of_symbols = 1;
    coff.size_of_optional_header = sizeof(pe32plus_optional_header);
    coff.characteristics = pe_file_characteristics;
    write_at(file, coff_header_offset, coff);

    // The image is described by two PE sections split at data_start. For data_start 0x800000,
    // data_end 0x810000 and memory_end 0x840000, .text takes 0x800000 bytes and .data has a
    // virtual size of 0x40000 with only 0x10000 bytes in the file.
    const uint32_t text_size = static_cast<uint32_t>(image.data_start);
    const uint32_t data_virtual_size = static_cast<uint32_t>(image.memory_end - image.data_start);
    const uint32_t data_file_size = static_cast<uint32_t>(image.data_end - image.data_start);
    pe32plus_optional_header optional = {};
    optional.magic = pe32plus_magic;
    optional.major_linker_version = pe_linker_major;
    optional.minor_linker_version = pe_linker_minor;
    optional.size_of_code = text_size;
    optional.size_of_initialized_data = data_virtual_size;
    // FIXME: 0 until the UEFI road links firmware_launch_start into the image.
    optional.address_of_entry_point =
        image.firmware_entry ? static_cast<uint32_t>(setup_part_size + *image.firmware_entry) : 0;
    optional.base_of_code = setup_part_size;
    optional.section_alignment = pe_section_alignment;
    optional.file_alignment = pe_file_alignment;
    optional.major_image_version = pe_image_major;
    // Counts memory rather than file bytes, so it includes the zero-filled tail. It has to equal
    // the end of .data's virtual range, which check_pe_sections verifies.
    optional.size_of_image = static_cast<uint32_t>(setup_part_size + image.memory_end);
    optional.size_of_headers = pe_size_of_headers;
    optional.subsystem = pe_subsystem_efi_application;
    optional.dll_characteristics = pe_dll_nx_compatible;
    optional.number_of_rva_and_sizes = pe_directory_count;
    write_at(file, optional_header_offset, optional);

    struct section_values {
        const char *name;
        uint32_t address;
        uint32_t virtual_size;
        uint32_t file_size;
        uint32_t characteristics;
    };
    // The entries are in address order and each must start where the previous one ends, with no
    // gap before SizeOfImage. Only .data may be longer in memory than in the file, since anything
    // following it would otherwise break the rule that addresses equal file offsets.
    const section_values sections[pe_section_count] = {
        {".setup", setup_section_start, compat_table_offset - setup_section_start,
         compat_table_offset - setup_section_start, pe_section_data_discardable},
        {".compat", compat_table_offset, compat_section_size, compat_section_size,
         pe_section_data_discardable},
        {".text", setup_part_size, text_size, text_size, pe_section_code},
        {".data", static_cast<uint32_t>(setup_part_size + image.data_start), data_virtual_size,
         data_file_size, pe_section_data_rw},
    };
    for (uint32_t i = 0; i < pe_section_count; i++) {
        pe_section_header section = {};
        // strncpy pads the rest of the fixed-width name field with zeros, as PE section names
        // require.
        strncpy(section.name, sections[i].name, sizeof section.name);
        section.virtual_size = sections[i].virtual_size;
        section.virtual_address = sections[i].address;
        section.size_of_raw_data = sections[i].file_size;
        section.pointer_to_raw_data = sections[i].address;
        section.characteristics = sections[i].characteristics;
        write_at(file, section_table_offset + i * sizeof(pe_section_header), section);
    }
    memset(file.data() + header_fill_start, header_fill_byte,
           setup_header_offset - header_fill_start);

    // .compat: one entry naming the 32-bit PE entry, then a kind of 0.
    memset(file.data() + compat_table_offset, 0, sizeof(compat_entry) + 1);
    // The zeroing above covers one byte more than an entry. That byte ends the table after a
    // single entry, and without an entry the zero at the front makes the table empty.
    if (image.firmware_entry32) {
        compat_entry entry = {compat_kind_entry_point, sizeof(compat_entry), pe_machine_i386,
                              static_cast<uint32_t>(setup_part_size + *image.firmware_entry32)};
        write_at(file, compat_table_offset, entry);
    }

    // The header is read from the setup part, changed and written back, so fields not assigned
    // here keep the setup program's values. With a real setup program that applies to
    // kernel_version and heap_end_ptr, which depend on its own layout.
    setup_header hdr;
    memcpy(&hdr, file.data() + setup_header_offset, sizeof hdr);
    hdr.setup_sects = static_cast<uint8_t>(setup_sects_value);
    hdr.root_flags = setup_root_flags;
    hdr.syssize = static_cast<uint32_t>(image.data_end / 16);
    hdr.ram_size = 0;
    hdr.vid_mode = vid_mode_normal;
    hdr.root_dev = 0;
    hdr.boot_flag = setup_boot_flag;
    hdr.jump = setup_jump;
    hdr.header = setup_header_magic;
    hdr.version = setup_header_version;
    hdr.realmode_swtch = 0;
    hdr.start_sys_seg = setup_start_sys_seg;
    if (setup.empty()) {
        // kernel_version counts from real_mode_entry, not from the start of the file, so that base
        // is subtracted here and added again by the check.
        hdr.kernel_version = static_cast<uint16_t>(interim_version_offset - real_mode_entry);
    }
    hdr.type_of_loader = 0;
    hdr.loadflags = setup_loadflags;
    hdr.setup_move_size = setup_move_size_value;
    hdr.code32_start = setup_code32_start;
    hdr.ramdisk_image = 0;
    hdr.ramdisk_size = 0;
    hdr.bootsect_kludge = 0;
    // The setup program's link gives the end of its heap; the interim setup
    // part has no heap.
    if (setup.empty()) {
        hdr.heap_end_ptr = 0;
    } else if (hdr.heap_end_ptr == 0) {
        error = "the setup program's link gives no heap_end_ptr";
        return std::nullopt;
    }
    hdr.ext_loader_ver = 0;
    hdr.ext_loader_type = 0;
    hdr.cmd_line_ptr = 0;
    hdr.initrd_addr_max = setup_initrd_addr_max;
    hdr.kernel_alignment = setup_kernel_alignment;
    hdr.relocatable_kernel = 1;
    hdr.min_alignment = setup_min_alignment;
    hdr.xloadflags = setup_xloadflags_all;
    // Testing the 32-bit entry is enough, because the pair check above has ensured that both
    // handover entries are present or both absent.
    if (!image.handover32) {
        // An image without the firmware's handover entries offers none.
        hdr.xloadflags &= static_cast<uint16_t>(
            ~(xloadflag_efi_handover_32 | xloadflag_efi_handover_64 | xloadflag_handover_reload));
    }
    hdr.cmdline_size = setup_cmdline_size;
    hdr.hardware_subarch = 0;
    hdr.hardware_subarch_data = 0;
    hdr.payload_offset = payload_offset;
    hdr.payload_length = payload_length;
    hdr.setup_data = 0;
    hdr.pref_address = setup_pref_address;
    // Depends on the unpacked length from the payload trailer, so a changed payload can change the
    // memory demand even when the image's own size stays the same.
    hdr.init_size = init_size_for(image, unpacked_length);
    // Only the 32-bit entry is recorded. The 64-bit one needs no field because it lies at the
    // fixed handover64_distance behind it.
    hdr.handover_offset = image.handover32 ? static_cast<uint32_t>(*image.handover32) : 0;
    hdr.kernel_info_offset = static_cast<uint32_t>(image.image_info);
    memcpy(file.data() + setup_header_offset, &hdr, sizeof hdr);
    return file;
}

namespace {

// Where _head lies in the file: after the boot sector and setup_sects
// sectors.
uint64_t setup_head_offset(const setup_header &hdr) {
    // setup_sects does not count the boot sector, hence the + 1. With 512-byte sectors a value of
    // 39 gives 40 * 512 = 0x5000.
    return (uint64_t{hdr.setup_sects} + 1) * setup_sector_size;
}

// Collects the faults one check finds.
struct fault_log {
    // A reference, so the copies of fault_log passed by value to the checks all append to the one
    // list in check_boot_image. That list must outlive them.
    std::vector<std::string> &faults;
    void operator()(const std::string &text) const { faults.push_back(text); }
};

// The DOS header: MZ, the marker, the PE offset, zeros elsewhere.
void check_dos_header(const std::vector<uint8_t> &file, fault_log fault) {
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    // The results of these fixed-offset reads are not tested, here or in the other header checks,
    // because check_boot_image has already refused a file shorter than the setup part.
    read_at(file, dos_magic_offset, u16);
    if (u16 != dos_magic)
        fault("no MZ magic");
    read_at(file, dos_marker_offset, u32);
    if (u32 != dos_marker)
        fault("DOS marker at 0x38 wrong");
    read_at(file, dos_pe_offset_field, u32);
    if (u32 != pe_header_offset)
        fault("PE offset at 0x3c wrong");
    // Starts behind the two magic bytes and skips the marker and the PE offset, bytes 0x38 to
    // 0x3f. It stops at the first stray byte, so a damaged header gives one fault instead of
    // dozens.
    for (uint32_t i = 2; i < pe_header_offset; i++) {
        if (i >= dos_marker_offset && i < dos_pe_offset_field + 4)
            continue;
        if (file[i] != 0) {
            fault("DOS header byte not zero");
            break;
        }
    }
}

// The PE signature, the COFF file header and the PE32+ optional header.
// Returns SizeOfImage.
uint32_t check_pe_headers(const std::vector<uint8_t> &file, const linked_image &image,
                          fault_log fault) {
    uint32_t u32 = 0;
    read_at(file, pe_header_offset, u32);
    if (u32 != pe_signature)
        fault("no PE signature");
    coff_file_header coff;
    read_at(file, coff_header_offset, coff);
    if (coff.machine != pe_machine_x86_64)
        fault("PE machine not x86-64");
    if (coff.number_of_sections != pe_section_count)
        fault("not four PE sections");
    if (coff.size_of_optional_header != sizeof(pe32plus_optional_header))
        fault("optional header size wrong");
    if (coff.characteristics != pe_file_characteristics)
        fault("PE characteristics wrong");
    pe32plus_optional_header optional;
    read_at(file, optional_header_offset, optional);
    if (optional.magic != pe32plus_magic)
        fault("not PE32+");
    if (optional.image_base != 0)
        fault("image base not 0");
    if (optional.section_alignment != pe_section_alignment ||
        optional.file_alignment != pe_file_alignment)
        fault("PE alignments wrong");
    if (optional.size_of_headers != pe_size_of_headers)
        fault("SizeOfHeaders wrong");
    if (optional.subsystem != pe_subsystem_efi_application)
        fault("not an EFI application");
    if (optional.number_of_rva_and_sizes != pe_directory_count)
        fault("not six data directories");
    for (const pe_data_directory &directory : optional.directories) {
        if (directory.virtual_address != 0 || directory.size != 0) {
            fault("a data directory is not empty");
            break;
        }
    }
    if (optional.size_of_image != setup_part_size + image.memory_end)
        fault("SizeOfImage does not cover the memory image");
    // build_boot_image writes the plain sum without rounding it, so this holds only if the link
    // ends the image's memory on a suitable boundary.
    if (optional.size_of_image % pe_section_alignment != 0)
        fault("SizeOfImage not a multiple of the section alignment");
    // An image without a firmware entry must have an entry point of exactly 0, not merely the bare
    // setup_part_size.
    uint64_t expected_entry = image.firmware_entry ? setup_part_size + *image.firmware_entry : 0;
    if (optional.address_of_entry_point != expected_entry)
        fault("PE entry point wrong");
    return optional.size_of_image;
}

// The section table: sections that follow each other up to SizeOfImage,
// each at its file offset; then the 0xff fill up to setup_header.
void check_pe_sections(const std::vector<uint8_t> &file, uint32_t size_of_image, fault_log fault) {
    // Running end of the sections seen so far, held in 64 bits so that a bad address plus size
    // cannot wrap round and look contiguous.
    uint64_t covered_to = setup_section_start;
    for (uint32_t i = 0; i < pe_section_count; i++) {
        pe_section_header section;
        read_at(file, section_table_offset + i * sizeof(pe_section_header), section);
        if (section.virtual_address != section.pointer_to_raw_data) {
            fault("section virtual address differs from its file offset");
        }
        if (section.virtual_address != covered_to)
            fault("sections do not follow each other");
        // Uses the raw size, since .data's virtual size may rightly reach past the end of the
        // file. The contiguity test at the end of the loop uses the virtual size for the same
        // reason.
        if (section.pointer_to_raw_data + uint64_t{section.size_of_raw_data} > file.size())
            fault("section extends past the file");
        if (section.virtual_address % pe_section_alignment != 0)
            fault("section not aligned to the section alignment");
        if (section.number_of_relocations != 0 || section.pointer_to_relocations != 0)
            fault("section carries relocations");
        covered_to = section.virtual_address + uint64_t{section.virtual_size};
    }
    if (covered_to != size_of_image)
        fault("sections do not reach SizeOfImage");
    for (uint32_t i = header_fill_start; i < setup_header_offset; i++) {
        if (file[i] != header_fill_byte) {
            fault("bytes before setup_header not 0xff");
            break;
        }
    }
}

// The .compat table: one entry for the 32-bit firmware entry, or none.
void check_compat_table(const std::vector<uint8_t> &file, const linked_image &image,
                        fault_log fault) {
    compat_entry entry;
    read_at(file, compat_table_offset, entry);
    // The check works both ways: an existing entry must be listed correctly and followed by a zero
    // kind, and a missing one must leave the table empty.
    if (image.firmware_entry32) {
        if (entry.kind != compat_kind_entry_point || entry.size != sizeof(compat_entry) ||
            entry.machine != pe_machine_i386 ||
            entry.entry_point != setup_part_size + *image.firmware_entry32)
            fault(".compat entry wrong");
        if (file[compat_table_offset + sizeof(compat_entry)] != 0)
            fault(".compat table not ended after one entry");
    } else if (entry.kind != 0) {
        fault(".compat names an entry the image does not have");
    }
}

// The fixed setup_header fields, the file length it gives and the version
// text.
void check_setup_header_fields(const std::vector<uint8_t> &file, const setup_header &hdr,
                               fault_log fault) {
    if (hdr.header != setup_header_magic)
        fault("no HdrS at 0x202");
    if (hdr.version != setup_header_version)
        fault("protocol version not 0x020f");
    if (hdr.boot_flag != setup_boot_flag)
        fault("boot flag not 0xaa55");
    if (hdr.jump != setup_jump)
        fault("real-mode jump wrong");
    const uint64_t head = setup_head_offset(hdr);
    if (head != setup_part_size)
        fault("setup_sects does not put _head at 0x5000");
    // Ties the header to the real file length: syssize counts 16-byte units from _head, so
    // truncated or appended bytes show up here.
    if (head + uint64_t{hdr.syssize} * 16 != file.size())
        fault("syssize does not reach the end of the file");
    // min_alignment is a power of two given by its exponent; 21, for example, stands for 0x200000.
    // The check asks for the minimum to equal the preferred alignment.
    if (hdr.kernel_alignment != setup_kernel_alignment || hdr.relocatable_kernel != 1 ||
        (1u << hdr.min_alignment) != hdr.kernel_alignment)
        fault("alignment fields wrong");
    if (hdr.pref_address != setup_pref_address || hdr.code32_start != setup_code32_start)
        fault("load addresses wrong");
    // The order of the tests matters: the offset must lie inside the setup part before memchr may
    // search from it. The text has to end within the setup part and must not be empty.
    if (real_mode_entry + uint32_t{hdr.kernel_version} >= setup_part_size ||
        memchr(file.data() + real_mode_entry + hdr.kernel_version, 0,
               setup_part_size - real_mode_entry - hdr.kernel_version) == nullptr ||
        file[real_mode_entry + hdr.kernel_version] == 0)
        fault("no version text at kernel_version");
}

// The payload, the entries and the image-information record the header
// locates.
void check_located_pieces(const std::vector<uint8_t> &file, const linked_image &image,
                          const setup_header &hdr, fault_log fault) {
    const uint64_t head = setup_head_offset(hdr);
    const uint64_t payload = head + hdr.payload_offset;
    // The magic is compared only after the payload's range is known to lie in the file; otherwise
    // the memcmp could read beyond it.
    if (hdr.payload_offset != image.payload || hdr.payload_length != image.payload_length ||
        payload + hdr.payload_length > file.size()) {
        fault("payload fields do not name core_payload");
    } else {
        if (memcmp(file.data() + payload, zstd_frame_magic, sizeof zstd_frame_magic) != 0)
            fault("no zstd magic at payload_offset");
        if (hdr.payload_offset <= image.entry64)
            fault("payload not after the 64-bit entry");
    }
    if (image.entry64 != entry64_offset || image.entry32 != 0)
        fault("entries not at _head and _head + 0x200");
    if (head + uint64_t{hdr.kernel_info_offset} + sizeof(image_info_record_layout) > file.size()) {
        fault("kernel_info_offset outside the file");
    } else {
        image_info_record_layout info;
        read_at(file, head + hdr.kernel_info_offset, info);
        // Both lengths must equal the size of the layout, so the record has to consist of the
        // fixed layout alone, with no data after it.
        if (memcmp(info.magic, image_info_magic, sizeof info.magic) != 0 ||
            info.header_len != sizeof info || info.record_len != sizeof info ||
            info.max_record_kind != image_info_max_record_kind)
            fault("no QtRb record at kernel_info_offset");
    }
}

// The handover entries and the xloadflags that offer them.
void check_handover(const linked_image &image, const setup_header &hdr, fault_log fault) {
    if (image.handover32) {
        if (hdr.handover_offset != *image.handover32)
            fault("handover_offset wrong");
        if (!image.handover64 || *image.handover64 != *image.handover32 + handover64_distance)
            fault("64-bit handover entry not 0x200 after the 32-bit one");
        // With handover entries present the full flag set is required. Without them only the two
        // entry flags are tested, and the 64-bit and 5-level flags are demanded in either case
        // further down.
        if ((hdr.xloadflags & setup_xloadflags_all) != setup_xloadflags_all)
            fault("xloadflags wrong");
    } else if (image.handover64) {
        fault("64-bit handover entry without the 32-bit one");
    } else if ((hdr.xloadflags & (xloadflag_efi_handover_32 | xloadflag_efi_handover_64)) != 0) {
        fault("xloadflags offer handover entries the image does not have");
    }
    if ((hdr.xloadflags & (xloadflag_kernel_64 | xloadflag_5level)) !=
        (xloadflag_kernel_64 | xloadflag_5level))
        fault("xloadflags do not offer the 64-bit entry and 5-level paging");
}

// init_size: the copy begins at or above the aligned load address, and the
// unpacked kernel core in place stays below the copy's code and behind the
// end of the copy's payload.
void check_init_size(const std::vector<uint8_t> &file, const linked_image &image,
                     const setup_header &hdr, fault_log fault) {
    const uint64_t payload = setup_head_offset(hdr) + hdr.payload_offset;
    const uint64_t memory_size = image.memory_end;
    // Tested first because copy_offset below is an unsigned difference, which would wrap to a huge
    // value and make the room checks pass.
    if (hdr.init_size < memory_size) {
        fault("init_size below the image's memory size");
    } else if (payload + hdr.payload_length <= file.size()) {
        // Repeats the loader's placement from the stored header. With init_size 0x2200000,
        // memory_size 0x900000 and a payload ending at 0x804000, the copy starts at 0x1900000 and
        // its payload ends at 0x2104000. For 0x2000000 bytes unpacked the need is 0x2050000, so
        // the room suffices.
        const uint64_t copy_offset = hdr.init_size - memory_size;
        const uint32_t unpacked = u32_of(file, payload + hdr.payload_length - payload_trailer_size);
        // The code from post_copy_start on has to survive while the output is written from the
        // load address upwards, so the output must end at or below it.
        if (copy_offset + image.post_copy_start < unpacked)
            fault("unpacked kernel core would reach the copy's code");
        if (copy_offset + hdr.payload_offset + hdr.payload_length <
            unpacked + in_place_margin(unpacked))
            fault("init_size leaves the payload too little room ahead of the output");
        if (hdr.init_size < kernel_core_reserved_size(image, unpacked))
            fault("init_size below the kernel core's reserved size");
    }
    if (hdr.init_size % 0x1000 != 0)
        fault("init_size not a multiple of 4 KiB");
}

}  // namespace

std::vector<std::string> check_boot_image(const std::vector<uint8_t> &file,
                                          const linked_image &image) {
    // An empty list means that the file passed. Apart from the length test, no fault ends the run,
    // so one call can report problems from several areas.
    std::vector<std::string> faults;
    const fault_log fault{faults};
    // Guards the fixed-offset reads and the direct indexing in the checks that follow. Offsets
    // taken from the file itself, such as the payload's, are tested separately where they are
    // used.
    if (file.size() < setup_part_size + sizeof(image_info_record_layout)) {
        fault("file shorter than its setup part");
        return faults;
    }
    check_dos_header(file, fault);
    // The SizeOfImage found in the file is handed on, so the section table is measured against
    // what the header claims, while check_pe_headers compares that claim with the linked image.
    const uint32_t size_of_image = check_pe_headers(file, image, fault);
    check_pe_sections(file, size_of_image, fault);
    check_compat_table(file, image, fault);
    setup_header hdr;
    read_at(file, setup_header_offset, hdr);
    check_setup_header_fields(file, hdr, fault);
    check_located_pieces(file, image, hdr, fault);
    check_handover(image, hdr, fault);
    check_init_size(file, image, hdr, fault);
    return faults;
}
