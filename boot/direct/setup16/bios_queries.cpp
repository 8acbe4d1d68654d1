// What the setup program asks the BIOS before it leaves real mode: the
// long-mode hint, the memory map (E820, then the E801 and 88h sizes), the
// keyboard and the SpeedStep information.
#include "boot/base/string_routines.h"
#include "boot/direct/setup16/machine16.h"
#include "boot/direct/setup16/setup16.h"

namespace {

// "SMAP" and "GSIC" as the BIOS wants them in EDX.
constexpr uint32_t e820_signature = 0x534d4150;
constexpr uint32_t speedstep_signature = 0x47534943;

// KiB between 1 MiB and 16 MiB when all of it is there.
constexpr uint32_t e801_full_low_k = 0x3c00;

// Each E820 record lands here before it is copied into the table.
boot_e820_entry e820_record_buffer;

void e820_walk() {
    int_register_frame request;
    int_register_frame_reset(&request);
    request.eax = 0xe820;
    request.ecx = sizeof e820_record_buffer;
    request.edx = e820_signature;
    request.edi = data_offset(&e820_record_buffer);
    request.ebx = 0;

    uint32_t count = 0;
    for (;;) {
        int_register_frame answer;
        bios_call(0x15, &request, &answer);
        request.ebx = answer.ebx;
        // A carry ends the list (some BIOSes end it so instead of with a zero
        // continuation); the records before stay.
        if (answer.eflags & eflags_carry) {
            break;
        }
        // A BIOS that stops answering with the signature has lost the
        // thread: nothing it said can be trusted.
        if (answer.eax != e820_signature) {
            count = 0;
            break;
        }
        memcpy(&setup_boot_params.e820_table[count], &e820_record_buffer,
               sizeof e820_record_buffer);
        count++;
        if (request.ebx == 0 || count >= e820_table_capacity) {
            break;
        }
    }
    setup_boot_params.e820_entries = static_cast<uint8_t>(count);
}

void e801_query() {
    int_register_frame regs;
    int_register_frame_reset(&regs);
    regs.eax = 0xe801;
    bios_call(0x15, &regs, &regs);
    if (regs.eflags & eflags_carry) {
        return;
    }
    // Some BIOSes answer in CX/DX, others in AX/BX.
    uint32_t low_k = low16(regs.ecx);
    uint32_t high_blocks = low16(regs.edx);
    if (low_k == 0 && high_blocks == 0) {
        low_k = low16(regs.eax);
        high_blocks = low16(regs.ebx);
    }
    if (low_k > e801_full_low_k) {
        return;  // not a size this service can report
    }
    if (low_k == e801_full_low_k) {
        setup_boot_params.alt_mem_k = e801_full_low_k + high_blocks * 64;
    } else {
        setup_boot_params.alt_mem_k = low_k;
    }
}

void ext88_query() {
    int_register_frame regs;
    int_register_frame_reset(&regs);
    regs.eax = 0x8800;
    bios_call(0x15, &regs, &regs);
    setup_boot_params.screen_info.ext_mem_k = low16(regs.eax);
}

}  // namespace

extern "C" {

void bios_long_mode_hint() {
    int_register_frame regs;
    int_register_frame_reset(&regs);
    regs.eax = 0xec00;
    regs.ebx = 2;  // the operating system will run in long mode
    bios_call(0x15, &regs, nullptr);
}

void memory_map_probe() {
    e820_walk();
    e801_query();
    ext88_query();
}

void keyboard_rate_setup() {
    int_register_frame regs;
    int_register_frame_reset(&regs);
    regs.eax = 0x0200;
    bios_call(0x16, &regs, &regs);
    setup_boot_params.kbd_status = low8(regs.eax);

    // Shortest typematic delay, fastest repeat.
    int_register_frame_reset(&regs);
    regs.eax = 0x0305;
    regs.ebx = 0;
    bios_call(0x16, &regs, nullptr);
}

void speedstep_info_query() {
    if (cpuid_snapshot.level < 6) {
        return;
    }
    int_register_frame regs;
    int_register_frame_reset(&regs);
    regs.eax = 0xe980;
    regs.edx = speedstep_signature;
    bios_call(0x15, &regs, &regs);
    setup_boot_params.ist_info.signature = regs.eax;
    setup_boot_params.ist_info.command = regs.ebx;
    setup_boot_params.ist_info.event = regs.ecx;
    setup_boot_params.ist_info.perf_level = regs.edx;
}

}  // extern "C"
