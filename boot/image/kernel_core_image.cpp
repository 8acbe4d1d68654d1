// The kernel core the image carries: core_payload (placed straight after the
// 64-bit entry by the linker script) and core_payload_sizes, both generated
// by the payload build, and the unpacker applied to them.
#include "boot/efistub/stub_main.h"
#include "boot/image/kernel_core.h"
#include "core_payload_sizes.h"

extern "C" {
__attribute__((visibility("hidden"))) extern const uint8_t core_payload[];
// The packed length (frame and trailer), then the unpacked length.
__attribute__((visibility("hidden"))) extern const uint32_t core_payload_sizes[2];
}

// The stub's randomized virtual address scales a random value to the room
// between the kernel core's end and 1 GiB; a kernel core without such room
// would make that span wrap.
static_assert(CORE_MEM_SIZE < kernel_virtual_span_end - kernel_lowest_address,
              "the kernel core leaves no room for a randomized virtual address below 1 GiB");

kernel_core_payload kernel_core_payload_get() {
    return kernel_core_payload{reinterpret_cast<uint64_t>(core_payload),
                               core_payload_sizes[0],
                               core_payload_sizes[1],
                               CORE_MEM_SIZE,
                               CORE_TEXT_SIZE,
                               CORE_INITTEXT_OFFSET,
                               CORE_INITTEXT_SIZE};
}

int64_t unpack_kernel_image(uint8_t *destination, uint64_t destination_size,
                            uint64_t virtual_address, unpack_error_routine error) {
    const core_payload_view payload = {core_payload, core_payload_sizes[0], core_payload_sizes[1]};
    return unpack_kernel_payload(payload, destination, destination_size, virtual_address, error);
}
