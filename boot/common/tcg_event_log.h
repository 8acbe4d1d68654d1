// Walking a TCG 2 measurement log [TCG PC Client Platform Firmware Profile
// 1.05 §10]. The first event of such a log is a TCG 1.2 style event whose
// data names the digest algorithms of every later event; the size of a later
// event follows only from that table. Every read here stays inside the
// bytes the caller says are there: a log that claims more than that is
// malformed, and a malformed event counts 0 bytes.
#pragma once

#include <stdint.h>

#include "boot/common/boot_params.h"

// tcg_pcr_event: the TCG 1.2 event, also the first event of a TCG 2 log.
struct VELTO_PACKED tcg_pcr_event {
    uint32_t pcr_idx;
    uint32_t event_type;
    uint8_t digest[20];
    uint32_t event_size;
    // event_size bytes of event data follow.
};

static_assert(sizeof(tcg_pcr_event) == 32);
VELTO_PIN_FIELD(tcg_pcr_event, event_size, 0x1c, 4);

// The fixed signature that opens the first event's data in a TCG 2 log (15
// characters and their NUL).
inline constexpr uint8_t tcg_log_header_signature[16] = {'S', 'p', 'e', 'c', ' ', 'I', 'D', ' ',
                                                         'E', 'v', 'e', 'n', 't', '0', '3', 0};

// The event data of the first event of a TCG 2 log.
struct VELTO_PACKED tcg_efi_specid_event_head {
    uint8_t signature[16];  // the 15-byte signature and its NUL
    uint32_t platform_class;
    uint8_t spec_version_minor;
    uint8_t spec_version_major;
    uint8_t spec_errata;
    uint8_t uintnsize;
    uint32_t num_algs;
    // num_algs tcg_efi_specid_event_algs follow.
};

struct VELTO_PACKED tcg_efi_specid_event_algs {
    uint16_t alg_id;
    uint16_t digest_size;
};

static_assert(sizeof(tcg_efi_specid_event_head) == 28);
VELTO_PIN_FIELD(tcg_efi_specid_event_head, num_algs, 0x18, 4);
static_assert(sizeof(tcg_efi_specid_event_algs) == 4);

// The head of every later TCG 2 event: `count` digests (a u16 algorithm id
// and its digest each), a u32 event data size and the data follow.
struct VELTO_PACKED tcg_pcr_event2_head {
    uint32_t pcr_idx;
    uint32_t event_type;
    uint32_t count;
};

static_assert(sizeof(tcg_pcr_event2_head) == 12);

// efi_tcg2_final_events_table: the events follow the two counts.
struct VELTO_PACKED tcg_final_events_head {
    uint64_t version;
    uint64_t nr_events;
};

static_assert(sizeof(tcg_final_events_head) == 16);

constexpr uint32_t ev_no_action = 3;

// How far the stub reads into firmware memory it knows no end of: no event
// and no log header of a sane firmware comes near this.
constexpr uint64_t tcg_event_room_limit = 0x100000;

// Bytes of the TCG 2 event at `event` (with `room` bytes readable there),
// judged against the log's first event at `header` (`header_room` bytes
// readable); 0 when the header is not the TCG_EfiSpecIDEvent, the event's digests
// do not follow its table, type and data size are both 0, or the event does
// not fit its room. `data_offset`, when given, receives where the event's
// data begins.
[[nodiscard]] uint32_t tcg2_event_size(const uint8_t *event, uint64_t room, const uint8_t *header,
                                       uint64_t header_room, uint32_t *data_offset = nullptr);

// Bytes of the first `count` events at `events` (`room` bytes readable),
// each at the end of the one before; the walk stops at the first event that
// counts 0.
[[nodiscard]] uint32_t tcg2_events_bytes(const uint8_t *events, uint64_t room, uint32_t count,
                                         const uint8_t *header, uint64_t header_room);
