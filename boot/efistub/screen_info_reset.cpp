// FIXME: the graphics set-up is not written yet. Without a graphics output
// protocol the block stays cleared: the kernel core gets no framebuffer.
#include "boot/efistub/stub_steps.h"

void screen_info_reset(boot_params *page) {
    uint8_t *bytes = reinterpret_cast<uint8_t *>(&page->screen_info);
    for (uint32_t i = 0; i < sizeof(page->screen_info); i++) {
        bytes[i] = 0;
    }
}
