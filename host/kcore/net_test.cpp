// The stand-in's network layer and interrupt lines on their own, with a
// driver written here: names, the transmit queue's stop, wake and requeue,
// the watchdog, packet-buffer bounds, and line disables that nest and replay.
#include <gtest/gtest.h>
#include <velto/interrupt.h>

#include <cstring>

#include "host/kcore/kcore.h"
#include "host/kcore/kcore_net.h"

namespace {

// A driver that takes frames into a list, refuses while `busy` is set and
// stops its queue when told to.
struct fake_driver {
    // Filled by fake_xmit for accepted frames only, so a refused frame leaves no trace here.
    std::vector<uint32_t> taken;  // lengths, in order
    // Counts down by one for each refusal: a value of 1 turns away one frame and accepts the next.
    int busy = 0;                 // refusals left
    bool stop_after_each = false;
    uint32_t timeouts = 0;
};
// The device callbacks carry no test context, so they reach the running fixture's state through
// this pointer. It must be set before a device can transmit or time out.
fake_driver *driver = nullptr;

// Ownership follows the return value: on NETDEV_TX_BUSY the buffer is left untouched and stays
// with the caller, which offers it again, while on NETDEV_TX_OK it has been consumed here.
netdev_tx_t fake_xmit(sk_buff *skb, net_device *dev) {
    if (driver->busy > 0) {
        --driver->busy;
        return NETDEV_TX_BUSY;
    }
    // The length has to be read before consume_skb gives the buffer up.
    driver->taken.push_back(skb->len);
    consume_skb(skb);
    if (driver->stop_after_each)
        netif_stop_queue(dev);
    return NETDEV_TX_OK;
}

// Waking the queue is what lets the watchdog test find it running again after the timeout.
void fake_timeout(net_device *dev, u32) {
    ++driver->timeouts;
    netif_wake_queue(dev);
}

constexpr net_device_ops fake_ops = {.ndo_start_xmit = fake_xmit, .ndo_tx_timeout = fake_timeout};

// Passed to alloc_netdev_mqs as the setup callback. The Ethernet defaults go in first, so the
// driver's own settings are not overwritten by them.
void fake_setup(net_device *dev) {
    ether_setup(dev);
    dev->netdev_ops = &fake_ops;
    dev->watchdog_timeo = 5;
}

class net_layer : public ::testing::Test {
protected:
    void SetUp() override {
        kcore_reset();
        driver = &state;
    }
    void TearDown() override {
        // Unregistering comes before freeing. A test that removes a device itself must also erase
        // it from this list, or it would be released twice.
        for (net_device *dev : devices) {
            unregister_netdev(dev);
            free_netdev(dev);
        }
        // Checked between the freeing loop and the reset, so it sees what the test really left
        // behind.
        EXPECT_EQ(kcore_memory_of("").live_blocks, 0u);
        kcore_reset();
        driver = nullptr;
    }

    // Uses EXPECT rather than ASSERT because a fatal assertion returns void, which a function with
    // a return value cannot do.
    net_device *add(const char *name) {
        net_device *dev = alloc_netdev_mqs(0, name, NET_NAME_ENUM, fake_setup, 1, 1);
        EXPECT_NE(dev, nullptr);
        EXPECT_EQ(register_netdev(dev), 0);
        devices.push_back(dev);
        return dev;
    }

