// The test boot loader: stands in for a 32-bit or 64-bit boot loader of the
// x86 boot protocol in the QEMU boot tests.
//
// QEMU starts it with -kernel as a multiboot kernel [Multiboot 0.6.96], with
// bootimage as the first module and, optionally, an initial RAM disk as the
// second. It reads bootimage's setup_header as a boot loader does, copies the
// protected-mode image to the chosen address, fills a boot_params page and
// enters the image. Its own command line (the multiboot one) is
//
//   option ... [-- kernel command line]
//
// with the options
//   entry=32|64     the 32-bit entry (flat protected mode, ESI = page) or
//                   the 64-bit entry (long mode on our own identity map,
//                   RSI = page); default 32
//   load=ADDRESS    where the protected-mode image goes; default
//                   code32_start of the header
//   paging=4|5      paging levels of our map for the 64-bit entry
//   junk            stale values in fields that sanitising clears (with
//                   sentinel also in the high halves of the command-line
//                   and RAM disk addresses), and a stale cc_blob_address,
//                   which sanitising keeps and SEV bring-up clears
//   sentinel        boot_params.sentinel = 1 (asks for sanitising)
//   setup_data      two extra boot records chained from the header
//   high_record     (64-bit entry) one boot record at 4 GiB, outside our own
//                   map, chained from the header (ahead of any others)
//   initrd          the second module is the initial RAM disk
//   corrupt         the payload's content checksum is broken
//   nocmdline       no command line at all (cmd_line_ptr 0)
//   extra_ram=G,N   one more E820 RAM entry, N GiB from G GiB on (memory
//                   QEMU has but lists only in ACPI, such as a pc-dimm)
//   unaccepted      the page names 64-bit UEFI firmware ("EL64") whose
//                   system table holds one configuration table: an
//                   unaccepted-memory table marking the first GiB (2 MiB
//                   units) as not accepted yet
// Everything after " -- " is the kernel command line.
#include <stddef.h>
#include <stdint.h>

#include "boot/common/boot_params.h"
#include "boot/common/firmware_info.h"
#include "boot/common/setup_data.h"
#include "tests/kernel-core/report_numbers.h"

extern "C" {
[[noreturn]] void enter_image32(uint32_t entry, uint32_t page);
struct high_copy;
[[noreturn]] void enter_image64(uint32_t entry, uint32_t page, uint32_t top_table, uint32_t cr4,
                                const high_copy *copy);
[[noreturn]] void loader_main(uint32_t multiboot_info);
}

