// The BIOS adapter: extra text modes found by trying each BIOS mode number
// (probed only when the user asks the menu to "scan").
#include "boot/direct/setup16/machine16.h"
#include "boot/direct/setup16/video16.h"

namespace {

constexpr uint8_t first_probed_mode = 0x14;
constexpr uint8_t last_probed_mode = 0x7f;

void mode_set(uint8_t mode) {
    int_register_frame regs;
    int_register_frame_reset(&regs);
    regs.eax = mode;  // AH=0x00
    bios_call(0x10, &regs, nullptr);
}

// Whether the mode now set is a text mode: the attribute controller's and
// the graphics controller's graphics bits clear, and the cursor at 0.
bool text_mode_now(uint16_t crtc) {
    setup_port_write(0x10, 0x3c0);  // attribute mode control
    if (setup_port_read(0x3c1) & 0x01) {
        return false;
    }
    setup_port_write(0x06, 0x3ce);  // graphics miscellaneous
    if (setup_port_read(0x3cf) & 0x01) {
        return false;
    }
    return crtc_read(crtc, 0x0f) == 0;  // cursor location low
}

}  // namespace

extern "C" {

int bios_video_mode_switch(uint8_t mode) {
    const uint8_t previous = setup_boot_params.screen_info.orig_video_mode;
    mode_set(mode);
    int_register_frame regs;
    video_mode_query(&regs);
    const uint8_t now = low8(regs.eax) & 0x7f;
    screen_restore_wanted = 1;
    if (now == mode) {
        return 0;
    }
    if (now != previous) {
        mode_set(previous);
    }
    return -1;
}

int bios_adapter_set(const video_mode_rec *mode) {
    return bios_video_mode_switch(low8(mode->id));
}

int bios_adapter_probe() {
    if (video_adapter_kind < video_kind_ega) {
        return 0;
    }
    display_adapter &bios = display_adapters[2];
    const uint8_t saved = setup_boot_params.screen_info.orig_video_mode;
    const uint16_t crtc = crtc_index_port();
    bios.mode_list =
        static_cast<const video_mode_rec *>(segment_pointer(uint16_t((setup_heap_top + 1) & ~1u)));
    int count = 0;
    for (uint32_t m = first_probed_mode; m <= last_probed_mode; m++) {
        if (setup_heap_free() < int32_t(sizeof(video_mode_rec))) {
            break;
        }
        const uint16_t id = uint16_t(video_mode_bios_base + m);
        if (mode_is_listed(id) || bios_video_mode_switch(uint8_t(m)) != 0 || !text_mode_now(crtc)) {
            continue;
        }
        video_mode_rec *rec =
            static_cast<video_mode_rec *>(setup_heap_alloc(sizeof(video_mode_rec)));
        *rec = {id, bda_u16(bda_text_columns),
                uint16_t(far_read_byte(0, bda_text_rows_less_one) + 1), 0};
        count++;
    }
    bios_video_mode_switch(saved);
    return count;
}

}  // extern "C"
