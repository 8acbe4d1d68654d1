// K472 loaded from its signed module file into the stand-in kernel core and
// run against the chip model: transmit slots and the queue, the timeout, the
// receive ring, overrun recovery, header checks, the multicast filter and the
// interrupt service.
#include <gtest/gtest.h>
#include <velto/interrupt.h>
#include <velto/io.h>

#include <cstring>

#include "tests/modules/k472_rig.h"

namespace {

// Drives the loaded driver from both ends: frames go in through the kernel core's network layer
// and come out on the chip model's wire, or arrive on that wire and are collected from the core.
// The fixture builds a fresh core, module and rig for each test, and table-driven tests do so
// again for a case that needs clean state. Disabling the interrupt line lets a test pile up chip
// events before the handler sees them; enabling it replays the interrupt. Tearing down also checks
// that the model recorded no faulty register access and that unloading leaked nothing.
const uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Joins the lines into one string, so that a failed comparison prints the recorded faults
// themselves rather than just their count.
std::string joined(const std::vector<std::string> &lines) {
    std::string out;
    for (const std::string &l : lines)
        out += l + "\n";
    return out;
}

using frames = std::vector<std::vector<uint8_t>>;

// Frame lists compared with a short account of the first difference.
::testing::AssertionResult same_frames(const frames &got, const frames &want) {
    // The common prefix is compared before the sizes, so a frame lost in the middle is reported at
    // the index where the lists diverge. The size message appears only when one list is a prefix
    // of the other.
    for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
        if (got[i] != want[i])
            return ::testing::AssertionFailure() << "frame " << i << " differs (" << got[i].size()
                                                 << " vs " << want[i].size() << " bytes)";
    }
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << got.size() << " frames, expected " << want.size();
    return ::testing::AssertionSuccess();
}

// Each test starts with the module loaded and the rig created but the device not opened, because
// some tests need a stopped chip. Tests that want traffic call open() themselves.
class k472 : public ::testing::Test {
protected:
    void SetUp() override { start(""); }

    void TearDown() override { stop(); }

    // A failed assertion here leaves only this helper, with rig still null if loading or creation
    // failed, so a later stop() has nothing to undo. Since start() overwrites rig, a running rig
    // must go through stop() first.
    void start(const std::string &arguments) {
        kcore_reset();
        ASSERT_EQ(k472_rig_load(arguments), "");
        rig = k472_rig_create();
        ASSERT_NE(rig, nullptr);
        dev = rig->dev;
        ei = rig->ei;
        chip = rig->chip;
    }

    void stop() {
        if (rig == nullptr)
            return;
        // The faults are read while the rig still exists, and the rig goes before the module whose
        // library it uses. This check makes every test that ends here also a test of the driver's
        // register access.
        EXPECT_EQ(joined(chip->faults), "");
        k472_rig_destroy(rig);
        // Clearing the pointer lets a test call stop() in its loop and still have TearDown() run
        // afterwards without destroying the rig twice.
        rig = nullptr;
        unload_report report = kcore_unload("K472");
        EXPECT_EQ(report.error, 0);
        EXPECT_EQ(report.leaked_blocks, 0u);
        kcore_reset();
    }

    void open() { ASSERT_EQ(kcore_netdev_open(dev), 0); }

    void send(const std::vector<uint8_t> &frame) { ASSERT_EQ(kcore_netdev_xmit(dev, frame), 0); }

    // Ends the transmission in progress, then runs the softirqs so that a queue woken by the
    // interrupt hands over its waiting frames before the caller looks. Returns false when nothing
    // was being sent.
    bool complete(uint8_t status = 0x01) {
        bool done = k472_complete_transmit(chip, status);
        kcore_net_run_softirqs();
        return done;
    }

    // The result tells whether the chip stored the frame, not whether the driver delivered it: a
    // frame with a FIFO overrun is stored and still never reaches the stack.
    bool arrive(const std::vector<uint8_t> &frame, const k472_rx_fault &fault = {}) {
        return k472_wire_receive(chip, frame, fault);
    }

    std::vector<uint8_t> to_us(uint32_t length, uint32_t seed) {
        return k472_frame(k472_rig_station, length, seed);
    }

    // Goes through the driver's get_stats, which on a running chip also adds the chip's error
    // tallies and thereby clears them. Tests that read dev->stats directly see the counters
    // without that step.
    const net_device_stats &stats() { return *rig->library.get_stats(dev); }