namespace {

// Multiboot information [Multiboot 0.6.96 §3.3].
struct VELTO_PACKED multiboot_info {
    uint32_t flags;
    uint32_t mem_lower;
    uint32_t mem_upper;
    uint32_t boot_device;
    uint32_t cmdline;
    uint32_t mods_count;
    uint32_t mods_addr;
    uint32_t syms[4];
    uint32_t mmap_length;
    uint32_t mmap_addr;
};
static_assert(offsetof(multiboot_info, cmdline) == 16);
static_assert(offsetof(multiboot_info, mmap_addr) == 48);
constexpr uint32_t mb_flag_cmdline = 1u << 2;
constexpr uint32_t mb_flag_mods = 1u << 3;
constexpr uint32_t mb_flag_mmap = 1u << 6;

struct VELTO_PACKED multiboot_module {
    uint32_t mod_start;
    uint32_t mod_end;
    uint32_t string;
    uint32_t reserved;
};

// The size field does not count itself.
struct VELTO_PACKED multiboot_mmap_entry {
    uint32_t size;
    uint64_t base_addr;
    uint64_t length;
    uint32_t type;
};

constexpr uint16_t com1 = 0x3f8;
constexpr uint16_t debug_exit_port = 0xf4;
// QEMU exits with (code << 1) | 1 = 0x41 when the boot loader gives up.
constexpr uint8_t exit_loader_failed = 0x20;

constexpr uint32_t command_line_capacity = 2048;
constexpr uint32_t image_offset_of_entry64 = 0x200;

// Stale values that a page which a loader did not clear may carry; the
// kernel core's report shows whether they were cleared.
constexpr uint64_t junk_rsdp = 0xdead0000;
constexpr uint32_t junk_cc_blob = 0xdead1000;
constexpr uint32_t junk_high_half = 0x1;
constexpr uint8_t junk_kbd_status = 5;

// Kinds of the two test records: outside every kind the image knows, so it
// only maps and keeps them.
constexpr uint32_t test_record_kind_first = 0x7ff0;
constexpr uint32_t test_record_kind_second = 0x7ff1;

// The high record is staged here and copied to 4 GiB in long mode, through
// the entry for 4-5 GiB of our third level written just for the copy.
constexpr uint32_t test_record_kind_high = 0x7ff2;
constexpr uint64_t high_record_address = uint64_t{1} << 32;

alignas(4096) uint8_t page_storage[4096];
alignas(16) uint8_t high_record_storage[48];
alignas(4096) uint64_t level2_high[512];
alignas(16) char command_line[command_line_capacity];
alignas(16) uint8_t record_storage[2][64];
// The firmware tables of "unaccepted": a 64-bit system table (only its
// configuration-table count and array are read), the array and the table
// with its bitmap.
constexpr uint32_t unaccepted_bitmap_bytes = 64;  // 512 units of 2 MiB
alignas(16) uint8_t fake_systab[efi_systab64_tables_offset + 8];
alignas(16) efi_config_table_64 fake_config_table;
alignas(16) uint8_t fake_unaccepted_table[sizeof(efi_unaccepted_memory) + unaccepted_bitmap_bytes];
// Our identity map for the 64-bit entry: 0-4 GiB with 2 MiB pages.
alignas(4096) uint64_t level5[512];
alignas(4096) uint64_t level4[512];
alignas(4096) uint64_t level3[512];
alignas(4096) uint64_t level2[4][512];

}  // namespace

// What enter_image64 copies above 4 GiB before it enters the image.
struct high_copy {
    uint32_t table_entry;  // address of the entry to write for the copy
    uint32_t pad;
    uint64_t entry_value;
    uint64_t source;
    uint64_t destination;
    uint64_t length;
};
static_assert(offsetof(high_copy, entry_value) == 8 && offsetof(high_copy, length) == 32);

