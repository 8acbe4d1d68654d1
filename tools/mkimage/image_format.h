// The layout of the bootimage file: the DOS stub header, the PE32+ headers
// and section table [PE/COFF], the .compat entry table, the boot-protocol
// header at 0x1f1 and the protected-mode image behind the setup part.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot/common/boot_params.h"

// ---------------------------------------------------------------------------
// DOS header: "MZ" at 0, the marker of this kind of image at 0x38 and the
// offset of the PE signature at 0x3c; every other byte is 0.
constexpr uint32_t dos_magic_offset = 0x00;
constexpr uint16_t dos_magic = 0x5a4d;  // "MZ"
constexpr uint32_t dos_marker_offset = 0x38;
constexpr uint32_t dos_marker = 0x818223cd;
constexpr uint32_t dos_pe_offset_field = 0x3c;
constexpr uint32_t pe_header_offset = 0x40;

// ---------------------------------------------------------------------------
// PE32+ [PE/COFF].
constexpr uint32_t pe_signature = 0x00004550;  // "PE\0\0"

struct VELTO_PACKED coff_file_header {
    uint16_t machine;
    uint16_t number_of_sections;
    uint32_t time_date_stamp;
    uint32_t pointer_to_symbol_table;
    uint32_t number_of_symbols;
    uint16_t size_of_optional_header;
    uint16_t characteristics;
};
static_assert(sizeof(coff_file_header) == 20);

struct VELTO_PACKED pe_data_directory {
    uint32_t virtual_address;
    uint32_t size;
};

constexpr uint32_t pe_directory_count = 6;

struct VELTO_PACKED pe32plus_optional_header {
    uint16_t magic;
    uint8_t major_linker_version;
    uint8_t minor_linker_version;
    uint32_t size_of_code;
    uint32_t size_of_initialized_data;
    uint32_t size_of_uninitialized_data;
    uint32_t address_of_entry_point;
    uint32_t base_of_code;
    uint64_t image_base;
    uint32_t section_alignment;
    uint32_t file_alignment;
    uint16_t major_operating_system_version;
    uint16_t minor_operating_system_version;
    uint16_t major_image_version;
    uint16_t minor_image_version;
    uint16_t major_subsystem_version;
    uint16_t minor_subsystem_version;
    uint32_t win32_version_value;
    uint32_t size_of_image;
    uint32_t size_of_headers;
    uint32_t check_sum;
    uint16_t subsystem;
    uint16_t dll_characteristics;
    uint64_t size_of_stack_reserve;
    uint64_t size_of_stack_commit;
    uint64_t size_of_heap_reserve;
    uint64_t size_of_heap_commit;
    uint32_t loader_flags;
    uint32_t number_of_rva_and_sizes;
    pe_data_directory directories[pe_directory_count];
};
VELTO_PIN_FIELD(pe32plus_optional_header, address_of_entry_point, 16, 4);
VELTO_PIN_FIELD(pe32plus_optional_header, image_base, 24, 8);
VELTO_PIN_FIELD(pe32plus_optional_header, size_of_image, 56, 4);
VELTO_PIN_FIELD(pe32plus_optional_header, subsystem, 68, 2);
VELTO_PIN_FIELD(pe32plus_optional_header, number_of_rva_and_sizes, 108, 4);
VELTO_PIN_FIELD(pe32plus_optional_header, directories, 112, 48);
static_assert(sizeof(pe32plus_optional_header) == 0xa0);

struct VELTO_PACKED pe_section_header {
    char name[8];
    uint32_t virtual_size;
    uint32_t virtual_address;
    uint32_t size_of_raw_data;
    uint32_t pointer_to_raw_data;
    uint32_t pointer_to_relocations;
    uint32_t pointer_to_linenumbers;
    uint16_t number_of_relocations;
    uint16_t number_of_linenumbers;
    uint32_t characteristics;
};
static_assert(sizeof(pe_section_header) == 40);

constexpr uint32_t pe_section_count = 4;
constexpr uint32_t coff_header_offset = pe_header_offset + 4;
constexpr uint32_t optional_header_offset = coff_header_offset + sizeof(coff_file_header);
constexpr uint32_t section_table_offset = optional_header_offset + sizeof(pe32plus_optional_header);
constexpr uint32_t section_table_end =
    section_table_offset + pe_section_count * sizeof(pe_section_header);
