#include "boot/common/setup_data.h"

#include "boot/base/phys.h"

namespace {

constexpr uint64_t address_top = ~static_cast<uint64_t>(0);

// True when the record's header and payload end at or below the top of the
// address space; the header is checked before its `len` is read.
bool record_fits(uint64_t record) {
    if (record > address_top - setup_data_header_size) {
        return false;
    }
    uint64_t end = 0;
    return setup_data_span(record, phys_as<const setup_data>(record)->len, &end);
}

}  // namespace

bool setup_data_span(uint64_t record, uint32_t len, uint64_t *end) {
    // The end itself must be representable, so a record may not reach 2^64.
    const uint64_t covered = setup_data_header_size + static_cast<uint64_t>(len);
    if (record > address_top - covered) {
        return false;
    }
    *end = record + covered;
    return true;
}

setup_data_walk setup_data_walk_start(uint64_t head) {
    return setup_data_walk{head, 0, setup_walk_state::running};
}

uint64_t setup_data_walk_next(setup_data_walk &walk) {
    if (walk.state != setup_walk_state::running) {
        return 0;
    }
    const uint64_t record = walk.next;
    if (record == 0) {
        walk.state = setup_walk_state::finished;
        return 0;
    }
    // A chain longer than any real one is a cycle; stop rather than spin.
    if (walk.visited >= setup_data_max_records || !record_fits(record)) {
        walk.state = setup_walk_state::malformed;
        return 0;
    }
    walk.visited++;
    walk.next = phys_as<const setup_data>(record)->next;
    return record;
}

uint64_t setup_data_find(const boot_params *page, uint32_t kind) {
    setup_data_walk walk = setup_data_walk_start(page->hdr.setup_data);
    for (uint64_t record = setup_data_walk_next(walk); record != 0;
         record = setup_data_walk_next(walk)) {
        if (phys_as<const setup_data>(record)->type == kind) {
            return record;
        }
    }
    return 0;
}

void *setup_data_payload(uint64_t record, uint32_t min_len) {
    if (phys_as<const setup_data>(record)->len < min_len) {
        return nullptr;
    }
    return phys_to_ptr(record + setup_data_header_size);
}

int32_t setup_data_append(boot_params *page, uint64_t record) {
    setup_data_walk walk = setup_data_walk_start(page->hdr.setup_data);
    uint64_t last = 0;
    for (uint64_t current = setup_data_walk_next(walk); current != 0;
         current = setup_data_walk_next(walk)) {
        last = current;
    }
    if (walk.state == setup_walk_state::malformed) {
        return -22;
    }
    phys_as<setup_data>(record)->next = 0;
    if (last == 0) {
        page->hdr.setup_data = record;
    } else {
        phys_as<setup_data>(last)->next = record;
    }
    return 0;
}
