// FIXME: the GHCB page is not set up yet, so there is nothing to give back.
#include "boot/machine/sev.h"

void ghcb_release() {}