    bool stopped() { return netif_tx_queue_stopped(netdev_get_tx_queue(dev, 0)); }

    // The three pointers below are shortcuts into this rig. They change with each start(), so a
    // test that restarts must not keep copies from before.
    k472_rig *rig = nullptr;
    net_device *dev = nullptr;
    ei_device *ei = nullptr;
    k472_chip *chip = nullptr;
};

TEST_F(k472, ParameterSetsTheMessageClassesAndTheBannerOnce) {
    loaded_module *m = kcore_find_module("K472");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(kcore_modinfo(m, "description"), "Ostrel Semiconductor K472 core driver");
    EXPECT_EQ(kcore_modinfo(m, "parmtype"), "msg_enable:int");
    EXPECT_EQ(kcore_modinfo(m, "parm"),
              "msg_enable:Debug message level (see velto/netdevice.h for bitmap)");
    struct Case {
        const char *argument;
        uint32_t classes;
        bool banner;
    };
    // A value n from 0 to 31 enables the n lowest classes: 31 gives 0x7fffffff and 1 gives 0x1.
    // Values outside that range, here -1 and 32, fall back to 0xc3. The banner is expected exactly
    // where bit 0 is set.
    const Case cases[] = {{"msg_enable=-1", 0xc3, true},       {"msg_enable=32", 0xc3, true},
                          {"msg_enable=31", 0x7fffffff, true}, {"msg_enable=1", 0x1, true},
                          {"msg_enable=0", 0, false},          {"", 0, false}};
    for (const Case &c : cases) {
        stop();
        start(c.argument);
        EXPECT_EQ(ei->msg_enable, c.classes) << c.argument;
        // A second device logs no second banner.
        net_device *second = rig->library.alloc(0);
        ASSERT_NE(second, nullptr);
        free_netdev(second);
        uint32_t banners = 0;
        // The count covers the rig's own device and the second one, so a banner printed per device
        // would show up as two.
        for (const log_record &r : kcore_log())
            banners += r.text.find("K472 controller library") != std::string::npos ? 1 : 0;
        EXPECT_EQ(banners, c.banner ? 1u : 0u) << c.argument;
        EXPECT_EQ(dev->netdev_ops, rig->library.ops);
        EXPECT_STREQ(dev->name, "eth0");
    }
}

TEST_F(k472, FramesGoOutInOrderPaddedTo60) {
    open();
    // The lengths sit on both sides of the 60-byte minimum, from a bare 14-byte Ethernet header to
    // a full 1514-byte frame.
    const uint32_t lengths[] = {59, 60, 14, 100, 1514};
    std::vector<std::vector<uint8_t>> sent;
    for (uint32_t i = 0; i < 5; ++i) {
        sent.push_back(to_us(lengths[i], i));
        send(sent.back());
        EXPECT_TRUE(complete()) << lengths[i];
    }
    ASSERT_EQ(chip->wire.size(), 5u);
    uint64_t bytes = 0;
    for (uint32_t i = 0; i < 5; ++i) {
        std::vector<uint8_t> expected = sent[i];
        // The padding must be zeros, not leftover memory, and it counts as sent: the expected
        // total is 60 + 60 + 60 + 100 + 1514 = 1794 bytes.
        if (expected.size() < 60)
            expected.resize(60, 0);
        EXPECT_EQ(chip->wire[i], expected) << lengths[i];
        bytes += expected.size();
    }
    EXPECT_EQ(stats().tx_packets, 5u);
    EXPECT_EQ(stats().tx_bytes, bytes);
    EXPECT_EQ(stats().tx_errors, 0u);
    EXPECT_FALSE(stopped());
}

