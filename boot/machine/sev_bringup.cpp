// SEV bring-up, on the 64-bit entry of the direct road and in the stub after
// boot services are left.
//
// FIXME: SEV bring-up is not written yet. This stand-in takes the first step
// only, which every guest and non-guest takes: a loader's cc_blob_address
// never reaches the kernel core. guest_encryption_status and
// encryption_bit_mask keep 0 (not an SEV guest).
#include "boot/common/boot_params.h"
#include "boot/base/phys.h"
#include "boot/machine/sev.h"

extern "C" void sev_bringup(uint64_t page) {
    if (page != 0) {
        phys_as<boot_params>(page)->cc_blob_address = 0;
    }
}
