// The setup program's main sequence, its BIOS call record and its port
// table.
#include "boot/base/string_routines.h"
#include "boot/direct/setup16/machine16.h"
#include "boot/direct/setup16/setup16.h"

boot_params setup_boot_params;
uint32_t setup_heap_top;
uint32_t setup_heap_limit;
setup_port_ops setup_port_table;

namespace {

constexpr uint16_t delay_port = 0x80;
// The heap may run this far above heap_end_ptr (which the protocol counts
// from offset 0x200), and must stay this far below the stack pointer.
constexpr uint32_t heap_end_bias = SETUP16_HEAP_END_BIAS;

uint16_t loaded_u16(uint16_t offset) {
    const uint8_t *image = loaded_image_start();
    return static_cast<uint16_t>(image[offset] | (image[offset + 1] << 8));
}

// The old protocol names the command line by an offset in the first sector:
// below setup_move_size it lies in the setup segment, otherwise in the
// segment at 0x90000 where old loaders kept it.
void legacy_command_line() {
    setup_header &hdr = setup_boot_params.hdr;
    if (hdr.cmd_line_ptr != 0 || loaded_u16(legacy_cmdline_marker_offset) != legacy_cmdline_magic) {
        return;
    }
    const uint16_t offset = loaded_u16(legacy_cmdline_offset_offset);
    if (offset < hdr.setup_move_size) {
        hdr.cmd_line_ptr = uint32_t{current_ds()} * 16 + offset;
    } else {
        hdr.cmd_line_ptr = legacy_cmdline_base + offset;
    }
}

void heap_setup() {
    const setup_header &hdr = setup_boot_params.hdr;
    setup_heap_top = program_end_offset();
    setup_heap_limit = setup_heap_top;
    if ((hdr.loadflags & loadflag_can_use_heap) == 0) {
        setup_tty_string("WARNING: Ancient bootloader, some functionality may be limited!\n");
        return;
    }
    // 32-bit sums: a heap_end_ptr near the top of the segment must not wrap
    // the limit to 0; the stack pointer bounds it instead.
    setup_heap_limit = uint32_t{hdr.heap_end_ptr} + heap_end_bias;
    const uint32_t below_stack = uint32_t{current_sp()} - setup_stack_size;
    if (below_stack < setup_heap_limit) {
        setup_heap_limit = below_stack;
    }
}

}  // namespace

extern "C" {

uint8_t setup_port_read(uint16_t port) {
    return setup_port_table.read_byte(port);
}
void setup_port_write(uint8_t value, uint16_t port) {
    setup_port_table.write_byte(value, port);
}
void setup_port_write_word(uint16_t value, uint16_t port) {
    setup_port_table.write_word(value, port);
}
void setup_port_delay() {
    setup_port_table.write_byte(0, delay_port);
}

void int_register_frame_reset(int_register_frame *frame) {
    memset(frame, 0, sizeof *frame);
    frame->eflags = eflags_carry;
    frame->ds = current_ds();
    frame->es = current_ds();
    frame->fs = current_fs();
    frame->gs = current_gs();
}

void setup_run() {
    setup_port_table.read_byte = io_read_byte;
    setup_port_table.write_byte = io_write_byte;
    setup_port_table.write_word = io_write_word;

    memcpy(&setup_boot_params.hdr, loaded_image_start() + setup_header_offset,
           sizeof setup_boot_params.hdr);
    legacy_command_line();

    serial_console_setup();
    if (option_flag_lookup("debug") != 0) {
        setup_tty_string("early console in setup code\n");
    }
    heap_setup();

    if (cpu_check_report() != 0) {
        setup_tty_string("Unable to boot - please use a kernel appropriate for your CPU.\n");
        setup_halt();
    }

    // What these find is recorded in the page; none of them can stop the
    // boot.
    bios_long_mode_hint();
    memory_map_probe();
    keyboard_rate_setup();
    speedstep_info_query();
    edd_probe_drives();
    video_mode_setup();

    pm_switch_sequence();
}

}  // extern "C"