TEST_F(k472, ThirdFrameIsRefusedWhileBothSlotsAreTakenAndGoesOutAfterTheWake) {
    open();
    std::vector<uint8_t> a = to_us(200, 1), b = to_us(300, 2), c = to_us(400, 3);
    send(a);
    send(b);
    // The first slot's length has been replaced by -1, which marks it as being transmitted, while
    // the second still holds its frame's length, 300, and waits its turn.
    EXPECT_EQ(ei->tx1, -1);
    EXPECT_EQ(ei->tx2, 300);
    EXPECT_TRUE(stopped());

    // Straight to the driver, past the stopped queue: busy, and the packet
    // stays with the caller.
    sk_buff *skb = __netdev_alloc_skb(dev, 100, GFP_KERNEL);
    std::memcpy(skb_put(skb, 100), c.data(), 100);
    // The refusal is counted as a transmit error. Since the driver did not take the packet, the
    // test has to free it below.
    EXPECT_EQ(rig->library.start_xmit(skb, dev), NETDEV_TX_BUSY);
    EXPECT_EQ(dev->stats.tx_errors, 1u);
    EXPECT_TRUE(stopped());
    consume_skb(skb);

    // Through the layer it waits for the wake.
    send(c);
    EXPECT_EQ(kcore_netdev_backlog(dev), 1u);
    // Ending the first frame frees a slot and wakes the queue, and the softirq run inside
    // complete() moves c into that slot, so the backlog is empty at once. Two more completions
    // send b and c, and a fourth finds nothing.
    EXPECT_TRUE(complete());
    EXPECT_EQ(kcore_netdev_backlog(dev), 0u);
    EXPECT_TRUE(complete());
    EXPECT_TRUE(complete());
    EXPECT_FALSE(complete());
    EXPECT_TRUE(same_frames(chip->wire, {a, b, c}));
    EXPECT_EQ(stats().tx_packets, 3u);
    EXPECT_EQ(stats().tx_bytes, 200u + 300u + 400u);  // the refused one counted none
    EXPECT_FALSE(stopped());
}

TEST_F(k472, WatchdogTimeoutResetsTheChipAndWakesTheQueue) {
    open();
    // The timeout message is debug output and stays silent until its call site is enabled; the
    // result 1 confirms that exactly one site matched.
    ASSERT_EQ(kcore_dynamic_debug("K472", "__ei_tx_timeout", true), 1u);
    send(to_us(100, 1));
    send(to_us(100, 2));
    ASSERT_TRUE(stopped());
    // The watchdog must fire only when more than 50 jiffies have passed: at 50 nothing happens,
    // and the next one triggers the reset, which is why the message says t=51.
    kcore_jiffies_advance(50);
    EXPECT_EQ(rig->resets, 0u);
    kcore_jiffies_advance(1);
    EXPECT_EQ(rig->resets, 1u);
    EXPECT_EQ(dev->stats.tx_errors, 1u);
    EXPECT_EQ(ei->interface_num & 1, 1);  // nothing ever sent, no interrupt pending
    EXPECT_TRUE(kcore_log_contains("Tx timed out, cable problem? TSR= 0, ISR= 0, t=51"));
    EXPECT_FALSE(stopped());
    // The chip is running again: a new frame goes out.
    std::vector<uint8_t> after = to_us(80, 3);
    send(after);
    EXPECT_TRUE(complete());
    // The two frames caught by the timeout are dropped by the reset and not sent late, so the wire
    // holds only the new one.
    EXPECT_TRUE(same_frames(chip->wire, {after}));
}

TEST_F(k472, FramesComeInIntactAcrossTheRingWrap) {
    open();
    frames sent;
    uint64_t bytes = 0;
    uint32_t pages = 0;
    for (uint32_t i = 0; i < 40; ++i) {
        sent.push_back(to_us(60 + (i * 397) % 1459, i));
        bytes += sent.back().size();
        // The chip stores four header bytes before each frame and uses whole 256-byte pages. A
        // 60-byte frame takes 64 / 256 + 1 = 1 page, and a 457-byte one takes 461 / 256 + 1 = 2.
        pages += static_cast<uint32_t>((sent.back().size() + 4) / 256 + 1);
        ASSERT_TRUE(arrive(sent.back())) << i;
    }
    ASSERT_GT(pages, 2u * (k472_rig_stop - k472_rig_rx_start));  // wrapped twice or more
    EXPECT_TRUE(same_frames(kcore_netdev_take_received(dev), sent));
    EXPECT_EQ(stats().rx_packets, 40u);
    EXPECT_EQ(stats().rx_bytes, bytes);
    EXPECT_EQ(stats().rx_errors, 0u);
}

TEST_F(k472, OneWalkTakesNineFrames) {
    open();
    frames sent;
    // With the line disabled all ten frames gather in the ring, so that a single interrupt finds
    // them together. Otherwise each arrival would be served on its own and the limit would not
    // show.
    disable_irq(k472_rig_irq);
    for (uint32_t i = 0; i < 10; ++i) {
        sent.push_back(to_us(60, i));
        ASSERT_TRUE(arrive(sent.back()));
    }
    enable_irq(k472_rig_irq);  // replays the interrupt raised meanwhile
    auto first = kcore_netdev_take_received(dev);
    ASSERT_EQ(first.size(), 9u);
    // The receive bits are already acknowledged although the tenth frame is still in the ring.
    // Nothing will raise the interrupt for it again, so it comes in with the next arrival.
    EXPECT_EQ(chip->isr & 0x05, 0);
    sent.push_back(to_us(61, 10));
    ASSERT_TRUE(arrive(sent.back()));
    auto rest = kcore_netdev_take_received(dev);
    first.insert(first.end(), rest.begin(), rest.end());
    EXPECT_TRUE(same_frames(first, sent));
}