    fake_driver state;
    std::vector<net_device *> devices;
};

TEST_F(net_layer, NumberedNamesTakeTheLowestFreeNumber) {
    add("fake%d");
    add("fake%d");
    net_device *third = add("fake%d");
    EXPECT_EQ(kcore_netdev_names(), (std::vector<std::string>{"fake0", "fake1", "fake2"}));
    unregister_netdev(devices[1]);
    free_netdev(devices[1]);
    // With fake1 gone the numbers 0 and 2 are in use, so the next device gets 1 and not 3.
    devices.erase(devices.begin() + 1);
    add("fake%d");
    EXPECT_STREQ(devices.back()->name, "fake1");
    // A fixed name is not renumbered on a clash. Registration fails and the device still belongs
    // to the test, which frees it without unregistering it.
    net_device *same = alloc_netdev_mqs(0, "fake2", NET_NAME_ENUM, fake_setup, 1, 1);
    EXPECT_EQ(register_netdev(same), -EEXIST);
    free_netdev(same);
    EXPECT_STREQ(third->name, "fake2");
}

TEST_F(net_layer, QueueKeepsOrderThroughStopBusyAndWake) {
    net_device *dev = add("fake%d");
    EXPECT_EQ(kcore_netdev_xmit(dev, std::vector<uint8_t>(60)), -ENETDOWN);
    ASSERT_EQ(kcore_netdev_open(dev), 0);
    state.stop_after_each = true;
    // The frame of 60 bytes is taken and stops the queue. Those of 61 to 64 still return 0 but
    // wait, which makes the backlog of four.
    for (uint32_t length = 60; length < 65; ++length)
        ASSERT_EQ(kcore_netdev_xmit(dev, std::vector<uint8_t>(length)), 0);
    EXPECT_EQ(state.taken, std::vector<uint32_t>{60});
    EXPECT_EQ(kcore_netdev_backlog(dev), 4u);

    // A busy driver gets the same frame back first after the next wake.
    state.stop_after_each = false;
    // The wake offers the 61-byte frame, the driver refuses it, and it goes back to the head. The
    // backlog stays at four until a second wake, and the order survives.
    state.busy = 1;
    netif_wake_queue(dev);
    kcore_net_run_softirqs();
    EXPECT_EQ(state.taken, std::vector<uint32_t>{60});
    EXPECT_EQ(kcore_netdev_backlog(dev), 4u);
    netif_wake_queue(dev);
    kcore_net_run_softirqs();
    EXPECT_EQ(state.taken, (std::vector<uint32_t>{60, 61, 62, 63, 64}));
    EXPECT_EQ(kcore_netdev_backlog(dev), 0u);
}

TEST_F(net_layer, WatchdogFiresOnlyForAQueueStoppedTooLong) {
    net_device *dev = add("fake%d");
    ASSERT_EQ(kcore_netdev_open(dev), 0);
    kcore_jiffies_advance(100);  // running, queue not stopped
    EXPECT_EQ(state.timeouts, 0u);
    netdev_queue *queue = netdev_get_tx_queue(dev, 0);
    // Stamps the queue at tick 100, so the wait is counted from here and not from an earlier time.
    txq_trans_update(queue);
    netif_tx_stop_queue(queue);
    // Five ticks equal the limit of watchdog_timeo and do not exceed it. The sixth does, and the
    // log's 60 ms for 6 ticks means 10 ms a tick.
    kcore_jiffies_advance(5);
    EXPECT_EQ(state.timeouts, 0u);
    kcore_jiffies_advance(1);
    EXPECT_EQ(state.timeouts, 1u);
    EXPECT_FALSE(netif_tx_queue_stopped(queue));
    EXPECT_TRUE(kcore_log_contains("NETDEV WATCHDOG: fake0: transmit queue 0 timed out 60 ms"));
}

TEST_F(net_layer, PacketBufferBoundsAbort) {
    sk_buff *skb = __netdev_alloc_skb(nullptr, 64, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(skb->data[0], kcore_poison_fresh);
    // Reserving 2 bytes and putting 62 uses exactly 64, so one more byte is over the end. The
    // death test runs in a child process, so the buffer here is intact and must still be consumed.
    skb_reserve(skb, 2);
    (void)skb_put(skb, 62);
    EXPECT_DEATH((void)skb_put(skb, 1), "skb_over_panic: 1 bytes asked at .* with 64 of 64 used");
    consume_skb(skb);
}

int handler_runs = 0;

irqreturn_t count_handler(int, void *) {
    ++handler_runs;
    return IRQ_HANDLED;
}

// Two disables need two enables. The first enable leaves the line off with the raise still
// pending, and the second turns it on and runs the handler once, taking the count from 1 to 2
// although the line was raised twice.
TEST_F(net_layer, LineDisablesNestAndReplayOnce) {
    handler_runs = 0;
    // Its address identifies the registration, so free_irq has to be given the same pointer.
    int cookie = 0;
    ASSERT_EQ(request_irq(9, count_handler, 0, "test", &cookie), 0);
    EXPECT_EQ(request_irq(9, count_handler, 0, "again", &cookie), -EBUSY);
    kcore_irq_raise(9);
    EXPECT_EQ(handler_runs, 1);
    disable_irq(9);
    disable_irq_nosync(9);
    kcore_irq_raise(9);
    kcore_irq_raise(9);
    enable_irq(9);
    EXPECT_EQ(handler_runs, 1);
    EXPECT_TRUE(kcore_irq_state_of(9).pending);
    enable_irq(9);
    EXPECT_EQ(handler_runs, 2);  // raised twice while off, replayed once
    EXPECT_FALSE(kcore_irq_state_of(9).pending);
    EXPECT_DEATH(enable_irq(9), "unbalanced enable_irq of line 9");
    (void)free_irq(9, &cookie);
}

}  // namespace