static_assert(section_table_offset == 0xf8);
static_assert(section_table_end == 0x198);

constexpr uint16_t pe_machine_x86_64 = 0x8664;
constexpr uint16_t pe_machine_i386 = 0x014c;
// Executable image, line numbers stripped, debug information stripped.
constexpr uint16_t pe_file_characteristics = 0x206;
constexpr uint16_t pe32plus_magic = 0x20b;
constexpr uint8_t pe_linker_major = 2;
constexpr uint8_t pe_linker_minor = 20;
constexpr uint16_t pe_image_major = 3;
constexpr uint16_t pe_subsystem_efi_application = 10;
constexpr uint16_t pe_dll_nx_compatible = 0x100;
constexpr uint32_t pe_section_alignment = 0x1000;
constexpr uint32_t pe_file_alignment = 0x200;
constexpr uint32_t pe_size_of_headers = 0x1000;

constexpr uint32_t pe_section_data_discardable = 0x42000040;  // data, discardable, read
constexpr uint32_t pe_section_code = 0x60000020;              // code, execute, read
constexpr uint32_t pe_section_data_rw = 0xc0000040;           // data, read, write

// The bytes between the section table and setup_header are 0xff.
constexpr uint32_t header_fill_start = section_table_end;
constexpr uint8_t header_fill_byte = 0xff;

// ---------------------------------------------------------------------------
// The setup part: the first 512-byte sector, then setup_sects sectors of the
// 16-bit setup program, with the .compat table inside it.
constexpr uint32_t setup_sector_size = 512;
constexpr uint32_t setup_part_size = 0x5000;
constexpr uint32_t setup_sects_value = setup_part_size / setup_sector_size - 1;
static_assert(setup_sects_value == 39);
constexpr uint32_t setup_section_start = 0x1000;
constexpr uint32_t real_mode_entry = 0x200;
// setup_header ends at 0x26c, where the setup program's code begins.
constexpr uint32_t real_mode_code_start = setup_header_offset + setup_header_size;
static_assert(real_mode_code_start == 0x26c);
// Where the interim setup part keeps the version text (the setup program
// brings its own).
constexpr uint32_t interim_version_offset = 0x280;

// .compat entry table.
struct VELTO_PACKED compat_entry {
    uint8_t kind;          // 1: an extra entry point for `machine`; 0 ends the table
    uint8_t size;          // bytes in this entry
    uint16_t machine;      // PE machine code
    uint32_t entry_point;  // RVA
};
static_assert(sizeof(compat_entry) == 8);
constexpr uint32_t compat_table_offset = 0x4000;
constexpr uint32_t compat_section_size = 0x1000;
constexpr uint8_t compat_kind_entry_point = 1;

// ---------------------------------------------------------------------------
// setup_header values fixed by this image.
constexpr uint16_t setup_root_flags = 1;
constexpr uint16_t setup_start_sys_seg = 0x1000;
constexpr uint8_t setup_loadflags = loadflag_loaded_high;
constexpr uint16_t setup_move_size_value = 0x8000;
constexpr uint32_t setup_code32_start = 0x100000;
constexpr uint32_t setup_initrd_addr_max = 0x7fffffff;
constexpr uint32_t setup_kernel_alignment = 0x200000;
constexpr uint8_t setup_min_alignment = 21;
static_assert((1u << setup_min_alignment) == setup_kernel_alignment);
constexpr uint32_t setup_cmdline_size = 2047;
constexpr uint64_t setup_pref_address = 0x1000000;
constexpr uint16_t setup_xloadflags_all = xloadflag_kernel_64 | xloadflag_can_be_loaded_above_4g |
                                          xloadflag_efi_handover_32 | xloadflag_efi_handover_64 |
                                          xloadflag_handover_reload | xloadflag_5level |
                                          xloadflag_5level_enabled;
static_assert(setup_xloadflags_all == 0x7f);
// The 64-bit handover entry lies this far after the 32-bit one, and the
// 64-bit entry this far after _head.
constexpr uint32_t handover64_distance = 0x200;
constexpr uint32_t entry64_offset = 0x200;

// The payload: a zstd frame (magic 28 b5 2f fd) and a 4-byte trailer with
// the unpacked length [RFC 8878 §3.1.1].
constexpr uint8_t zstd_frame_magic[4] = {0x28, 0xb5, 0x2f, 0xfd};
constexpr uint32_t payload_trailer_size = 4;
