// FIXME: the seed table is not built yet. Without an RNG protocol and
// without a "RandomSeed" variable no table is installed, silently.
#include "boot/efistub/stub_steps.h"

efi_status seed_table_publish() {
    return EFI_SUCCESS;
}
