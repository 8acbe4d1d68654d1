// The boot parameter page and the boot-protocol header inside it.
//
// One 4096-byte page, `boot_params`, carries everything the boot loader, the
// 16-bit setup program or the UEFI stub learned about the machine to the
// loader and from there to the kernel core (its address in RSI at entry).
// The 123-byte `setup_header` sits at byte 0x1f1 of that page and at the same
// byte of the image file, so a boot loader can copy it over unchanged.
//
// This header is included by the 64-bit loader, the 16-bit setup program
// (-m16), the 32-bit test boot loader (-m32) and the test kernel core. It
// therefore uses only <stdint.h>/<stddef.h>, fixed-width types and packed
// records whose every offset is pinned below; nothing here may depend on the
// size of a pointer or of `long`.
//
// All multi-byte fields are little-endian.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define VELTO_PACKED __attribute__((packed))

// Pins one field of a packed record to its protocol offset and width.
#define VELTO_PIN_FIELD(type, field, offset, size)                                \
    static_assert(offsetof(type, field) == (offset), #type "." #field " offset"); \
    static_assert(sizeof(type::field) == (size), #type "." #field " size")

constexpr uint32_t boot_params_page_size = 4096;

// ---------------------------------------------------------------------------
// screen_info: the first 64 bytes of the page.

struct VELTO_PACKED screen_info {
    uint8_t orig_x;            // text cursor column
    uint8_t orig_y;            // text cursor row
    uint16_t ext_mem_k;        // KiB above 1 MiB from int 0x15 AH=0x88
    uint16_t orig_video_page;  // active display page
    uint8_t orig_video_mode;   // BIOS video mode; 7 is monochrome text
    uint8_t orig_video_cols;   // text columns
    uint8_t flags;             // bit 0: cursor hidden
    uint8_t unused2;
    uint16_t orig_video_ega_bx;  // BX of int 0x10 AH=0x12 BL=0x10
    uint16_t unused3;
    uint8_t orig_video_lines;    // text rows; 0 means no text screen
    uint8_t orig_video_isVGA;    // one of the video_type_* values
    uint16_t orig_video_points;  // character height in scan lines
    uint16_t lfb_width;
    uint16_t lfb_height;
    uint16_t lfb_depth;  // bits per pixel
    uint32_t lfb_base;   // framebuffer address, low half
    uint32_t lfb_size;   // VESA: 64 KiB units; UEFI: bytes
    uint16_t cl_magic;
    uint16_t cl_offset;
    uint16_t lfb_linelength;  // bytes per scan line
    uint8_t red_size;
    uint8_t red_pos;
    uint8_t green_size;
    uint8_t green_pos;
    uint8_t blue_size;
    uint8_t blue_pos;
    uint8_t rsvd_size;
    uint8_t rsvd_pos;
    uint16_t vesapm_seg;
    uint16_t vesapm_off;
    uint16_t pages;
    uint16_t vesa_attributes;
    uint32_t capabilities;
    uint32_t ext_lfb_base;  // framebuffer address, high half
    uint8_t _reserved[2];
};

static_assert(sizeof(screen_info) == 64);
VELTO_PIN_FIELD(screen_info, orig_x, 0x00, 1);
VELTO_PIN_FIELD(screen_info, orig_y, 0x01, 1);
VELTO_PIN_FIELD(screen_info, ext_mem_k, 0x02, 2);
VELTO_PIN_FIELD(screen_info, orig_video_page, 0x04, 2);
VELTO_PIN_FIELD(screen_info, orig_video_mode, 0x06, 1);
VELTO_PIN_FIELD(screen_info, orig_video_cols, 0x07, 1);
VELTO_PIN_FIELD(screen_info, flags, 0x08, 1);
VELTO_PIN_FIELD(screen_info, unused2, 0x09, 1);
VELTO_PIN_FIELD(screen_info, orig_video_ega_bx, 0x0a, 2);
VELTO_PIN_FIELD(screen_info, unused3, 0x0c, 2);
VELTO_PIN_FIELD(screen_info, orig_video_lines, 0x0e, 1);
VELTO_PIN_FIELD(screen_info, orig_video_isVGA, 0x0f, 1);
VELTO_PIN_FIELD(screen_info, orig_video_points, 0x10, 2);
VELTO_PIN_FIELD(screen_info, lfb_width, 0x12, 2);
VELTO_PIN_FIELD(screen_info, lfb_height, 0x14, 2);
VELTO_PIN_FIELD(screen_info, lfb_depth, 0x16, 2);
VELTO_PIN_FIELD(screen_info, lfb_base, 0x18, 4);
VELTO_PIN_FIELD(screen_info, lfb_size, 0x1c, 4);
VELTO_PIN_FIELD(screen_info, cl_magic, 0x20, 2);
VELTO_PIN_FIELD(screen_info, cl_offset, 0x22, 2);
VELTO_PIN_FIELD(screen_info, lfb_linelength, 0x24, 2);
VELTO_PIN_FIELD(screen_info, red_size, 0x26, 1);
VELTO_PIN_FIELD(screen_info, red_pos, 0x27, 1);
VELTO_PIN_FIELD(screen_info, green_size, 0x28, 1);
VELTO_PIN_FIELD(screen_info, green_pos, 0x29, 1);
VELTO_PIN_FIELD(screen_info, blue_size, 0x2a, 1);
VELTO_PIN_FIELD(screen_info, blue_pos, 0x2b, 1);
VELTO_PIN_FIELD(screen_info, rsvd_size, 0x2c, 1);
VELTO_PIN_FIELD(screen_info, rsvd_pos, 0x2d, 1);
VELTO_PIN_FIELD(screen_info, vesapm_seg, 0x2e, 2);
VELTO_PIN_FIELD(screen_info, vesapm_off, 0x30, 2);
VELTO_PIN_FIELD(screen_info, pages, 0x32, 2);
VELTO_PIN_FIELD(screen_info, vesa_attributes, 0x34, 2);
VELTO_PIN_FIELD(screen_info, capabilities, 0x36, 4);
VELTO_PIN_FIELD(screen_info, ext_lfb_base, 0x3a, 4);
VELTO_PIN_FIELD(screen_info, _reserved, 0x3e, 2);

// orig_video_isVGA values.
constexpr uint8_t video_type_vga_text = 0x01;
constexpr uint8_t video_type_vesa_lfb = 0x23;
constexpr uint8_t video_type_efi_fb = 0x70;

// orig_video_mode 7 is the monochrome text mode (buffer 0xb0000, CRT
// controller at 0x3b4); every other mode is colour (0xb8000, 0x3d4).
constexpr uint8_t video_mode_monochrome = 7;

constexpr uint8_t screen_flag_cursor_hidden = 1u << 0;
constexpr uint32_t screen_capability_efi_fb = 1u << 0;
constexpr uint32_t screen_capability_64bit_base = 1u << 1;

// ---------------------------------------------------------------------------
// Records carried in the page whose contents this system only keeps.

struct VELTO_PACKED apm_bios_info {
    uint8_t bytes[20];
};
static_assert(sizeof(apm_bios_info) == 20);

// EAX, EBX, ECX and EDX of BIOS int 0x15 AX=0xE980.
struct VELTO_PACKED ist_info {
    uint32_t signature;
    uint32_t command;
    uint32_t event;
    uint32_t perf_level;
};
static_assert(sizeof(ist_info) == 16);
VELTO_PIN_FIELD(ist_info, signature, 0x0, 4);
VELTO_PIN_FIELD(ist_info, command, 0x4, 4);
VELTO_PIN_FIELD(ist_info, event, 0x8, 4);
VELTO_PIN_FIELD(ist_info, perf_level, 0xc, 4);

struct VELTO_PACKED sys_desc_table {
    uint16_t length;
    uint8_t table[14];
};
static_assert(sizeof(sys_desc_table) == 16);
VELTO_PIN_FIELD(sys_desc_table, length, 0x0, 2);
VELTO_PIN_FIELD(sys_desc_table, table, 0x2, 14);

struct VELTO_PACKED olpc_ofw_header {
    uint32_t words[4];
};
static_assert(sizeof(olpc_ofw_header) == 16);

struct VELTO_PACKED edid_info {
    uint8_t bytes[128];
};
static_assert(sizeof(edid_info) == 128);

// ---------------------------------------------------------------------------
// efi_info: the UEFI firmware that ran before the loader (page 0x1c0).

struct VELTO_PACKED efi_info {
    uint32_t efi_loader_signature;  // "EL64" or "EL32"; anything else: none
    uint32_t efi_systab;            // system table address, low half
    uint32_t efi_memdesc_size;
    uint32_t efi_memdesc_version;
    uint32_t efi_memmap;       // final memory map address, low half
    uint32_t efi_memmap_size;  // bytes
    uint32_t efi_systab_hi;
    uint32_t efi_memmap_hi;
};

static_assert(sizeof(efi_info) == 32);
VELTO_PIN_FIELD(efi_info, efi_loader_signature, 0x00, 4);
VELTO_PIN_FIELD(efi_info, efi_systab, 0x04, 4);
VELTO_PIN_FIELD(efi_info, efi_memdesc_size, 0x08, 4);
VELTO_PIN_FIELD(efi_info, efi_memdesc_version, 0x0c, 4);
VELTO_PIN_FIELD(efi_info, efi_memmap, 0x10, 4);
VELTO_PIN_FIELD(efi_info, efi_memmap_size, 0x14, 4);
VELTO_PIN_FIELD(efi_info, efi_systab_hi, 0x18, 4);
VELTO_PIN_FIELD(efi_info, efi_memmap_hi, 0x1c, 4);

// The signature bytes as a little-endian u32 read from the page.
constexpr uint32_t efi_signature_el64 = 0x34364c45;  // "EL64"
constexpr uint32_t efi_signature_el32 = 0x32334c45;  // "EL32"

// ---------------------------------------------------------------------------
// boot_e820_entry: one memory-map entry.

struct VELTO_PACKED boot_e820_entry {
    uint64_t addr;
    uint64_t size;
    uint32_t type;
};

static_assert(sizeof(boot_e820_entry) == 20);
VELTO_PIN_FIELD(boot_e820_entry, addr, 0x00, 8);
VELTO_PIN_FIELD(boot_e820_entry, size, 0x08, 8);
VELTO_PIN_FIELD(boot_e820_entry, type, 0x10, 4);

constexpr uint32_t E820_TYPE_RAM = 1;  // the only kind placement may use
constexpr uint32_t E820_TYPE_RESERVED = 2;
constexpr uint32_t E820_TYPE_ACPI = 3;
constexpr uint32_t E820_TYPE_NVS = 4;
constexpr uint32_t E820_TYPE_UNUSABLE = 5;
constexpr uint32_t E820_TYPE_PMEM = 7;
constexpr uint32_t E820_TYPE_SOFT_RESERVED = 0xefffffff;

// Entries that fit in the page; more travel in an extra boot record.
constexpr uint32_t e820_table_capacity = 128;

// ---------------------------------------------------------------------------
// Disk-extension records (page 0xd00): the drive parameter table of BIOS
// int 0x13 AH=0x48 as Enhanced Disk Drive 3.0 lays it out, behind a few
// bytes the setup program gathers itself.

struct VELTO_PACKED edd_device_params {
    uint16_t length;  // set to 74 before the BIOS call
    uint16_t info_flags;
    uint32_t num_default_cylinders;
    uint32_t num_default_heads;
    uint32_t sectors_per_track;
    uint64_t number_of_sectors;
    uint16_t bytes_per_sector;
    uint32_t dpte_ptr;
    uint16_t key;
    uint8_t device_path_info_length;
    uint8_t reserved2;
    uint16_t reserved3;
    uint8_t host_bus_type[4];   // ASCII
    uint8_t interface_type[8];  // ASCII
    uint8_t interface_path[8];  // bus-dependent
    uint8_t device_path[16];    // interface-dependent
    uint8_t reserved4;
    uint8_t checksum;
};

static_assert(sizeof(edd_device_params) == 74);
VELTO_PIN_FIELD(edd_device_params, length, 0x00, 2);
VELTO_PIN_FIELD(edd_device_params, info_flags, 0x02, 2);
VELTO_PIN_FIELD(edd_device_params, num_default_cylinders, 0x04, 4);
VELTO_PIN_FIELD(edd_device_params, num_default_heads, 0x08, 4);
VELTO_PIN_FIELD(edd_device_params, sectors_per_track, 0x0c, 4);
VELTO_PIN_FIELD(edd_device_params, number_of_sectors, 0x10, 8);
VELTO_PIN_FIELD(edd_device_params, bytes_per_sector, 0x18, 2);
VELTO_PIN_FIELD(edd_device_params, dpte_ptr, 0x1a, 4);
VELTO_PIN_FIELD(edd_device_params, key, 0x1e, 2);
VELTO_PIN_FIELD(edd_device_params, device_path_info_length, 0x20, 1);
VELTO_PIN_FIELD(edd_device_params, reserved2, 0x21, 1);
VELTO_PIN_FIELD(edd_device_params, reserved3, 0x22, 2);
VELTO_PIN_FIELD(edd_device_params, host_bus_type, 0x24, 4);
VELTO_PIN_FIELD(edd_device_params, interface_type, 0x28, 8);
VELTO_PIN_FIELD(edd_device_params, interface_path, 0x30, 8);
VELTO_PIN_FIELD(edd_device_params, device_path, 0x38, 16);
VELTO_PIN_FIELD(edd_device_params, reserved4, 0x48, 1);
VELTO_PIN_FIELD(edd_device_params, checksum, 0x49, 1);

struct VELTO_PACKED edd_info {
    uint8_t device;              // BIOS drive number
    uint8_t version;             // AH of int 0x13 AH=0x41
    uint16_t interface_support;  // CX of the same call
    uint16_t legacy_max_cylinder;
    uint8_t legacy_max_head;
    uint8_t legacy_sectors_per_track;
    edd_device_params params;
};

static_assert(sizeof(edd_info) == 82);
VELTO_PIN_FIELD(edd_info, device, 0x00, 1);
VELTO_PIN_FIELD(edd_info, version, 0x01, 1);
VELTO_PIN_FIELD(edd_info, interface_support, 0x02, 2);
VELTO_PIN_FIELD(edd_info, legacy_max_cylinder, 0x04, 2);
VELTO_PIN_FIELD(edd_info, legacy_max_head, 0x06, 1);
VELTO_PIN_FIELD(edd_info, legacy_sectors_per_track, 0x07, 1);
VELTO_PIN_FIELD(edd_info, params, 0x08, 74);

constexpr uint32_t eddbuf_capacity = 6;
constexpr uint32_t edd_mbr_sig_capacity = 16;

// ---------------------------------------------------------------------------
// setup_header: the boot-protocol header, at 0x1f1 of the page and the file.

struct VELTO_PACKED setup_header {
    uint8_t setup_sects;  // 512-byte setup sectors after the first
    uint16_t root_flags;
    uint32_t syssize;  // protected-mode image in 16-byte units
    uint16_t ram_size;
    uint16_t vid_mode;  // 0xffff normal, 0xfffe extended, 0xfffd ask
    uint16_t root_dev;
    uint16_t boot_flag;       // 0xaa55
    uint16_t jump;            // bytes 0xeb 0x6a: jump to the setup code
    uint32_t header;          // "HdrS"
    uint16_t version;         // 0x020f
    uint32_t realmode_swtch;  // far address called before leaving real mode
    uint16_t start_sys_seg;
    uint16_t kernel_version;  // offset from file byte 0x200 of the version text
    uint8_t type_of_loader;
    uint8_t loadflags;  // loadflag_* bits
    uint16_t setup_move_size;
    uint32_t code32_start;   // 32-bit entry the setup program jumps to
    uint32_t ramdisk_image;  // initial RAM disk address, low half
    uint32_t ramdisk_size;   // initial RAM disk size, low half
    uint32_t bootsect_kludge;
    uint16_t heap_end_ptr;  // end of setup heap and stack, minus 0x200
    uint8_t ext_loader_ver;
    uint8_t ext_loader_type;
    uint32_t cmd_line_ptr;  // command-line address, low half; 0 = none
    uint32_t initrd_addr_max;
    uint32_t kernel_alignment;
    uint8_t relocatable_kernel;
    uint8_t min_alignment;  // log2
    uint16_t xloadflags;    // xloadflag_* bits
    uint32_t cmdline_size;  // longest command line without the NUL
    uint32_t hardware_subarch;
    uint64_t hardware_subarch_data;
    uint32_t payload_offset;  // compressed kernel core from protected-mode start
    uint32_t payload_length;  // including its 4-byte length trailer
    uint64_t setup_data;      // first extra boot record; 0 = none
    uint64_t pref_address;
    uint32_t init_size;        // bytes needed from the aligned load address
    uint32_t handover_offset;  // 32-bit firmware handover entry
    uint32_t kernel_info_offset;
};

constexpr uint32_t setup_header_offset = 0x1f1;
constexpr uint32_t setup_header_size = 123;
static_assert(sizeof(setup_header) == setup_header_size);

// Offsets are inside the header; the page and file offset is 0x1f1 more.
VELTO_PIN_FIELD(setup_header, setup_sects, 0x00, 1);
VELTO_PIN_FIELD(setup_header, root_flags, 0x01, 2);
VELTO_PIN_FIELD(setup_header, syssize, 0x03, 4);
VELTO_PIN_FIELD(setup_header, ram_size, 0x07, 2);
VELTO_PIN_FIELD(setup_header, vid_mode, 0x09, 2);
VELTO_PIN_FIELD(setup_header, root_dev, 0x0b, 2);
VELTO_PIN_FIELD(setup_header, boot_flag, 0x0d, 2);
VELTO_PIN_FIELD(setup_header, jump, 0x0f, 2);
VELTO_PIN_FIELD(setup_header, header, 0x11, 4);
VELTO_PIN_FIELD(setup_header, version, 0x15, 2);
VELTO_PIN_FIELD(setup_header, realmode_swtch, 0x17, 4);
VELTO_PIN_FIELD(setup_header, start_sys_seg, 0x1b, 2);
VELTO_PIN_FIELD(setup_header, kernel_version, 0x1d, 2);
VELTO_PIN_FIELD(setup_header, type_of_loader, 0x1f, 1);
VELTO_PIN_FIELD(setup_header, loadflags, 0x20, 1);
VELTO_PIN_FIELD(setup_header, setup_move_size, 0x21, 2);
VELTO_PIN_FIELD(setup_header, code32_start, 0x23, 4);
VELTO_PIN_FIELD(setup_header, ramdisk_image, 0x27, 4);
VELTO_PIN_FIELD(setup_header, ramdisk_size, 0x2b, 4);
VELTO_PIN_FIELD(setup_header, bootsect_kludge, 0x2f, 4);
VELTO_PIN_FIELD(setup_header, heap_end_ptr, 0x33, 2);
VELTO_PIN_FIELD(setup_header, ext_loader_ver, 0x35, 1);
VELTO_PIN_FIELD(setup_header, ext_loader_type, 0x36, 1);
VELTO_PIN_FIELD(setup_header, cmd_line_ptr, 0x37, 4);
VELTO_PIN_FIELD(setup_header, initrd_addr_max, 0x3b, 4);
VELTO_PIN_FIELD(setup_header, kernel_alignment, 0x3f, 4);
VELTO_PIN_FIELD(setup_header, relocatable_kernel, 0x43, 1);
VELTO_PIN_FIELD(setup_header, min_alignment, 0x44, 1);
VELTO_PIN_FIELD(setup_header, xloadflags, 0x45, 2);
VELTO_PIN_FIELD(setup_header, cmdline_size, 0x47, 4);
VELTO_PIN_FIELD(setup_header, hardware_subarch, 0x4b, 4);
VELTO_PIN_FIELD(setup_header, hardware_subarch_data, 0x4f, 8);
VELTO_PIN_FIELD(setup_header, payload_offset, 0x57, 4);
VELTO_PIN_FIELD(setup_header, payload_length, 0x5b, 4);
VELTO_PIN_FIELD(setup_header, setup_data, 0x5f, 8);
VELTO_PIN_FIELD(setup_header, pref_address, 0x67, 8);
VELTO_PIN_FIELD(setup_header, init_size, 0x6f, 4);
VELTO_PIN_FIELD(setup_header, handover_offset, 0x73, 4);
VELTO_PIN_FIELD(setup_header, kernel_info_offset, 0x77, 4);

// Fixed protocol values of the header.
constexpr uint32_t setup_header_magic = 0x53726448;  // "HdrS"
constexpr uint16_t setup_header_version = 0x020f;    // protocol 2.15
constexpr uint16_t setup_boot_flag = 0xaa55;
constexpr uint16_t setup_jump = 0x6aeb;  // bytes 0xeb 0x6a
constexpr uint16_t vid_mode_normal = 0xffff;
constexpr uint16_t vid_mode_extended = 0xfffe;
constexpr uint16_t vid_mode_ask = 0xfffd;
constexpr uint8_t type_of_loader_efi_stub = 0x21;

// loadflags bits.
constexpr uint8_t loadflag_loaded_high = 1u << 0;
constexpr uint8_t loadflag_kaslr = 1u << 1;
constexpr uint8_t loadflag_can_use_heap = 1u << 7;

// xloadflags bits.
constexpr uint16_t xloadflag_kernel_64 = 1u << 0;
constexpr uint16_t xloadflag_can_be_loaded_above_4g = 1u << 1;
constexpr uint16_t xloadflag_efi_handover_32 = 1u << 2;
constexpr uint16_t xloadflag_efi_handover_64 = 1u << 3;
constexpr uint16_t xloadflag_handover_reload = 1u << 4;
constexpr uint16_t xloadflag_5level = 1u << 5;
constexpr uint16_t xloadflag_5level_enabled = 1u << 6;
constexpr uint16_t xloadflag_mem_encrypt = 1u << 7;

// secure_boot values.
constexpr uint8_t secure_boot_unset = 0;
constexpr uint8_t secure_boot_unknown = 1;
constexpr uint8_t secure_boot_disabled = 2;
constexpr uint8_t secure_boot_enabled = 3;

// ---------------------------------------------------------------------------
// boot_params: the page.

struct VELTO_PACKED boot_params {
    struct screen_info screen_info;
    struct apm_bios_info apm_bios_info;
    uint8_t _reserved_054[4];
    uint64_t tboot_addr;
    struct ist_info ist_info;
    uint64_t acpi_rsdp_addr;  // 0 = not known
    uint8_t _reserved_078[8];
    uint8_t hd0_info[16];
    uint8_t hd1_info[16];
    struct sys_desc_table sys_desc_table;
    struct olpc_ofw_header olpc_ofw_header;
    uint32_t ext_ramdisk_image;  // high halves of the header's low halves
    uint32_t ext_ramdisk_size;
    uint32_t ext_cmd_line_ptr;
    uint8_t _reserved_0cc[112];
    uint32_t cc_blob_address;  // SEV-SNP blob; 0 = none
    struct edid_info edid_info;
    struct efi_info efi_info;
    uint32_t alt_mem_k;      // KiB above 1 MiB
    uint32_t scratch;        // 4-byte stack of the 32-bit entry
    uint8_t e820_entries;    // valid entries of e820_table
    uint8_t eddbuf_entries;  // valid records of eddbuf
    uint8_t edd_mbr_sig_buf_entries;
    uint8_t kbd_status;
    uint8_t secure_boot;  // secure_boot_* values
    uint8_t _reserved_1ed[2];
    uint8_t sentinel;  // non-zero: the loader left stale contents
    uint8_t _reserved_1f0[1];
    setup_header hdr;
    uint8_t _reserved_26c[36];
    uint32_t edd_mbr_sig_buffer[edd_mbr_sig_capacity];
    boot_e820_entry e820_table[e820_table_capacity];
    uint8_t _reserved_cd0[48];
    edd_info eddbuf[eddbuf_capacity];
    uint8_t _reserved_eec[276];
};

static_assert(sizeof(boot_params) == boot_params_page_size);
VELTO_PIN_FIELD(boot_params, screen_info, 0x000, 64);
VELTO_PIN_FIELD(boot_params, apm_bios_info, 0x040, 20);
VELTO_PIN_FIELD(boot_params, _reserved_054, 0x054, 4);
VELTO_PIN_FIELD(boot_params, tboot_addr, 0x058, 8);
VELTO_PIN_FIELD(boot_params, ist_info, 0x060, 16);
VELTO_PIN_FIELD(boot_params, acpi_rsdp_addr, 0x070, 8);
VELTO_PIN_FIELD(boot_params, _reserved_078, 0x078, 8);
VELTO_PIN_FIELD(boot_params, hd0_info, 0x080, 16);
VELTO_PIN_FIELD(boot_params, hd1_info, 0x090, 16);
VELTO_PIN_FIELD(boot_params, sys_desc_table, 0x0a0, 16);
VELTO_PIN_FIELD(boot_params, olpc_ofw_header, 0x0b0, 16);
VELTO_PIN_FIELD(boot_params, ext_ramdisk_image, 0x0c0, 4);
VELTO_PIN_FIELD(boot_params, ext_ramdisk_size, 0x0c4, 4);
VELTO_PIN_FIELD(boot_params, ext_cmd_line_ptr, 0x0c8, 4);
VELTO_PIN_FIELD(boot_params, _reserved_0cc, 0x0cc, 112);
VELTO_PIN_FIELD(boot_params, cc_blob_address, 0x13c, 4);
VELTO_PIN_FIELD(boot_params, edid_info, 0x140, 128);
VELTO_PIN_FIELD(boot_params, efi_info, 0x1c0, 32);
VELTO_PIN_FIELD(boot_params, alt_mem_k, 0x1e0, 4);
VELTO_PIN_FIELD(boot_params, scratch, 0x1e4, 4);
VELTO_PIN_FIELD(boot_params, e820_entries, 0x1e8, 1);
VELTO_PIN_FIELD(boot_params, eddbuf_entries, 0x1e9, 1);
VELTO_PIN_FIELD(boot_params, edd_mbr_sig_buf_entries, 0x1ea, 1);
VELTO_PIN_FIELD(boot_params, kbd_status, 0x1eb, 1);
VELTO_PIN_FIELD(boot_params, secure_boot, 0x1ec, 1);
VELTO_PIN_FIELD(boot_params, _reserved_1ed, 0x1ed, 2);
VELTO_PIN_FIELD(boot_params, sentinel, 0x1ef, 1);
VELTO_PIN_FIELD(boot_params, _reserved_1f0, 0x1f0, 1);
VELTO_PIN_FIELD(boot_params, hdr, setup_header_offset, setup_header_size);
VELTO_PIN_FIELD(boot_params, _reserved_26c, 0x26c, 36);
VELTO_PIN_FIELD(boot_params, edd_mbr_sig_buffer, 0x290, 64);
VELTO_PIN_FIELD(boot_params, e820_table, 0x2d0, 2560);
VELTO_PIN_FIELD(boot_params, _reserved_cd0, 0xcd0, 48);
VELTO_PIN_FIELD(boot_params, eddbuf, 0xd00, 492);
VELTO_PIN_FIELD(boot_params, _reserved_eec, 0xeec, 276);

// ---------------------------------------------------------------------------
// The ranges of the page that survive sanitising, in this order.

struct boot_params_to_save {
    uint32_t start;  // offset in the page
    uint32_t len;    // bytes
};
static_assert(sizeof(boot_params_to_save) == 8);

constexpr uint32_t page_keep_count = 20;

inline constexpr boot_params_to_save page_keep_list[page_keep_count] = {
    {offsetof(boot_params, screen_info), sizeof(boot_params::screen_info)},
    {offsetof(boot_params, apm_bios_info), sizeof(boot_params::apm_bios_info)},
    {offsetof(boot_params, tboot_addr), sizeof(boot_params::tboot_addr)},
    {offsetof(boot_params, ist_info), sizeof(boot_params::ist_info)},
    {offsetof(boot_params, hd0_info), sizeof(boot_params::hd0_info)},
    {offsetof(boot_params, hd1_info), sizeof(boot_params::hd1_info)},
    {offsetof(boot_params, sys_desc_table), sizeof(boot_params::sys_desc_table)},
    {offsetof(boot_params, olpc_ofw_header), sizeof(boot_params::olpc_ofw_header)},
    {offsetof(boot_params, efi_info), sizeof(boot_params::efi_info)},
    {offsetof(boot_params, alt_mem_k), sizeof(boot_params::alt_mem_k)},
    {offsetof(boot_params, scratch), sizeof(boot_params::scratch)},
    {offsetof(boot_params, e820_entries), sizeof(boot_params::e820_entries)},
    {offsetof(boot_params, eddbuf_entries), sizeof(boot_params::eddbuf_entries)},
    {offsetof(boot_params, edd_mbr_sig_buf_entries), sizeof(boot_params::edd_mbr_sig_buf_entries)},
    {offsetof(boot_params, edd_mbr_sig_buffer), sizeof(boot_params::edd_mbr_sig_buffer)},
    {offsetof(boot_params, secure_boot), sizeof(boot_params::secure_boot)},
    {offsetof(boot_params, hdr), sizeof(boot_params::hdr)},
    {offsetof(boot_params, e820_table), sizeof(boot_params::e820_table)},
    {offsetof(boot_params, eddbuf), sizeof(boot_params::eddbuf)},
    {offsetof(boot_params, cc_blob_address), sizeof(boot_params::cc_blob_address)},
};

// The list must match its published form entry for entry.
static_assert(page_keep_list[0].start == 0x000 && page_keep_list[0].len == 0x40);
static_assert(page_keep_list[1].start == 0x040 && page_keep_list[1].len == 0x14);
static_assert(page_keep_list[2].start == 0x058 && page_keep_list[2].len == 0x08);
static_assert(page_keep_list[3].start == 0x060 && page_keep_list[3].len == 0x10);
static_assert(page_keep_list[4].start == 0x080 && page_keep_list[4].len == 0x10);
static_assert(page_keep_list[5].start == 0x090 && page_keep_list[5].len == 0x10);
static_assert(page_keep_list[6].start == 0x0a0 && page_keep_list[6].len == 0x10);
static_assert(page_keep_list[7].start == 0x0b0 && page_keep_list[7].len == 0x10);
static_assert(page_keep_list[8].start == 0x1c0 && page_keep_list[8].len == 0x20);
static_assert(page_keep_list[9].start == 0x1e0 && page_keep_list[9].len == 0x04);
static_assert(page_keep_list[10].start == 0x1e4 && page_keep_list[10].len == 0x04);
static_assert(page_keep_list[11].start == 0x1e8 && page_keep_list[11].len == 0x01);
static_assert(page_keep_list[12].start == 0x1e9 && page_keep_list[12].len == 0x01);
static_assert(page_keep_list[13].start == 0x1ea && page_keep_list[13].len == 0x01);
static_assert(page_keep_list[14].start == 0x290 && page_keep_list[14].len == 0x40);
static_assert(page_keep_list[15].start == 0x1ec && page_keep_list[15].len == 0x01);
static_assert(page_keep_list[16].start == 0x1f1 && page_keep_list[16].len == 0x7b);
static_assert(page_keep_list[17].start == 0x2d0 && page_keep_list[17].len == 0xa00);
static_assert(page_keep_list[18].start == 0xd00 && page_keep_list[18].len == 0x1ec);
static_assert(page_keep_list[19].start == 0x13c && page_keep_list[19].len == 0x04);

// ---------------------------------------------------------------------------
// Addresses and sizes split into a low half in the header and a high half in
// the page.

inline uint64_t page_command_line_address(const boot_params *page) {
    return (static_cast<uint64_t>(page->ext_cmd_line_ptr) << 32) | page->hdr.cmd_line_ptr;
}

inline uint64_t page_ramdisk_address(const boot_params *page) {
    return (static_cast<uint64_t>(page->ext_ramdisk_image) << 32) | page->hdr.ramdisk_image;
}

inline uint64_t page_ramdisk_size(const boot_params *page) {
    return (static_cast<uint64_t>(page->ext_ramdisk_size) << 32) | page->hdr.ramdisk_size;
}

inline uint64_t page_systab_address(const boot_params *page) {
    return (static_cast<uint64_t>(page->efi_info.efi_systab_hi) << 32) | page->efi_info.efi_systab;
}

inline uint64_t page_memmap_address(const boot_params *page) {
    return (static_cast<uint64_t>(page->efi_info.efi_memmap_hi) << 32) | page->efi_info.efi_memmap;
}

// Entries of e820_table a reader may take: the count byte is outside input
// and may exceed the table's capacity.
inline uint32_t page_e820_count(const boot_params *page) {
    return page->e820_entries < e820_table_capacity ? page->e820_entries : e820_table_capacity;
}

// ---------------------------------------------------------------------------
// Loader-side state and routines (64-bit loader and host builds).

// Address of the page while the loader runs; set by whichever road runs
// before any service that reads the page.
extern uint64_t active_boot_params;

// Cleans a page that a boot loader left with stale contents. With `sentinel`
// 0 the page is not touched. Otherwise `work_page` (4096 bytes, the caller's)
// is zeroed, every range of page_keep_list is copied into it at the same
// offset, and the whole work page is copied back: every byte outside the
// kept ranges, the sentinel included, ends up 0.
void sanitise_boot_params(boot_params *page, uint8_t *work_page);
