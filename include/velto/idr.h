// The id allocator: small integer ids mapped to pointers.
#pragma once

#include <velto/slab.h>

struct idr {
    void *core;  // the kernel core's own bookkeeping, made on first use
    uint32_t base;
    uint32_t reserved;
};
static_assert(sizeof(idr) == 16);

// Memory for one allocation is set aside so that idr_alloc can then run
// without sleeping (under a lock); idr_preload_end gives the rest back.
extern "C" void idr_preload(gfp_t flags);
extern "C" void idr_preload_end();
// The lowest free id in [start, end) (end 0: no upper bound) for `pointer`,
// or -ENOSPC / -ENOMEM.
extern "C" [[nodiscard]] int idr_alloc(idr *ids, void *pointer, int start, int end, gfp_t flags);
// The pointer the id was given for, or null when it was not allocated.
extern "C" void *idr_remove(idr *ids, uint32_t id);
