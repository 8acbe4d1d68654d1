// Placement of the kernel core on the direct road.
#include "boot/direct/direct_boot.h"

// FIXME: randomized placement is not written yet. Until it is, the kernel
// core goes where "nokaslr" would put it: the destination stays the aligned
// load address and the virtual offset stays 0x1000000, and
// setup_header.loadflags bit 1 stays clear.
void pick_random_placement(uint64_t, uint64_t *, uint64_t, uint64_t *) {}
