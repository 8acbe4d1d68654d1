// The one way either road accepts memory at once: the platform's mechanism
// is chosen on the first call (Intel TDX page accept; SEV-SNP once SEV guest
// support exists), and a platform without one halts, since memory that
// cannot be accepted cannot be used.
#pragma once

#include <stdint.h>

// Zero-initialised: tdx_probe_done is 1 once CPUID leaf 0x21 was asked,
// tdx_guest_seen 1 when it spelled the TDX signature.
extern uint8_t tdx_probe_done;
extern uint8_t tdx_guest_seen;

inline constexpr const char message_tdx_accept_failed[] = "TDX: Failed to accept memory\n";
inline constexpr const char message_unknown_platform[] = "Cannot accept memory: unknown platform\n";

// Accepts the physical range [start, end) or halts; the platform is decided
// before the range is looked at, so even an empty range halts on a machine
// that has no way to accept memory.
void memory_acceptance_dispatch(uint64_t start, uint64_t end);
