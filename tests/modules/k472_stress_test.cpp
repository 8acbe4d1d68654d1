// A bounded stress run of K472 on the chip model: transmit, the wire side,
// receive, statistics and filter changes on four processors at once. Nothing
// may be lost, duplicated or corrupted, every counter must agree with the
// model's own account, and every chip access must be made under the page lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/modules/k472_rig.h"

namespace {

constexpr uint32_t frames_out = 1500;
constexpr uint32_t frames_in = 2500;

uint32_t wire_size(k472_chip *chip) {
    std::lock_guard<std::mutex> guard(chip->lock);
    return static_cast<uint32_t>(chip->wire.size());
}

TEST(k472_stress, ConcurrentTrafficLosesNothingAndCountersAgree) {
    kcore_reset();
    ASSERT_EQ(k472_rig_load(), "");
    k472_rig *rig = k472_rig_create();
    ASSERT_NE(rig, nullptr);
    net_device *dev = rig->dev;
    k472_chip *chip = rig->chip;
    ASSERT_EQ(kcore_netdev_open(dev), 0);

    const std::vector<uint8_t> group_a = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    const std::vector<uint8_t> group_b = {0x33, 0x33, 0x00, 0x00, 0x00, 0x01};
    const uint8_t stranger[6] = {0x02, 0x77, 0x77, 0x77, 0x77, 0x77};

    std::vector<std::vector<uint8_t>> sent;
    uint64_t sent_bytes = 0;
    for (uint32_t i = 0; i < frames_out; ++i) {
        const uint8_t peer[6] = {0x02, 0x00, 0x00, 0x00, 0x01, static_cast<uint8_t>(i)};
        sent.push_back(k472_frame(peer, 60 + (i * 131) % 1455, i));
        sent_bytes += sent.back().size();
    }
    std::vector<std::vector<uint8_t>> stored;  // wire frames the chip took, in order
    std::atomic<bool> wire_done{false}, feed_done{false};
    std::atomic<uint64_t> stats_reads{0}, filter_changes{0};
    // A lost frame or wake must fail the run, not hang it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    auto in_time = [&] { return std::chrono::steady_clock::now() < deadline; };

    kcore_run_on_processors(4, [&](uint32_t cpu) {
        switch (cpu) {
            case 0:  // the stack sends
                for (const auto &frame : sent)
                    ASSERT_EQ(kcore_netdev_xmit(dev, frame), 0);
                break;
            case 1:  // the wire ends each transmission
                while (wire_size(chip) < frames_out && in_time()) {
                    (void)k472_complete_transmit(chip, (wire_size(chip) % 7 == 3) ? 0x05 : 0x01);
                    kcore_net_run_softirqs();
                    std::this_thread::yield();
                }
                wire_done = true;
                break;
            case 2:  // frames arrive
                for (uint32_t i = 0; i < frames_in; ++i) {
                    const uint8_t *destination = k472_rig_station;
                    if (i % 5 == 1)
                        destination = group_a.data();
                    else if (i % 5 == 2)
                        destination = stranger;
                    std::vector<uint8_t> frame = k472_frame(destination, 60 + (i * 89) % 1459, i);
                    if (k472_wire_receive(chip, frame))
                        stored.push_back(std::move(frame));
                    if (i % 3 == 0)
                        std::this_thread::yield();
                }
                feed_done = true;
                break;
            default:  // someone watches the counters and changes the filter
                while ((!wire_done || !feed_done) && in_time()) {
                    (void)kcore_netdev_stats(dev);
                    ++stats_reads;
                    if (stats_reads % 16 == 0) {
                        bool both = (++filter_changes & 1) != 0;
                        kcore_netdev_set_rx_mode(
                            dev, 0,
                            both ? std::vector<std::vector<uint8_t>>{group_a, group_b}
                                 : std::vector<std::vector<uint8_t>>{group_a});
                    }
                    std::this_thread::yield();
                }
        }
    });
    EXPECT_GT(stats_reads.load(), 0u);
    EXPECT_GT(filter_changes.load(), 0u);

    // A walk takes nine frames: what is left comes in with later arrivals.
    std::vector<std::vector<uint8_t>> received = kcore_netdev_take_received(dev);
    for (uint32_t i = 0; received.size() < stored.size() + i && i < 200; ++i) {
        std::vector<uint8_t> tail = k472_frame(k472_rig_station, 60, 100000 + i);
        if (k472_wire_receive(chip, tail))
            stored.push_back(tail);
        auto more = kcore_netdev_take_received(dev);
        received.insert(received.end(), more.begin(), more.end());
    }

    EXPECT_EQ(chip->wire.size(), sent.size());
    bool wire_intact = chip->wire == sent;
    EXPECT_TRUE(wire_intact) << "frames on the wire differ from those sent";
    EXPECT_EQ(received.size(), stored.size());
    bool received_intact = received == stored;
    EXPECT_TRUE(received_intact) << "frames received differ from those stored";
    // Whether the ring overruns depends on how the host schedules the
    // threads; the overrun paths have their own cases, and here the missed
    // tally must agree with the chip's whatever it is.

    uint64_t stored_bytes = 0, group = 0;
    for (const auto &f : stored) {
        stored_bytes += f.size();
        group += (f[0] & 1) != 0 ? 1 : 0;
    }
    const net_device_stats &s = *rig->library.get_stats(dev);
    EXPECT_EQ(s.tx_packets, frames_out);
    EXPECT_EQ(s.tx_bytes, sent_bytes);
    EXPECT_EQ(s.tx_errors, 0u);
    EXPECT_EQ(s.collisions, static_cast<uint64_t>(frames_out / 7 + (frames_out % 7 > 3 ? 1 : 0)));
    EXPECT_EQ(s.rx_packets, stored.size());
    EXPECT_EQ(s.rx_bytes, stored_bytes);
    EXPECT_EQ(s.multicast, group);
    EXPECT_EQ(s.rx_missed_errors, chip->frames_missed);
    EXPECT_EQ(s.rx_errors, 0u);
    EXPECT_EQ(s.rx_length_errors, 0u);
    std::string faults;
    for (const std::string &f : chip->faults)
        faults += f + "\n";
    EXPECT_EQ(faults, "");

    k472_rig_destroy(rig);
    unload_report report = kcore_unload("K472");
    EXPECT_EQ(report.leaked_blocks, 0u);
    kcore_reset();
}

}  // namespace
