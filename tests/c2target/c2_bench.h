// The C2 test bench: one target model per port index behind the wire
// services of c2_wires.h, timed by the stand-in's virtual clock. Tests and
// the kcore tool install it before loading the test client module.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/c2target/c2_target.h"

namespace c2_bench {

// Offers the wire services to modules (once per process is enough).
void install();

// Fresh targets on every port, with `cfg` (its clock becomes the stand-in's).
void reset(const c2_target::config &cfg = {});

[[nodiscard]] c2_target::model &target(int port);

// The operation calls each port's wires saw, as "c2ck_set(1)", "access(0)",
// ... while tracing is on.
void trace(bool on);
[[nodiscard]] std::vector<std::string> &calls(int port);

// How often a wire call came from another port than the call before it.
[[nodiscard]] uint64_t port_changes();

}  // namespace c2_bench
