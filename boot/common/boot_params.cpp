/*
 * Holds the shared page address and rebuilds a stale page from its kept ranges by way of a
 * caller's buffer.
 */
#include "boot/common/boot_params.h"

uint64_t active_boot_params;

void sanitise_boot_params(boot_params *page, uint8_t *work_page) {
    if (page->sentinel == 0) {
        return;
    }
    uint8_t *bytes = reinterpret_cast<uint8_t *>(page);
    for (uint32_t i = 0; i < boot_params_page_size; i++) {
        work_page[i] = 0;
    }
    for (const boot_params_to_save &range : page_keep_list) {
        for (uint32_t i = 0; i < range.len; i++) {
            work_page[range.start + i] = bytes[range.start + i];
        }
    }
    // The sentinel at 0x1ef lies in no kept range, so this clears it and a second call returns
    // early.
    for (uint32_t i = 0; i < boot_params_page_size; i++) {
        bytes[i] = work_page[i];
    }
}
