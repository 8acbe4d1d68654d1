// The measurement interfaces of the firmware: the TCG2 protocol [TCG EFI
// Protocol 1.22 §6], the confidential-computing measurement protocol
// [UEFI 2.10 §38.4] and the event record both take. Layouts in both widths,
// as in efi_types.h. The log formats are in boot/common/tcg_event_log.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot/efistub/efi_types.h"

// 607f766c-7455-42be-930b-e4d76db2720f
inline constexpr efi_guid tcg2_protocol_guid = {
    0x607f766c, 0x7455, 0x42be, {0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f}};
// 96751a3d-72f4-41a6-a794-ed5d0e67ae6b
inline constexpr efi_guid cc_measurement_protocol_guid = {
    0x96751a3d, 0x72f4, 0x41a6, {0xa7, 0x94, 0xed, 0x5d, 0x0e, 0x67, 0xae, 0x6b}};
// 1e2ed096-30e2-4254-bd89-863bbef82325
inline constexpr efi_guid tcg2_final_events_table_guid = {
    0x1e2ed096, 0x30e2, 0x4254, {0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};
// dd4a4648-2de7-4665-964d-21d9ef5fb446
inline constexpr efi_guid cc_final_events_table_guid = {
    0xdd4a4648, 0x2de7, 0x4665, {0x96, 0x4d, 0x21, 0xd9, 0xef, 0x5f, 0xb4, 0x46}};

// Event-log formats GetEventLog is asked for.
constexpr uint32_t tcg2_log_format_tcg_1_2 = 1;
constexpr uint32_t tcg2_log_format_tcg_2 = 2;

// EFI_TCG2_PROTOCOL: GetCapability, GetEventLog(this, format u32,
// location* u64, last_entry* u64, truncated* BOOLEAN), HashLogExtendEvent(
// this, flags u64, data u64, length u64, event*), and four more.
struct efi_tcg2_64 {
    uint64_t get_capability;
    uint64_t get_event_log;
    uint64_t hash_log_extend_event;
    uint64_t submit_command;
    uint64_t get_active_pcr_banks;
    uint64_t set_active_pcr_banks;
    uint64_t get_result_of_set_active_pcr_banks;
};
struct efi_tcg2_32 {
    uint32_t get_capability;
    uint32_t get_event_log;
    uint32_t hash_log_extend_event;
    uint32_t submit_command;
    uint32_t get_active_pcr_banks;
    uint32_t set_active_pcr_banks;
    uint32_t get_result_of_set_active_pcr_banks;
};

// EFI_CC_MEASUREMENT_PROTOCOL: the first three members as in TCG2, then
// MapPcrToMrIndex(this, pcr u32, index* u32).
struct efi_cc_measurement_64 {
    uint64_t get_capability;
    uint64_t get_event_log;
    uint64_t hash_log_extend_event;
    uint64_t map_pcr_to_mr_index;
};
struct efi_cc_measurement_32 {
    uint32_t get_capability;
    uint32_t get_event_log;
    uint32_t hash_log_extend_event;
    uint32_t map_pcr_to_mr_index;
};

static_assert(sizeof(efi_tcg2_64) == 0x38);
static_assert(sizeof(efi_cc_measurement_32) == 0x10);

inline constexpr efi_field efi_tcg2_get_event_log = VELTO_EFI_FIELD(efi_tcg2, get_event_log);
inline constexpr efi_field efi_tcg2_hash_log_extend_event =
    VELTO_EFI_FIELD(efi_tcg2, hash_log_extend_event);
inline constexpr efi_field efi_cc_get_event_log =
    VELTO_EFI_FIELD(efi_cc_measurement, get_event_log);
inline constexpr efi_field efi_cc_hash_log_extend_event =
    VELTO_EFI_FIELD(efi_cc_measurement, hash_log_extend_event);
inline constexpr efi_field efi_cc_map_pcr_to_mr_index =
    VELTO_EFI_FIELD(efi_cc_measurement, map_pcr_to_mr_index);

// The event record HashLogExtendEvent takes (EFI_TCG2_EVENT, and the same
// layout for the CC protocol), here with a tagged event as its data.
struct VELTO_PACKED tagged_measure_event {
    uint32_t size;            // the whole record
    uint32_t header_size;     // 14
    uint16_t header_version;  // 1
    uint32_t register_index;  // PCR, or the measurement register PCR 9 maps to
    uint32_t event_type;      // EV_EVENT_TAG
    uint32_t tagged_event_id;
    uint32_t tagged_data_size;
    // The tagged data follows.
};

static_assert(sizeof(tagged_measure_event) == 26);
VELTO_PIN_FIELD(tagged_measure_event, header_size, 0x04, 4);
VELTO_PIN_FIELD(tagged_measure_event, header_version, 0x08, 2);
VELTO_PIN_FIELD(tagged_measure_event, register_index, 0x0a, 4);
VELTO_PIN_FIELD(tagged_measure_event, event_type, 0x0e, 4);
VELTO_PIN_FIELD(tagged_measure_event, tagged_event_id, 0x12, 4);
VELTO_PIN_FIELD(tagged_measure_event, tagged_data_size, 0x16, 4);

constexpr uint32_t tagged_event_header_size = 14;
constexpr uint16_t tagged_event_header_version = 1;
constexpr uint32_t ev_event_tag = 6;
