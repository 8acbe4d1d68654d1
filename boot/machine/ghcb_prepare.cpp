// FIXME: setting up the GHCB page is not written yet; until it is, the page
// cannot be had and its callers terminate through the MSR protocol.
#include "boot/machine/sev_guest.h"

bool ghcb_prepare() {
    return false;
}
