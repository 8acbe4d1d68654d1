// Acceptance of unaccepted memory, on the direct road.
#pragma once

#include <stdint.h>

// Finds the firmware's unaccepted-memory table; true when one is in use.
[[nodiscard]] bool locate_acceptance_map();
// Accepts every unit of [start, start + size) still marked unaccepted.
void accept_pending_range(uint64_t start, uint64_t size);
