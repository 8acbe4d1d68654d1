// FIXME: EFI_RNG_PROTOCOL is not asked yet: the answer of LocateProtocol
// when the firmware has none. Placement then relies on the loader's own
// random value.
#include "boot/efistub/stub_steps.h"

efi_status rng_protocol_read(uint64_t, void *) {
    return EFI_NOT_FOUND;
}
