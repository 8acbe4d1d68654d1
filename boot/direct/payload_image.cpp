// The kernel core the image carries: core_payload (placed straight after the
// 64-bit entry by the linker script) and core_payload_sizes, both generated
// by the payload build, and the unpacker applied to them.
#include "boot/common/unpack.h"
#include "boot/direct/direct_boot.h"
#include "core_payload_sizes.h"

extern "C" {
__attribute__((visibility("hidden"))) extern const uint8_t core_payload[];
// The packed length (frame and trailer), then the unpacked length.
__attribute__((visibility("hidden"))) extern const uint32_t core_payload_sizes[2];
}

uint64_t core_payload_address() {
    return reinterpret_cast<uint64_t>(core_payload);
}

uint32_t core_payload_unpacked_length() {
    return core_payload_sizes[1];
}

uint64_t core_payload_mem_size() {
    return CORE_MEM_SIZE;
}

int64_t unpack_kernel_image(uint8_t *destination, uint64_t destination_size,
                            uint64_t virtual_address, unpack_error_routine error) {
    const core_payload_view payload = {core_payload, core_payload_sizes[0], core_payload_sizes[1]};
    return unpack_kernel_payload(payload, destination, destination_size, virtual_address, error);
}
