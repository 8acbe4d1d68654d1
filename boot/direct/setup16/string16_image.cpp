// The setup program's own memory and string routines, with their C library
// meaning (the compiler also calls memcpy and memset for plain copies);
// memcmp is the image's, boot/base/memcmp_image.cpp.
#include <stdint.h>

#include "boot/base/string_routines.h"

extern "C" {

void *memcpy(void *destination, const void *source, size_t count) noexcept {
    uint8_t *d = static_cast<uint8_t *>(destination);
    const uint8_t *s = static_cast<const uint8_t *>(source);
    for (size_t i = 0; i < count; i++) {
        d[i] = s[i];
    }
    return destination;
}

void *memset(void *destination, int value, size_t count) noexcept {
    uint8_t *d = static_cast<uint8_t *>(destination);
    for (size_t i = 0; i < count; i++) {
        d[i] = static_cast<uint8_t>(value);
    }
    return destination;
}

size_t strlen(const char *s) noexcept {
    size_t n = 0;
    while (s[n] != 0) {
        n++;
    }
    return n;
}

size_t strnlen(const char *s, size_t max) noexcept {
    size_t n = 0;
    while (n < max && s[n] != 0) {
        n++;
    }
    return n;
}

int strncmp(const char *a, const char *b, size_t count) noexcept {
    for (size_t i = 0; i < count; i++) {
        const uint8_t x = static_cast<uint8_t>(a[i]);
        const uint8_t y = static_cast<uint8_t>(b[i]);
        if (x != y) {
            return x < y ? -1 : 1;
        }
        if (x == 0) {
            break;
        }
    }
    return 0;
}

int strcmp(const char *a, const char *b) noexcept {
    return strncmp(a, b, ~size_t{0});
}

}  // extern "C"
