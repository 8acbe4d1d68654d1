// The test kernel core's main routine: checks its own relocation and reports
// how it was entered and what the boot_params page holds, one key=value line
// each on COM1, then ends QEMU through the isa-debug-exit port. The keys are
// documented in README.md; boot tests assert on them.
#include <stddef.h>
#include <stdint.h>

#include "boot/common/boot_params.h"
#include "boot/common/byte_loads.h"
#include "boot/common/firmware_info.h"
#include "boot/common/setup_data.h"
#include "boot/common/tcg_event_log.h"
#include "tests/kernel-core/kernel_core_layout.h"
#include "tests/kernel-core/report_numbers.h"

// Runs as a bare program straight after the loader's jump, with page tables, exception gates and
// serial output of its own. kernel_core_main saves the control registers, starts COM1, installs
// the gates, switches to an identity map and checks the relocated image, then hands the
// boot_params page to one report function after another. The text they write goes out through
// put_char. Pointers found in the page are tested with readable before at turns them into
// something to read, and that test depends on own_tables, so build_own_tables has to run first.
// Both the normal end and a CPU exception finish in exit_qemu.
#define KC_HIDDEN __attribute__((visibility("hidden")))

extern "C" {
// Only the addresses of these symbols and the bytes behind them matter. Hidden visibility lets the
// compiler reach them relative to the instruction pointer, so address_of gives the place where the
// image really runs; the relocation check compares against exactly that.
KC_HIDDEN extern const uint8_t _text[];
KC_HIDDEN extern const uint8_t _end[];
KC_HIDDEN extern const uint8_t kc_reloc_table[];
KC_HIDDEN extern const uint8_t kc_unrelocated[];
KC_HIDDEN extern const uint8_t kc_mark_bss[];
KC_HIDDEN extern const uint8_t kc_exception_stubs[];

void kc_outb(uint16_t port, uint8_t value);
uint8_t kc_inb(uint16_t port);
void kc_outl(uint16_t port, uint32_t value);
uint32_t kc_inl(uint16_t port);
uint64_t kc_read_cr0();
uint64_t kc_read_cr2();
uint64_t kc_read_cr3();
void kc_write_cr3(uint64_t value);
uint64_t kc_read_cr4();
uint32_t kc_read_cs();
uint64_t kc_read_msr(uint32_t msr);
void kc_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t out[4]);
void kc_load_idt(const void *pointer);
[[noreturn]] void kc_halt_forever();
void kc_code_refs(uint64_t out[2]);

[[noreturn]] void kernel_core_main(uint64_t boot_params_address, uint64_t entry_flags);
[[noreturn]] void kernel_core_fault(uint64_t vector, uint64_t error_code, uint64_t rip);
}

