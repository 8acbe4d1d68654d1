// Test double for the SEV routines the machine code calls, recording each
// call. The machine tests define these routines themselves; each real
// routine (or stand-in) is an object of its own in the machine library, so
// the linker never takes it into a test that defines its routine (and two
// definitions in one link would fail it). The SEV routines' own tests
// (sev_tests/) link without this double.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

struct sev_double_state {
    // Address of the GHCB page; 0 = there is none.
    uint64_t ghcb_page = 0;
    // Names of the calls in order: "map_guest_blobs", "feature_gate",
    // "ghcb_release", "to_shared", "to_private".
    std::vector<std::string> calls;
    uint64_t blobs_top = 0;
    std::vector<uint64_t> shared_pages;
    std::vector<uint64_t> private_pages;
    // Run inside the matching call, before it returns.
    std::function<void()> on_ghcb_release;
    std::function<void(uint64_t page)> on_to_shared;
};

sev_double_state &sev_double();
void sev_double_reset();
