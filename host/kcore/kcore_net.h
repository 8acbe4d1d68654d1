// The stand-in's network layer, interrupt lines, port I/O and processors, as
// tests and the kcore tool drive them. The services modules call are
// declared by include/velto/netdevice.h, interrupt.h, io.h and percpu.h.
#pragma once

#include <velto/netdevice.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

// ---- Processors and time ----

inline constexpr uint32_t kcore_processor_count = 8;

// Runs work(cpu) for cpu 0 .. count-1, each on a host thread of its own that
// is that processor (its own current task, interrupt flag and per-processor
// data), and returns once all have finished.
void kcore_run_on_processors(uint32_t count, const std::function<void(uint32_t cpu)> &work);
[[nodiscard]] uint32_t kcore_processor_id();

// Advances `jiffies` and runs the transmit watchdog.
void kcore_jiffies_advance(uint64_t ticks);
void kcore_random_seed(uint64_t seed);

// ---- Port I/O ----

// A device behind a range of ports; offsets are from the range's first port.
struct kcore_port_device {
    void *context;
    uint8_t (*in8)(void *context, uint16_t offset);
    void (*out8)(void *context, uint16_t offset, uint8_t value);
};

void kcore_ports_attach(uint16_t first, uint16_t count, const kcore_port_device &device);
void kcore_ports_detach(uint16_t first);

// ---- Interrupt lines ----

// Raises the line: its handler runs now on the caller, or once the line is
// enabled again (a disabled line replays it), or, when the caller holds a
// lock, as soon as it releases its last one.
void kcore_irq_raise(uint32_t line);
// The same from inside a device model, which may run under a driver's lock.
void kcore_irq_signal(uint32_t line);

struct kcore_irq_state {
    bool requested;
    uint32_t depth;  // disables not yet undone
    bool pending;
    uint64_t handled;  // handler runs
};
[[nodiscard]] kcore_irq_state kcore_irq_state_of(uint32_t line);

// ---- Network devices ----

[[nodiscard]] net_device *kcore_netdev_find(const std::string &name);
[[nodiscard]] std::vector<std::string> kcore_netdev_names();
// Open and close as an administrator would (under rtnl_lock).
[[nodiscard]] int kcore_netdev_open(net_device *dev);
[[nodiscard]] int kcore_netdev_close(net_device *dev);

// Sends one frame through the device's transmit queue. 0 when the driver took
// it or it waits in the queue's backlog; -ENETDOWN when the device is down.
[[nodiscard]] int kcore_netdev_xmit(net_device *dev, const std::vector<uint8_t> &frame,
                                    uint8_t tx_flags = 0);
[[nodiscard]] size_t kcore_netdev_backlog(net_device *dev);
// Frames dropped by the layer (a queueless device that refused one).
[[nodiscard]] uint64_t kcore_netdev_dropped(net_device *dev);
// Runs the backlogs of queues woken since (the layer's soft interrupt).
void kcore_net_run_softirqs();

// Frames the device handed to netif_rx, link-layer header included, in order;
// taken out of the record.
[[nodiscard]] std::vector<std::vector<uint8_t>> kcore_netdev_take_received(net_device *dev);
// Software transmit stamps taken (skb_tstamp_tx calls).
[[nodiscard]] uint64_t kcore_net_tx_stamps();

// Sets flags (IFF_PROMISC, IFF_ALLMULTI) and the multicast list, then runs the
// device's receive-mode routine as the layer would.
void kcore_netdev_set_rx_mode(net_device *dev, uint32_t flags,
                              const std::vector<std::vector<uint8_t>> &multicast);
// The device's counters through ndo_get_stats64, else ndo_get_stats.
[[nodiscard]] rtnl_link_stats64 kcore_netdev_stats(net_device *dev);
[[nodiscard]] int kcore_netdev_change_carrier(net_device *dev, bool on);
[[nodiscard]] bool kcore_netdev_carrier(const net_device *dev);

// The next register_netdevice fails with `error`.
void kcore_netdev_fail_next_registration(int error);

// ---- Link kinds ----

[[nodiscard]] bool kcore_link_kind_registered(const std::string &kind);
// Creates a link of `kind`, named by `name` (a "%d" template when empty),
// with attributes by type (IFLA_ADDRESS ...): validate, set-up, registration.
[[nodiscard]] int kcore_newlink(const std::string &kind, const std::string &name,
                                const std::map<uint16_t, std::vector<uint8_t>> &attributes);
[[nodiscard]] int kcore_dellink(const std::string &name);
