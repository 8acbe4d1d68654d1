// Leaving real mode: interrupts and NMI off, the A20 gate open, the
// coprocessor reset, both interrupt controllers masked, a null IDT and the
// boot GDT loaded, then CR0.PE and the jump to the 32-bit entry.
#include "boot/base/string_routines.h"
#include "boot/direct/setup16/machine16.h"
#include "boot/direct/setup16/setup16.h"

namespace {

// Null, an unused null, flat 4 GiB code and data, and a task-state segment
// at 0x1000 that is only ever loaded into TR [SDM vol3 §3.4.5, §7.2.2].
alignas(16) constexpr uint64_t boot_gdt[5] = {
    0x0000000000000000, 0x0000000000000000,
    0x00cf9b000000ffff,  // 0x10: code, base 0, limit 4 GiB, execute/read, 32-bit
    0x00cf93000000ffff,  // 0x18: data, base 0, limit 4 GiB, read/write, 32-bit
    0x0000890010000067,  // 0x20: available 32-bit TSS, base 0x1000, limit 0x67
};
static_assert(sizeof boot_gdt == 0x28);
static_assert(boot_code_selector == 2 * 8 && boot_data_selector == 3 * 8 &&
              boot_tss_selector == 4 * 8);

struct VELTO_PACKED table_register_image {
    uint16_t limit;
    uint32_t base;
};
static_assert(sizeof(table_register_image) == 6);
table_register_image boot_gdt_pointer;

// The A20 test word: the real-mode vector of interrupt 0x80 at 0000:0200,
// and FFFF:0210, the same byte when addresses wrap at 1 MiB.
constexpr uint16_t a20_low_segment = 0x0000;
constexpr uint16_t a20_low_offset = 0x0200;
constexpr uint16_t a20_high_segment = 0xffff;
constexpr uint16_t a20_high_offset = 0x0210;

// 8042 keyboard controller.
constexpr uint16_t kbc_data_port = 0x60;
constexpr uint16_t kbc_status_port = 0x64;
constexpr uint8_t kbc_output_full = 1u << 0;
constexpr uint8_t kbc_input_full = 1u << 1;
constexpr uint8_t kbc_write_output_port = 0xd1;
constexpr uint8_t kbc_output_a20_on = 0xdf;
constexpr uint8_t kbc_null_command = 0xff;
constexpr int kbc_polls = 100000;
constexpr int kbc_absent_reads = 32;

// System control port A: bit 1 gates A20, bit 0 resets the processor.
constexpr uint16_t fast_a20_port = 0x92;
constexpr uint8_t fast_a20_enable = 1u << 1;
constexpr uint8_t fast_a20_reset = 1u << 0;

constexpr uint16_t cmos_index_port = 0x70;
constexpr uint8_t cmos_nmi_off = 0x80;
constexpr uint16_t fpu_clear_busy_port = 0xf0;
constexpr uint16_t fpu_reset_port = 0xf1;
constexpr uint16_t pic_master_mask_port = 0x21;
constexpr uint16_t pic_slave_mask_port = 0xa1;
constexpr uint8_t pic_mask_all = 0xff;
constexpr uint8_t pic_mask_all_but_cascade = 0xfb;

void interrupt_shut_off() {
    const uint32_t loader_routine = setup_boot_params.hdr.realmode_swtch;
    if (loader_routine != 0) {
        realmode_far_call(loader_routine);
        return;
    }
    interrupts_off();
    setup_port_write(cmos_nmi_off, cmos_index_port);
    setup_port_delay();
}

void kbc_enable_a20() {
    kbc_drain();
    setup_port_write(kbc_write_output_port, kbc_status_port);
    kbc_drain();
    setup_port_write(kbc_output_a20_on, kbc_data_port);
    kbc_drain();
    // A null command: some controllers apply the output port only then.
    setup_port_write(kbc_null_command, kbc_status_port);
    kbc_drain();
}

void fast_a20_enable_port() {
    uint8_t v = setup_port_read(fast_a20_port);
    // Never write the reset bit back.
    v = static_cast<uint8_t>((v | fast_a20_enable) & ~fast_a20_reset);
    setup_port_write(v, fast_a20_port);
}

void bios_enable_a20() {
    int_register_frame regs;
    int_register_frame_reset(&regs);
    regs.eax = 0x2401;
    bios_call(0x15, &regs, nullptr);
}

}  // namespace

extern "C" {

uint32_t a20_probe_wrap(int iterations) {
    const uint32_t saved = far_read_u32(a20_low_segment, a20_low_offset);
    uint32_t counter = saved;
    uint32_t result = 0;
    for (int i = 0; i < iterations; i++) {
        counter++;
        far_write_u32(a20_low_segment, a20_low_offset, counter);
        setup_port_delay();
        const uint32_t alias = far_read_u32(a20_high_segment, a20_high_offset);
        if (alias != counter) {
            result = alias ^ counter;
            break;
        }
    }
    far_write_u32(a20_low_segment, a20_low_offset, saved);
    return result;
}

int kbc_drain() {
    int absent = 0;
    for (int poll = 0; poll < kbc_polls; poll++) {
        setup_port_delay();
        const uint8_t status = setup_port_read(kbc_status_port);
        if (status == 0xff && ++absent == kbc_absent_reads) {
            return -1;  // nothing answers at the port
        }
        if (status & kbc_output_full) {
            setup_port_delay();
            setup_port_read(kbc_data_port);
        } else if (!(status & kbc_input_full)) {
            return 0;
        }
    }
    return -1;
}

int a20_switch_on() {
    for (int attempt = 0; attempt < a20_attempts; attempt++) {
        if (a20_probe_wrap(a20_short_test) != 0) {
            return 0;
        }
        bios_enable_a20();
        if (a20_probe_wrap(a20_short_test) != 0) {
            return 0;
        }
        const int controller = kbc_drain();
        if (a20_probe_wrap(a20_short_test) != 0) {
            return 0;
        }
        if (controller == 0) {
            kbc_enable_a20();
            if (a20_probe_wrap(a20_long_test) != 0) {
                return 0;
            }
        }
        fast_a20_enable_port();
        if (a20_probe_wrap(a20_long_test) != 0) {
            return 0;
        }
    }
    return -1;
}

void pm_switch_sequence() {
    interrupt_shut_off();
    if (a20_switch_on() != 0) {
        setup_tty_string("A20 gate not responding, unable to boot...\n");
        setup_halt();
    }

    setup_port_write(0, fpu_clear_busy_port);
    setup_port_delay();
    setup_port_write(0, fpu_reset_port);
    setup_port_delay();

    setup_port_write(pic_mask_all, pic_slave_mask_port);
    setup_port_delay();
    setup_port_write(pic_mask_all_but_cascade, pic_master_mask_port);
    setup_port_delay();

    idt_load_null();
    const uint32_t segment_base = uint32_t{current_ds()} * 16;
    boot_gdt_pointer.limit = sizeof boot_gdt - 1;
    boot_gdt_pointer.base = segment_base + data_offset(boot_gdt);
    gdt_load(&boot_gdt_pointer);

    cr0_pe_jump(setup_boot_params.hdr.code32_start, segment_base + data_offset(&setup_boot_params));
}

}  // extern "C"
