// FIXME: mapping the CC blob and the SNP CPUID page is not written yet. Outside an
// SEV guest there is nothing to map: the tables at `top` stay as they are.
#include "boot/machine/sev.h"

uint64_t sev_map_guest_blobs(uint64_t top) {
    return top;
}
