#include "boot/common/tcg_event_log.h"

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

namespace {

void put_u32(std::vector<uint8_t> &v, uint32_t x) {
    for (int i = 0; i < 4; i++) {
        v.push_back(static_cast<uint8_t>(x >> (8 * i)));
    }
}

// The TCG_EfiSpecIDEvent naming SHA-1 (20 bytes) and SHA-256 (32 bytes).
std::vector<uint8_t> spec_id_event() {
    std::vector<uint8_t> data;
    data.insert(data.end(), tcg_log_header_signature, tcg_log_header_signature + 16);
    put_u32(data, 0);
    data.insert(data.end(), {0, 2, 0, 2});
    put_u32(data, 2);
    data.insert(data.end(), {0x04, 0x00, 20, 0, 0x0b, 0x00, 32, 0, 0});
    std::vector<uint8_t> e;
    put_u32(e, 0);
    put_u32(e, ev_no_action);
    e.insert(e.end(), 20, 0);
    put_u32(e, static_cast<uint32_t>(data.size()));
    e.insert(e.end(), data.begin(), data.end());
    return e;
}

// A TCG 2 event with SHA-1 and SHA-256 digests and `data`.
std::vector<uint8_t> event(const std::vector<uint8_t> &data) {
    std::vector<uint8_t> e;
    put_u32(e, 9);
    put_u32(e, 6);
    put_u32(e, 2);
    e.insert(e.end(), {0x04, 0x00});
    e.insert(e.end(), 20, 0xaa);
    e.insert(e.end(), {0x0b, 0x00});
    e.insert(e.end(), 32, 0xbb);
    put_u32(e, static_cast<uint32_t>(data.size()));
    e.insert(e.end(), data.begin(), data.end());
    return e;
}

// An event's size and where its data begins follow from the header's
// algorithm table; an event cut short by its room counts 0, and so stops
// a walk there.
TEST(tcg_event_log, sizes_follow_the_algorithm_table) {
    const auto header = spec_id_event();
    const auto e = event({1, 2, 3, 4, 5});
    uint32_t data_offset = 0;
    EXPECT_EQ(tcg2_event_size(e.data(), e.size(), header.data(), header.size(), &data_offset),
              e.size());
    EXPECT_EQ(data_offset, 12u + 22 + 34 + 4);
    EXPECT_EQ(tcg2_event_size(e.data(), e.size() - 1, header.data(), header.size()), 0u);
    EXPECT_EQ(tcg2_event_size(e.data(), e.size(), header.data(), header.size() - 1), 0u)
        << "a header cut short names no algorithms";

    std::vector<uint8_t> three = e;
    three.insert(three.end(), e.begin(), e.end());
    three.insert(three.end(), e.begin(), e.end() - 1);
    EXPECT_EQ(tcg2_events_bytes(three.data(), three.size(), 3, header.data(), header.size()),
              2 * e.size());
    EXPECT_EQ(tcg2_events_bytes(three.data(), three.size(), 1, header.data(), header.size()),
              e.size());
}

}  // namespace
