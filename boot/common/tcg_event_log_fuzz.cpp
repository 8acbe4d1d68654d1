// Walks TCG 2 event logs built from arbitrary input. The input's first two
// bytes give how many of the following bytes form the first (TCG_EfiSpecIDEvent)
// event; the rest are the events. Each part sits in a heap block of exactly
// its size, so AddressSanitizer sees any read past the room the walk was
// given, and every size it reports must lie inside that room.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "boot/common/tcg_event_log.h"

namespace {

void check(bool condition) {
    if (!condition) {
        abort();
    }
}

std::unique_ptr<uint8_t[]> block_of(const uint8_t *data, size_t size) {
    std::unique_ptr<uint8_t[]> b(new uint8_t[size == 0 ? 1 : size]);
    if (size != 0) {
        memcpy(b.get(), data, size);
    }
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) {
        return 0;
    }
    size_t header_size = data[0] | size_t{data[1]} << 8;
    data += 2;
    size -= 2;
    if (header_size > size) {
        header_size = size;
    }
    const size_t events_size = size - header_size;
    const auto header = block_of(data, header_size);
    const auto events = block_of(data + header_size, events_size);

    uint32_t data_offset = 0xffffffffu;
    const uint32_t one =
        tcg2_event_size(events.get(), events_size, header.get(), header_size, &data_offset);
    check(one <= events_size);
    check(one == 0 || (data_offset >= 16 && data_offset <= one));

    const uint32_t all =
        tcg2_events_bytes(events.get(), events_size, 64, header.get(), header_size);
    check(all <= events_size);
    check(one == 0 ? all == 0 : all >= one);
    return 0;
}