namespace {

high_copy high_record_copy;

struct loader_options {
    uint32_t entry = 32;
    uint32_t load = 0;
    uint32_t paging = 4;
    bool junk = false;
    bool sentinel = false;
    bool setup_data = false;
    bool high_record = false;
    bool initrd = false;
    bool corrupt = false;
    bool no_command_line = false;
    uint32_t extra_ram_gib = 0;
    uint32_t extra_ram_size_gib = 0;
    bool unaccepted = false;
    const char *kernel_command_line = "";
};

inline void outb(uint16_t port, uint8_t value) {
    __asm__ volatile("outb %0, %1" : : "a"(value), "Nd"(port));
}

inline uint8_t inb(uint16_t port) {
    uint8_t value;
    __asm__ volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
    return value;
}

void serial_init() {
    outb(com1 + 1, 0x00);
    outb(com1 + 3, 0x80);
    outb(com1 + 0, 0x01);  // 115200 baud
    outb(com1 + 1, 0x00);
    outb(com1 + 3, 0x03);
    outb(com1 + 2, 0x00);
    outb(com1 + 4, 0x03);
}

void put_char(char c) {
    for (uint32_t i = 0; i < 100000 && (inb(com1 + 5) & 0x20) == 0; i++) {
    }
    outb(com1, static_cast<uint8_t>(c));
}

void put_string(const char *s) {
    for (; *s != 0; s++) {
        if (*s == '\n')
            put_char('\r');
        put_char(*s);
    }
}

void put_hex(uint64_t value) {
    report_put_hex<put_char>(value);
}

void put_decimal(uint32_t value) {
    report_put_decimal<put_char>(value);
}

// What we hand over, as "given_KEY=VALUE" lines in the kernel core's report
// format, so a boot test can compare them with what the kernel core found.
void given_key(const char *name) {
    put_string("given_");
    put_string(name);
    put_char('=');
}

void given_hex(const char *name, uint64_t value) {
    given_key(name);
    put_hex(value);
    put_string("\n");
}

void report_given(const boot_params &page) {
    given_hex("boot_params", reinterpret_cast<uint32_t>(&page));
    given_hex("cmdline_ptr", page.hdr.cmd_line_ptr);
    given_key("cmdline");
    if (page.hdr.cmd_line_ptr != 0)
        put_string(reinterpret_cast<const char *>(page.hdr.cmd_line_ptr));
    put_string("\n");
    given_key("e820_entries");
    put_decimal(page.e820_entries);
    put_string("\n");
    for (uint32_t i = 0; i < page.e820_entries; i++) {
        put_string("given_e820_");
        put_decimal(i);
        put_char('=');
        put_hex(page.e820_table[i].addr);
        put_char(',');
        put_hex(page.e820_table[i].size);
        put_char(',');
        put_decimal(page.e820_table[i].type);
        put_string("\n");
    }
    given_hex("initrd_addr", page.hdr.ramdisk_image);
    given_hex("initrd_size", page.hdr.ramdisk_size);
    given_key("setup_data");
    uint32_t count = 0;
    for (uint64_t at = page.hdr.setup_data; at != 0; count++) {
        const setup_data *record =
            at == high_record_address
                ? reinterpret_cast<const setup_data *>(high_record_storage)
                : reinterpret_cast<const setup_data *>(static_cast<uint32_t>(at));
        if (count != 0)
            put_char(',');
        put_hex(record->type);
        at = record->next;
    }
    if (count == 0)
        put_string("none");
    put_string("\n");
}

void line_hex(const char *name, uint64_t value) {
    put_string("bootloader: ");
    put_string(name);
    put_char('=');
    put_hex(value);
    put_string("\n");
}

[[noreturn]] void give_up(const char *why) {
    put_string("bootloader: error: ");
    put_string(why);
    put_string("\n");
    outb(debug_exit_port, exit_loader_failed);
    for (;;)
        __asm__ volatile("cli; hlt");
}

void copy_bytes(void *to, const void *from, uint32_t count) {
    uint8_t *d = static_cast<uint8_t *>(to);
    const uint8_t *s = static_cast<const uint8_t *>(from);
    if (d > s && d < s + count) {
        for (uint32_t i = count; i > 0; i--)
            d[i - 1] = s[i - 1];
    } else {
        for (uint32_t i = 0; i < count; i++)
            d[i] = s[i];
    }
}

void fill_bytes(void *to, uint8_t value, uint32_t count) {
    uint8_t *d = static_cast<uint8_t *>(to);
    for (uint32_t i = 0; i < count; i++)
        d[i] = value;
}

bool starts_with(const char *text, const char *prefix) {
    for (; *prefix != 0; text++, prefix++) {
        if (*text != *prefix)
            return false;
    }
    return true;
}

uint32_t parse_number(const char *text) {
    uint32_t value = 0;
    uint32_t base = 10;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text += 2;
    }
    for (;; text++) {
        char c = *text;
        uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<uint32_t>(c - 'A' + 10);
        else
            break;
        if (digit >= base)
            break;
        value = value * base + digit;
    }
    return value;
}

