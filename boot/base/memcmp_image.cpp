// memcmp for the freestanding programs, with its C library meaning: one
// source built into the image (with boot_base) and into the 16-bit setup
// program, whose other memory routines are its own.
#include <stdint.h>

#include "boot/base/string_routines.h"

extern "C" int memcmp(const void *a, const void *b, size_t count) noexcept {
    const uint8_t *x = static_cast<const uint8_t *>(a);
    const uint8_t *y = static_cast<const uint8_t *>(b);
    for (size_t i = 0; i < count; i++) {
        if (x[i] != y[i]) {
            return x[i] < y[i] ? -1 : 1;
        }
    }
    return 0;
}
