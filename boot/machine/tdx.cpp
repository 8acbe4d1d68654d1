#include "boot/machine/tdx.h"

#include "boot/common/console.h"
#include "boot/common/cpu_features.h"
#include "boot/common/port_access.h"

namespace {

constexpr char tdx_signature[12] = {'I', 'n', 't', 'e', 'l', 'T', 'D', 'X', ' ', ' ', ' ', ' '};

constexpr uint64_t page_4k = 0x1000;

// One port request; the record comes back with the host's answer.
uint64_t port_request(tdx_module_args *args, uint64_t size, uint64_t direction, uint16_t port,
                      uint64_t value) {
    args->r10 = tdvmcall_standard;
    args->r11 = tdvmcall_port_io;
    args->r12 = size;
    args->r13 = direction;
    args->r14 = port;
    args->r15 = value;
    return tdvmcall_checked(args);
}

// Any non-zero status, an already accepted page included, is a refusal of
// that size.
bool page_accept(uint64_t address, uint64_t level) {
    tdx_module_args args = {};
    args.rcx = address | level;
    return tdcall_plain(tdcall_leaf_page_accept, &args) == 0;
}

}  // namespace

bool tdx_signature_matches(const cpuid_regs &regs) {
    const uint32_t words[3] = {regs.ebx, regs.edx, regs.ecx};
    for (uint32_t i = 0; i < sizeof tdx_signature; i++) {
        const char c = static_cast<char>(words[i / 4] >> (8 * (i % 4)));
        if (c != tdx_signature[i]) {
            return false;
        }
    }
    return true;
}

void tdvmcall_fail() {
    // The console's port output comes here too: the halt message must not
    // ask the host again, or each failed call would start another halt.
    // Empty entries are skipped, so the message goes to the screen alone.
    if (port_access_table.write_byte == tdx_pio_write8) {
        port_access_table = port_access_ops{};
    }
    fatal_halt(message_tdvmcall_failed);
}

uint64_t tdvmcall_checked(tdx_module_args *args) {
    args->rcx = tdvmcall_exposed_registers;
    if (tdvmcall_full(tdcall_leaf_tdvmcall, args) != 0) {
        tdvmcall_fail();
    }
    return args->r10;
}

void tdx_guest_probe() {
    cpuid_regs regs = {};
    cpuid_query(tdx_cpuid_leaf, 0, &regs.eax, &regs.ebx, &regs.ecx, &regs.edx);
    if (!tdx_signature_matches(regs)) {
        return;
    }
    port_access_table.read_byte = tdx_pio_read8;
    port_access_table.write_byte = tdx_pio_write8;
    port_access_table.write_word = tdx_pio_write16;
}

uint8_t tdx_pio_read8(uint16_t port) {
    tdx_module_args args = {};
    if (port_request(&args, 1, tdvmcall_port_read, port, 0) != 0) {
        return 0xff;
    }
    return static_cast<uint8_t>(args.r11);
}

void tdx_pio_write8(uint8_t value, uint16_t port) {
    tdx_module_args args = {};
    (void)port_request(&args, 1, tdvmcall_port_write, port, value);
}

void tdx_pio_write16(uint16_t value, uint16_t port) {
    tdx_module_args args = {};
    (void)port_request(&args, 2, tdvmcall_port_write, port, value);
}

bool tdcall_accept_span(uint64_t start, uint64_t end) {
    constexpr uint64_t levels[] = {tdx_page_level_1g, tdx_page_level_2m, tdx_page_level_4k};
    while (start < end) {
        const uint64_t length = end - start;
        uint64_t accepted = 0;
        for (const uint64_t level : levels) {
            // 4 KiB, 2 MiB, 1 GiB: each level is 512 of the one below.
            const uint64_t size = page_4k << (9 * level);
            if ((start & (size - 1)) == 0 && length >= size && page_accept(start, level)) {
                accepted = size;
                break;
            }
        }
        if (accepted == 0) {
            break;
        }
        start += accepted;
    }
    return start >= end;
}
