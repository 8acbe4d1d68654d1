// The memory and string routines freestanding code calls by name (the
// compiler also emits calls to memcpy, memmove and memset for block copies
// and fills). Freestanding roles see no C library headers: the image defines
// these in boot/common/mem_image.cpp, the setup program in
// boot/direct/setup16/string16_image.cpp, and both build memcmp from
// boot/base/memcmp_image.cpp; host builds link the C library's.
// The noexcept markings match the C library's own declarations, so
// host sources may include both.
#pragma once

#include <stddef.h>

extern "C" {
void *memcpy(void *destination, const void *source, size_t count) noexcept;
void *memmove(void *destination, const void *source, size_t count) noexcept;
void *memset(void *destination, int value, size_t count) noexcept;
int memcmp(const void *a, const void *b, size_t count) noexcept;
size_t strlen(const char *s) noexcept;
size_t strnlen(const char *s, size_t max) noexcept;
int strcmp(const char *a, const char *b) noexcept;
int strncmp(const char *a, const char *b, size_t count) noexcept;
}
