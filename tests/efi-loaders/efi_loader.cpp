// Test EFI loaders: small UEFI applications that read \bootimage from the
// drive they were started from and enter it the way a boot loader would.
// One source, built three times (see CMakeLists.txt):
//   x64 handover:   the 64-bit handover entry (handover_offset + 0x200),
//                   System V convention: handle, system table, page;
//   IA-32 handover: handover32_entry (handover_offset), cdecl, same three;
//   IA-32 compat:   the PE sections mapped as a firmware's PE loader would,
//                   then the entry the .compat table names for machine
//                   0x14c, cdecl: handle, system table.
// The handover loaders fill a boot_params page of their own: the file's
// setup_header, their own command line, type_of_loader 0xff, a lowered
// initrd_addr_max and a secure_boot value, all of which the stub keeps; the
// memory image past the file holds garbage (0xa5), as a loader may leave it.
//
// Only the UEFI structures these loaders touch are declared here, in the
// native width of the build [UEFI 2.10 §4.3, §4.4, §9.1, §13.4, §13.5].
// Any failure prints "efi_loader: ..." and returns to the firmware.
#include <stddef.h>
#include <stdint.h>

#include "boot/common/boot_params.h"

#if !defined(LOADER_HANDOVER) && !defined(LOADER_COMPAT)
#error "build with LOADER_HANDOVER or LOADER_COMPAT"
#endif