namespace {

// The addresses the image was linked for. The relocation check measures the virtual offset from
// the first; the second only turns that offset into the virt_addr line.
constexpr uint64_t link_virtual_base = 0xffffffff81000000;
constexpr uint64_t link_physical_base = 0x1000000;
constexpr uint32_t msr_efer = 0xc0000080;
// Long mode active: set by the CPU once long mode is enabled and paging is on.
constexpr uint64_t efer_lma = 1u << 10;
// Set when the CPU walks five levels of page tables, which decides the table CR3 must point at.
constexpr uint64_t cr4_la57 = 1u << 12;
constexpr uint64_t rflags_if = 1u << 9;

// The identity map the kernel core builds for itself: 2 MiB pages up to
// 64 GiB, so that the RAM disk and the records it reads are mapped whatever
// the loader mapped before it jumped here.
constexpr uint64_t own_map_gib = 64;
constexpr uint64_t own_map_limit = own_map_gib << 30;
constexpr uint64_t pte_present = 1u << 0;
constexpr uint64_t pte_writable = 1u << 1;
// In a level 2 entry this bit maps a 2 MiB page directly instead of pointing at a further table.
constexpr uint64_t pte_large = 1u << 7;

// Each table fills one 4 KiB page and must start on a page boundary, because the low 12 bits of an
// entry that points at it hold flags. Entries that build_own_tables leaves alone must be zero,
// which means not present.
struct page_tables {
    alignas(4096) uint64_t level5[512];
    alignas(4096) uint64_t level4[512];
    alignas(4096) uint64_t level3[512];
    alignas(4096) uint64_t level2[own_map_gib][512];
};
page_tables tables;
// Set once CR3 points at our tables. While it is false, readable has no limit to check against and
// accepts any range.
bool own_tables;

// A 64-bit interrupt gate as the CPU reads it. The handler's address is split over three fields:
// 0x1234560 becomes low 0x4560, mid 0x0123 and high 0.
struct __attribute__((packed)) idt_gate {
    uint16_t offset_low;
    uint16_t selector;
    uint8_t ist;
    uint8_t type;
    uint16_t offset_mid;
    uint32_t offset_high;
    uint32_t reserved;
};
static_assert(sizeof(idt_gate) == 16);
constexpr uint32_t exception_vectors = 32;
// Must match the spacing of the stubs behind kc_exception_stubs, since the handler of vector v is
// taken to be at v * 16 from their start.
constexpr uint64_t exception_stub_stride = 16;
alignas(16) idt_gate idt[exception_vectors];

// Filled by crc32 on its first call.
uint32_t crc_table[256];

// ---------------------------------------------------------------------------
// Output on COM1.

void serial_init() {
    kc_outb(KC_COM1_PORT + 1, 0x00);  // no interrupts
    // While the latch bit is set, ports +0 and +1 take the low and high byte of the baud rate
    // divisor, here 1. Writing 0x03 below clears the bit again and gives port +0 back to data, so
    // the order of these writes matters.
    kc_outb(KC_COM1_PORT + 3, 0x80);  // divisor latch
    kc_outb(KC_COM1_PORT + 0, 0x01);  // 115200 baud
    kc_outb(KC_COM1_PORT + 1, 0x00);
    kc_outb(KC_COM1_PORT + 3, 0x03);  // 8N1
    kc_outb(KC_COM1_PORT + 2, 0xc7);  // FIFO on and cleared
    kc_outb(KC_COM1_PORT + 4, 0x0b);
}

// Waits for bit 0x20 of the line status register, transmitter empty, and writes the byte even if
// the wait runs out.
void put_char(char c) {
    // A transmitter that never gets ready must not hang the report.
    for (uint32_t i = 0; i < 100000 && (kc_inb(KC_COM1_PORT + 5) & 0x20) == 0; i++) {
    }
    kc_outb(KC_COM1_PORT, static_cast<uint8_t>(c));
}

void put_string(const char *s) {
    for (; *s != 0; s++) {
        put_char(*s);
    }
}

void put_hex(uint64_t value, int min_digits = 1) {
    // The formatter takes its output routine as a template argument, so the digits go through
    // put_char like the rest.
    report_put_hex<put_char>(value, min_digits);
}

void put_decimal(uint64_t value) {
    report_put_decimal<put_char>(value);
}

// Starts a line; the caller writes the value and must end it with a newline itself.
void key(const char *name) {
    put_string(name);
    put_char('=');
}

void line_hex(const char *name, uint64_t value, int min_digits = 1) {
    key(name);
    put_hex(value, min_digits);
    put_char('\n');
}

void line_decimal(const char *name, uint64_t value) {
    key(name);
    put_decimal(value);
    put_char('\n');
}

void line_text(const char *name, const char *value) {
    key(name);
    put_string(value);
    put_char('\n');
}

// Printable ASCII as it is, anything else as '?', so one value stays on one
// line.
void put_safe_bytes(const uint8_t *p, uint64_t max, bool stop_at_nul) {
    for (uint64_t i = 0; i < max; i++) {
        uint8_t c = p[i];
        // Strings end at their NUL. Fixed-width fields such as signatures pass false, so a zero
        // byte in them shows as '?' and the width stays the same.
        if (stop_at_nul && c == 0) {
            return;
        }
        put_char(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
    }
}

// The closing lines go out before the port write, since QEMU may end at that write. If nothing
// answers on the port, the CPU halts here and does not return into the report.
[[noreturn]] void exit_qemu(uint8_t code) {
    line_hex("exit_code", code, 2);
    line_text("kernel_core", "end");
    kc_outb(KC_DEBUG_EXIT_PORT, code);
    kc_halt_forever();
}

// ---------------------------------------------------------------------------
// Machine set-up.

uint64_t address_of(const void *p) {
    return reinterpret_cast<uintptr_t>(p);
}

// Builds the identity map and switches to it. Table addresses go into entries and CR3 as they are,
// which works only because the image runs where virtual and physical addresses are equal.
void build_own_tables(bool la57) {
    uint64_t end = address_of(_end);
    if (end > own_map_limit) {
        return;  // we would unmap ourselves; keep the loader's map
    }
    for (uint64_t g = 0; g < own_map_gib; g++) {
        for (uint64_t i = 0; i < 512; i++) {
            // Entry i of table g maps (g << 30) + (i << 21) onto itself. For g = 1 and i = 3 that
            // is 0x40600000, stored as 0x40600083 with the three flags.
            tables.level2[g][i] = ((g << 30) + (i << 21)) | pte_present | pte_writable | pte_large;
        }
        tables.level3[g] = address_of(tables.level2[g]) | pte_present | pte_writable;
    }
    tables.level4[0] = address_of(tables.level3) | pte_present | pte_writable;
    // Filled in either mode but used only with five levels, where it adds one step above level 4.
    tables.level5[0] = address_of(tables.level4) | pte_present | pte_writable;
    // The number of levels cannot change while paging is on, so the root has to fit the mode the
    // loader left. The tables must be complete by now, because the next instruction is already
    // fetched through them.
    kc_write_cr3(la57 ? address_of(tables.level5) : address_of(tables.level4));
    own_tables = true;
}

// Whether [address, address + length) can be read without faulting. Under
// the loader's map we cannot know and trust the loader.
bool readable(uint64_t address, uint64_t length) {
    if (!own_tables) {
        return true;
    }
    // Comparing with the space that is left avoids address + length, which could wrap around. At
    // 0xffffff000 there are 0x1000 bytes left below the limit: a length of 0x1000 passes and
    // 0x1001 does not.
    return address <= own_map_limit && length <= own_map_limit - address;
}

// Points the 32 exception vectors at their stubs. The stub addresses are taken at run time, so the
// gates are right wherever the image was placed.
void install_exception_handlers() {
    uint64_t stubs = address_of(kc_exception_stubs);
    // The gates reuse the code segment we are running in, so no descriptor table of our own is
    // needed.
    uint16_t cs = static_cast<uint16_t>(kc_read_cs());
    for (uint32_t v = 0; v < exception_vectors; v++) {
        uint64_t handler = stubs + v * exception_stub_stride;
        idt[v].offset_low = static_cast<uint16_t>(handler);
        idt[v].selector = cs;
        idt[v].ist = 0;
        idt[v].type = 0x8e;  // present, 64-bit interrupt gate
        idt[v].offset_mid = static_cast<uint16_t>(handler >> 16);
        idt[v].offset_high = static_cast<uint32_t>(handler >> 32);
        idt[v].reserved = 0;
    }
    // The operand for loading the IDT: a 16-bit limit followed at once by the 64-bit base, hence
    // packed. The limit is the offset of the last byte, 32 * 16 - 1 = 511.
    struct __attribute__((packed)) {
        uint16_t limit;
        uint64_t base;
    } pointer = {sizeof(idt) - 1, address_of(idt)};
    kc_load_idt(&pointer);
}

// ---------------------------------------------------------------------------
// The relocation check.

uint64_t sign_extend32(uint32_t v) {
    // Widens a 32-bit relocated value as the CPU widens a signed 32-bit operand: 0x81000000
    // becomes 0xffffffff81000000.
    return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v)));
}

// The offset is kept modulo 2^64. The two counters cover the checks on code references and on
// unrelocated values as well as the table entries.
struct relocation_result {
    uint64_t virtual_offset;
    uint32_t checked;
    uint32_t mismatches;
};

