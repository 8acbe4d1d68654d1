#include "boot/machine/memory_acceptance.h"

#include "boot/base/cpu_ops.h"
#include "boot/common/console.h"
#include "boot/common/serial.h"
#include "boot/machine/sev.h"
#include "boot/machine/tdx.h"

uint8_t tdx_probe_done;
uint8_t tdx_guest_seen;

void memory_acceptance_dispatch(uint64_t start, uint64_t end) {
    // Asked here rather than taken from tdx_guest_probe, which the UEFI road
    // never runs.
    if (tdx_probe_done != 1) {
        tdx_guest_seen = tdx_signature_matches(cpu_cpuid(tdx_cpuid_leaf, 0)) ? 1 : 0;
        tdx_probe_done = 1;
    }
    if (tdx_guest_seen == 1) {
        if (!tdcall_accept_span(start, end)) {
            fatal_formatted(message_tdx_accept_failed);
        }
        return;
    }

    // An SEV-SNP guest validates the pages as private through the hypervisor
    // (or its SVSM).
    if (snp_guest_check()) {
        accept_range_private(start, end);
        return;
    }

    fatal_halt(message_unknown_platform);
}
