// What the stub needs to know of the kernel core the image carries: the
// build figures that come with it, and the jump into it.
#pragma once

#include <stdint.h>

// Figures of the kernel core, written into the image when it is built.
struct kernel_core_figures {
    uint32_t unpacked_length;  // bytes of unpacked data (core_payload_sizes)
    uint64_t mem_size;         // from the load address to the end of its zero-initialised areas
    uint64_t text_size;        // bytes of text from the load address
    uint64_t inittext_offset;  // init text, from the load address
    uint64_t inittext_size;
};

[[nodiscard]] kernel_core_figures kernel_core_figures_get();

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