// Compares absolute values that the loader had to adjust with what they should be, worked out from
// PC-relative distances that hold at any load address. It then checks values the loader had to
// leave alone.
relocation_result check_relocations() {
    relocation_result r = {0, 0, 0};
    uint64_t text = address_of(_text);
    const uint8_t *entries = kc_reloc_table + KC_TABLE_HEADER_SIZE;
    // Where an entry's target runs, from its PC-relative half.
    auto runtime_target = [](const uint8_t *entry) {
        const uint8_t *pc = entry + KC_ENTRY_PC_OFFSET;
        // The field holds target minus its own address, so adding its address gives the target. A
        // field at 0x1200010 that holds -0x200010 yields 0x1000000; the unsigned sum wraps as
        // needed.
        return address_of(pc) + load_u64(pc);
    };
    // The first 64-bit entry refers to _text: its relocated value names the
    // virtual offset applied.
    r.virtual_offset = load_u64(entries) - link_virtual_base;
    // The virtual address that belongs to a runtime address: same distance from _text, but counted
    // from the relocated link base. With an offset of 0x2000000, a target 0x5000 bytes into the
    // image is expected at 0xffffffff83005000.
    auto expected = [&](uint64_t runtime) {
        return link_virtual_base + r.virtual_offset + (runtime - text);
    };
    auto check = [&](bool ok) {
        r.checked++;
        if (!ok) {
            r.mismatches++;
        }
    };

    // The pointer runs on from this loop into the next, so the table must hold its 64-bit entries
    // first and the 32-bit ones right behind, both with the same stride.
    for (uint32_t i = 0; i < KC_RELOC64_COUNT; i++, entries += KC_ENTRY_SIZE) {
        check(load_u64(entries) == expected(runtime_target(entries)));
    }
    for (uint32_t i = 0; i < KC_RELOC32_COUNT; i++, entries += KC_ENTRY_SIZE) {
        // The 32-bit form can only name addresses that survive sign extension, so the comparison
        // is made on the widened value.
        check(sign_extend32(load_u32(entries)) == expected(runtime_target(entries)));
    }
    uint64_t code[2];
    kc_code_refs(code);
    // Both values handed back by kc_code_refs must name the table at its relocated address, not
    // where it runs.
    check(code[0] == expected(address_of(kc_reloc_table)));
    check(code[1] == expected(address_of(kc_reloc_table)));

    const uint8_t *u = kc_unrelocated;
    uint64_t data = address_of(kc_reloc_table);
    uint64_t bss = address_of(kc_mark_bss);
    // A distance between two symbols does not change when the image moves. A loader that added the
    // offset here as well would make this check fail.
    check(load_u64(u + KC_UNRELOC_ABS_TEXT_TO_DATA) == data - text);
    check(load_u64(u + KC_UNRELOC_ABS_TEXT_TO_BSS) == bss - text);
    check(load_u64(u + KC_UNRELOC_CONSTANT) == KC_UNRELOC_CONSTANT_VALUE);
    // PC-relative values again give runtime addresses, so they are compared with bss and data
    // directly and not through expected.
    check(address_of(u + KC_UNRELOC_PC64_TO_BSS) + load_u64(u + KC_UNRELOC_PC64_TO_BSS) == bss);
    // The distance is signed, since the target may lie before the field; without the extension a
    // negative one would land 4 GiB too high.
    check(address_of(u + KC_UNRELOC_PC32_TO_DATA) +
              sign_extend32(load_u32(u + KC_UNRELOC_PC32_TO_DATA)) ==
          data);
    return r;
}

// ---------------------------------------------------------------------------
// The report of the page.

uint32_t crc32(const uint8_t *p, uint64_t length) {
    // Entry 1 of a finished table is not zero, so a zero there means the table has yet to be
    // built.
    if (crc_table[1] == 0) {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++) {
                // One step of the bit-reversed CRC-32 division: the lowest bit goes out first, and
                // the polynomial is applied only if that bit was set.
                c = (c & 1) != 0 ? 0xedb88320 ^ (c >> 1) : c >> 1;
            }
            crc_table[i] = c;
        }
    }
    // Starting from all ones and inverting at the end gives the common CRC-32, so a test can
    // compute the same value with a standard library. An empty range gives 0.
    uint32_t c = 0xffffffff;
    for (uint64_t i = 0; i < length; i++) {
        c = crc_table[(c ^ p[i]) & 0xff] ^ (c >> 8);
    }
    return c ^ 0xffffffff;
}

// Makes no check of its own: the caller must have asked readable about the whole range it is going
// to read.
template <typename T>
const T *at(uint64_t address) {
    return reinterpret_cast<const T *>(static_cast<uintptr_t>(address));
}

void report_header(const boot_params &bp) {
    const setup_header &h = bp.hdr;
    key("hdr_magic");
    // Printed as four bytes in memory order, so that the magic reads as text.
    put_safe_bytes(reinterpret_cast<const uint8_t *>(&h.header), 4, false);
    put_char('\n');
    line_hex("hdr_version", h.version, 4);
    line_hex("loadflags", h.loadflags, 2);
    line_hex("xloadflags", h.xloadflags, 2);
    line_hex("type_of_loader", h.type_of_loader, 2);
    line_hex("initrd_addr_max", h.initrd_addr_max, 8);
    // Both are cleared when the page is sanitised; reported as they arrived
    // so that a test can tell a sanitised page from one left alone.
    line_decimal("kbd_status", bp.kbd_status);
    line_decimal("sentinel", bp.sentinel);

    // The page keeps the upper 32 bits apart from the header's pointer: upper 1 and lower 0x90000
    // make 0x100090000.
    uint64_t cmdline = (uint64_t{bp.ext_cmd_line_ptr} << 32) | h.cmd_line_ptr;
    line_hex("cmdline_ptr", cmdline);
    key("cmdline");
    // Asks for the full 4096 bytes that may be scanned, even if the string is shorter. Without a
    // usable pointer the line is still written, with an empty value.
    if (cmdline != 0 && readable(cmdline, 4096)) {
        put_safe_bytes(at<uint8_t>(cmdline), 4096, true);
    }
    put_char('\n');
}