TEST_F(k472, RingFullNeverOverwritesUnreadFrames) {
    open();
    // Thirteen four-page frames fill the 52-page ring exactly, so the next
    // read page comes back to the ring's start.
    for (uint32_t i = 0; i < 13; ++i)
        ASSERT_TRUE(arrive(to_us(1000, i)));
    ASSERT_EQ(kcore_netdev_take_received(dev).size(), 13u);
    // The boundary trails the next page to read by one. With reading back at the ring's first
    // page, it wraps to the last page instead of falling below the ring.
    EXPECT_EQ(ei->current_page, k472_rig_rx_start);
    EXPECT_EQ(chip->boundary, k472_rig_stop - 1);

    disable_irq(k472_rig_irq);
    std::vector<std::vector<uint8_t>> stored;
    for (uint32_t i = 100; i < 114; ++i) {
        std::vector<uint8_t> f = to_us(1000, i);
        if (arrive(f))
            stored.push_back(f);
    }
    // One page stays unused to tell a full ring from an empty one. Twelve frames of four pages
    // take 48 of the 51 pages, and the three left cannot hold a thirteenth.
    EXPECT_EQ(stored.size(), 12u);  // 51 free pages
    enable_irq(k472_rig_irq);
    // A walk takes nine; the next arrival brings in the rest.
    stored.push_back(to_us(60, 200));
    ASSERT_TRUE(arrive(stored.back()));
    EXPECT_TRUE(same_frames(kcore_netdev_take_received(dev), stored));
    // Each of the two refused frames counts as missed, but together they form a single overrun.
    EXPECT_EQ(stats().rx_missed_errors, 2u);
    EXPECT_EQ(stats().rx_over_errors, 1u);
}

// Recovering from an overrun interrupts the transmitter. A frame that was still going out must be
// started again, while one that had already finished must not be, or the peer would receive it
// twice.
TEST_F(k472, OverrunRecoverySendsTheFrameInFlightExactlyOnce) {
    struct Case {
        const char *what;
        bool finished_before_recovery;
    };
    const Case cases[] = {{"still sending", false}, {"finished", true}};
    for (const Case &c : cases) {
        stop();
        start("");
        open();
        std::vector<uint8_t> frame = to_us(300, 7);
        send(frame);
        disable_irq(k472_rig_irq);
        // With the line disabled the driver has not yet learned of this completion, so recovery
        // itself must recognise that the frame is done.
        if (c.finished_before_recovery)
            ASSERT_TRUE(k472_complete_transmit(chip, 0x01));
        std::vector<std::vector<uint8_t>> stored;
        // Frames of three pages each arrive until the chip refuses one, which is the overrun. The
        // limit of 100 only ends the loop if no refusal ever comes.
        for (uint32_t i = 0; stored.size() < 100; ++i) {
            std::vector<uint8_t> f = to_us(700, i);
            if (!arrive(f))
                break;
            stored.push_back(f);
        }
        enable_irq(k472_rig_irq);
        stored.push_back(to_us(60, 200));
        ASSERT_TRUE(arrive(stored.back())) << c.what;
        EXPECT_EQ(stats().rx_over_errors, 1u) << c.what;
        // The unfinished frame was restarted and can be completed once more; the finished one left
        // nothing to complete. In both cases the wire ends up with exactly one copy.
        EXPECT_EQ(k472_complete_transmit(chip, 0x01), !c.finished_before_recovery) << c.what;
        EXPECT_FALSE(k472_complete_transmit(chip, 0x01)) << c.what;
        EXPECT_TRUE(same_frames(chip->wire, {frame})) << c.what;
        EXPECT_EQ(stats().tx_packets, 1u) << c.what;
        EXPECT_TRUE(same_frames(kcore_netdev_take_received(dev), stored)) << c.what;
        EXPECT_EQ(chip->tx_config, 0x00) << c.what;  // out of loopback again
    }
}

