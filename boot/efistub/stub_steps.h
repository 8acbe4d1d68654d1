// Steps of the stub whose own code comes later: the initial RAM disk, the
// measurements and the event log, the random bytes and the seed table and
// the Secure Boot state. SEV guest support is boot/machine's
// (boot/machine/sev.h); the framebuffer, the PCI option ROMs and the Apple
// quirks have headers of their own.
//
// Every routine is called through the interface it will keep. Until its
// real code lands, each is a stand-in in a file of its own, named after it
// and marked FIXME, with the outcome it has on firmware that offers nothing
// for it (no protocol, no variable, no table); the real routine replaces
// that file.
#pragma once

#include <stdint.h>

#include "boot/common/boot_params.h"
#include "boot/efistub/efi_types.h"

// ---------------------------------------------------------------------------
// Initial RAM disk.

// Loads the RAM disk (from a loader's media device path, or from "initrd="
// files on the PE road), installs its velto_efi_initrd table and hands the
// table's address back in `table`; `table` is written only when a RAM disk
// was installed. `loaded_image` is 0 on the handover roads.
[[nodiscard]] efi_status ramdisk_fetch(uint64_t loaded_image, uint64_t preferred_limit,
                                       uint64_t hard_limit, uint64_t *table);

// ---------------------------------------------------------------------------
// Measurement and event log.

// Event numbers of the tagged events the stub measures into PCR 9.
constexpr uint32_t measured_event_initrd = 0;
constexpr uint32_t measured_event_load_options = 1;

// Measures `size` bytes at `data` into PCR 9 as the given tagged event;
// EFI_UNSUPPORTED when the firmware has no measurement protocol.
efi_status pcr_extend_tagged(uint64_t data, uint64_t size, uint32_t event);

// Copies the firmware's event log into a configuration table of its own.
void event_log_preserve();

// ---------------------------------------------------------------------------
// Random bytes and the seed table.

// Fills `count` bytes at `buffer` from EFI_RNG_PROTOCOL.
[[nodiscard]] efi_status rng_protocol_read(uint64_t count, void *buffer);

// Installs the random-seed table for the kernel core; the caller ignores
// the result.
efi_status seed_table_publish();

// ---------------------------------------------------------------------------
// Secure Boot state: one of the secure_boot_* values (never 0).

[[nodiscard]] uint8_t secure_boot_mode_read();