void report_memory_map(const boot_params &bp) {
    // The count comes from the loader, so it is cut to what the table can hold; the line below
    // reports the cut value.
    uint32_t count = bp.e820_entries < e820_table_capacity ? bp.e820_entries : e820_table_capacity;
    line_decimal("e820_entries", count);
    for (uint32_t i = 0; i < count; i++) {
        const boot_e820_entry &e = bp.e820_table[i];
        put_string("e820_");
        put_decimal(i);
        put_char('=');
        put_hex(e.addr);
        put_char(',');
        put_hex(e.size);
        put_char(',');
        put_decimal(e.type);
        put_char('\n');
    }
}

bool same_guid(const efi_guid &a, const efi_guid &b) {
    if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) {
        return false;
    }
    for (uint32_t i = 0; i < sizeof a.data4; i++) {
        if (a.data4[i] != b.data4[i]) {
            return false;
        }
    }
    return true;
}

// The table of a configuration-table entry with this GUID, or 0, with
// `found` telling whether there is such an entry at all [UEFI 2.10 §4.3,
// §4.6]. Only with firmware information; the system table and its array
// come from outside, so the walk is bounded and reads nothing outside the
// identity map.
uint64_t config_table(const boot_params &bp, const efi_guid &guid, bool *found) {
    constexpr uint64_t max_entries = 1024;
    const efi_info &e = bp.efi_info;
    *found = false;
    // The loader signature tells the width of the firmware, and with it the layout of the system
    // table and of the array entries.
    bool wide = e.efi_loader_signature == efi_signature_el64;
    if (!wide && e.efi_loader_signature != efi_signature_el32) {
        return 0;
    }
    uint64_t systab = (uint64_t{e.efi_systab_hi} << 32) | e.efi_systab;
    uint64_t count = 0;
    uint64_t array = 0;
    uint64_t entry_size = 0;
    // The range runs to the end of the array pointer, which lies behind the entry count, so one
    // test covers both reads.
    if (wide && systab != 0 && readable(systab, efi_systab64_tables_offset + 8)) {
        count = *at<uint64_t>(systab + efi_systab64_table_count_offset);
        array = *at<uint64_t>(systab + efi_systab64_tables_offset);
        entry_size = sizeof(efi_config_table_64);
    } else if (!wide && systab != 0 && readable(systab, efi_systab32_tables_offset + 4)) {
        count = *at<uint32_t>(systab + efi_systab32_table_count_offset);
        array = *at<uint32_t>(systab + efi_systab32_tables_offset);
        entry_size = sizeof(efi_config_table_32);
    }
    // Cut before the multiplication below, so that a garbage count can neither overflow the
    // product nor make the walk long.
    if (count > max_entries) {
        count = max_entries;
    }
    // Also the way out when neither branch above could read the system table, since array is then
    // still 0.
    if (array == 0 || !readable(array, count * entry_size)) {
        return 0;
    }
    // The GUID leads the entry on both widths.
    for (uint64_t i = 0; i < count; i++) {
        const uint64_t entry = array + i * entry_size;
        if (same_guid(*at<efi_guid>(entry), guid)) {
            *found = true;
            // The table pointer follows the 16-byte GUID. It may be 0 even though the entry
            // exists, which is why callers that need the table test both results.
            return wide ? *at<uint64_t>(entry + 16) : *at<uint32_t>(entry + 16);
        }
    }
    return 0;
}

// Whether the firmware's configuration tables hold the final memory map the
// stub installs.
void report_memory_map_table(const boot_params &bp) {
    // Only the presence of the entry counts here; the table address is dropped. Without firmware
    // information both lines say 0.
    bool found = false;
    (void)config_table(bp, memory_map_table_guid, &found);
    line_decimal("efi_memmap_table", found ? 1 : 0);
    bool unaccepted = false;
    (void)config_table(bp, unaccepted_memory_table_guid, &unaccepted);
    line_decimal("efi_unaccepted_table", unaccepted ? 1 : 0);
}

// The stub's copy of the measurement log: its header, how many events it
// holds and the ids of the tagged events in PCR 9, in log order.
void report_event_log(const boot_params &bp) {
    constexpr uint32_t pcr_tagged = 9;
    constexpr uint32_t ev_event_tag = 6;
    constexpr uint32_t max_events = 4096;
    bool found = false;
    const uint64_t table = config_table(bp, tpm_eventlog_table_guid, &found);
    if (!found || table == 0 || !readable(table, sizeof(velto_efi_tpm_eventlog))) {
        line_text("tpm_eventlog", "none");
        return;
    }
    const velto_efi_tpm_eventlog *log = at<velto_efi_tpm_eventlog>(table);
    line_text("tpm_eventlog", "present");
    line_decimal("tpm_eventlog_version", log->version);
    line_hex("tpm_eventlog_size", log->size);
    line_hex("tpm_eventlog_final_preboot", log->final_events_preboot_size);
    // The size is known only once the header has been read, so the range is tested a second time
    // with the log included. If that fails, the header lines stand and the tag and event lines are
    // left out.
    if (!readable(table, sizeof(velto_efi_tpm_eventlog) + uint64_t{log->size})) {
        return;
    }
    const uint8_t *bytes = at<uint8_t>(table + sizeof(velto_efi_tpm_eventlog));
    const uint64_t size = log->size;
    uint64_t offset = 0;
    uint32_t events = 0;
    key("tpm_eventlog_pcr9_tags");
    bool any = false;
    // Goes on only while a whole fixed-size event header still fits in the rest of the log.
    while (events < max_events && size - offset >= sizeof(tcg_pcr_event)) {
        const uint8_t *event = bytes + offset;
        uint32_t pcr;
        uint32_t type;
        uint32_t data_offset;
        uint64_t event_bytes;
        // Events lie back to back with data of any length, so their fields may be unaligned;
        // copying avoids a misaligned access.
        __builtin_memcpy(&pcr, event, 4);
        __builtin_memcpy(&type, event + 4, 4);
        // A TCG 2 log opens with one event in the older fixed format, so event 0 takes the other
        // branch. Later events carry a variable list of digests, and the helper gets the start of
        // the log as well as the event to size them.
        if (log->version == tpm_eventlog_tcg_2 && events != 0) {
            event_bytes = tcg2_event_size(event, size - offset, bytes, size, &data_offset);
        } else {
            uint32_t data_size;
            __builtin_memcpy(&data_size, event + offsetof(tcg_pcr_event, event_size), 4);
            data_offset = sizeof(tcg_pcr_event);
            event_bytes = sizeof(tcg_pcr_event) + uint64_t{data_size};
            // A record that claims more than is left becomes size 0, which ends the walk. With 40
            // bytes left, a 32-byte header and 16 bytes of data need 48 and are refused.
            if (event_bytes > size - offset) {
                event_bytes = 0;
            }
        }
        if (event_bytes == 0) {
            break;
        }
        // The id is the first four bytes of a tagged event's data, so an event with less data is
        // counted but not listed.
        if (pcr == pcr_tagged && type == ev_event_tag && event_bytes - data_offset >= 4) {
            uint32_t id;
            __builtin_memcpy(&id, event + data_offset, 4);
            if (any) {
                put_char(',');
            }
            put_hex(id);
            any = true;
        }
        events++;
        offset += event_bytes;
    }
    if (!any) {
        put_string("none");
    }
    put_char('\n');
    // Counts events of any PCR up to where the walk stopped, not just the tagged ones.
    line_decimal("tpm_eventlog_events", events);
}

