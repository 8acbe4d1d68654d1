// The kernel core's figures as the payload build generated them.
#include "boot/common/unpack.h"
#include "boot/efistub/stub_core.h"
#include "boot/efistub/stub_main.h"
#include "core_payload_sizes.h"

// The randomized virtual address scales a random value to the room between
// the kernel core's end and 1 GiB; a kernel core without such room would
// make that span wrap.
static_assert(CORE_MEM_SIZE < kernel_virtual_span_end - kernel_lowest_address,
              "the kernel core leaves no room for a randomized virtual address below 1 GiB");

kernel_core_figures kernel_core_figures_get() {
    return kernel_core_figures{CORE_PAYLOAD_UNPACKED_LENGTH, CORE_MEM_SIZE, CORE_TEXT_SIZE,
                               CORE_INITTEXT_OFFSET, CORE_INITTEXT_SIZE};
}

// The payload itself is linked in with the image's payload objects, which
// define the real unpack_kernel_image. The stub's own link check links
// without them; this weak stand-in lets it link and never runs in the image.
[[gnu::weak]] int64_t unpack_kernel_image(uint8_t *, uint64_t, uint64_t,
                                          unpack_error_routine error) {
    error("no kernel core payload in this link");
    return -1;
}
