// Stops an SEV-SNP guest whose processor enables features this system does
// not implement, telling the hypervisor which ones when a GHCB page can
// carry them.
#include "boot/machine/sev.h"
#include "boot/machine/sev_guest.h"

void sev_feature_gate() {
    if ((guest_encryption_status & sev_status_snp) == 0) {
        return;
    }
    const uint64_t missing = sev_missing_features(guest_encryption_status);
    if (missing == 0) {
        return;
    }
    if (ghcb_protocol_level < 2) {
        ghcb_msr_terminate(sev_reason_set_general, sev_term_snp_unsupported);
    }
    if (active_ghcb == 0 && !ghcb_prepare()) {
        ghcb_msr_terminate(sev_reason_set_general, sev_term_snp_unsupported);
    }
    ghcb_terminate_request(active_ghcb, missing);
}
