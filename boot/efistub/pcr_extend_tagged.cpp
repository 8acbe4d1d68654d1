// FIXME: measurement is not written yet. Without a TCG2 or confidential-
// computing measurement protocol nothing is measured, silently.
#include "boot/efistub/stub_steps.h"

efi_status pcr_extend_tagged(uint64_t, uint64_t, uint32_t) {
    return EFI_UNSUPPORTED;
}
