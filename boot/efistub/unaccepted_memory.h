// The unaccepted-memory table on the UEFI road, and the firmware's
// memory-acceptance protocol.
//
// The stub finds the firmware's table or builds its own (2 MiB units) from
// the memory map it probes before leaving boot services, installs it as a
// configuration table for the kernel core, and marks in it, while the final
// map becomes the E820 list, every whole unit of unaccepted memory; what the
// bitmap cannot describe is accepted at once. The table and its bit routines
// are the machine's (boot/machine/acceptance_map.h).
#pragma once

#include <stdint.h>

#include "boot/common/setup_data.h"
#include "boot/efistub/efi_types.h"

// c5a010fe-38a7-4531-8a4a-0500d2fd1649: the interface begins with its one
// operation, which takes the interface itself and returns a status.
inline constexpr efi_guid memory_acceptance_protocol_guid = {
    0xc5a010fe, 0x38a7, 0x4531, {0x8a, 0x4a, 0x05, 0x00, 0xd2, 0xfd, 0x16, 0x49}};

// Finds or builds the table from a memory-map snapshot (`map` is a
// memmap_holder holding `count` descriptors). A firmware table of version 1
// is used as it is; one of another version, or with a unit size of 0 or
// numbers past 2^64, gives EFI_UNSUPPORTED. Without unaccepted memory no
// table is built. Allocation and installation failures return the
// firmware's status (an uninstalled table is freed).
[[nodiscard]] efi_status acceptance_map_build(uint32_t count, uint64_t map);

// Records the unaccepted range [start, end) of the final memory map, with
// boot services gone: whole units inside the table's coverage are marked,
// everything else is accepted at once. Without a table the whole range is
// accepted at once.
void acceptance_map_record(uint64_t start, uint64_t end);

// Calls the firmware's memory-acceptance protocol once before the exit; its
// absence is silent, its failure only reported.
void announce_unaccepted_support();