// The random-seed table: whether it is there, its size and whether its
// bytes are not all zero. The bytes themselves are never shown.
void report_seed_table(const boot_params &bp) {
    bool found = false;
    const uint64_t table = config_table(bp, random_seed_table_guid, &found);
    if (!found || table == 0 || !readable(table, sizeof(velto_efi_random_seed))) {
        line_text("seed_table", "none");
        return;
    }
    const uint32_t size = at<velto_efi_random_seed>(table)->size;
    line_text("seed_table", "present");
    line_decimal("seed_size", size);
    uint8_t any = 0;
    // If the seed does not lie wholly in the map, its bytes are not touched and seed_nonzero is 0,
    // the same as for a seed of zeros.
    if (readable(table, sizeof(velto_efi_random_seed) + uint64_t{size})) {
        const uint8_t *bits = at<uint8_t>(table + sizeof(velto_efi_random_seed));
        for (uint32_t i = 0; i < size; i++) {
            // The OR of the bytes is zero only if each of them is, so this gives the answer
            // without revealing any part of the seed.
            any |= bits[i];
        }
    }
    line_decimal("seed_nonzero", any != 0 ? 1 : 0);
}

void report_firmware(const boot_params &bp) {
    const efi_info &e = bp.efi_info;
    key("efi_signature");
    // Only the two known signatures are shown as text; any other value, zero included, is reported
    // as none.
    if (e.efi_loader_signature == efi_signature_el64 ||
        e.efi_loader_signature == efi_signature_el32) {
        put_safe_bytes(reinterpret_cast<const uint8_t *>(&e.efi_loader_signature), 4, false);
    } else {
        put_string("none");
    }
    put_char('\n');
    line_hex("efi_systab", (uint64_t{e.efi_systab_hi} << 32) | e.efi_systab);
    line_hex("efi_memmap", (uint64_t{e.efi_memmap_hi} << 32) | e.efi_memmap);
    line_hex("efi_memmap_size", e.efi_memmap_size);
    line_hex("efi_memdesc_size", e.efi_memdesc_size);
    report_memory_map_table(bp);
    line_hex("acpi_rsdp_addr", bp.acpi_rsdp_addr);
    line_hex("cc_blob_address", bp.cc_blob_address);
    line_hex("secure_boot", bp.secure_boot);
}

void report_initrd(const boot_params &bp) {
    uint64_t address = (uint64_t{bp.ext_ramdisk_image} << 32) | bp.hdr.ramdisk_image;
    uint64_t size = (uint64_t{bp.ext_ramdisk_size} << 32) | bp.hdr.ramdisk_size;
    line_hex("initrd_addr", address);
    line_hex("initrd_size", size);
    // The checksum reads the RAM disk from where the page says it is, so it shows damage or a
    // wrong address as well as a wrong size. For the page written by the placing tool that is
    // 0x3000000 with 0x1a bytes.
    if (address != 0 && size != 0 && readable(address, size)) {
        line_hex("initrd_crc32", crc32(at<uint8_t>(address), size), 8);
    } else {
        line_text("initrd_crc32", "none");
    }
}

void report_screen(const boot_params &bp) {
    const screen_info &s = bp.screen_info;
    line_decimal("screen_orig_x", s.orig_x);
    line_decimal("screen_orig_y", s.orig_y);
    line_hex("screen_video_mode", s.orig_video_mode, 2);
    line_decimal("screen_cols", s.orig_video_cols);
    line_decimal("screen_lines", s.orig_video_lines);
    line_hex("screen_is_vga", s.orig_video_isVGA, 2);
    uint64_t base = s.lfb_base;
    // The upper half of the base counts only when the capability bit says so; otherwise that field
    // is ignored.
    if ((s.capabilities & screen_capability_64bit_base) != 0) {
        base |= uint64_t{s.ext_lfb_base} << 32;
    }
    line_hex("screen_lfb_base", base);
    line_hex("screen_lfb_size", s.lfb_size);
    line_decimal("screen_lfb_width", s.lfb_width);
    line_decimal("screen_lfb_height", s.lfb_height);
    line_decimal("screen_lfb_depth", s.lfb_depth);
    line_decimal("screen_lfb_linelength", s.lfb_linelength);
    line_hex("screen_capabilities", s.capabilities);
    line_hex("vid_mode", bp.hdr.vid_mode, 4);
}