// Splits our command line into options and the kernel command line.
loader_options parse_options(const char *text) {
    loader_options o;
    // The first word is our own file name, as multiboot loaders pass it.
    while (*text == ' ')
        text++;
    while (*text != ' ' && *text != 0)
        text++;
    while (text != nullptr && *text != 0) {
        while (*text == ' ')
            text++;
        if (*text == 0)
            break;
        if (text[0] == '-' && text[1] == '-' && (text[2] == ' ' || text[2] == 0)) {
            o.kernel_command_line = text[2] == ' ' ? text + 3 : text + 2;
            break;
        }
        if (starts_with(text, "entry="))
            o.entry = parse_number(text + 6);
        else if (starts_with(text, "load="))
            o.load = parse_number(text + 5);
        else if (starts_with(text, "paging="))
            o.paging = parse_number(text + 7);
        else if (starts_with(text, "junk"))
            o.junk = true;
        else if (starts_with(text, "sentinel"))
            o.sentinel = true;
        else if (starts_with(text, "high_record"))
            o.high_record = true;
        else if (starts_with(text, "setup_data"))
            o.setup_data = true;
        else if (starts_with(text, "initrd"))
            o.initrd = true;
        else if (starts_with(text, "corrupt"))
            o.corrupt = true;
        else if (starts_with(text, "nocmdline"))
            o.no_command_line = true;
        else if (starts_with(text, "extra_ram=")) {
            o.extra_ram_gib = parse_number(text + 10);
            const char *size = text + 10;
            while (*size != ',' && *size != ' ' && *size != 0)
                size++;
            if (*size == ',')
                o.extra_ram_size_gib = parse_number(size + 1);
        } else if (starts_with(text, "unaccepted"))
            o.unaccepted = true;
        else
            give_up("unknown option");
        while (*text != ' ' && *text != 0)
            text++;
    }
    return o;
}

// E820 entries from the multiboot memory map, whose type numbers are the
// E820 ones.
uint32_t copy_memory_map(const multiboot_info &mbi, boot_params &page) {
    if ((mbi.flags & mb_flag_mmap) == 0)
        give_up("no memory map");
    uint32_t count = 0;
    for (uint32_t at = mbi.mmap_addr; at < mbi.mmap_addr + mbi.mmap_length && count < 128;) {
        const multiboot_mmap_entry *e = reinterpret_cast<const multiboot_mmap_entry *>(at);
        page.e820_table[count].addr = e->base_addr;
        page.e820_table[count].size = e->length;
        page.e820_table[count].type = e->type;
        count++;
        at += e->size + sizeof e->size;
    }
    page.e820_entries = static_cast<uint8_t>(count);
    return count;
}

void chain_test_records(boot_params &page) {
    const uint32_t kinds[2] = {test_record_kind_first, test_record_kind_second};
    uint64_t next = 0;
    for (int i = 1; i >= 0; i--) {
        setup_data *record = reinterpret_cast<setup_data *>(record_storage[i]);
        record->next = next;
        record->type = kinds[i];
        record->len = sizeof record_storage[i] - setup_data_header_size;
        fill_bytes(record_storage[i] + setup_data_header_size, static_cast<uint8_t>(0xa0 + i),
                   record->len);
        next = reinterpret_cast<uint32_t>(record);
    }
    page.hdr.setup_data = next;
}

// The record goes ahead of the chain; level3 is the table of our map that
// covers 0-512 GiB, whose entry 4 (4-5 GiB) stays empty but for the copy.
void chain_high_record(boot_params &page) {
    setup_data *record = reinterpret_cast<setup_data *>(high_record_storage);
    record->next = page.hdr.setup_data;
    record->type = test_record_kind_high;
    record->len = sizeof high_record_storage - setup_data_header_size;
    fill_bytes(high_record_storage + setup_data_header_size, 0xa2, record->len);
    page.hdr.setup_data = high_record_address;
    level2_high[0] = high_record_address | 0x83;
    high_record_copy.table_entry = reinterpret_cast<uint32_t>(&level3[high_record_address >> 30]);
    high_record_copy.entry_value = reinterpret_cast<uint32_t>(level2_high) | 0x3;
    high_record_copy.source = reinterpret_cast<uint32_t>(high_record_storage);
    high_record_copy.destination = high_record_address;
    high_record_copy.length = sizeof high_record_storage;
}

