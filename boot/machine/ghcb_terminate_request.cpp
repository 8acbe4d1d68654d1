// FIXME: termination through the GHCB page is not written yet. Its only
// caller reaches it with a prepared page, which ghcb_prepare cannot give
// yet; the request goes through the MSR protocol without the extra bits.
#include "boot/machine/sev_guest.h"

void ghcb_terminate_request(uint64_t, uint64_t) {
    ghcb_msr_terminate(sev_reason_set_general, sev_term_snp_unsupported);
}