// What the setup program learnt of the BIOS's disks: the extension records
// and the disk signatures of the first sectors.
void report_disks(const boot_params &bp) {
    // Cut to the array's capacity, as for the memory map. The signature list further down has its
    // own count and limit.
    uint32_t count = bp.eddbuf_entries < eddbuf_capacity ? bp.eddbuf_entries : eddbuf_capacity;
    line_decimal("edd_entries", count);
    for (uint32_t i = 0; i < count; i++) {
        const edd_info &e = bp.eddbuf[i];
        put_string("edd_");
        put_decimal(i);
        put_char('=');
        put_hex(e.device, 2);
        put_char(',');
        put_hex(e.version, 2);
        put_char(',');
        put_hex(e.interface_support, 4);
        put_char(',');
        put_decimal(e.params.bytes_per_sector);
        put_char(',');
        put_decimal(e.params.number_of_sectors);
        put_char('\n');
    }
    uint32_t signatures = bp.edd_mbr_sig_buf_entries < edd_mbr_sig_capacity
                              ? bp.edd_mbr_sig_buf_entries
                              : edd_mbr_sig_capacity;
    line_decimal("edd_mbr_sig_entries", signatures);
    for (uint32_t i = 0; i < signatures; i++) {
        put_string("edd_mbr_sig_");
        put_decimal(i);
        put_char('=');
        put_hex(bp.edd_mbr_sig_buffer[i], 8);
        put_char('\n');
    }
}

void report_setup_data(const boot_params &bp) {
    // The chain comes from outside; a bounded walk ends a cycle.
    constexpr uint32_t max_records = 64;
    uint64_t address = bp.hdr.setup_data;
    uint32_t count = 0;
    key("setup_data");
    // The header is tested before each read, and a bad pointer simply ends the list. A chain that
    // loops shows up as a count of 64.
    for (; address != 0 && count < max_records && readable(address, setup_data_header_size);
         count++) {
        const setup_data *record = at<setup_data>(address);
        if (count != 0) {
            put_char(',');
        }
        put_hex(record->type);
        address = record->next;
    }
    if (count == 0) {
        put_string("none");
    }
    put_char('\n');
    line_decimal("setup_data_count", count);
}

// What a boot test needs to check where the loader placed us: our extent,
// the command line's length, every record's span and what a record by
// reference points at, and the RSDP's signature.
void report_placement(const boot_params &bp) {
    line_hex("phys_end", address_of(_end));
    uint64_t cmdline = (uint64_t{bp.ext_cmd_line_ptr} << 32) | bp.hdr.cmd_line_ptr;
    uint64_t length = 0;
    if (cmdline != 0 && readable(cmdline, 4096)) {
        // Stops at 4096 if there is no NUL, so that value means an unterminated or full-length
        // line.
        while (length < 4096 && at<uint8_t>(cmdline)[length] != 0) {
            length++;
        }
    }
    line_decimal("cmdline_size", length);

    // The same bound and the same conditions as in report_setup_data, so record i here is the i-th
    // type listed there.
    constexpr uint32_t max_records = 64;
    uint64_t address = bp.hdr.setup_data;
    for (uint32_t i = 0;
         address != 0 && i < max_records && readable(address, setup_data_header_size); i++) {
        const setup_data *record = at<setup_data>(address);
        put_string("setup_data_");
        put_decimal(i);
        put_char('=');
        put_hex(address);
        put_char(',');
        // A record's length leaves out its header, so the header is added to get the span in
        // memory.
        put_hex(setup_data_header_size + uint64_t{record->len});
        put_char(',');
        put_hex(record->type);
        put_char('\n');
        // A record by reference is followed only if its data is long enough to hold the target
        // description. The placing tool's second record has length 0 and so gets no target line.
        if (record->type == XREC_BY_REFERENCE && record->len >= sizeof(setup_indirect) &&
            readable(address + setup_data_header_size, sizeof(setup_indirect))) {
            const setup_indirect *target = at<setup_indirect>(address + setup_data_header_size);
            put_string("setup_data_");
            put_decimal(i);
            put_string("_target=");
            put_hex(target->addr);
            put_char(',');
            put_hex(target->len);
            put_char('\n');
        }
        address = record->next;
    }

    key("acpi_rsdp_signature");
    if (bp.acpi_rsdp_addr != 0 && readable(bp.acpi_rsdp_addr, 8)) {
        put_safe_bytes(at<uint8_t>(bp.acpi_rsdp_addr), 8, false);
    } else {
        put_string("none");
    }
    put_char('\n');
}

// The memory affinity entries of the SRAT [ACPI 6.5 §5.2.16.2], found from
// the page's RSDP through the XSDT (revision 2 on) or the RSDT, so that a
// boot test can see what the firmware marks hot-pluggable. Every table is
// firmware input: lengths bound every walk.
void report_srat(const boot_params &bp) {
    constexpr uint32_t max_entries = 256;
    uint64_t rsdp = bp.acpi_rsdp_addr;
    uint64_t srat = 0;
    // Asks for the 36 bytes of a revision 2 RSDP whatever the revision, so the fields read below
    // are covered.
    if (rsdp != 0 && readable(rsdp, 36)) {
        const uint8_t *r = at<uint8_t>(rsdp);
        uint64_t xsdt = load_u64(r + 24);
        uint64_t rsdt = load_u32(r + 16);
        // The XSDT address exists only from revision 2 on. For an older RSDP the bytes at offset
        // 24 lie behind the structure and are ignored.
        bool wide = r[15] >= 2 && xsdt != 0;
        uint64_t root = wide ? xsdt : rsdt;
        uint64_t entry_size = wide ? 8 : 4;
        if (root != 0 && readable(root, 36)) {
            uint64_t length = load_u32(at<uint8_t>(root) + 4);
            // Table pointers start behind the 36-byte header, and the length counts that header:
            // an XSDT of 52 bytes holds two entries, at 36 and 44. The walk ends at the first
            // SRAT.
            for (uint64_t off = 36;
                 srat == 0 && off + entry_size <= length && readable(root, off + entry_size);
                 off += entry_size) {
                const uint8_t *e = at<uint8_t>(root + off);
                uint64_t table = wide ? load_u64(e) : load_u32(e);
                // Compares the table's signature, its first four bytes, read as a little-endian
                // number. The 48 bytes cover the fixed part of the SRAT, after which its entries
                // begin.
                if (table != 0 && readable(table, 48) &&
                    load_u32(at<uint8_t>(table)) == 0x54415253) {
                    srat = table;
                }
            }
        }
    }
    uint32_t count = 0;
    if (srat != 0) {
        uint64_t length = load_u32(at<uint8_t>(srat) + 4);
        for (uint64_t off = 48;
             off + 2 <= length && readable(srat, off + 2) && count < max_entries;) {
            const uint8_t *e = at<uint8_t>(srat + off);
            uint8_t entry_length = e[1];
            // A length below 2 cannot even cover the type and length bytes, and 0 would keep the
            // walk on the same entry.
            if (entry_length < 2 || off + entry_length > length) {
                break;
            }
            // Type 1 is memory affinity. Other types are stepped over by their own length and take
            // no number in the output.
            if (e[0] == 1 && entry_length >= 40) {
                put_string("srat_");
                put_decimal(count++);
                put_char('=');
                put_hex(load_u64(e + 8));
                put_char(',');
                put_hex(load_u64(e + 16));
                put_char(',');
                // The flags: bit 0 marks the entry enabled and bit 1 hot-pluggable, so 0x3 is an
                // enabled hot-pluggable range.
                put_hex(load_u32(e + 28));
                put_char('\n');
            }
            off += entry_length;
        }
    }
    line_decimal("srat_entries", count);
}

