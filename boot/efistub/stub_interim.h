// Steps of the stub whose own code comes later: the framebuffer
// description, the PCI option ROMs and the bus-master stop, the Apple
// quirks, the unaccepted-memory table and SEV guest support.
//
// Every routine is called through the interface it will keep. Until its
// real code lands, stub_interim.cpp gives each one the outcome it has on
// firmware that offers nothing for it (no protocol, no variable, no
// table, not a confidential-computing guest). Those definitions are weak,
// so the real routines replace them without a link conflict.
#pragma once

#include <stdint.h>

#include "boot/common/boot_params.h"
#include "boot/efistub/efi_types.h"

// ---------------------------------------------------------------------------
// Graphics output.

// Reads the text after "efifb:" in the value of "video".
void efifb_spec_reader(const char *text);

// Clears the page's screen_info and describes the framebuffer in it.
void screen_info_reset(boot_params *page);

// ---------------------------------------------------------------------------
// PCI.

// Copies the PCI option ROMs the firmware holds into XREC_PCI_ROM records
// chained from the page.
void collect_pci_option_roms(boot_params *page);

// Detaches drivers behind bridges and stops bus mastering on bridges; run by
// the exit sequence when "efi=disable_early_pci_dma" was given.
void stop_pci_bus_mastering();

// ---------------------------------------------------------------------------
// Apple firmware.

void apply_apple_quirks(boot_params *page);

// ---------------------------------------------------------------------------
// Unaccepted memory.

// Finds or builds the unaccepted-memory table from a memory-map snapshot:
// `map` is the address of a memmap_holder holding `count` descriptors.
[[nodiscard]] efi_status acceptance_map_build(uint32_t count, uint64_t map);

// Records the unaccepted range [start, end) of the final memory map; called
// with boot services gone.
void acceptance_map_record(uint64_t start, uint64_t end);

// Calls the firmware's memory-acceptance protocol once before the exit.
void announce_unaccepted_support();

// ---------------------------------------------------------------------------
// SEV guest support.

// The SEV status MSR when the processor offers SEV, else 0.
[[nodiscard]] uint64_t encryption_status_read();

// The SEV-SNP feature bits of `status` this system does not implement; 0
// without SEV-SNP.
[[nodiscard]] uint64_t sev_missing_features(uint64_t status);

// SEV bring-up with the page (or 0); the direct road calls the same routine.
extern "C" void sev_bringup(uint64_t page);
