// Measurement into PCR 9 through the TCG2 protocol or the confidential-
// computing measurement protocol, and the copy of the firmware's event log
// left for the kernel core as the velto_efi_tpm_eventlog table.
#pragma once

#include <stdint.h>

#include "boot/efistub/efi_types.h"

// Event numbers of the tagged events the stub measures into PCR 9.
constexpr uint32_t measured_event_initrd = 0;
constexpr uint32_t measured_event_load_options = 1;

// What each event number logs: PCR, tagged event id and the text (its NUL
// counted in text_length).
struct measured_event_descr_entry {
    uint32_t pcr;
    uint32_t event_id;
    uint32_t text_length;
    char text[52];
};

static_assert(sizeof(measured_event_descr_entry) == 64);

constexpr uint32_t measured_event_count = 2;
extern const measured_event_descr_entry measured_event_descr[measured_event_count];

// Measures `size` bytes at `data` into PCR 9 as the given tagged event;
// EFI_UNSUPPORTED (silently) when the firmware has no measurement protocol,
// the failing status (with a warning) when it refused.
efi_status pcr_extend_tagged(uint64_t data, uint64_t size, uint32_t event);

// Copies the firmware's event log, with the byte size of the events already
// in its final-events table, into a configuration table of its own.
void event_log_preserve();