void offer_unaccepted_table(boot_params &page) {
    const efi_unaccepted_memory header = {unaccepted_memory_version, 0x200000, 0,
                                          unaccepted_bitmap_bytes};
    copy_bytes(fake_unaccepted_table, &header, sizeof header);
    fill_bytes(fake_unaccepted_table + sizeof header, 0xff, unaccepted_bitmap_bytes);

    fake_config_table.guid = unaccepted_memory_table_guid;
    fake_config_table.table = reinterpret_cast<uint32_t>(fake_unaccepted_table);
    const uint64_t count = 1;
    const uint64_t array = reinterpret_cast<uint32_t>(&fake_config_table);
    copy_bytes(fake_systab + efi_systab64_table_count_offset, &count, sizeof count);
    copy_bytes(fake_systab + efi_systab64_tables_offset, &array, sizeof array);

    page.efi_info.efi_loader_signature = efi_signature_el64;
    page.efi_info.efi_systab = reinterpret_cast<uint32_t>(fake_systab);
}

void fill_junk(boot_params &page) {
    page.acpi_rsdp_addr = junk_rsdp;
    page.cc_blob_address = junk_cc_blob;
    page.kbd_status = junk_kbd_status;
    fill_bytes(&page.edid_info, 0x5a, sizeof page.edid_info);
    fill_bytes(page._reserved_0cc, 0x5a, sizeof page._reserved_0cc);
    fill_bytes(page._reserved_26c, 0x5a, sizeof page._reserved_26c);
    fill_bytes(page._reserved_eec, 0x5a, sizeof page._reserved_eec);
}

uint32_t build_identity_map(uint32_t levels) {
    for (uint32_t i = 0; i < 4; i++) {
        for (uint32_t j = 0; j < 512; j++) {
            uint64_t address = (uint64_t{i} << 30) | (uint64_t{j} << 21);
            level2[i][j] = address | 0x83;  // present, writable, large
        }
        level3[i] = reinterpret_cast<uint32_t>(level2[i]) | 0x3;
    }
    level4[0] = reinterpret_cast<uint32_t>(level3) | 0x3;
    if (levels == 5) {
        level5[0] = reinterpret_cast<uint32_t>(level4) | 0x3;
        return reinterpret_cast<uint32_t>(level5);
    }
    return reinterpret_cast<uint32_t>(level4);
}

