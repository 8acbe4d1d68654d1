// The kernel core the image carries, as both roads see it: where its payload
// lies, the figures the build wrote with it, and its unpacking.
#pragma once

#include <stdint.h>

#include "boot/common/unpack.h"

struct kernel_core_payload {
    uint64_t address;          // core_payload where the image runs now
    uint32_t packed_length;    // the zstd frame and its 4-byte length trailer
    uint32_t unpacked_length;  // the kernel core and its relocation list
    uint64_t mem_size;         // from the load address to the end of its zero-initialised areas
    uint64_t text_size;        // bytes of text from the load address
    uint64_t inittext_offset;  // init text, from the load address
    uint64_t inittext_size;
};

[[nodiscard]] kernel_core_payload kernel_core_payload_get();

// unpack_kernel_payload for the payload the image carries.
[[nodiscard]] int64_t unpack_kernel_image(uint8_t *destination, uint64_t destination_size,
                                          uint64_t virtual_address, unpack_error_routine error);
