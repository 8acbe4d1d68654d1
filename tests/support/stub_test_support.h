// Helpers shared by the stub's host tests: the option switches back to their
// defaults, and memory descriptors for fake firmware memory maps.
#pragma once

#include <stdint.h>

#include <vector>

#include "boot/common/firmware_info.h"
#include "boot/common/setup_data.h"
#include "boot/efistub/efi_types.h"
#include "boot/efistub/stub_console.h"
#include "boot/efistub/stub_options.h"

// Every switch the option parser sets, as before any command line was read.
inline void reset_stub_switches() {
    nokaslr_seen = 0;
    noinitrd_seen = 0;
    no5lvl_seen = 0;
    mem_encrypt_choice = 0;
    nochunk_seen = 0;
    nosoftreserve_seen = 0;
    disable_early_pci_dma_seen = 0;
    stub_verbosity = stub_verbosity_default;
    loadopts_warned[0] = 0;
    loadopts_warned[1] = 0;
}

// A descriptor of `bytes` (whole pages) at `start`.
inline efi_memory_descriptor desc(uint32_t type, uint64_t start, uint64_t bytes,
                                  uint64_t attribute = EFI_MEMORY_WB) {
    efi_memory_descriptor d = {};
    d.type = type;
    d.physical_start = start;
    d.number_of_pages = bytes / efi_page_size;
    d.attribute = attribute;
    return d;
}

// The records of the page's setup_data chain, head first.
inline std::vector<const setup_data *> setup_data_chain(const boot_params &page) {
    std::vector<const setup_data *> records;
    for (uint64_t at = page.hdr.setup_data; at != 0;
         at = reinterpret_cast<const setup_data *>(static_cast<uintptr_t>(at))->next) {
        records.push_back(reinterpret_cast<const setup_data *>(static_cast<uintptr_t>(at)));
    }
    return records;
}