bool la57_supported() {
    uint32_t eax, ebx, ecx, edx;
    __asm__ volatile("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(0), "c"(0));
    if (eax < 7)
        return false;
    __asm__ volatile("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(7), "c"(0));
    return (ecx & (1u << 16)) != 0;
}

}  // namespace

void loader_main(uint32_t multiboot_address) {
    serial_init();
    const multiboot_info &mbi = *reinterpret_cast<const multiboot_info *>(multiboot_address);
    const char *own_command_line =
        (mbi.flags & mb_flag_cmdline) ? reinterpret_cast<const char *>(mbi.cmdline) : "";
    loader_options options = parse_options(own_command_line);

    if ((mbi.flags & mb_flag_mods) == 0 || mbi.mods_count < 1)
        give_up("no bootimage module");
    const multiboot_module *modules = reinterpret_cast<const multiboot_module *>(mbi.mods_addr);
    const uint8_t *file = reinterpret_cast<const uint8_t *>(modules[0].mod_start);
    const uint32_t file_size = modules[0].mod_end - modules[0].mod_start;

    // What a boot loader reads of the header in the file.
    setup_header hdr;
    copy_bytes(&hdr, file + setup_header_offset, sizeof hdr);
    if (hdr.header != setup_header_magic || hdr.version < 0x020c)
        give_up("not a bootimage");
    const uint32_t setup_bytes = (uint32_t{hdr.setup_sects} + 1) * 512;
    const uint32_t image_bytes = hdr.syssize * 16;
    if (setup_bytes + image_bytes > file_size)
        give_up("bootimage shorter than its header says");
    if (options.entry == 64 && (hdr.xloadflags & xloadflag_kernel_64) == 0)
        give_up("no 64-bit entry");
    const uint32_t load = options.load != 0 ? options.load : hdr.code32_start;
    line_hex("load", load);
    line_hex("entry", options.entry);

    // The command line and the RAM disk stay where we put them; the module
    // area lies below the load address.
    copy_bytes(reinterpret_cast<void *>(load), file + setup_bytes, image_bytes);
    if (options.corrupt) {
        // The frame's content checksum is its last 4 bytes, before the
        // 4-byte length trailer.
        uint8_t *checksum =
            reinterpret_cast<uint8_t *>(load) + hdr.payload_offset + hdr.payload_length - 8;
        for (int i = 0; i < 4; i++)
            checksum[i] ^= 0xff;
    }

    boot_params &page = *reinterpret_cast<boot_params *>(page_storage);
    fill_bytes(&page, 0, sizeof page);
    // The header as the file has it, up to the end its jump implies.
    const uint32_t header_end = 0x202 + file[0x201];
    copy_bytes(reinterpret_cast<uint8_t *>(&page) + setup_header_offset, file + setup_header_offset,
               header_end - setup_header_offset);
    page.hdr.type_of_loader = 0xff;
    page.hdr.code32_start = load;
    page.hdr.loadflags = static_cast<uint8_t>(page.hdr.loadflags | loadflag_loaded_high);
    page.hdr.vid_mode = vid_mode_normal;
    // An 80x25 colour text screen.
    page.screen_info.orig_video_mode = 3;
    page.screen_info.orig_video_cols = 80;
    page.screen_info.orig_video_lines = 25;
    page.screen_info.orig_video_isVGA = video_type_vga_text;
    page.screen_info.orig_y = 24;

    if (!options.no_command_line) {
        uint32_t n = 0;
        for (; options.kernel_command_line[n] != 0 && n + 1 < command_line_capacity; n++) {
            command_line[n] = options.kernel_command_line[n];
        }
        command_line[n] = 0;
        page.hdr.cmd_line_ptr = reinterpret_cast<uint32_t>(command_line);
    }
    if (options.initrd) {
        if (mbi.mods_count < 2)
            give_up("no initrd module");
        page.hdr.ramdisk_image = modules[1].mod_start;
        page.hdr.ramdisk_size = modules[1].mod_end - modules[1].mod_start;
    }
    const uint32_t entries = copy_memory_map(mbi, page);
    if (options.extra_ram_size_gib != 0 && entries < 128) {
        page.e820_table[entries].addr = uint64_t{options.extra_ram_gib} << 30;
        page.e820_table[entries].size = uint64_t{options.extra_ram_size_gib} << 30;
        page.e820_table[entries].type = 1;
        page.e820_entries = static_cast<uint8_t>(entries + 1);
    }
    if (options.setup_data)
        chain_test_records(page);
    if (options.high_record) {
        if (options.entry != 64)
            give_up("high_record needs the 64-bit entry");
        chain_high_record(page);
    }
    if (options.unaccepted)
        offer_unaccepted_table(page);
    report_given(page);
    if (options.junk)
        fill_junk(page);
    if (options.sentinel) {
        page.sentinel = 1;
        // Stale high halves of the command-line and RAM disk addresses are
        // harmless only when the page is sanitised before they are read.
        if (options.junk) {
            page.ext_cmd_line_ptr = junk_high_half;
            page.ext_ramdisk_image = junk_high_half;
            page.ext_ramdisk_size = junk_high_half;
        }
    }

    const uint32_t page_address = reinterpret_cast<uint32_t>(&page);
    if (options.entry == 32) {
        enter_image32(load, page_address);
    }
    if (options.entry != 64)
        give_up("entry must be 32 or 64");
    uint32_t cr4 = 0x20;  // PAE
    if (options.paging == 5) {
        if (!la57_supported())
            give_up("5-level paging asked for, processor lacks LA57");
        cr4 |= 1u << 12;
    } else if (options.paging != 4) {
        give_up("paging must be 4 or 5");
    }
    enter_image64(load + image_offset_of_entry64, page_address, build_identity_map(options.paging),
                  cr4, options.high_record ? &high_record_copy : nullptr);
}
