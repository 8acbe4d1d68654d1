// The 16-bit setup program: what a BIOS boot loader of the x86 boot protocol
// runs in real mode before the protected-mode image.
//
// The program lives in one real-mode segment (CS = DS = ES = SS once
// setup_entry has run), linked from segment offset 0 so that every offset in
// the segment is also an offset in the image file. It gathers what the BIOS
// knows into its own boot_params page, then leaves real mode for the 32-bit
// entry of the protected-mode image with the page's linear address in ESI.
//
// It links against none of the 64-bit loader's libraries and shares no data
// with it. Its option scans and serial set-up are built from the loader's
// sources (boot/common/option_scan.h, boot/common/serial_setup.h) over its
// own segment reader and port table; the CPU feature gathering, the
// formatter and the string routines are its own.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "boot/common/boot_params.h"
#include "boot/common/cpuid_words.h"
#include "boot/direct/setup16/setup16_defs.h"

extern "C" {

// ---------------------------------------------------------------------------
// BIOS calls.

// The registers of one BIOS interrupt call, in the order the call routine
// loads and stores them. The 16- and 8-bit registers are the low halves and
// bytes of these fields (AX = low 16 bits of eax, AH its second byte).
struct VELTO_PACKED int_register_frame {
    uint32_t edi;
    uint32_t esi;
    uint32_t ebp;
    uint32_t esp;  // never loaded; holds the stack pointer after a call
    uint32_t ebx;
    uint32_t edx;
    uint32_t ecx;
    uint32_t eax;
    uint16_t gs;
    uint16_t fs;
    uint16_t es;
    uint16_t ds;
    uint32_t eflags;
};
static_assert(sizeof(int_register_frame) == 44);
VELTO_PIN_FIELD(int_register_frame, edi, 0, 4);
VELTO_PIN_FIELD(int_register_frame, esp, 12, 4);
VELTO_PIN_FIELD(int_register_frame, eax, 28, 4);
VELTO_PIN_FIELD(int_register_frame, gs, 32, 2);
VELTO_PIN_FIELD(int_register_frame, ds, 38, 2);
VELTO_PIN_FIELD(int_register_frame, eflags, 40, 4);

constexpr uint32_t eflags_carry = 1u << 0;
constexpr uint32_t eflags_zero = 1u << 6;

// INT n with the registers of *in; when out is not null, the registers and
// flags after the interrupt are stored there (out may be in).
void bios_call(uint8_t interrupt, const int_register_frame *in, int_register_frame *out);

// All general registers and segment fields 0, eflags = carry (so a service
// that never touches the carry reads as failed), DS/ES = current DS, FS and
// GS their current values.
void int_register_frame_reset(int_register_frame *frame);

// The byte and word views of a record's registers.
inline uint16_t low16(uint32_t reg) {
    return static_cast<uint16_t>(reg);
}
inline uint8_t low8(uint32_t reg) {
    return static_cast<uint8_t>(reg);
}
inline uint8_t high8(uint32_t reg) {
    return static_cast<uint8_t>(reg >> 8);
}

// ---------------------------------------------------------------------------
// Entry, main sequence, halt.

// Real-mode entry, reached through the short jump at offset 0x200. Picks the
// stack, checks the end marker, clears the zero-initialised area and runs
// setup_run. Machine code only.
[[noreturn]] void setup_entry();
[[noreturn]] void setup_run();
// HLT, forever; interrupts stay as they are.
[[noreturn]] void setup_halt();

// The stack the entry reserves below its top, and the marker that ends the
// initialised data (missing when the loader loaded too few sectors).
constexpr uint16_t setup_stack_size = SETUP16_STACK_SIZE;
constexpr uint32_t setup_end_marker_value = SETUP16_END_MARKER;

static_assert(SETUP16_LOADFLAGS == setup_header_offset + offsetof(setup_header, loadflags));
static_assert(SETUP16_HEAP_END_PTR == setup_header_offset + offsetof(setup_header, heap_end_ptr));
static_assert(SETUP16_KERNEL_VERSION ==
              setup_header_offset + offsetof(setup_header, kernel_version));
static_assert(SETUP16_JUMP == setup_header_offset + offsetof(setup_header, jump));
static_assert(SETUP16_CODE_START == setup_header_offset + setup_header_size);
static_assert(SETUP16_LOADFLAG_CAN_USE_HEAP == loadflag_can_use_heap);

// The old command-line protocol: a magic word and an offset at 0x20 and 0x22
// of the first sector.
constexpr uint16_t legacy_cmdline_marker_offset = 0x20;
constexpr uint16_t legacy_cmdline_offset_offset = 0x22;
constexpr uint16_t legacy_cmdline_magic = 0xa33f;
constexpr uint32_t legacy_cmdline_base = 0x90000;

// The program's own boot_params page (in its zero-initialised area).
extern boot_params setup_boot_params;

// Heap: from the program end (setup_heap_top, the next free offset) up to
// setup_heap_limit. Segment offsets.
extern uint32_t setup_heap_top;
extern uint32_t setup_heap_limit;

// The program's port-access table: all its port traffic goes through it.
struct setup_port_ops {
    uint8_t (*read_byte)(uint16_t port);
    void (*write_byte)(uint8_t value, uint16_t port);
    void (*write_word)(uint16_t value, uint16_t port);
};
extern setup_port_ops setup_port_table;

uint8_t setup_port_read(uint16_t port);
void setup_port_write(uint8_t value, uint16_t port);
void setup_port_write_word(uint16_t value, uint16_t port);
// A write of 0 to port 0x80: lets slow devices catch up.
void setup_port_delay();

// ---------------------------------------------------------------------------
// Console, formatter, keyboard.

// Serial base port of the program; 0 = no serial output.
extern uint32_t uart_base_port;

void setup_tty_char(int c);
void setup_tty_string(const char *s);
// Formats into the program's print buffer (setup_print_buffer_size bytes;
// longer output is cut) and prints it; returns the length printed.
int setup_tty_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Formats into buffer, storing at most size - 1 characters and the NUL;
// returns the number of characters stored.
int setup_sprintf(char *buffer, uint32_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
int setup_vformat(char *buffer, uint32_t size, const char *format, va_list args);
// One number of the formatter into [out, limit); characters that do not fit
// are dropped. Returns the position after the last character stored.
char *format_number_field(char *out, char *limit, uint32_t value, int base, int width,
                          int precision, int flags);

constexpr uint32_t setup_print_buffer_size = 1024;

// Formatter flags.
constexpr int format_zero_pad = 1;
constexpr int format_signed = 2;
constexpr int format_plus = 4;
constexpr int format_space = 8;
constexpr int format_left = 16;
constexpr int format_lower = 32;
constexpr int format_alternate = 64;

uint8_t setup_read_key();
int setup_key_pending();
void setup_key_flush();
// The first key within 30 changes of the clock's seconds, 0 on time-out.
int key_wait_timeout();

// ---------------------------------------------------------------------------
// Command line, numbers, serial set-up.

// Lookups over setup_header.cmd_line_ptr of the program's page. A command
// line of 0, or one at or above 1 MiB (out of reach in real mode), answers -1
// to both: every value counts as absent, every flag as present.
int option_value_lookup(const char *name, char *buffer, int size);
int option_flag_lookup(const char *word);

uint64_t parse_ulong_auto(const char *text, const char **end, uint32_t base);

// earlyprintk / console => a programmed UART and uart_base_port.
void serial_console_setup();

// ---------------------------------------------------------------------------
// CPU check.

extern cpu_feature_words cpuid_snapshot;
extern uint32_t cpu_missing_words[cpuid_word_count];

// Fills cpuid_snapshot once; cpuid_words_read() reads the words afresh.
void gather_cpuid_bits();
void cpuid_words_read();

int cpu_requirements_check(int *cpu_level, int *required_level, const uint32_t **missing);
int cpu_check_report();

constexpr int cpu_required_level = 64;

// ---------------------------------------------------------------------------
// BIOS queries.

void bios_long_mode_hint();
void memory_map_probe();
void keyboard_rate_setup();
void speedstep_info_query();

// Later services of the sequence: disk extensions and video mode.
void edd_probe_drives();
void video_mode_setup();

// ---------------------------------------------------------------------------
// Protected-mode switch.

[[noreturn]] void pm_switch_sequence();
int a20_switch_on();
int kbc_drain();
uint32_t a20_probe_wrap(int iterations);

constexpr int a20_attempts = 255;
constexpr int a20_short_test = 32;
constexpr int a20_long_test = 1 << 21;

// Selectors of the boot descriptor table.
constexpr uint16_t boot_code_selector = SETUP16_CODE_SELECTOR;
constexpr uint16_t boot_data_selector = SETUP16_DATA_SELECTOR;
constexpr uint16_t boot_tss_selector = SETUP16_TSS_SELECTOR;

}  // extern "C"