TEST_F(k472, ReceiveHeadersAreCheckedAndTheRingResynchronises) {
    struct Case {
        const char *what;
        uint32_t length;    // of the first frame
        int next_shift;     // added to the header's next page (0: untouched)
        bool move_current;  // the chip's current page follows the header
        bool delivered;     // the first frame reaches netif_rx
        uint64_t rx_errors, length_errors;
    };
    // The count in the header is the frame length plus four, and 64 to 1522 is accepted, so 59
    // gives 63 and fails while 1518 gives 1522 and passes. A wrong length costs only that frame. A
    // next page that cannot be right makes the driver jump to the chip's current page, which also
    // discards the second frame.
    const Case cases[] = {
        {"count 63 is too short", 59, 0, false, false, 1, 1},
        {"count 64 is a 60-byte frame", 60, 0, false, true, 0, 0},
        {"count 1522 is the longest", 1518, 0, false, true, 0, 0},
        {"count 1523 is too long", 1519, 0, false, false, 1, 1},
        {"next one past the expected page", 100, 1, true, true, 0, 0},
        {"next two past: resynchronised", 100, 2, false, false, 1, 0},
        {"next a ring below: resynchronised", 100, -52, false, false, 1, 0},
    };
    for (const Case &c : cases) {
        stop();
        start("");
        open();
        std::vector<uint8_t> first = to_us(c.length, 1), second = to_us(90, 2);
        disable_irq(k472_rig_irq);
        ASSERT_TRUE(arrive(first)) << c.what;
        // The first frame begins at the ring's first page, and byte 1 of its header holds the page
        // where the next frame starts. The header is altered before the line is enabled, so the
        // driver meets only the changed value.
        uint8_t next = chip->memory[k472_rig_rx_start * 256 + 1];
        if (c.next_shift != 0) {
            next = static_cast<uint8_t>(next + c.next_shift);
            k472_poke(chip, k472_rig_rx_start, 1, {next});
        }
        // When the driver follows the shifted page, the chip's write position has to match it.
        // Otherwise the walk would go on into pages where no frame was stored.
        if (c.move_current)
            k472_set_current(chip, next, 0);
        else
            ASSERT_TRUE(arrive(second)) << c.what;
        enable_irq(k472_rig_irq);
        auto got = kcore_netdev_take_received(dev);
        std::vector<std::vector<uint8_t>> expected;
        if (c.delivered)
            expected.push_back(first);
        if (c.next_shift == 0)
            expected.push_back(second);
        EXPECT_TRUE(same_frames(got, expected)) << c.what;
        EXPECT_EQ(dev->stats.rx_errors, c.rx_errors) << c.what;
        EXPECT_EQ(dev->stats.rx_length_errors, c.length_errors) << c.what;
        // Whatever the header said, the boundary stays inside the ring and
        // frames that follow come in.
        EXPECT_GE(chip->boundary, k472_rig_rx_start) << c.what;
        EXPECT_LT(chip->boundary, k472_rig_stop) << c.what;
        std::vector<uint8_t> later = to_us(120, 3);
        ASSERT_TRUE(arrive(later)) << c.what;
        EXPECT_TRUE(same_frames(kcore_netdev_take_received(dev), {later})) << c.what;
    }
}

TEST_F(k472, BadReceiveStatusesAreCounted) {
    open();
    ASSERT_TRUE(arrive(to_us(100, 1), {.fifo_overrun = true}));
    EXPECT_FALSE(arrive(to_us(100, 2), {.crc_error = true}));
    EXPECT_FALSE(arrive(to_us(100, 3), {.crc_error = true}));
    EXPECT_FALSE(arrive(to_us(100, 4), {.alignment_error = true}));
    EXPECT_TRUE(kcore_netdev_take_received(dev).empty());
    // Only the frame with the FIFO overrun was stored and then rejected by the driver. The CRC and
    // alignment failures never entered the ring and reach the statistics through the chip's
    // tallies, so they do not add to rx_errors.
    EXPECT_EQ(stats().rx_errors, 1u);
    EXPECT_EQ(stats().rx_fifo_errors, 1u);
    EXPECT_EQ(stats().rx_crc_errors, 2u);
    EXPECT_EQ(stats().rx_frame_errors, 1u);
    EXPECT_EQ(chip->tally_crc, 0);  // the tallies clear on read
    // A second read finds the tallies at zero and must still report the total gathered so far.
    EXPECT_EQ(stats().rx_crc_errors, 2u);
}

