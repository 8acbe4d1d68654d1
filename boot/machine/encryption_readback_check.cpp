// The 64-bit read-back check: before the loader's own identity tables go
// into CR3, a random word written through the current tables must read back
// the same through the new ones, or their encryption bit is wrong.
#include "boot/base/cpu_ops.h"
#include "boot/machine/sev.h"
#include "boot/machine/sev_guest.h"

constexpr uint64_t cr4_global_pages = 1ull << 7;
// Zero minus one page: a stack nothing can be pushed onto usefully.
constexpr uint64_t dead_stack = 0xfffffffffffff000ull;

uint64_t encryption_readback_check(uint64_t top) {
    if (encryption_bit_mask == 0 || guest_encryption_status == 0) {
        return top;
    }
    const uint64_t saved_cr4 = cpu_read_cr4();
    cpu_write_cr4(saved_cr4 & ~cr4_global_pages);

    uint64_t value;
    while (!cpu_rdrand64(&value)) {
    }
    volatile uint64_t *scratch = &encryption_check_scratch;
    *scratch = value;

    const uint64_t saved_cr3 = cpu_read_cr3();
    cpu_write_cr3(top);
    const bool same = *scratch == value;
    cpu_write_cr3(saved_cr3);
    cpu_write_cr4(saved_cr4);

    if (!same) {
        cpu_halt_forever_on_stack(dead_stack);
    }
    return top;
}
