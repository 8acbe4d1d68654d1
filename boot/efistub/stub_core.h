// The jump into the kernel core. (Its payload and figures: boot/image.)
#pragma once

#include <stdint.h>

// Enters the kernel core at `entry` with the page's address in RSI. Never
// returns. (Host builds record the call and halt.)
extern "C" [[noreturn]] void kernel_core_jump(uint64_t entry, uint64_t page);

// Host builds only: what kernel_core_jump was given.
struct stub_handoff_record {
    bool entered;
    uint64_t entry;
    uint64_t page;
};
extern stub_handoff_record stub_handoff;