TEST_F(k472, FrameWithoutAPacketBufferStaysInTheRing) {
    open();
    std::vector<uint8_t> first = to_us(200, 1), second = to_us(300, 2);
    disable_irq(k472_rig_irq);
    ASSERT_TRUE(arrive(first));
    // The failure is armed after the arrival and before the line is enabled, so it hits the buffer
    // allocation of the receive walk that the replayed interrupt runs.
    kcore_fail_allocation(0);
    enable_irq(k472_rig_irq);
    kcore_cancel_allocation_failure();
    EXPECT_TRUE(kcore_netdev_take_received(dev).empty());
    EXPECT_EQ(dev->stats.rx_dropped, 1u);
    // The boundary has not moved, so the chip cannot reuse the frame's page and the next arrival
    // delivers both frames in order.
    EXPECT_EQ(chip->boundary, k472_rig_stop - 1);  // not freed
    ASSERT_TRUE(arrive(second));
    EXPECT_TRUE(same_frames(kcore_netdev_take_received(dev), {first, second}));
}

TEST_F(k472, StatisticsLeaveAStoppedChipAlone) {
    // The device has not been opened here. Reading a tally clears it, so the value 3 surviving the
    // call shows that the registers were not touched.
    chip->tally_crc = 3;
    EXPECT_EQ(stats().rx_crc_errors, 0u);
    EXPECT_EQ(chip->tally_crc, 3);
}

TEST_F(k472, MulticastHashIsAcceptedByTheChipsOwnFilter) {
    open();
    const std::vector<uint8_t> ipv4_all = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    const std::vector<uint8_t> ipv6_all = {0x33, 0x33, 0x00, 0x00, 0x00, 0x01};
    kcore_netdev_set_rx_mode(dev, 0, {ipv4_all, ipv6_all});
    // Each address selects one of 64 filter bits. The two set here are bit 7 of byte 3, position
    // 31, and bit 6 of byte 7, position 62.
    const uint8_t expected[8] = {0, 0, 0, 0x80, 0, 0, 0, 0x40};
    EXPECT_EQ(std::memcmp(ei->mcfilter, expected, 8), 0);
    EXPECT_EQ(std::memcmp(chip->filter, expected, 8), 0);
    EXPECT_EQ(chip->rx_config, 0x0c);

    // Random group addresses: every one the driver loads, the chip accepts.
    std::vector<std::vector<uint8_t>> group;
    uint8_t seed[6] = {0x01, 0x11, 0x22, 0x33, 0x44, 0x55};
    for (uint32_t i = 0; i < 12; ++i) {
        seed[5] = static_cast<uint8_t>(i * 37);
        seed[4] = static_cast<uint8_t>(i * 11);
        group.emplace_back(seed, seed + 6);
    }
    kcore_netdev_set_rx_mode(dev, 0, group);
    for (const auto &a : group)
        EXPECT_TRUE(arrive(k472_frame(a.data(), 64, 1)));
    // One whose hash bit nobody set is filtered out.
    for (uint32_t i = 0; i < 256; ++i) {
        uint8_t other[6] = {0x01, 0x99, 0x00, 0x00, 0x00, static_cast<uint8_t>(i)};
        uint32_t byte = 0, bit = 0;
        k472_hash_position(other, &byte, &bit);
        if (((chip->filter[byte] >> bit) & 1) == 0) {
            EXPECT_FALSE(arrive(k472_frame(other, 64, 2)));
            break;
        }
    }
    EXPECT_EQ(kcore_netdev_take_received(dev).size(), group.size());
    EXPECT_EQ(stats().multicast, group.size());

    struct Case {
        uint32_t flags;
        std::vector<std::vector<uint8_t>> list;
        uint8_t filter_byte;
        uint8_t rx_config;
    };
    // Both promiscuous and all-multicast mode open every hash bit; promiscuous mode also sets 0x10
    // in the receive configuration. With no flags and an empty list, the filter is cleared and
    // 0x08 is absent.
    const Case modes[] = {
        {IFF_PROMISC, {}, 0xff, 0x1c}, {IFF_ALLMULTI, {}, 0xff, 0x0c}, {0, {}, 0x00, 0x04}};
    for (const Case &m : modes) {
        kcore_netdev_set_rx_mode(dev, m.flags, m.list);
        for (uint32_t i = 0; i < 8; ++i)
            EXPECT_EQ(chip->filter[i], m.filter_byte) << m.flags;
        EXPECT_EQ(chip->rx_config, m.rx_config) << m.flags;
    }
    kcore_netdev_set_rx_mode(dev, IFF_PROMISC, {});
    const uint8_t stranger[6] = {0x02, 0x12, 0x34, 0x56, 0x78, 0x9a};
    EXPECT_TRUE(arrive(k472_frame(stranger, 64, 3)));
    EXPECT_TRUE(arrive(k472_frame(broadcast, 64, 4)));
}

