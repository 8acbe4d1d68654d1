// Self-contained (no other loader source): the test kernel core walks logs
// with it too.
#include "boot/common/tcg_event_log.h"

#include <stddef.h>

#include "boot/common/byte_loads.h"

namespace {

// The algorithm table of the TCG_EfiSpecIDEvent at `header`, or none.
struct alg_table {
    // Points into the caller's header bytes, not a copy, so the table is usable only while that
    // buffer stays in place.
    const uint8_t *entries;
    uint32_t count;
};

// Every rejection returns a count of 0, which is the one thing the caller tests; a table that
// names no algorithms is rejected the same way.
alg_table spec_id_algorithms(const uint8_t *header, uint64_t header_room) {
    if (header_room < sizeof(tcg_pcr_event)) {
        return {nullptr, 0};
    }
    const uint64_t data_size = load_u32(header + offsetof(tcg_pcr_event, event_size));
    if (load_u32(header + offsetof(tcg_pcr_event, pcr_idx)) != 0 ||
        load_u32(header + offsetof(tcg_pcr_event, event_type)) != ev_no_action) {
        return {nullptr, 0};
    }
    for (uint32_t i = 0; i < sizeof(tcg_pcr_event::digest); i++) {
        if (header[offsetof(tcg_pcr_event, digest) + i] != 0) {
            return {nullptr, 0};
        }
    }
    // The TCG_EfiSpecIDEvent data, its table included, must lie inside the first
    // event's own data, and that inside the room.
    if (data_size < sizeof(tcg_efi_specid_event_head) ||
        data_size > header_room - sizeof(tcg_pcr_event)) {
        return {nullptr, 0};
    }
    const uint8_t *id_event = header + sizeof(tcg_pcr_event);
    for (uint32_t i = 0; i < sizeof tcg_log_header_signature; i++) {
        if (id_event[i] != tcg_log_header_signature[i]) {
            return {nullptr, 0};
        }
    }
    const uint64_t algs = load_u32(id_event + offsetof(tcg_efi_specid_event_head, num_algs));
    // Dividing the space left, rather than multiplying the claimed count, bounds the table. With
    // 37 bytes of data, (37 - 28) / 4 = 2 entries fit, and the odd last byte is tolerated.
    if (algs == 0 || algs > (data_size - sizeof(tcg_efi_specid_event_head)) /
                                sizeof(tcg_efi_specid_event_algs)) {
        return {nullptr, 0};
    }
    return {id_event + sizeof(tcg_efi_specid_event_head), static_cast<uint32_t>(algs)};
}

}  // namespace

uint32_t tcg2_event_size(const uint8_t *event, uint64_t room, const uint8_t *header,
                         uint64_t header_room, uint32_t *data_offset) {
    const alg_table table = spec_id_algorithms(header, header_room);
    if (table.count == 0 || room < sizeof(tcg_pcr_event2_head)) {
        return 0;
    }
    // The event must carry as many digests as the table has entries, so the event's own count
    // can't drive the loop below any further.
    if (load_u32(event + offsetof(tcg_pcr_event2_head, count)) != table.count) {
        return 0;
    }
    // `at` never exceeds `room`: each advance is checked first, so `room - at` can't wrap.
    uint64_t at = sizeof(tcg_pcr_event2_head);
    for (uint32_t d = 0; d < table.count; d++) {
        if (room - at < sizeof(uint16_t)) {
            return 0;
        }
        const uint16_t alg = load_u16(event + at);
        uint32_t k = 0;
        // Digests may come in any order, since each id is looked up afresh; if the table repeats
        // an id, its first entry gives the size.
        while (k < table.count &&
               load_u16(table.entries + k * sizeof(tcg_efi_specid_event_algs)) != alg) {
            k++;
        }
        if (k == table.count) {
            return 0;
        }
        const uint16_t digest = load_u16(table.entries + k * sizeof(tcg_efi_specid_event_algs) +
                                         offsetof(tcg_efi_specid_event_algs, digest_size));
        if (room - at < sizeof(uint16_t) + uint64_t{digest}) {
            return 0;
        }
        at += sizeof(uint16_t) + digest;
    }
    if (room - at < sizeof(uint32_t)) {
        return 0;
    }
    const uint32_t data_size = load_u32(event + at);
    // Zeroed memory after the last event would otherwise be able to pass as an empty event.
    if (load_u32(event + offsetof(tcg_pcr_event2_head, event_type)) == 0 && data_size == 0) {
        return 0;
    }
    if (room - at - sizeof(uint32_t) < data_size) {
        return 0;
    }
    // Written only on success; a caller that gets 0 finds its old value untouched.
    if (data_offset != nullptr) {
        *data_offset = static_cast<uint32_t>(at + sizeof(uint32_t));
    }
    // With 20- and 32-byte digests and 5 data bytes: 12 + 22 + 34 = 68, the data begins at 72 and
    // the size is 77.
    return static_cast<uint32_t>(at + sizeof(uint32_t) + data_size);
}

uint32_t tcg2_events_bytes(const uint8_t *events, uint64_t room, uint32_t count,
                           const uint8_t *header, uint64_t header_room) {
    uint64_t offset = 0;
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t size = tcg2_event_size(events + offset, room - offset, header, header_room);
        // Without a size the next event's start is unknown, so the total covers just the whole
        // events before this one.
        if (size == 0) {
            break;
        }
        offset += size;
    }
    return static_cast<uint32_t>(offset);
}
