// FIXME: the RAM disk loaders (media device path, "initrd=" files) are not
// written yet. Without a loader's media path and without "initrd=" files
// there is no RAM disk, which is not a failure.
#include "boot/efistub/stub_steps.h"

efi_status ramdisk_fetch(uint64_t, uint64_t, uint64_t, uint64_t *) {
    return EFI_SUCCESS;
}
