// Fuzzes the option lookups, the option-string library and the serial set-up
// over arbitrary command lines. The first input byte picks where the text
// sits: NUL-terminated in an exact-size copy, or filling a 64 KiB window
// (without a NUL) at an offset of 0-15 from its aligned start, so that any
// read past the lookups' window is an AddressSanitizer report.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "boot/common/boot_params.h"
#include "boot/common/console.h"
#include "boot/common/option_string.h"
#include "boot/common/options.h"
#include "boot/common/port_access.h"
#include "boot/common/serial.h"
#include "tests/fakes/cpu/fake_cpu.h"

namespace {

const char *const names[] = {"console", "earlyprintk", "a", "", "mem_encrypt=on", "--"};

// Every name and buffer size on short texts; on a full 64 KiB window two
// names and two sizes keep a run fast.
void check_lookups(uint64_t address, uint64_t readable, bool full_window) {
    const size_t name_count = full_window ? 2 : sizeof names / sizeof names[0];
    for (size_t n = 0; n < name_count; n++) {
        const char *name = names[n];
        const int32_t all_sizes[] = {0, 32, 1, 8};
        const size_t size_count = full_window ? 2 : 4;
        for (size_t k = 0; k < size_count; k++) {
            const int32_t size = all_sizes[k];
            // One guard byte after the buffer.
            std::vector<char> buffer(static_cast<size_t>(size) + 1, 'g');
            const int32_t length = option_value_lookup_at(address, name, buffer.data(), size);
            if (length < -1 || static_cast<uint64_t>(length + 1) > readable) {
                abort();
            }
            if (buffer[static_cast<size_t>(size)] != 'g') {
                abort();
            }
            if (size > 0 && length >= 0 && length < size &&
                strnlen(buffer.data(), static_cast<size_t>(size)) != static_cast<size_t>(length)) {
                abort();
            }
        }
        const int32_t position = option_flag_lookup_at(address, name);
        if (position < 0 || static_cast<uint64_t>(position) > readable) {
            abort();
        }
    }
}

void check_ranges(const char *text) {
    const int32_t counts[] = {0, 1, 2, 5, 17};
    for (int32_t count : counts) {
        const size_t slots = count > 0 ? static_cast<size_t>(count) : 1;
        // Exactly the slots the call may use.
        int32_t *array = new int32_t[slots];
        const char *rest = parse_int_ranges(text, count, array);
        if (rest < text || rest > text + strlen(text)) {
            abort();
        }
        if (array[0] < 0 || (count > 0 && array[0] > count - 1)) {
            abort();
        }
        delete[] array;
    }
}

// Walks a NUL-terminated copy word by word as the option walks do.
void walk_tokens(const uint8_t *data, size_t size) {
    std::vector<char> text(data, data + size);
    text.push_back(0);
    char *end = text.data() + size;
    char *p = pass_whitespace(text.data());
    while (*p != 0) {
        char *param = nullptr;
        char *value = nullptr;
        char *next = split_param_token(p, &param, &value);
        if (next <= p || next > end || param < text.data() || param > end) {
            abort();
        }
        if (value != nullptr) {
            if (value < text.data() || value > end) {
                abort();
            }
            (void)option_in_list(value, "on");
            (void)option_in_list(value, "nochunk");
            const char *size_end = nullptr;
            (void)parse_size_suffixed(value, &size_end);
            if (size_end < value || size_end > value + strlen(value)) {
                abort();
            }
            check_ranges(value);
        }
        p = next;
    }
}

void run_serial_setup(uint64_t address) {
    alignas(4096) static boot_params page;
    memset(&page, 0, sizeof page);
    page.hdr.cmd_line_ptr = static_cast<uint32_t>(address);
    page.ext_cmd_line_ptr = static_cast<uint32_t>(address >> 32);
    active_boot_params = reinterpret_cast<uintptr_t>(&page);
    fake_cpu_reset();
    install_default_port_access();
    uart_base_port = 0;
    serial_console_setup();
    active_boot_params = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const uint8_t mode = data[0];
    data++;
    size--;

    walk_tokens(data, size);

    if ((mode & 0x80) == 0) {
        uint8_t *text = new uint8_t[size + 1];
        memcpy(text, data, size);
        text[size] = 0;
        const uint64_t address = reinterpret_cast<uintptr_t>(text);
        check_lookups(address, size, false);
        run_serial_setup(address);
        delete[] text;
        return 0;
    }

    uint8_t *window = static_cast<uint8_t *>(aligned_alloc(4096, option_scan_window));
    const uint64_t offset = mode & 0xf;
    uint8_t *text = window + offset;
    const uint64_t room = option_scan_window - offset;
    for (uint64_t i = 0; i < room; i++) {
        text[i] = size == 0 ? 'a' : data[i % size];
    }
    const uint64_t address = reinterpret_cast<uintptr_t>(text);
    check_lookups(address, room, true);
    run_serial_setup(address);
    free(window);
    return 0;
}
