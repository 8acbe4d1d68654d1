// The GHCB page, zero-filled (it is set up after the self-copy), and its
// address while it is in use, in the initialised data with the rest of the
// SEV state.
#include "boot/machine/loader_data.h"
#include "boot/machine/sev_guest.h"

alignas(4096) uint8_t ghcb_area[4096];
uint64_t active_ghcb LOADER_INIT_DATA = 0;
