// Makes the page private and validated after page_bits_change set the
// encryption bit of its mapping; nothing without SEV-SNP.
#include "boot/machine/sev.h"
#include "boot/machine/sev_guest.h"

void page_state_to_private(uint64_t page) {
    if ((guest_encryption_status & sev_status_snp) == 0) {
        return;
    }
    const psc_desc desc = {SNP_PAGE_STATE_PRIVATE, svsm_area_address, svsm_area_address};
    page_state_request(page, page, &desc);
}
