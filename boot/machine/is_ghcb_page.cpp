// FIXME: the GHCB page is not set up yet: outside an SEV-ES guest there is none.
#include "boot/machine/sev.h"

bool is_ghcb_page(uint64_t) {
    return false;
}
