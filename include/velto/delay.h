// Delays. Busy-waits take "loops" of microseconds x 4,295 (2^32 / 10^6,
// rounded up); millisecond waits are repeated 1,000-microsecond waits.
#pragma once

#include <velto/types.h>

inline constexpr uint64_t udelay_multiplier = 4295;

extern "C" void __const_udelay(uint64_t loops);
extern "C" void msleep(uint32_t milliseconds);  // may sleep

inline void udelay(uint64_t microseconds) {
    __const_udelay(microseconds * udelay_multiplier);
}

inline void mdelay(uint64_t milliseconds) {
    while (milliseconds-- > 0)
        udelay(1000);
}
