// Memory and number primitives of the loader: the overlap-checking copy that
// the whole loader (the zstd decoder included) copies through, a byte-range
// comparison and the number parsers that the option code uses.
#pragma once

#include <stdint.h>

// Copies count bytes. When the destination lies above the source and less
// than count bytes above it, a forward copy would overwrite source bytes
// before reading them: a warning is printed and the copy runs backwards, so
// the result is still that of a non-overlapping copy. Returns destination.
// The image's memcpy is this routine.
void *loader_memcpy(void *destination, const void *source, uint64_t count);

// A plain overlapping move, without a message: the direction follows from
// the addresses. The image's memmove is this routine.
void *loader_memmove(void *destination, const void *source, uint64_t count);

// The two directions behind them, without the check: forwards 8 bytes per step
// (safe when the destination is at or below the source, or the ranges do not
// overlap), and backwards 4 bytes per step after the 0-3 bytes at the top end
// (safe when the destination is above the source).
void copy_bytes_forward(void *destination, const void *source, uint64_t count);
void copy_bytes_backward(void *destination, const void *source, uint64_t count);

// 0 when the two ranges hold the same bytes, 1 when they differ (never the
// sign of a difference); a count of 0 gives 0.
[[nodiscard]] int32_t bytes_differ(const void *a, const void *b, uint64_t count);

// The three parsers follow the base rules of number_text.h. Digits are 0-9,
// a-f and A-F below the base; the value wraps in 64 bits. The end pointer,
// when given, receives the first byte not consumed.
[[nodiscard]] uint64_t parse_ulong_auto(const char *text, const char **end, uint32_t base);

// A leading '-' is skipped and the unsigned result of the rest negated.
[[nodiscard]] int64_t parse_long_auto(const char *text, const char **end, uint32_t base);

// One leading '+', then the base rules and digits; the digits may be
// followed by one '\n' and must then end the text. Returns 0 and stores the
// value, -22 for text that is not such a number, -34 when the value does not
// fit in 64 bits; on failure the result is untouched.
[[nodiscard]] int32_t parse_ulong_strict(const char *text, uint32_t base, uint64_t *result);
