// dummy loaded from its signed module file: the devices it creates and their
// set-up, exact per-processor counting under concurrent transmit, the link
// kind, and clean-up when the load fails.
#include <gtest/gtest.h>

#include <atomic>

#include "host/kcore/kcore.h"
#include "host/kcore/kcore_net.h"

namespace {

std::string module_path() {
    return std::string(VELTO_MODULE_DIR) + "/dummy.ko";
}

// kcore is reset on both sides of every test, so a test that stops at a failed ASSERT cannot hand
// its loaded module or devices on to the next one.
class dummy : public ::testing::Test {
protected:
    void SetUp() override { kcore_reset(); }
    void TearDown() override { kcore_reset(); }

    void load(const std::string &arguments) {
        load_result r = kcore_load_file(module_path(), arguments);
        ASSERT_EQ(r.error, 0) << r.message;
    }

    // Unloads and checks that nothing of the module is left.
    void unload_clean() {
        unload_report r = kcore_unload("dummy");
        EXPECT_EQ(r.error, 0);
        EXPECT_EQ(r.leaked_blocks, 0u);
        EXPECT_TRUE(kcore_netdev_names().empty());
        EXPECT_FALSE(kcore_link_kind_registered("dummy"));
        EXPECT_EQ(kcore_memory_of("").live_blocks, 0u);  // devices the layer made
    }
};

TEST_F(dummy, LoadCreatesNumdummiesDevicesSetUpForDiscarding) {
    struct Case {
        const char *argument;
        std::vector<std::string> names;
    };
    // Without an argument one device is made. Zero and a negative count both load successfully
    // with no device, yet the link kind must still be registered.
    const Case cases[] = {{"", {"dummy0"}},
                          {"numdummies=3", {"dummy0", "dummy1", "dummy2"}},
                          {"numdummies=0", {}},
                          {"numdummies=-2", {}}};
    for (const Case &c : cases) {
        kcore_reset();
        load(c.argument);
        EXPECT_EQ(kcore_netdev_names(), c.names) << c.argument;
        EXPECT_TRUE(kcore_link_kind_registered("dummy")) << c.argument;
        const lock_class_key *key = nullptr;
        for (const std::string &name : c.names) {
            net_device *dev = kcore_netdev_find(name);
            ASSERT_NE(dev, nullptr) << name;
            EXPECT_EQ(dev->features, 0xe4fdd0069u) << name;
            EXPECT_EQ(dev->hw_features, 0xe4fdd0069u) << name;
            EXPECT_EQ(dev->hw_enc_features, 0xe4fdd0069u) << name;
            // Masking with three flags and expecting two also proves that IFF_MULTICAST is clear,
            // which the usual Ethernet set-up turns on.
            EXPECT_EQ(dev->flags & (IFF_NOARP | IFF_MULTICAST | IFF_BROADCAST),
                      IFF_NOARP | IFF_BROADCAST)
                << name;
            EXPECT_NE(dev->priv_flags & IFF_LIVE_ADDR_CHANGE, 0u) << name;
            EXPECT_NE(dev->priv_flags & IFF_NO_QUEUE, 0u) << name;
            EXPECT_TRUE(dev->lltx && dev->needs_free_netdev && dev->request_ops_lock) << name;
            // Bit 0 marks a group address and bit 1 a locally administered one: a random first
            // byte of 0x5a gives 0x02 and passes, 0x5b gives 0x03 and fails.
            EXPECT_EQ(dev->dev_addr[0] & 0x03, 0x02) << name;  // individual, local
            EXPECT_EQ(dev->addr_assign_type, NET_ADDR_RANDOM) << name;
            EXPECT_EQ(dev->min_mtu, 0u) << name;
            // To the Linux network layer a max_mtu of zero means no upper limit.
            EXPECT_EQ(dev->max_mtu, 0u) << name;
            EXPECT_EQ(dev->pcpu_stat_type, NETDEV_PCPU_STAT_LSTATS) << name;
            EXPECT_NE(dev->lstats, nullptr) << name;
            ASSERT_NE(dev->qdisc_tx_busylock, nullptr) << name;
            // The first device has nothing to compare with; from the second on, each is compared
            // with the one before it. The key starts at null for each case, as each case loads the
            // module afresh.
            if (key != nullptr)
                EXPECT_EQ(dev->qdisc_tx_busylock, key) << "one key for all devices";
            key = dev->qdisc_tx_busylock;
            kernel_ethtool_ts_info info{};
            ASSERT_NE(dev->ethtool_ops, nullptr);
            EXPECT_EQ(dev->ethtool_ops->get_ts_info(dev, &info), 0);
        }
        unload_clean();
    }
    load("");
    loaded_module *m = kcore_find_module("dummy");
    EXPECT_EQ(kcore_modinfo(m, "description"),
              "Dummy netdevice driver which discards all packets sent to it");
    // The kernel requests a missing link kind as rtnl-link- plus its name, so this alias lets the
    // module load on demand.
    EXPECT_EQ(kcore_modinfo_all(m, "alias"), std::vector<std::string>{"rtnl-link-dummy"});
    EXPECT_EQ(kcore_modinfo(m, "parm"), "numdummies:Number of dummy pseudo devices");
    EXPECT_EQ(kcore_modinfo(m, "parmtype"), "numdummies:int");
}

// Each processor alternates between the two devices, and the expected totals come from replaying
// the same loop afterwards. One processor runs first, without contention, then all of them.
TEST_F(dummy, ConcurrentTransmitIsCountedExactly) {
    load("numdummies=2");
    net_device *devices[2] = {kcore_netdev_find("dummy0"), kcore_netdev_find("dummy1")};
    for (net_device *dev : devices) {
        ASSERT_NE(dev, nullptr);
        ASSERT_EQ(kcore_netdev_open(dev), 0);
    }
    for (uint32_t processors : {1u, kcore_processor_count}) {
        for (net_device *dev : devices) {
            rtnl_link_stats64 s = kcore_netdev_stats(dev);
            ASSERT_EQ(s.tx_packets, 0u);  // fresh devices each round
        }
        constexpr uint32_t per_processor = 3000;
        uint64_t stamps_before = kcore_net_tx_stamps();
        uint32_t blocks_before = kcore_memory_of("").live_blocks;
        std::atomic<int> errors{0};
        kcore_run_on_processors(processors, [&](uint32_t cpu) {
            for (uint32_t i = 0; i < per_processor; ++i) {
                // Lengths run from 60 to 1459 and wrap: processor 0 sends 1459 bytes at i = 1399
                // and 60 at i = 1400. Adding cpu gives the processors different lengths at the
                // same step.
                std::vector<uint8_t> frame(60 + (i + cpu) % 1400, static_cast<uint8_t>(cpu));
                // Every tenth packet asks for a stamp, 300 for each processor. Those indexes are
                // even, so they all go to devices[0].
                uint8_t flags = (i % 10 == 0) ? SKBTX_SW_TSTAMP : 0;
                if (kcore_netdev_xmit(devices[i & 1], frame, flags) != 0)
                    ++errors;
            }
        });
        EXPECT_EQ(errors.load(), 0);
        // The index and length formulas must match the sending loop exactly. Each processor adds
        // 1500 packets to each device, so four processors would give 6000 apiece.
        uint64_t packets[2] = {0, 0}, bytes[2] = {0, 0};
        for (uint32_t cpu = 0; cpu < processors; ++cpu) {
            for (uint32_t i = 0; i < per_processor; ++i) {
                ++packets[i & 1];
                bytes[i & 1] += 60 + (i + cpu) % 1400;
            }
        }
        for (uint32_t d = 0; d < 2; ++d) {
            rtnl_link_stats64 s = kcore_netdev_stats(devices[d]);
            EXPECT_EQ(s.tx_packets, packets[d]) << processors;
            EXPECT_EQ(s.tx_bytes, bytes[d]) << processors;
            EXPECT_EQ(s.rx_packets, 0u);
            EXPECT_EQ(kcore_netdev_dropped(devices[d]), 0u);
        }
        // per_processor has to stay a multiple of 10: with 3001, one processor would stamp 301
        // packets while 3001 / 10 gives 300.
        EXPECT_EQ(kcore_net_tx_stamps() - stamps_before, processors * per_processor / 10);
        EXPECT_EQ(kcore_memory_of("").live_blocks, blocks_before) << "every packet consumed";
        // The next round counts on fresh devices of the link kind.
        for (net_device *&dev : devices) {
            // The name is copied because deleting the link frees the device that holds it. The
            // loop variable is a reference, so the array receives the new pointer for the next
            // round.
            std::string name = dev->name;
            ASSERT_EQ(kcore_dellink(name), 0);
            ASSERT_EQ(kcore_newlink("dummy", name, {}), 0);
            dev = kcore_netdev_find(name);
            ASSERT_EQ(kcore_netdev_open(dev), 0);
        }
    }
    unload_clean();
}

TEST_F(dummy, LinksAreCreatedAndRemovedThroughTheLinkKind) {
    load("");
    // With no name given, the layer picks the next free one: dummy0 came from the load, so this
    // link becomes dummy1.
    ASSERT_EQ(kcore_newlink("dummy", "", {}), 0);
    EXPECT_EQ(kcore_netdev_names(), (std::vector<std::string>{"dummy0", "dummy1"}));

    struct Case {
        const char *what;
        std::vector<uint8_t> address;
        int result;
    };
    // A wrong length gives -EINVAL even when the bytes begin like a good address. Six bytes that
    // cannot be a station address give -EADDRNOTAVAIL: 0x01 has the group bit set, and all zeros
    // name no station.
    const Case cases[] = {
        {"individual address", {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, 0},
        {"five bytes", {0x02, 0x11, 0x22, 0x33, 0x44}, -EINVAL},
        {"seven bytes", {0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, -EINVAL},
        {"group address", {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, -EADDRNOTAVAIL},
        {"all zero", {0, 0, 0, 0, 0, 0}, -EADDRNOTAVAIL},
    };
    for (const Case &c : cases) {
        // All cases share one name. A refused link must leave no device under it and an accepted
        // one is deleted again, otherwise the next case could get -EEXIST instead of its own
        // result.
        EXPECT_EQ(kcore_newlink("dummy", "dmy-set", {{IFLA_ADDRESS, c.address}}), c.result)
            << c.what;
        net_device *dev = kcore_netdev_find("dmy-set");
        EXPECT_EQ(dev != nullptr, c.result == 0) << c.what;
        if (dev != nullptr) {
            EXPECT_EQ(std::vector<uint8_t>(dev->dev_addr, dev->dev_addr + 6), c.address);
            EXPECT_EQ(kcore_dellink("dmy-set"), 0);
        }
    }
    EXPECT_EQ(kcore_newlink("dummy", "dummy1", {}), -EEXIST);

    net_device *dev = kcore_netdev_find("dummy1");
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(kcore_netdev_change_carrier(dev, false), 0);
    EXPECT_FALSE(kcore_netdev_carrier(dev));
    EXPECT_EQ(kcore_netdev_change_carrier(dev, true), 0);
    EXPECT_TRUE(kcore_netdev_carrier(dev));

    // Unloading removes every link of the kind, also those made through it.
    ASSERT_EQ(kcore_newlink("dummy", "dmy-extra", {}), 0);
    unload_clean();
}

TEST_F(dummy, FailedLoadLeavesNothingBehind) {
    struct Case {
        const char *what;
        const char *argument;
        int fail_registration;
        // Zero is a real value here and fails the very first allocation, so "none" has to be -1,
        // whereas fail_registration uses 0 for it.
        int64_t fail_allocation;  // allocations to skip, -1 none
        int result;
    };
    // The load must return the injected error itself. Skipping 4 makes the fifth allocation fail;
    // that number depends on how many allocations come before the third device's and must follow
    // any change there.
    const Case cases[] = {
        {"first registration refused", "numdummies=3", -EBUSY, -1, -EBUSY},
        {"first device not allocated", "numdummies=3", 0, 0, -ENOMEM},
        {"third device not allocated", "numdummies=3", 0, 4, -ENOMEM},
    };
    for (const Case &c : cases) {
        kcore_reset();
        if (c.fail_registration != 0)
            kcore_netdev_fail_next_registration(c.fail_registration);
        if (c.fail_allocation >= 0)
            kcore_fail_allocation(static_cast<uint32_t>(c.fail_allocation));
        load_result r = kcore_load_file(module_path(), c.argument);
        // Disarmed right after the load, so that a failure not yet used up cannot hit an
        // allocation in the checks or in a later case.
        kcore_cancel_allocation_failure();
        EXPECT_EQ(r.error, c.result) << c.what << ": " << r.message;
        EXPECT_EQ(kcore_find_module("dummy"), nullptr) << c.what;
        EXPECT_TRUE(kcore_netdev_names().empty()) << c.what;
        EXPECT_FALSE(kcore_link_kind_registered("dummy")) << c.what;
        EXPECT_EQ(kcore_memory_of("dummy").live_blocks, 0u) << c.what;
        EXPECT_EQ(kcore_memory_of("").live_blocks, 0u) << c.what;
    }
}

}  // namespace
