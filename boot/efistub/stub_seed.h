// Random bytes from the firmware: EFI_RNG_PROTOCOL for the caller's buffer,
// and the velto_efi_random_seed table for the kernel core, merged from the
// RNG protocol, the "RandomSeed" variable and a seed table an earlier boot
// loader left. Seed bytes are never printed, and never left behind in
// memory that is freed or not handed over.
#pragma once

#include <stdint.h>

#include "boot/efistub/efi_types.h"

// Bytes the seed table takes from the RNG protocol.
constexpr uint32_t seed_rng_bytes = 32;
// An earlier table larger than this is neither merged nor freed.
constexpr uint32_t seed_earlier_limit = 512;

// Fills `count` bytes at `buffer` from EFI_RNG_PROTOCOL (default algorithm).
[[nodiscard]] efi_status rng_protocol_read(uint64_t count, void *buffer);

// Installs the random-seed table for the kernel core; every failure is a
// warning, and the caller ignores the result.
efi_status seed_table_publish();
