// Text scanning for store handlers. Only module code includes this header
// (the host's C library has its own sscanf).
#pragma once

#include <velto/types.h>

// The conversion "%d" (leading blanks skipped, an optional sign, decimal
// digits that fit an int), blanks in the format matching any run of blanks,
// other format bytes matching themselves. Returns the number of conversions
// made before the first mismatch.
extern "C" int sscanf(const char *text, const char *format, ...)
    __attribute__((format(scanf, 2, 3)));
