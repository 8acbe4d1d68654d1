// The setup program's host state made fresh: a new fake BIOS and machine,
// the program's zero-initialised state cleared as its entry clears it, and
// its port table filled as the main sequence fills it. Shared by the host
// tests and the fuzz targets of the program.
#pragma once

#include <string.h>

#include "boot/direct/setup16/machine16.h"
#include "boot/direct/setup16/setup16.h"
#include "boot/direct/setup16/video16.h"
#include "tests/fakes/fake_bios.h"

inline void setup16_state_reset() {
    fake_bios_reset();
    memset(&setup_boot_params, 0, sizeof setup_boot_params);
    setup_heap_top = 0;
    setup_heap_limit = 0;
    uart_base_port = 0;
    cpuid_snapshot = {};
    memset(cpu_missing_words, 0, sizeof cpu_missing_words);
    setup_port_table = {io_read_byte, io_write_byte, io_write_word};
    video_adapter_kind = 0;
    forced_text_columns = 0;
    forced_text_rows = 0;
    screen_restore_wanted = 0;
    graphics_mode_active = 0;
    video_text_segment = 0;
}