TEST_F(k472, FilterChangeNarrowsReceptionOnlyOnARunningChip) {
    struct Case {
        bool running;
        std::vector<uint8_t> first_writes;  // offset, value pairs on page 0
    };
    // The stopped case must come first, since the loop opens the device and never closes it. On a
    // running chip, reception is cut to 0x04 before the filter is touched, so frames are not
    // matched against a half-written filter.
    const Case cases[] = {{false, {0x00, 0x60}}, {true, {0x0c, 0x04, 0x00, 0x60}}};
    for (const Case &c : cases) {
        if (c.running)
            open();
        chip->writes.clear();
        chip->record_writes = true;
        // The operation is called without the page lock held, so it has to take the lock itself,
        // or the fault check in stop() would fail.
        rig->library.ops->ndo_set_rx_mode(dev);
        chip->record_writes = false;
        ASSERT_GE(chip->writes.size(), c.first_writes.size() / 2) << c.running;
        for (size_t i = 0; i < c.first_writes.size() / 2; ++i) {
            EXPECT_EQ(chip->writes[i].page, 0) << c.running;
            EXPECT_EQ(chip->writes[i].offset, c.first_writes[2 * i]) << c.running;
            EXPECT_EQ(chip->writes[i].value, c.first_writes[2 * i + 1]) << c.running;
        }
    }
}

TEST_F(k472, InterruptServiceEdges) {
    open();
    // Nothing pending: not ours, nothing counted.
    net_device_stats before = dev->stats;
    EXPECT_EQ(rig->library.interrupt(k472_rig_irq, dev), IRQ_NONE);
    EXPECT_EQ(std::memcmp(&before, &dev->stats, sizeof before), 0);

    // Refused while the transmit path owns the chip; the missed-frame tally
    // read for the message is kept.
    chip->tally_missed = 5;
    ei->irqlock = 1;
    EXPECT_EQ(rig->library.interrupt(k472_rig_irq, dev), IRQ_NONE);
    ei->irqlock = 0;
    EXPECT_TRUE(kcore_log_contains("Interrupted while interrupts are masked! isr= 0 imr=0x5"));
    EXPECT_EQ(stats().rx_missed_errors, 5u);
}

TEST_F(k472, TooMuchWorkIsAcknowledgedWhateverTheMessageSetting) {
    struct Case {
        uint32_t classes;
        bool warning;
    };
    const Case cases[] = {{0, false}, {1u << NETIF_MSG_INTR_BIT, true}};
    for (const Case &c : cases) {
        stop();
        start("");
        open();
        ei->msg_enable = c.classes;
        {
            std::lock_guard<std::mutex> guard(chip->lock);
            chip->stuck_bits = 0x20;
            chip->stuck_acks = 11;  // one pass after another finds it again
        }
        // The current page is passed back unchanged, so no frame appears and only the 0x20 bit is
        // raised. The model's lock has been released before this point.
        k472_set_current(chip, chip->current, 0x20);
        // The final acknowledgement must not depend on whether the warning is enabled. A bit left
        // pending would keep the interrupt output raised, and later events could not produce a new
        // interrupt.
        EXPECT_EQ(chip->isr, 0) << c.classes;
        EXPECT_EQ(kcore_log_contains("Too much work at interrupt, status 0x20"), c.warning);
        // The output can rise again: the next frame is served.
        ASSERT_TRUE(arrive(to_us(60, 1)));
        EXPECT_EQ(kcore_netdev_take_received(dev).size(), 1u) << c.classes;
    }
}

