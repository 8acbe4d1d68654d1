// FIXME: the unaccepted-memory table is not built yet: what happens for a
// memory map without EfiUnacceptedMemoryType entries (no table, success).
#include "boot/efistub/stub_steps.h"

efi_status acceptance_map_build(uint32_t, uint64_t) {
    return EFI_SUCCESS;
}
