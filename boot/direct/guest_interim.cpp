// Confidential-computing guest support as the direct road sees it.
//
// FIXME: SEV bring-up, TDX guest support and memory acceptance are not
// written yet. Until they are, each routine here takes its "not a guest" or
// "nothing to accept" path. They are weak so that the real routines replace
// them without a link conflict.
#include "boot/direct/direct_boot.h"

// Not an SEV guest: guest_encryption_status and encryption_bit_mask keep 0.
extern "C" [[gnu::weak]] void sev_bringup(uint64_t) {}

// Not a TDX guest: the plain port instructions stay in the port table.
[[gnu::weak]] void tdx_guest_probe() {}

// No unaccepted-memory table is looked for, so nothing is accepted.
[[gnu::weak]] bool locate_acceptance_map() {
    return false;
}

[[gnu::weak]] void accept_pending_range(uint64_t, uint64_t) {}