// PCI configuration space through the I/O ports 0xcf8 (address) and 0xcfc
// (data), 32 bits at a time.
constexpr uint16_t pci_config_address = 0xcf8;
constexpr uint16_t pci_config_data = 0xcfc;

// Selects a register through the address port, then reads it from the data port, so the two
// accesses must stay together and in this order. Bus 0, device 2, function 0, offset 0x10 gives
// 0x80001010; the low two offset bits are dropped.
uint32_t pci_read32(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset) {
    const uint32_t address =
        0x80000000u | (bus << 16) | (device << 11) | (function << 8) | (offset & 0xfc);
    kc_outl(pci_config_address, address);
    return kc_inl(pci_config_data);
}

// bus:device.function as BB:DD.F (hex, no prefix).
void put_location(uint32_t bus, uint32_t device, uint32_t function) {
    const char *digits = "0123456789abcdef";
    put_char(digits[(bus >> 4) & 0xf]);
    put_char(digits[bus & 0xf]);
    put_char(':');
    put_char(digits[(device >> 4) & 0xf]);
    put_char(digits[device & 0xf]);
    put_char('.');
    put_char(digits[function & 0x7]);
}

// The option-ROM records of the chain: their count, then for each its
// vendor:device, ROM size and whether the ROM data starts 55 AA.
void report_pci_roms(const boot_params &bp) {
    constexpr uint32_t max_records = 64;
    uint32_t walked = 0;
    uint32_t roms = 0;
    for (uint64_t address = bp.hdr.setup_data;
         address != 0 && walked < max_records && readable(address, setup_data_header_size);
         walked++) {
        const setup_data *record = at<setup_data>(address);
        // Taken before the test below, so that skipping a record still moves the walk on.
        address = record->next;
        // The record's length leaves out the 16-byte common header, hence the subtraction. The
        // range includes two bytes behind the fixed part, for the signature of the ROM image.
        if (record->type != XREC_PCI_ROM || record->len < pci_setup_rom_head_size - 16 ||
            !readable(reinterpret_cast<uintptr_t>(record), pci_setup_rom_head_size + 2)) {
            continue;
        }
        const pci_setup_rom *rom = reinterpret_cast<const pci_setup_rom *>(record);
        const uint8_t *data = reinterpret_cast<const uint8_t *>(rom) + pci_setup_rom_head_size;
        put_string("pci_rom");
        put_decimal(roms);
        put_string("_id=");
        put_hex(rom->vendor, 4);
        put_char(':');
        put_hex(rom->devid, 4);
        put_char('\n');
        put_string("pci_rom");
        put_decimal(roms);
        put_string("_size=");
        put_hex(rom->pcilen);
        put_char('\n');
        put_string("pci_rom");
        put_decimal(roms);
        put_string("_55aa=");
        // The size is tested first, so two bytes that are not part of the image are never taken
        // for its signature.
        put_decimal(rom->pcilen >= 2 && data[0] == 0x55 && data[1] == 0xaa ? 1 : 0);
        put_char('\n');
        roms++;
    }
    line_decimal("pci_rom_count", roms);
}

// The PCI function on bus 0 with a memory BAR whose base is the
// framebuffer's address, as bus:device.function/BAR number; `none` when
// there is none.
void report_framebuffer_bar(const boot_params &bp) {
    const screen_info &s = bp.screen_info;
    uint64_t base = s.lfb_base;
    if ((s.capabilities & screen_capability_64bit_base) != 0) {
        base |= uint64_t{s.ext_lfb_base} << 32;
    }
    key("screen_lfb_bar");
    // With a base of 0 the loop does not start: an unset BAR also reads as 0 and would otherwise
    // match.
    for (uint32_t device = 0; base != 0 && device < 32; device++) {
        for (uint32_t function = 0; function < 8; function++) {
            // A vendor ID of 0xffff is what a read returns when no function answers.
            if ((pci_read32(0, device, function, 0) & 0xffff) == 0xffff) {
                continue;
            }
            for (uint32_t bar = 0; bar < 6; bar++) {
                const uint32_t low = pci_read32(0, device, function, 0x10 + bar * 4);
                if ((low & 1) != 0) {
                    continue;  // I/O space
                }
                // The low four bits of a memory BAR are flags: 0xfd000008 stands for base
                // 0xfd000000.
                uint64_t bar_base = low & ~uint64_t{0xf};
                const bool wide = ((low >> 1) & 3) == 2;
                // A 64-bit BAR keeps its upper half in the next register. The last BAR has no next
                // one, so nothing is read for it.
                if (wide && bar < 5) {
                    bar_base |= uint64_t{pci_read32(0, device, function, 0x14 + bar * 4)} << 32;
                }
                // Only an exact match counts; a framebuffer that starts further inside a BAR is
                // reported as none.
                if (bar_base == base) {
                    put_location(0, device, function);
                    put_char('/');
                    put_decimal(bar);
                    put_char('\n');
                    return;
                }
                // Steps over the register that held the upper half, which is not a BAR of its own.
                bar += wide ? 1 : 0;
            }
        }
    }
    put_string("none\n");
}

