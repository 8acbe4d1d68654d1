// Confidential-computing guest support as the direct road sees it.
//
// FIXME: SEV bring-up is not written yet. Until it is, the routine here
// takes its "not a guest" path. It is weak so that the real routine replaces
// it without a link conflict.
#include "boot/direct/direct_boot.h"

// Not an SEV guest: guest_encryption_status and encryption_bit_mask keep 0.
extern "C" [[gnu::weak]] void sev_bringup(uint64_t) {}
