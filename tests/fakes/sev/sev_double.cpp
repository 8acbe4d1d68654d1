// Strong definitions of the SEV routines for the test binary; see
// sev_double.h.
#include "tests/fakes/sev/sev_double.h"

#include "boot/machine/sev.h"

namespace {
// Replaces the SEV routines with versions that log to one shared state, which tests read and set
// up through sev_double().
sev_double_state state;
}

sev_double_state &sev_double() {
    return state;
}

void sev_double_reset() {
    // Drops the hooks and the GHCB address along with the log.
    state = sev_double_state{};
}

uint64_t sev_map_guest_blobs(uint64_t top) {
    state.calls.push_back("map_guest_blobs");
    state.blobs_top = top;
    return top;
}

void sev_feature_gate() {
    state.calls.push_back("feature_gate");
}

bool is_ghcb_page(uint64_t address) {
    // Any address within the page matches: 0x5abc does for ghcb_page 0x5000. The zero check keeps
    // page 0 from matching when there is none.
    return state.ghcb_page != 0 && (address & ~0xfffull) == state.ghcb_page;
}

void ghcb_release() {
    state.calls.push_back("ghcb_release");
    if (state.on_ghcb_release)
        state.on_ghcb_release();
}

void page_state_to_shared(uint64_t page) {
    state.calls.push_back("to_shared");
    state.shared_pages.push_back(page);
    if (state.on_to_shared)
        state.on_to_shared(page);
}

void page_state_to_private(uint64_t page) {
    state.calls.push_back("to_private");
    state.private_pages.push_back(page);
}
