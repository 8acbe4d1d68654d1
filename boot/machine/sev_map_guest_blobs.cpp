// The CC blob and the SNP CPUID page must stay reachable through the
// loader's own identity tables: the kernel core reads both.
#include "boot/base/phys.h"
#include "boot/common/boot_params.h"
#include "boot/common/setup_data.h"
#include "boot/machine/page_tables.h"
#include "boot/machine/sev.h"
#include "boot/machine/sev_guest.h"

uint64_t sev_map_guest_blobs(uint64_t top) {
    if ((guest_encryption_status & sev_status_snp) != 0 && active_boot_params != 0) {
        const uint64_t blob = phys_as<const boot_params>(active_boot_params)->cc_blob_address;
        // sev_bringup leaves 0 when it took no blob: there is nothing to map.
        if (blob != 0) {
            map_identity_range(blob, blob + sizeof(cc_blob_sev_info));
            const cc_blob_sev_info *info = phys_as<const cc_blob_sev_info>(blob);
            map_identity_range(info->cpuid_phys, info->cpuid_phys + info->cpuid_len);
        }
    }
    return encryption_readback_check(top);
}
