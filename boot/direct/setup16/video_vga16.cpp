// The VGA adapter: the fixed text modes of VGA, EGA and older cards, made by
// loading ROM fonts into BIOS mode 3 (or 7) and reprogramming the scan lines.
#include "boot/direct/setup16/machine16.h"
#include "boot/direct/setup16/video16.h"

namespace {

constexpr video_mode_rec cga_modes[] = {
    {0x0f00, 80, 25, 0},
};
constexpr video_mode_rec ega_modes[] = {
    {0x0f00, 80, 25, 0},
    {0x0f01, 80, 43, 0},
};
constexpr video_mode_rec vga_modes[] = {
    {0x0f00, 80, 25, 0}, {0x0f01, 80, 50, 0}, {0x0f02, 80, 43, 0}, {0x0f03, 80, 28, 0},
    {0x0f05, 80, 30, 0}, {0x0f06, 80, 34, 0}, {0x0f07, 80, 60, 0},
};

constexpr uint16_t misc_output_read_port = 0x3cc;
constexpr uint16_t misc_output_write_port = 0x3c2;

void video_call(int_register_frame *regs) {
    bios_call(0x10, regs, nullptr);
}

// Overflow and vertical display end for a display of lines - 1 = end.
void vertical_end_program(uint8_t end) {
    const uint16_t port = crtc_index_port();
    crtc_write(port, 0x07, 0x3e);
    crtc_write(port, 0x12, end);
}

}  // namespace

extern "C" {

int vga_adapter_probe() {
    screen_info &screen = setup_boot_params.screen_info;
    int_register_frame regs;
    int_register_frame_reset(&regs);
    regs.eax = 0x1200;
    regs.ebx = 0x10;  // EGA information
    bios_call(0x10, &regs, &regs);
    screen.orig_video_ega_bx = low16(regs.ebx);

    int kind = video_kind_cga;
    if (low8(regs.ebx) != 0x10) {
        int_register_frame_reset(&regs);
        regs.eax = 0x1a00;  // display combination
        bios_call(0x10, &regs, &regs);
        if (low8(regs.eax) == 0x1a) {
            kind = video_kind_vga;
            screen.orig_video_isVGA = video_type_vga_text;
        } else {
            kind = video_kind_ega;
        }
    }
    video_adapter_kind = kind;

    display_adapter &vga = display_adapters[0];
    if (kind == video_kind_vga) {
        vga.label = "VGA";
        vga.mode_list = vga_modes;
        return sizeof vga_modes / sizeof vga_modes[0];
    }
    if (kind == video_kind_ega) {
        vga.label = "EGA";
        vga.mode_list = ega_modes;
        return sizeof ega_modes / sizeof ega_modes[0];
    }
    vga.label = "CGA/MDA/HGC";
    vga.mode_list = cga_modes;
    return sizeof cga_modes / sizeof cga_modes[0];
}

void vga_font8_load() {
    int_register_frame regs;
    int_register_frame_reset(&regs);
    regs.eax = 0x1112;  // 8x8 ROM font into block 0
    video_call(&regs);
    regs.eax = 0x1200;
    regs.ebx = 0x20;  // alternate print-screen routine
    video_call(&regs);
    regs.eax = 0x1201;
    regs.ebx = 0x34;  // cursor emulation off
    video_call(&regs);
    regs.eax = 0x0100;
    regs.ecx = 0x0607;  // cursor on scan lines 6-7
    video_call(&regs);
}

void vga_font14_load() {
    int_register_frame regs;
    int_register_frame_reset(&regs);
    regs.eax = 0x1111;  // 8x14 ROM font into block 0
    video_call(&regs);
    regs.eax = 0x1201;
    regs.ebx = 0x34;
    video_call(&regs);
    regs.eax = 0x0100;
    regs.ecx = 0x0b0c;  // cursor on scan lines 11-12
    video_call(&regs);
}

void vga_lines480_program() {
    static constexpr uint16_t crtc_words[] = {
        0x0c11,  // vertical sync end; registers 0-7 unlocked
        0x0b06,  // vertical total
        0x3e07,  // overflow
        0xea10,  // vertical sync start
        0xdf12,  // vertical display end
        0xe715,  // vertical blank start
        0x0416,  // vertical blank end
    };
    const uint16_t port = crtc_index_port();
    for (uint16_t word : crtc_words) {
        setup_port_write_word(word, port);
    }
    // Sync polarities for 480 lines.
    const uint8_t misc = setup_port_read(misc_output_read_port);
    setup_port_write(uint8_t((misc & 0x0d) | 0xe2), misc_output_write_port);
}

int vga_adapter_set(const video_mode_rec *mode) {
    int_register_frame regs;
    video_mode_query(&regs);
    const uint8_t current = low8(regs.eax);
    int_register_frame_reset(&regs);
    regs.eax = current == 3 || current == 7 ? current : 3;
    video_call(&regs);

    screen_restore_wanted = 1;
    forced_text_columns = mode->columns;
    forced_text_rows = mode->rows;

    switch (mode->id) {
        case 0x0f01:
            vga_font8_load();
            break;
        case 0x0f02:
            int_register_frame_reset(&regs);
            regs.eax = 0x1201;
            regs.ebx = 0x30;  // 350 scan lines
            video_call(&regs);
            regs.eax = 0x0003;
            video_call(&regs);
            vga_font8_load();
            break;
        case 0x0f03:
            vga_font14_load();
            break;
        case 0x0f05:
            vga_lines480_program();
            vertical_end_program(0xdf);
            break;
        case 0x0f06:
            vga_lines480_program();
            vga_font14_load();
            vertical_end_program(0xdb);
            break;
        case 0x0f07:
            vga_lines480_program();
            vga_font8_load();
            vertical_end_program(0xdf);
            break;
        default:
            break;
    }
    return 0;
}

}  // extern "C"