namespace {

using efi_status = uintptr_t;
using efi_handle = void *;
constexpr bool wide = sizeof(void *) == 8;
constexpr efi_status error_bit = static_cast<efi_status>(1) << (wide ? 63 : 31);
constexpr efi_status efi_load_error = error_bit | 1;
constexpr efi_status efi_unsupported = error_bit | 3;

struct efi_guid {
    uint32_t a;
    uint16_t b, c;
    uint8_t d[8];
};
constexpr efi_guid loaded_image_guid = {
    0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr efi_guid simple_file_system_guid = {
    0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

struct table_header {
    uint64_t signature;
    uint32_t revision, header_size, crc32, reserved;
};

struct text_output {
    void *reset;
    efi_status (*output_string)(text_output *self, const char16_t *text);
};

struct boot_services {
    table_header hdr;
    void *raise_tpl, *restore_tpl;
    efi_status (*allocate_pages)(uint32_t type, uint32_t memory_type, uintptr_t pages,
                                 uint64_t *address);
    void *free_pages, *get_memory_map, *allocate_pool, *free_pool;
    void *create_event, *set_timer, *wait_for_event, *signal_event, *close_event, *check_event;
    void *install_protocol, *reinstall_protocol, *uninstall_protocol;
    efi_status (*handle_protocol)(efi_handle handle, const efi_guid *guid, void **interface);
};

struct system_table {
    table_header hdr;
    char16_t *firmware_vendor;
    uint32_t firmware_revision;
    efi_handle console_in_handle;
    void *con_in;
    efi_handle console_out_handle;
    text_output *con_out;
    efi_handle standard_error_handle;
    void *std_err;
    void *runtime_services;
    boot_services *boot;
};

struct loaded_image {
    uint32_t revision;
    efi_handle parent;
    system_table *system;
    efi_handle device;
};

struct file_protocol {
    uint64_t revision;
    efi_status (*open)(file_protocol *self, file_protocol **opened, const char16_t *name,
                       uint64_t mode, uint64_t attributes);
    efi_status (*close)(file_protocol *self);
    void *remove;
    efi_status (*read)(file_protocol *self, uintptr_t *size, void *buffer);
    void *write, *get_position;
    efi_status (*set_position)(file_protocol *self, uint64_t position);
};

struct simple_file_system {
    uint64_t revision;
    efi_status (*open_volume)(simple_file_system *self, file_protocol **root);
};

constexpr uint32_t allocate_max_address = 1;
constexpr uint32_t loader_data = 2;
constexpr uint64_t below_4_gib = 0xffffffffu;
constexpr uint64_t file_mode_read = 1;

system_table *systab;

void print(const char *text) {
    char16_t line[160];
    uint32_t n = 0;
    for (; text[n] != '\0' && n + 3 < sizeof line / sizeof line[0]; n++) {
        line[n] = static_cast<char16_t>(text[n]);
    }
    line[n++] = u'\r';
    line[n++] = u'\n';
    line[n] = 0;
    systab->con_out->output_string(systab->con_out, line);
}

efi_status fail(const char *message, efi_status status) {
    print(message);
    return status;
}

void copy(void *to, const void *from, uintptr_t bytes) {
    auto *t = static_cast<volatile uint8_t *>(to);
    const auto *f = static_cast<const uint8_t *>(from);
    for (uintptr_t i = 0; i < bytes; i++) {
        t[i] = f[i];
    }
}

void fill(void *to, uint8_t value, uintptr_t bytes) {
    auto *t = static_cast<volatile uint8_t *>(to);
    for (uintptr_t i = 0; i < bytes; i++) {
        t[i] = value;
    }
}

template <typename T>
T read_at(const uint8_t *file, uintptr_t offset) {
    T value;
    copy(&value, file + offset, sizeof value);
    return value;
}

// Pages below 4 GiB, zero-filled; null when the firmware has none.
uint8_t *pages_below_4_gib(uint64_t bytes) {
    uint64_t address = below_4_gib;
    const uintptr_t pages = static_cast<uintptr_t>((bytes + 0xfff) / 0x1000);
    if (systab->boot->allocate_pages(allocate_max_address, loader_data, pages, &address) != 0) {
        return nullptr;
    }
    auto *p = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(address));
    fill(p, 0, pages * 0x1000);
    return p;
}

// Reads \bootimage of the drive this loader came from; its length is taken
// from the header (setup sectors and syssize), which the read then checks.
efi_status read_bootimage(efi_handle self, uint8_t **file, uint32_t *length) {
    loaded_image *image = nullptr;
    if (systab->boot->handle_protocol(self, &loaded_image_guid,
                                      reinterpret_cast<void **>(&image)) != 0) {
        return fail("efi_loader: no loaded image protocol", efi_load_error);
    }
    simple_file_system *fs = nullptr;
    if (systab->boot->handle_protocol(image->device, &simple_file_system_guid,
                                      reinterpret_cast<void **>(&fs)) != 0) {
        return fail("efi_loader: the boot drive has no file system", efi_load_error);
    }
    file_protocol *root = nullptr;
    file_protocol *f = nullptr;
    if (fs->open_volume(fs, &root) != 0 ||
        root->open(root, &f, u"\\bootimage", file_mode_read, 0) != 0) {
        return fail("efi_loader: cannot open \\bootimage", efi_load_error);
    }
    uint8_t head[0x1000];
    uintptr_t got = sizeof head;
    if (f->read(f, &got, head) != 0 || got != sizeof head) {
        return fail("efi_loader: bootimage is shorter than its header", efi_load_error);
    }
    if (read_at<uint32_t>(head, setup_header_offset + 0x11) != 0x53726448) {  // "HdrS"
        return fail("efi_loader: bootimage has no boot-protocol header (no HdrS)", efi_load_error);
    }
    const uint8_t setup_sects = head[setup_header_offset];
    const uint32_t syssize = read_at<uint32_t>(head, setup_header_offset + 0x3);
    const uint64_t total = (uint64_t{setup_sects} + 1) * 512 + uint64_t{syssize} * 16;
    if (total < sizeof head || total > 0x10000000) {
        return fail("efi_loader: bootimage header gives an impossible length", efi_load_error);
    }
    uint8_t *buffer = pages_below_4_gib(total);
    if (buffer == nullptr) {
        return fail("efi_loader: no memory for bootimage", efi_load_error);
    }
    got = static_cast<uintptr_t>(total);
    if (f->set_position(f, 0) != 0 || f->read(f, &got, buffer) != 0 || got != total) {
        return fail("efi_loader: bootimage is shorter than its header says", efi_load_error);
    }
    f->close(f);
    *file = buffer;
    *length = static_cast<uint32_t>(total);
    return 0;
}

#if defined(LOADER_HANDOVER)

constexpr const char *command_line =
    wide ? "velto.test=loader64 nokaslr" : "velto.test=loader32 nokaslr";
constexpr uint32_t loader_initrd_addr_max = 0x37ffffff;

efi_status enter(efi_handle self, uint8_t *file, uint32_t length) {
    setup_header hdr;
    copy(&hdr, file + setup_header_offset, sizeof hdr);
    const uint16_t needed = wide ? xloadflag_efi_handover_64 : xloadflag_efi_handover_32;
    if (hdr.version < 0x020b || hdr.handover_offset == 0 || (hdr.xloadflags & needed) == 0) {
        return fail("efi_loader: bootimage offers no handover entry for this firmware",
                    efi_unsupported);
    }
    const uint32_t head = (uint32_t{hdr.setup_sects} + 1) * 512;
    // The memory image reaches past the file: SizeOfImage of the PE header
    // covers it (the stub clears its uninitialised data itself).
    const uint32_t pe = read_at<uint32_t>(file, 0x3c);
    const uint32_t size_of_image = read_at<uint32_t>(file, pe + 24 + 56);
    if (size_of_image <= head || size_of_image - head > 0x10000000 ||
        hdr.handover_offset + (wide ? 0x200u : 0u) >= length - head) {
        return fail("efi_loader: bootimage sizes do not fit", efi_load_error);
    }
    uint8_t *image = pages_below_4_gib(size_of_image - head);
    auto *page = reinterpret_cast<boot_params *>(pages_below_4_gib(boot_params_page_size));
    auto *line = reinterpret_cast<char *>(pages_below_4_gib(0x1000));
    if (image == nullptr || page == nullptr || line == nullptr) {
        return fail("efi_loader: no memory for the image", efi_load_error);
    }
    copy(image, file + head, length - head);
    // A handover loader promises nothing about the memory past the file:
    // leave garbage there, which the entries must clear themselves.
    fill(image + (length - head), 0xa5, size_of_image - length);
    copy(line, command_line, __builtin_strlen(command_line) + 1);
    // The header as the file has it, up to the end its jump names.
    copy(&page->hdr, file + setup_header_offset, 0x202u + file[0x201] - setup_header_offset);
    page->hdr.type_of_loader = 0xff;
    page->hdr.cmd_line_ptr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(line));
    page->ext_cmd_line_ptr = 0;
    page->hdr.initrd_addr_max = loader_initrd_addr_max;
    page->secure_boot = secure_boot_disabled;
    print(wide ? "efi_loader: entering the 64-bit handover entry"
               : "efi_loader: entering the 32-bit handover entry");
#if defined(__x86_64__)
    using entry_fn = void(__attribute__((sysv_abi)) *)(efi_handle, system_table *, boot_params *);
    reinterpret_cast<entry_fn>(image + hdr.handover_offset + 0x200)(self, systab, page);
#else
    using entry_fn = void(__attribute__((cdecl)) *)(efi_handle, system_table *, boot_params *);
    reinterpret_cast<entry_fn>(image + hdr.handover_offset)(self, systab, page);
#endif
    return fail("efi_loader: the handover entry returned", efi_load_error);
}

#else  // LOADER_COMPAT

struct section_header {
    char name[8];
    uint32_t virtual_size, virtual_address, size_of_raw_data, pointer_to_raw_data;
    uint32_t relocations, line_numbers;
    uint16_t relocation_count, line_number_count;
    uint32_t characteristics;
};
static_assert(sizeof(section_header) == 40);

efi_status enter(efi_handle self, uint8_t *file, uint32_t length) {
    const uint32_t pe = read_at<uint32_t>(file, 0x3c);
    if (read_at<uint16_t>(file, 0) != 0x5a4d || pe > 0x800 ||
        read_at<uint32_t>(file, pe) != 0x00004550) {
        return fail("efi_loader: bootimage is no PE image", efi_load_error);
    }
    const uint16_t sections = read_at<uint16_t>(file, pe + 6);
    const uint16_t optional_size = read_at<uint16_t>(file, pe + 20);
    const uint32_t size_of_image = read_at<uint32_t>(file, pe + 24 + 56);
    const uint32_t size_of_headers = read_at<uint32_t>(file, pe + 24 + 60);
    const uint32_t table = pe + 24 + optional_size;
    if (size_of_image > 0x10000000 || size_of_headers > length || sections > 16 ||
        table + 40u * sections > size_of_headers) {
        return fail("efi_loader: bootimage PE header does not fit", efi_load_error);
    }
    uint8_t *image = pages_below_4_gib(size_of_image);
    if (image == nullptr) {
        return fail("efi_loader: no memory for the image", efi_load_error);
    }
    // Map as a PE loader does: the headers, then every section at its
    // virtual address, the part beyond its file data left zero.
    copy(image, file, size_of_headers);
    uint32_t compat = 0;
    uint32_t compat_size = 0;
    for (uint16_t i = 0; i < sections; i++) {
        const auto s = read_at<section_header>(file, table + 40u * i);
        const uint32_t in_file =
            s.size_of_raw_data < s.virtual_size ? s.size_of_raw_data : s.virtual_size;
        if (uint64_t{s.virtual_address} + s.virtual_size > size_of_image ||
            uint64_t{s.pointer_to_raw_data} + in_file > length) {
            return fail("efi_loader: a PE section lies outside the image", efi_load_error);
        }
        copy(image + s.virtual_address, file + s.pointer_to_raw_data, in_file);
        bool named_compat = true;
        for (uint32_t k = 0; k < 8; k++) {
            named_compat = named_compat && s.name[k] == ".compat"[k];
        }
        if (named_compat) {
            compat = s.virtual_address;
            compat_size = s.virtual_size;
        }
    }
    // The .compat entries: {u8 kind, u8 size, u16 machine, u32 entry}, kind
    // 0 ends the table.
    uint32_t entry = 0;
    for (uint32_t at = 0; compat != 0 && at + 8 <= compat_size;) {
        const uint8_t kind = image[compat + at];
        const uint8_t size = image[compat + at + 1];
        if (kind == 0 || size < 2) {
            break;
        }
        if (kind == 1 && size >= 8 && read_at<uint16_t>(image, compat + at + 2) == 0x014c) {
            entry = read_at<uint32_t>(image, compat + at + 4);
            break;
        }
        at += size;
    }
    if (entry == 0 || entry >= size_of_image) {
        return fail("efi_loader: bootimage has no .compat entry for IA-32", efi_unsupported);
    }
    print("efi_loader: entering the .compat entry");
    using entry_fn = efi_status(__attribute__((cdecl)) *)(efi_handle, system_table *);
    const efi_status status = reinterpret_cast<entry_fn>(image + entry)(self, systab);
    char message[] = "efi_loader: the .compat entry returned 0x00000000";
    for (uint32_t i = 0; i < 8; i++) {
        message[sizeof message - 2 - i] = "0123456789abcdef"[(status >> (4 * i)) & 0xf];
    }
    return fail(message, status);
}

#endif

}  // namespace

extern "C" efi_status efi_main(efi_handle self, system_table *system) {
    systab = system;
    uint8_t *file = nullptr;
    uint32_t length = 0;
    const efi_status status = read_bootimage(self, &file, &length);
    if (status != 0) {
        return status;
    }
    return enter(self, file, length);
}

// The compiler may call these for structure copies.
extern "C" void *memcpy(void *to, const void *from, size_t bytes) {
    copy(to, from, bytes);
    return to;
}
extern "C" void *memset(void *to, int value, size_t bytes) {
    fill(to, static_cast<uint8_t>(value), bytes);
    return to;
}