// Reads lowercase hex and leaves p at the first other character, which the caller then checks as
// the separator. From "1f." it returns 31 with p at the dot; with no digit at all it returns 0.
uint32_t hex_digits(const char *&p) {
    uint32_t value = 0;
    for (;; p++) {
        const char c = *p;
        if (c >= '0' && c <= '9') {
            value = value * 16 + static_cast<uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            value = value * 16 + static_cast<uint32_t>(c - 'a' + 10);
        } else {
            return value;
        }
    }
}

// On request ("velto.pci_command=BB:DD.F,..." on the command line, hex
// numbers): each function's command register, read through 0xcf8, as
// pci_command_BB:DD.F=0xNNNN.
void report_pci_commands(const boot_params &bp) {
    const uint64_t cmdline = (uint64_t{bp.ext_cmd_line_ptr} << 32) | bp.hdr.cmd_line_ptr;
    if (cmdline == 0 || !readable(cmdline, 4096)) {
        return;
    }
    const char *text = at<char>(cmdline);
    const char *word = "velto.pci_command=";
    for (uint32_t i = 0; i < 4096 && text[i] != 0; i++) {
        // The option counts only at the start of a word, that is at the beginning of the line or
        // after a space.
        if (i != 0 && text[i - 1] != ' ') {
            continue;
        }
        uint32_t n = 0;
        // A NUL in the text differs from the expected character, so the comparison does not run
        // past the end of the string.
        while (word[n] != 0 && text[i + n] == word[n]) {
            n++;
        }
        if (word[n] != 0) {
            continue;
        }
        const char *p = text + i + n;
        for (;;) {
            const uint32_t bus = hex_digits(p);
            if (*p++ != ':') {
                return;
            }
            const uint32_t device = hex_digits(p);
            if (*p++ != '.') {
                return;
            }
            const uint32_t function = hex_digits(p);
            // Tested before the numbers are shifted into a configuration address: device 0x20
            // would spill into the bus field and read bus 1. A bad item ends the report, and the
            // lines already written stay.
            if (bus > 0xff || device > 0x1f || function > 7) {
                return;
            }
            put_string("pci_command_");
            put_location(bus, device, function);
            put_char('=');
            // The register at offset 4 holds the command in its low half and the status in its
            // high half; the mask keeps the command.
            put_hex(pci_read32(bus, device, function, 4) & 0xffff, 4);
            put_char('\n');
            if (*p != ',') {
                return;
            }
            p++;
        }
    }
}

}  // namespace

// Turns a CPU exception into report lines and an exit code of its own, so that a test sees a fault
// rather than a silent hang. CR2 holds the failing address for a page fault, vector 14; for other
// vectors it says nothing about the cause.
void kernel_core_fault(uint64_t vector, uint64_t error_code, uint64_t rip) {
    line_decimal("fault", vector);
    line_hex("fault_error", error_code);
    line_hex("fault_rip", rip);
    line_hex("fault_cr2", kc_read_cr2());
    exit_qemu(KC_EXIT_FAULT);
}

// Takes the address of the boot_params page and the RFLAGS value from entry.
void kernel_core_main(uint64_t boot_params_address, uint64_t entry_flags) {
    // Read before anything changes them.
    uint64_t cr0 = kc_read_cr0();
    uint64_t cr3 = kc_read_cr3();
    uint64_t cr4 = kc_read_cr4();
    uint64_t efer = kc_read_msr(msr_efer);
    bool la57 = (cr4 & cr4_la57) != 0;

    serial_init();
    // Ends whatever line earlier output left open, so that the first key starts on a line of its
    // own.
    put_char('\n');
    line_text("kernel_core", "begin");
    // Installed before the switch of page tables, so that a fault during or after it is already
    // reported, and after serial_init, so that there is a port to report on.
    install_exception_handlers();
    build_own_tables(la57);

    line_decimal("long_mode", (efer & efer_lma) != 0 ? 1 : 0);
    line_decimal("interrupts", (entry_flags & rflags_if) != 0 ? 1 : 0);
    line_hex("rflags", entry_flags);
    // These are the saved values: CR3 still names the loader's tables here, even if our own are in
    // use by now.
    line_hex("cr0", cr0);
    line_hex("cr3", cr3);
    line_hex("cr4", cr4);
    line_hex("efer", efer);
    line_decimal("la57", la57 ? 1 : 0);
    line_decimal("paging_levels", la57 ? 5 : 4);
    line_text("page_tables", own_tables ? "own" : "loader");
    line_hex("phys_load", address_of(_text));
    line_hex("boot_params", boot_params_address);

    relocation_result r = check_relocations();
    line_hex("virt_offset", r.virtual_offset);
    // The offset applied to the physical link base: an offset of 0x2000000 is shown as 0x3000000.
    line_hex("virt_addr", link_physical_base + r.virtual_offset);
    line_decimal("relocs_checked", r.checked);
    line_decimal("relocs_mismatched", r.mismatches);
    line_decimal("relocs_ok", r.mismatches == 0 ? 1 : 0);

    // A missing or unmapped page is reported and skipped; the run still ends with the verdict on
    // the relocations.
    if (boot_params_address == 0 || !readable(boot_params_address, sizeof(boot_params))) {
        line_text("boot_params_state", "unreadable");
    } else {
        const boot_params &bp = *at<boot_params>(boot_params_address);
        report_header(bp);
        report_memory_map(bp);
        report_firmware(bp);
        report_initrd(bp);
        report_event_log(bp);
        report_seed_table(bp);
        report_screen(bp);
        report_disks(bp);
        report_setup_data(bp);
        report_placement(bp);
        report_srat(bp);
        report_pci_roms(bp);
        report_framebuffer_bar(bp);
        report_pci_commands(bp);
    }
    // The exit code depends on the relocation check alone. What the page holds does not change it
    // and has to be judged from the report lines.
    exit_qemu(r.mismatches == 0 ? KC_EXIT_OK : KC_EXIT_RELOCATION_MISMATCH);
}
