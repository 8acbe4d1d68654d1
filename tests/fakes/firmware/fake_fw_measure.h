// Measurement protocols for the fake firmware: EFI_TCG2_PROTOCOL and the
// confidential-computing measurement protocol, each with the event log a
// test lays out, and builders for TCG logs. Call fake_measure_reset() after
// fake_fw_reset().
#pragma once

#include <stdint.h>

#include <map>
#include <vector>

#include "boot/efistub/efi_types.h"

struct fake_measure_log {
    efi_status status = EFI_SUCCESS;
    uint64_t first = 0;  // address of the first event
    uint64_t last = 0;   // address of the last event
};

struct fake_measure_extend {
    bool cc;
    uint64_t flags;
    uint64_t data;
    uint64_t size;
    std::vector<uint8_t> record;  // the event record as handed over
};

struct fake_measure_state {
    uint64_t tcg2 = 0;  // interfaces, 0 when not offered
    uint64_t cc = 0;
    // GetEventLog answers by format; a format without an entry answers
    // EFI_INVALID_PARAMETER.
    std::map<uint32_t, fake_measure_log> tcg2_logs;
    std::map<uint32_t, fake_measure_log> cc_logs;
    uint32_t mr_index = 2;  // what PCR 9 maps to
    efi_status map_status = EFI_SUCCESS;
    efi_status hash_status = EFI_SUCCESS;
    std::vector<uint32_t> mapped;  // PCRs MapPcrToMrIndex was asked for
    std::vector<fake_measure_extend> extends;
};

fake_measure_state &fake_measure();
void fake_measure_reset();
void fake_measure_offer_tcg2();
void fake_measure_offer_cc();

// Bytes copied into the fake's memory; returns their address.
uint64_t fake_measure_place(const std::vector<uint8_t> &bytes);

// TCG log builders (little-endian, packed).
struct fake_tcg_alg {
    uint16_t id;
    uint16_t digest_size;
};
// The first event of a TCG 2 log: the TCG_EfiSpecIDEvent naming these
// algorithms (`claimed_algs`, when not 0, replaces their count).
std::vector<uint8_t> fake_tcg_spec_id_event(const std::vector<fake_tcg_alg> &algs,
                                            uint32_t claimed_algs = 0);
// A later TCG 2 event with one digest of each algorithm (all bytes `fill`).
std::vector<uint8_t> fake_tcg2_event(uint32_t pcr, uint32_t type,
                                     const std::vector<fake_tcg_alg> &algs,
                                     const std::vector<uint8_t> &data, uint8_t fill = 0x5a);
// A TCG 1.2 event.
std::vector<uint8_t> fake_tcg1_event(uint32_t pcr, uint32_t type, const std::vector<uint8_t> &data);
