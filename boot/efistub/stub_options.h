// The kernel command line from the image's UTF-16 load options, and the
// options the stub itself obeys.
#pragma once

#include <stdint.h>

#include "boot/efistub/efi_types.h"

// The command line the stub builds holds at most this many bytes before its
// NUL; a longer one is cut at the last unquoted blank before the limit.
constexpr uint32_t stub_cmdline_limit = 2048;
// read_stub_switches reads at most this many bytes of a command line.
constexpr uint32_t stub_switches_read_limit = 2047;

// Switches set by read_stub_switches (0 at start). stub_verbosity is in
// stub_console.h, nosoftreserve_seen in boot/common/firmware_info.h.
extern uint8_t nokaslr_seen;
extern uint8_t noinitrd_seen;
extern uint8_t no5lvl_seen;
extern int32_t mem_encrypt_choice;  // 1 "on", -1 "off", 0 neither
extern uint8_t nochunk_seen;
extern uint8_t disable_early_pci_dma_seen;

// Each of the two load-option descriptor warnings is printed once.
extern uint8_t loadopts_warned[2];

// The command line (NUL-terminated UTF-8 in EfiLoaderData pool memory) from
// the LoadOptions of the loaded-image interface at `loaded_image`, after
// measuring them; 0 when no pool memory was to be had. Never freed.
[[nodiscard]] uint64_t load_options_to_cmdline(uint64_t loaded_image);

// When the options are a whole EFI_LOAD_OPTION descriptor (a firmware
// fault), replaces them by its OptionalData; otherwise changes nothing.
void loadopts_descriptor_fixup(uint64_t *options, uint32_t *size);

// Reads the stub's switches from the command line at `cmdline` (0: none).
// Fails only when no pool memory was to be had for the working copy.
[[nodiscard]] efi_status read_stub_switches(uint64_t cmdline);