TEST_F(k472, TransmitStatusesReachTheCounters) {
    struct Case {
        uint8_t status;
        uint64_t packets, errors, collisions, aborted, carrier;
    };
    // Success with the 0x04 bit adds one collision. An abort counts as an error with 16 collisions
    // and no packet, and 0x10 on top of it adds a carrier error.
    const Case cases[] = {
        {0x01, 1, 0, 0, 0, 0},
        {0x05, 1, 0, 1, 0, 0},
        {0x08, 0, 1, 16, 1, 0},  // aborted after excess collisions: slot freed
        {0x18, 0, 1, 16, 1, 1},
    };
    for (const Case &c : cases) {
        stop();
        start("");
        open();
        send(to_us(100, 1));
        ASSERT_TRUE(complete(c.status));
        EXPECT_EQ(dev->stats.tx_packets, c.packets) << int{c.status};
        EXPECT_EQ(dev->stats.tx_errors, c.errors) << int{c.status};
        EXPECT_EQ(dev->stats.collisions, c.collisions) << int{c.status};
        EXPECT_EQ(dev->stats.tx_aborted_errors, c.aborted) << int{c.status};
        EXPECT_EQ(dev->stats.tx_carrier_errors, c.carrier) << int{c.status};
        // A failed transmission must free its slot just like a successful one, or the queue would
        // lose half its capacity for good.
        EXPECT_EQ(ei->tx1, 0) << int{c.status};
        EXPECT_EQ(ei->txing, 0) << int{c.status};
    }
}

TEST_F(k472, FinishedSlotWithAStaleLastStartIsStillFreed) {
    open();
    send(to_us(100, 1));
    // This overwrites the driver's record of which slot started last with a meaningless value. The
    // completion must log it and still free the slot found in transmission, shown by tx1=-1.
    ei->lasttx = 20;
    ASSERT_TRUE(complete());
    EXPECT_TRUE(kcore_log_contains("k472-rig: bogus last_tx_buffer 20, tx1=-1"));
    EXPECT_EQ(ei->tx1, 0);
    send(to_us(100, 2));
    EXPECT_TRUE(complete());
    EXPECT_EQ(chip->wire.size(), 2u);
}

TEST_F(k472, InitialisationProgramsTheDataPathAndStation) {
    struct Case {
        bool word16, bigendian;
        uint8_t data_config;
    };
    // Word width adds 0x01 to the base 0x48, and big-endian order adds 0x02, but only together
    // with word width: byte order means nothing on an 8-bit path, so the second case stays at
    // 0x48.
    const Case cases[] = {
        {false, false, 0x48}, {false, true, 0x48}, {true, false, 0x49}, {true, true, 0x4b}};
    for (const Case &c : cases) {
        ei->word16 = c.word16;
        ei->bigendian = c.bigendian;
        // Unlike the device operations, init expects its caller to hold the page lock. The second
        // argument 0 programs the chip but leaves it stopped.
        rt_spin_lock(&ei->page_lock);
        rig->library.init(dev, 0);
        rt_spin_unlock(&ei->page_lock);
        EXPECT_EQ(chip->data_config, c.data_config) << c.word16 << c.bigendian;
    }
    EXPECT_EQ(std::memcmp(chip->station, k472_rig_station, 6), 0);
    EXPECT_EQ(chip->rx_config, 0x20);  // monitor: a stopped chip stores nothing
    EXPECT_EQ(chip->tx_config, 0x02);
    EXPECT_EQ(chip->imr, 0);
    EXPECT_EQ(chip->boundary, k472_rig_stop - 1);
    EXPECT_EQ(chip->current, k472_rig_rx_start);
    EXPECT_FALSE(arrive(to_us(60, 1)));
}

TEST_F(k472, PollServesTheChipWithTheLineDisabled) {
    open();
    disable_irq(k472_rig_irq);
    ASSERT_TRUE(arrive(to_us(64, 1)));
    rig->library.poll(dev);
    EXPECT_EQ(kcore_netdev_take_received(dev).size(), 1u);
    // Poll may disable and enable the line around its work, but it must do so in balance: the
    // depth is still the 1 from this test's own disable_irq().
    EXPECT_EQ(kcore_irq_state_of(k472_rig_irq).depth, 1u);
    enable_irq(k472_rig_irq);  // the replayed interrupt finds nothing to do
    EXPECT_EQ(kcore_irq_state_of(k472_rig_irq).depth, 0u);
    EXPECT_TRUE(kcore_netdev_take_received(dev).empty());
}

// Proves that the model notices wrong accesses, on which the fault check in stop() depends. One
// read breaks two rules at once, and the faults are cleared because stop() would otherwise fail
// this test.
TEST_F(k472, ChipModelFlagsUnlockedAndWriteOnlyAccess) {
    (void)inb_p(k472_rig_base + 0x01);
    ASSERT_EQ(chip->faults.size(), 2u);
    EXPECT_NE(chip->faults[0].find("without the page lock"), std::string::npos);
    EXPECT_NE(chip->faults[1].find("write-only register 0x1"), std::string::npos);
    chip->faults.clear();
}

}  // namespace
