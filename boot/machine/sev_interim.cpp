// FIXME: stand-ins for SEV guest support until it is written: every routine
// takes its "not a guest" path. They are weak so that the real routines, or
// another road's stand-ins, replace them without a link conflict.
#include "boot/machine/loader_data.h"
#include "boot/machine/sev.h"

// Written by the 64-bit entry before the self-copy: initialised data.
[[gnu::weak]] uint64_t guest_encryption_status LOADER_INIT_DATA = 0;
[[gnu::weak]] uint64_t encryption_bit_mask LOADER_INIT_DATA = 0;

[[gnu::weak]] uint64_t sev_map_guest_blobs(uint64_t top) { return top; }

[[gnu::weak]] void sev_feature_gate() {}

[[gnu::weak]] bool is_ghcb_page(uint64_t) { return false; }

[[gnu::weak]] void ghcb_release() {}

[[gnu::weak]] void page_state_to_private(uint64_t) {}

[[gnu::weak]] void page_state_to_shared(uint64_t) {}

// Outside an SEV-ES guest no #VC is ever raised, and the gates that lead
// here are installed only inside one.
extern "C" [[gnu::weak]] void vc_handler_early(pt_regs *, uint64_t) {}
extern "C" [[gnu::weak]] void vc_handler_ghcb(pt_regs *, uint64_t) {}
