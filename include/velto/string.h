// The memory primitives a module may call (the compiler also emits calls to
// them for block copies and fills). Only module code includes this header.
#pragma once

#include <velto/types.h>

extern "C" void *memcpy(void *destination, const void *source, size_t count);
extern "C" void *memset(void *destination, int value, size_t count);
extern "C" void *memmove(void *destination, const void *source, size_t count);
extern "C" int memcmp(const void *left, const void *right, size_t count);
