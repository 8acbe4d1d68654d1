// Command lines as a boot loader may hand them over: any bytes, at any
// offset in its segment, reaching the end of that segment or not. The
// lookups and the serial set-up must stay inside the text and their buffers.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "boot/base/fake_phys.h"
#include "boot/direct/setup16/machine16.h"
#include "boot/direct/setup16/setup16.h"
#include "tests/fakes/cpu/fake_cpu.h"
#include "tests/fakes/fake_bios.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) {
        return 0;
    }
    // The first byte picks the offset inside the paragraph and whether the
    // text runs to the end of its segment without a NUL.
    const uint32_t offset = data[0] & 0xf;
    const bool to_segment_end = (data[0] & 0x10) != 0;
    data++;
    size--;
    static bool reset_once = false;
    if (!reset_once) {
        fake_bios_reset();
        reset_once = true;
    }
    fake_cpu().port_writes.clear();
    fake_cpu().port_reads.clear();
    fake_bios().calls.clear();
    fake_bios().screen.clear();
    setup_port_table = {io_read_byte, io_write_byte, io_write_word};
    uart_base_port = 0;

    const uint32_t segment_base = 0x30000;
    const uint32_t window = 0x10000 - offset;
    uint8_t *text = fake_low_memory() + segment_base + offset;
    if (size > window) {
        size = window;
    }
    memset(text, to_segment_end ? 'x' : 0, window);
    memcpy(text, data, size);
    setup_boot_params.hdr.cmd_line_ptr = segment_base + offset;

    char value[32];
    int length = option_value_lookup("earlyprintk", value, sizeof value);
    if (length >= 0 && strnlen(value, sizeof value) >= sizeof value) {
        __builtin_trap();  // the value must be NUL-terminated inside the buffer
    }
    option_value_lookup("console", value, 1);
    option_flag_lookup("debug");
    option_flag_lookup("quiet");
    serial_console_setup();
    return 0;
}
