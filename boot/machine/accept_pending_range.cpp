// FIXME: memory acceptance is not written yet. It is called only once
// locate_acceptance_map found a table, which it never does yet.
#include "boot/machine/memory_acceptance.h"

void accept_pending_range(uint64_t, uint64_t) {}
