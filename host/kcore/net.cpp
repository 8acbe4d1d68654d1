// The network device layer: allocation with a set-up routine, registration
// with "%d" names, open and close, a serialising transmit queue with stop,
// wake and requeue, the transmit watchdog, packet buffers, link kinds and the
// link lock.
#include <velto/locks.h>
#include <velto/netdevice.h>
#include <velto/random.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>

#include "host/kcore/kcore_internal.h"
#include "host/kcore/kcore_net.h"

#ifndef ENETDOWN
// Linux's numbers, for a platform whose headers leave these two out.
#define ENETDOWN 100
#endif
#ifndef EOPNOTSUPP
#define EOPNOTSUPP 95
#endif

void kcore_percpu_reset();

namespace {

// What the layer keeps per device (net_device::core).
struct device_core {
    // Guards backlog alone. It is dropped before any call into the driver, so more packets can be
    // queued while one is being sent.
    std::mutex backlog_lock;
    // Owns its packets until one is handed to ndo_start_xmit. A NETDEV_TX_BUSY answer gives the
    // packet back, and whatever is left is freed by free_netdev or kcore_net_reset.
    std::deque<sk_buff *> backlog;
    std::atomic<bool> running{false};    // one processor runs the backlog at a time
    // Also set by kcore_netdev_xmit after it queues a packet. run_backlog clears it before
    // draining, so a request that comes in during a run stays visible at the end of it.
    std::atomic<bool> scheduled{false};  // a wake asked for a run
    // Held around ndo_start_xmit unless the device sets lltx, and around ndo_tx_timeout, so the
    // watchdog never runs in the middle of a locked transmit.
    std::mutex xmit_lock;                // the queue's transmit lock
    std::mutex received_lock;
    // Copies of the frames passed to netif_rx, oldest first, until kcore_netdev_take_received
    // empties the list.
    std::vector<std::vector<uint8_t>> received;
    // Counts only frames refused on an IFF_NO_QUEUE device. On a queued device a refused packet
    // goes back to the backlog and is not a drop.
    std::atomic<uint64_t> dropped{0};
    // True from the end of register_netdevice until unregister_netdevice_queue. free_netdev
    // reports a bug if it is still set.
    bool registered = false;
};

struct net_state {
    // Not recursive, and taken inside many services, so it must not be held across a call into a
    // driver. Code that has to call out copies the list first and then lets go.
    std::mutex lock;  // the lists below
    std::vector<net_device *> devices;
    std::vector<rtnl_link_ops *> kinds;
    std::mutex addr_lock;  // receive-mode changes
    // An error for register_netdevice to return once in place of registering; 0 means none is
    // pending.
    int fail_next_registration = 0;
    std::atomic<uint64_t> tx_stamps{0};
};

// Built on first use, so it does not depend on the order in which static objects of different
// source files are constructed.
net_state &net() {
    static net_state s;
    return s;
}

// The lambda prepares the lock before anyone can see it, and the static runs it once even if
// several threads arrive together.
mutex &rtnl_mutex() {
    static mutex m = [] {
        mutex init{};
        rt_mutex_base_init(&init.rtmutex);
        return init;
    }();
    return m;
}

// Compares the lock's owner with the current task, so a lock held by some other task does not
// count as held.
void check_rtnl(const char *service) {
    if (__atomic_load_n(&rtnl_mutex().rtmutex.owner, __ATOMIC_ACQUIRE) != kcore_current_task())
        kcore_bug("%s without rtnl_lock", service);
}

device_core *core_of(const net_device *dev) {
    return static_cast<device_core *>(dev->core);
}

// Where the driver's private area starts: the size of net_device rounded up to netdev_align, which
// must be a power of two for the mask to work. With a size of 2500 and an alignment of 32, 2531 is
// masked down to 2528.
size_t private_offset() {
    return (sizeof(net_device) + netdev_align - 1) & ~(netdev_align - 1);
}

// The caller holds net().lock; taking it here as well would deadlock.
bool name_taken(const char *name) {
    for (net_device *d : net().devices) {
        if (std::strncmp(d->name, name, IFNAMSIZ) == 0)
            return true;
    }
    return false;
}

// Fills a "%d" template with the lowest free number.
int assign_name(net_device *dev) {
    // The chosen name is not reserved when this lock is dropped. Until register_netdevice adds the
    // device to the list, only the link lock keeps another registration from picking the same one.
    std::lock_guard<std::mutex> guard(net().lock);
    std::string pattern(dev->name, strnlen(dev->name, IFNAMSIZ));
    // Only the first "%d" is replaced. With eth0 and eth2 taken, "eth%d" becomes eth1. A name
    // without "%d" is left as it is and only checked for a duplicate.
    size_t at = pattern.find("%d");
    if (at == std::string::npos)
        return name_taken(dev->name) ? -EEXIST : 0;
    for (int n = 0; n < 32768; ++n) {
        std::string name = pattern.substr(0, at) + std::to_string(n) + pattern.substr(at + 2);
        // One byte must stay free for the terminating zero, so a name of exactly IFNAMSIZ
        // characters is refused too.
        if (name.size() >= IFNAMSIZ)
            return -EINVAL;
        if (!name_taken(name.c_str())) {
            // Cleared first so that nothing of the template remains behind a shorter name.
            std::memset(dev->name, 0, IFNAMSIZ);
            std::memcpy(dev->name, name.data(), name.size());
            return 0;
        }
    }
    return -ENOSPC;
}

// Returns an empty packet: len and tail are 0 from the zeroed structure, and end is the room in
// bytes. A length of 0 still allocates one byte, so head is a real block, but end stays 0 and
// nothing may be written.
sk_buff *allocate_skb(uint32_t length, gfp_t flags, const void *caller) {
    auto *skb = static_cast<sk_buff *>(kcore_allocate(sizeof(sk_buff), flags | GFP_ZERO, caller));
    if (skb == nullptr)
        return nullptr;
    // The data area is poisoned (kcore_allocate without GFP_ZERO).
    auto *data = static_cast<uint8_t *>(kcore_allocate(length == 0 ? 1 : length, flags, caller));
    if (data == nullptr) {
        kcore_release(skb);
        return nullptr;
    }
    skb->head = data;
    skb->data = data;
    skb->end = length;
    return skb;
}

// Releases from head, not data, because data moves forward as headers are taken off
// (eth_type_trans) and then no longer points at the start of the block.
void free_skb(sk_buff *skb) {
    if (skb == nullptr)
        return;
    kcore_release(skb->head);
    kcore_release(skb);
}

// Runs the device's backlog until it is empty or the driver stops the queue.
// A processor that finds it running elsewhere leaves it to that one, which
// looks again before it lets go.
void run_backlog(net_device *dev) {
    device_core *c = core_of(dev);
    netdev_queue *queue = netdev_get_tx_queue(dev, 0);
    for (;;) {
        bool expected = false;
        // Only one caller gets past this, which keeps packets in order. The others can leave at
        // once because their packet and the scheduled flag were set before they came here, and the
        // holder checks both after letting go.
        if (!c->running.compare_exchange_strong(expected, true))
            return;
        // Must come before the drain. Cleared afterwards, it would wipe out a wake that arrived
        // during the run, and the packets left over would sit there with no one to send them.
        c->scheduled = false;
        for (;;) {
            // Looked at again before each packet, since the driver may stop the queue from inside
            // the transmit call just made.
            if (netif_tx_queue_stopped(queue))
                break;
            sk_buff *skb;
            {
                std::lock_guard<std::mutex> guard(c->backlog_lock);
                if (c->backlog.empty())
                    break;
                skb = c->backlog.front();
                c->backlog.pop_front();
            }
            netdev_tx_t result;
            // A driver with lltx does its own transmit locking, so the layer's lock is left out.
            if (dev->lltx) {
                result = kcore_call(dev->netdev_ops->ndo_start_xmit, skb, dev);
            } else {
                std::lock_guard<std::mutex> guard(c->xmit_lock);
                result = kcore_call(dev->netdev_ops->ndo_start_xmit, skb, dev);
            }
            if (result == NETDEV_TX_BUSY) {
                // The packet stays ours: first in line for the next wake.
                std::lock_guard<std::mutex> guard(c->backlog_lock);
                // Goes to the front, not the back, so that packets queued in the meantime do not
                // overtake it.
                c->backlog.push_front(skb);
                break;
            }
        }
        // Let go first, look again second. A packet queued before this line is seen by the check
        // below; one queued after it finds running false, and its sender drains the backlog
        // itself. In the other order a packet could fall between the two.
        c->running = false;
        bool more;
        {
            std::lock_guard<std::mutex> guard(c->backlog_lock);
            more = !c->backlog.empty();
        }
        // Goes round again only if there are packets, a run was asked for since the last clear,
        // and the queue is open. A driver that answers busy without stopping the queue is
        // therefore not called in an endless loop; its packet waits for the next request.
        if (!more || !c->scheduled.load() || netif_tx_queue_stopped(queue))
            return;
    }
}

// Does nothing on a device that is not running, so closing twice calls ndo_stop once. The running
// bit is still set while ndo_stop runs, and its result is ignored: the device ends up down either
// way.
void close_device(net_device *dev) {
    if (!netif_running(dev))
        return;
    if (dev->netdev_ops->ndo_stop != nullptr)
        (void)kcore_call(dev->netdev_ops->ndo_stop, dev);
    velto_clear_bit(__LINK_STATE_START, &dev->state);
    dev->flags &= ~IFF_UP;
}

// The caller owns the argument list and ends it. Levels follow the kernel's log scale, from 3 for
// an error to 7 for debug output.
void device_message(int level, const net_device *dev, const char *format, va_list arguments) {
    std::string prefix = dev != nullptr ? std::string(dev->name) : std::string("(null)");
    kcore_log_add(level, prefix, kcore_vformat(format, arguments));
}

}  // namespace

// ---- The layer as tests drive it ----

net_device *kcore_netdev_find(const std::string &name) {
    // The lock covers the search only. The pointer returned is good for as long as the device is
    // not unregistered and freed.
    std::lock_guard<std::mutex> guard(net().lock);
    for (net_device *d : net().devices) {
        if (name == d->name)
            return d;
    }
    return nullptr;
}

std::vector<std::string> kcore_netdev_names() {
    std::lock_guard<std::mutex> guard(net().lock);
    std::vector<std::string> names;
    for (net_device *d : net().devices)
        names.emplace_back(d->name);
    return names;
}

// Opening a running device returns 0 without calling the driver. If ndo_open fails, the device
// stays down and its error is returned.
int kcore_netdev_open(net_device *dev) {
    rtnl_lock();
    int result = 0;
    if (!netif_running(dev)) {
        if (dev->netdev_ops->ndo_open != nullptr)
            result = kcore_call(dev->netdev_ops->ndo_open, dev);
        if (result == 0) {
            velto_set_bit(__LINK_STATE_START, &dev->state);
            dev->flags |= IFF_UP;
            // Receive mode is set once the device counts as up, so the driver finds IFF_UP in the
            // flags when it programs its filters.
            if (dev->netdev_ops->ndo_set_rx_mode != nullptr) {
                std::lock_guard<std::mutex> guard(net().addr_lock);
                kcore_call(dev->netdev_ops->ndo_set_rx_mode, dev);
            }
        }
    }
    rtnl_unlock();
    return result;
}

int kcore_netdev_close(net_device *dev) {
    rtnl_lock();
    close_device(dev);
    rtnl_unlock();
    return 0;
}

// Returns 0 once the frame is accepted, which does not mean sent: it may wait in the backlog, or
// on an IFF_NO_QUEUE device be dropped and counted. Only a device that is down or a failed
// allocation gives an error.
int kcore_netdev_xmit(net_device *dev, const std::vector<uint8_t> &frame, uint8_t tx_flags) {
    if (!netif_running(dev))
        return -ENETDOWN;
    sk_buff *skb = allocate_skb(static_cast<uint32_t>(frame.size()), GFP_KERNEL, nullptr);
    if (skb == nullptr)
        return -ENOMEM;
    std::memcpy(skb->data, frame.data(), frame.size());
    skb->len = static_cast<uint32_t>(frame.size());
    // The buffer is exactly as long as the frame, so tail equals end and a driver has no spare
    // room to append to.
    skb->tail = skb->len;
    skb->dev = dev;
    skb->tx_flags = tx_flags;
    device_core *c = core_of(dev);
    if ((dev->priv_flags & IFF_NO_QUEUE) != 0) {
        // No queue: straight to the driver; one that refuses drops the frame.
        netdev_tx_t result;
        if (netif_tx_queue_stopped(netdev_get_tx_queue(dev, 0))) {
            result = NETDEV_TX_BUSY;
        } else if (dev->lltx) {
            result = kcore_call(dev->netdev_ops->ndo_start_xmit, skb, dev);
        } else {
            std::lock_guard<std::mutex> guard(c->xmit_lock);
            result = kcore_call(dev->netdev_ops->ndo_start_xmit, skb, dev);
        }
        if (result == NETDEV_TX_BUSY) {
            // After a busy answer the packet still belongs to this side, so it is freed here.
            // After any other answer it is the driver's and must not be touched.
            free_skb(skb);
            ++c->dropped;
        }
        return 0;
    }
    {
        std::lock_guard<std::mutex> guard(c->backlog_lock);
        c->backlog.push_back(skb);
    }
    // Set after the packet is in the backlog and before the run. If another processor is draining,
    // this is what makes it go round again for this packet.
    c->scheduled = true;
    run_backlog(dev);
    // Also serves other devices woken by this transmit, such as the peer of a driver that passes
    // frames across.
    kcore_net_run_softirqs();
    return 0;
}

size_t kcore_netdev_backlog(net_device *dev) {
    std::lock_guard<std::mutex> guard(core_of(dev)->backlog_lock);
    return core_of(dev)->backlog.size();
}

uint64_t kcore_netdev_dropped(net_device *dev) {
    return core_of(dev)->dropped.load();
}

// Runs the backlogs that netif_tx_wake_queue only marked. With a lock held it does nothing, and
// the marks remain for a later call, because a driver's transmit routine might want that same
// lock.
void kcore_net_run_softirqs() {
    if (kcore_locks_held() != 0)
        return;
    // Collected first and run after net().lock is dropped, since transmit routines may call
    // services that take it.
    std::vector<net_device *> woken;
    {
        std::lock_guard<std::mutex> guard(net().lock);
        for (net_device *d : net().devices) {
            if (core_of(d)->scheduled.load())
                woken.push_back(d);
        }
    }
    for (net_device *d : woken)
        run_backlog(d);
}

std::vector<std::vector<uint8_t>> kcore_netdev_take_received(net_device *dev) {
    device_core *c = core_of(dev);
    std::lock_guard<std::mutex> guard(c->received_lock);
    std::vector<std::vector<uint8_t>> out;
    // The swap leaves the device's list empty, so each frame is returned by one call only.
    out.swap(c->received);
    return out;
}

uint64_t kcore_net_tx_stamps() {
    return net().tx_stamps.load();
}

void kcore_netdev_set_rx_mode(net_device *dev, uint32_t flags,
                              const std::vector<std::vector<uint8_t>> &multicast) {
    std::lock_guard<std::mutex> guard(net().addr_lock);
    // Takes only the promiscuous and all-multicast bits from the argument. Other flags, IFF_UP
    // among them, keep their value.
    dev->flags =
        (dev->flags & ~(IFF_PROMISC | IFF_ALLMULTI)) | (flags & (IFF_PROMISC | IFF_ALLMULTI));
    // The next pointer is read before the entry that holds it is released.
    for (netdev_hw_addr *a = dev->mc.first; a != nullptr;) {
        netdev_hw_addr *next = a->next;
        kcore_release(a);
        a = next;
    }
    dev->mc = {nullptr, 0};
    // Points at the place where the next entry is to be hooked in, first the list head and then
    // each entry's next field, so the list keeps the order of the argument.
    netdev_hw_addr **link = &dev->mc.first;
    for (const std::vector<uint8_t> &address : multicast) {
        auto *a = static_cast<netdev_hw_addr *>(
            kcore_allocate(sizeof(netdev_hw_addr), GFP_KERNEL | GFP_ZERO, nullptr));
        std::memcpy(a->addr, address.data(), std::min<size_t>(address.size(), MAX_ADDR_LEN));
        *link = a;
        link = &a->next;
        ++dev->mc.count;
    }
    if (dev->netdev_ops->ndo_set_rx_mode != nullptr)
        kcore_call(dev->netdev_ops->ndo_set_rx_mode, dev);
}

rtnl_link_stats64 kcore_netdev_stats(net_device *dev) {
    rtnl_link_stats64 out{};
    // The 64-bit operation wins if the driver has one, then ndo_get_stats, and last the counters
    // in the device itself.
    if (dev->netdev_ops->ndo_get_stats64 != nullptr) {
        kcore_call(dev->netdev_ops->ndo_get_stats64, dev, &out);
        return out;
    }
    const net_device_stats *s = dev->netdev_ops->ndo_get_stats != nullptr
                                    ? kcore_call(dev->netdev_ops->ndo_get_stats, dev)
                                    : &dev->stats;
    // Filled by position, so this order must match the order of the fields in rtnl_link_stats64.
    out = {s->rx_packets, s->tx_packets, s->rx_bytes,   s->tx_bytes,  s->rx_errors,
           s->tx_errors,  s->rx_dropped, s->tx_dropped, s->multicast, s->collisions};
    return out;
}

int kcore_netdev_change_carrier(net_device *dev, bool on) {
    if (dev->netdev_ops->ndo_change_carrier == nullptr)
        return -EOPNOTSUPP;
    rtnl_lock();
    int result = kcore_call(dev->netdev_ops->ndo_change_carrier, dev, on);
    rtnl_unlock();
    return result;
}

bool kcore_netdev_carrier(const net_device *dev) {
    return !velto_test_bit(__LINK_STATE_NOCARRIER, &dev->state);
}

void kcore_netdev_fail_next_registration(int error) {
    net().fail_next_registration = error;
}

// Moves the clock by hand, then does what the passing of time would cause: the transmit watchdog
// and any pending wakes.
void kcore_jiffies_advance(uint64_t ticks) {
    jiffies = jiffies + ticks;
    std::vector<net_device *> devices;
    {
        std::lock_guard<std::mutex> guard(net().lock);
        devices = net().devices;
    }
    for (net_device *dev : devices) {
        netdev_queue *queue = netdev_get_tx_queue(dev, 0);
        if (!netif_running(dev) || dev->netdev_ops->ndo_tx_timeout == nullptr ||
            dev->watchdog_timeo <= 0 || !netif_tx_queue_stopped(queue))
            continue;
        // Unsigned subtraction, so the distance stays right even if the counter has wrapped.
        uint64_t since = jiffies - __atomic_load_n(&queue->trans_start, __ATOMIC_RELAXED);
        // A full timeout must have passed and one tick more: with a limit of 500, 500 ticks are
        // let through and 501 are reported. At 250 ticks a second, 1250 ticks are logged as 5000
        // ms.
        if (since <= static_cast<uint64_t>(dev->watchdog_timeo))
            continue;
        kcore_log_printf(3, "NETDEV WATCHDOG: %s: transmit queue 0 timed out %llu ms\n", dev->name,
                         static_cast<unsigned long long>(since * 1000 / HZ));
        std::lock_guard<std::mutex> guard(core_of(dev)->xmit_lock);
        kcore_call(dev->netdev_ops->ndo_tx_timeout, dev, 0u);
    }
    kcore_net_run_softirqs();
}

bool kcore_link_kind_registered(const std::string &kind) {
    std::lock_guard<std::mutex> guard(net().lock);
    for (rtnl_link_ops *k : net().kinds) {
        if (kind == k->kind)
            return true;
    }
    return false;
}

// Does what creating a link by netlink does: find the kind, build the attribute table, validate,
// allocate, register. Returns 0 or a negative error, and on an error no device is left behind.
int kcore_newlink(const std::string &kind, const std::string &name,
                  const std::map<uint16_t, std::vector<uint8_t>> &attributes) {
    rtnl_link_ops *ops = nullptr;
    {
        std::lock_guard<std::mutex> guard(net().lock);
        for (rtnl_link_ops *k : net().kinds) {
            if (kind == k->kind)
                ops = k;
        }
    }
    if (ops == nullptr)
        return -EOPNOTSUPP;
    // The attribute table: each attribute a 4-byte header and its payload.
    std::vector<std::vector<uint8_t>> storage;
    // Indexed by attribute type; an attribute that was not given stays null, which is how validate
    // and the address step below tell it is absent.
    nlattr *table[IFLA_MAX + 1] = {};
    for (const auto &[type, payload] : attributes) {
        if (type > IFLA_MAX)
            return -EINVAL;
        std::vector<uint8_t> bytes(sizeof(nlattr) + payload.size());
        nlattr header{static_cast<uint16_t>(bytes.size()), type};
        std::memcpy(bytes.data(), &header, sizeof header);
        std::memcpy(bytes.data() + sizeof header, payload.data(), payload.size());
        // The table keeps pointers into these buffers. They survive growth of storage, because
        // moving a vector hands over its heap block without changing the block's address.
        storage.push_back(std::move(bytes));
        table[type] = reinterpret_cast<nlattr *>(storage.back().data());
    }
    netlink_ext_ack ack{nullptr};
    if (ops->validate != nullptr) {
        if (int result = kcore_call(ops->validate, table, static_cast<nlattr **>(nullptr), &ack);
            result < 0)
            return result;
    }
    // With no name given, the kind "dummy" yields "dummy%d", and registration turns that into
    // dummy0 if it is free.
    std::string template_name = name.empty() ? kind + "%d" : name;
    rtnl_lock();
    net_device *dev = alloc_netdev_mqs(static_cast<int>(ops->priv_size), template_name.c_str(),
                                       NET_NAME_ENUM, ops->setup, 1, 1);
    if (dev == nullptr) {
        rtnl_unlock();
        return -ENOMEM;
    }
    dev->rtnl_link_ops = ops;
    // Done after setup has run inside alloc_netdev_mqs, so the requested address replaces one that
    // setup may have chosen. A longer payload is cut to MAX_ADDR_LEN.
    if (table[IFLA_ADDRESS] != nullptr) {
        std::memcpy(dev->dev_addr, nla_data(table[IFLA_ADDRESS]),
                    std::min<size_t>(table[IFLA_ADDRESS]->nla_len - sizeof(nlattr), MAX_ADDR_LEN));
        dev->addr_assign_type = 3;  // set by the administrator
    }
    int result = register_netdevice(dev);
    // A failed registration leaves ownership here, and the device was never marked registered, so
    // free_netdev accepts it.
    if (result < 0)
        free_netdev(dev);
    rtnl_unlock();
    return result;
}

int kcore_dellink(const std::string &name) {
    net_device *dev = kcore_netdev_find(name);
    if (dev == nullptr)
        return -ENODEV;
    // Only devices made through a link kind can be deleted this way; one that a module registered
    // by itself has no rtnl_link_ops.
    if (dev->rtnl_link_ops == nullptr)
        return -EOPNOTSUPP;
    rtnl_lock();
    unregister_netdevice_queue(dev, nullptr);
    rtnl_unlock();
    return 0;
}

void kcore_net_reset() {
    // Devices the tests or modules left behind are dropped without calling
    // into modules that may already be gone.
    std::vector<net_device *> devices;
    {
        std::lock_guard<std::mutex> guard(net().lock);
        // Swapping empties the shared list under the lock; the clean-up then works on a list
        // nobody else sees.
        devices.swap(net().devices);
        net().kinds.clear();
        net().fail_next_registration = 0;
    }
    for (net_device *dev : devices) {
        device_core *c = core_of(dev);
        for (sk_buff *skb : c->backlog)
            free_skb(skb);
        delete c;
    }
    net().tx_stamps = 0;
    // Clears the owner, so a test that ended with the link lock held does not block the next one.
    rtnl_mutex().rtmutex.owner = 0;
    kcore_irq_reset();
    kcore_percpu_reset();
}

// ---- Services ----

extern "C" void rtnl_lock() {
    mutex_lock(&rtnl_mutex());
}

extern "C" void rtnl_unlock() {
    mutex_unlock(&rtnl_mutex());
}

extern "C" net_device *alloc_netdev_mqs(int sizeof_priv, const char *name, u8 name_assign_type,
                                        void (*setup)(net_device *dev), u32 txqs, u32 rxqs) {
    // Must be read here. Taken inside a helper, it would give an address in this function and not
    // in the module that called.
    const void *caller = __builtin_return_address(0);
    // Refuses a name that would not leave room for the terminating zero, and a device without at
    // least one queue in each direction.
    if (sizeof_priv < 0 || txqs < 1 || rxqs < 1 || std::strlen(name) >= IFNAMSIZ)
        return nullptr;
    // One zeroed block holds the device and, from private_offset() on, the driver's private area,
    // so both are freed together.
    auto *dev = static_cast<net_device *>(kcore_allocate(
        private_offset() + static_cast<uint64_t>(sizeof_priv), GFP_KERNEL | GFP_ZERO, caller));
    if (dev == nullptr)
        return nullptr;
    dev->_tx = static_cast<netdev_queue *>(
        kcore_allocate(sizeof(netdev_queue) * txqs, GFP_KERNEL | GFP_ZERO, caller));
    if (dev->_tx == nullptr) {
        kcore_release(dev);
        return nullptr;
    }
    for (u32 i = 0; i < txqs; ++i)
        dev->_tx[i].dev = dev;
    dev->num_tx_queues = txqs;
    dev->real_num_tx_queues = txqs;
    std::memcpy(dev->name, name, std::strlen(name));
    dev->name_assign_type = name_assign_type;
    // Created before setup is called, so services that setup uses can already rely on it.
    dev->core = new device_core;
    if (setup != nullptr)
        kcore_call(setup, dev);
    return dev;
}

extern "C" void free_netdev(net_device *dev) {
    if (dev == nullptr)
        return;
    device_core *c = core_of(dev);
    // Unregister first. Freeing a registered device would leave a dangling pointer in the device
    // list.
    if (c->registered)
        kcore_bug("free_netdev of %s, which is still registered", dev->name);
    for (sk_buff *skb : c->backlog)
        free_skb(skb);
    for (netdev_hw_addr *a = dev->mc.first; a != nullptr;) {
        netdev_hw_addr *next = a->next;
        kcore_release(a);
        a = next;
    }
    delete c;
    free_percpu(dev->lstats);
    kcore_release(dev->_tx);
    // Last, because the pointers released above are read from this block, and the driver's private
    // area is part of it.
    kcore_release(dev);
}

// The caller holds the link lock. The order is ndo_init, name, statistics, then the list, so a
// device can be found by name only once it is complete. On an error the caller still owns the
// device.
extern "C" int register_netdevice(net_device *dev) {
    check_rtnl("register_netdevice");
    if (int error = net().fail_next_registration; error != 0) {
        // Cleared as it is used, so exactly one registration fails, and it does so before any of
        // the driver's operations are called.
        net().fail_next_registration = 0;
        return error;
    }
    if (dev->netdev_ops == nullptr)
        kcore_bug("register_netdevice of %s without operations", dev->name);
    // Runs before the name is settled, so a driver sees "%d" in dev->name here if it was given a
    // template.
    if (dev->netdev_ops->ndo_init != nullptr) {
        if (int result = kcore_call(dev->netdev_ops->ndo_init, dev); result != 0)
            return result;
    }
    if (int result = assign_name(dev); result != 0) {
        // ndo_init has succeeded by now, so its counterpart has to undo it.
        if (dev->netdev_ops->ndo_uninit != nullptr)
            kcore_call(dev->netdev_ops->ndo_uninit, dev);
        return result;
    }
    if (dev->pcpu_stat_type == NETDEV_PCPU_STAT_LSTATS && dev->lstats == nullptr) {
        dev->lstats = static_cast<pcpu_lstats *>(__alloc_percpu(sizeof(pcpu_lstats), 8));
        if (dev->lstats == nullptr)
            return -ENOMEM;
    }
    velto_set_bit(__LINK_STATE_PRESENT, &dev->state);
    core_of(dev)->registered = true;
    std::lock_guard<std::mutex> guard(net().lock);
    net().devices.push_back(dev);
    return 0;
}

// The caller holds the link lock. The device is closed while still listed, then removed, and only
// then is ndo_uninit called. With needs_free_netdev set the device is gone on return and must not
// be used again.
extern "C" void unregister_netdevice_queue(net_device *dev, void *) {
    check_rtnl("unregister_netdevice");
    close_device(dev);
    {
        std::lock_guard<std::mutex> guard(net().lock);
        std::erase(net().devices, dev);
    }
    velto_clear_bit(__LINK_STATE_PRESENT, &dev->state);
    core_of(dev)->registered = false;
    if (dev->netdev_ops->ndo_uninit != nullptr)
        kcore_call(dev->netdev_ops->ndo_uninit, dev);
    if (dev->needs_free_netdev)
        free_netdev(dev);
}

extern "C" int register_netdev(net_device *dev) {
    rtnl_lock();
    int result = register_netdevice(dev);
    rtnl_unlock();
    return result;
}

extern "C" void unregister_netdev(net_device *dev) {
    rtnl_lock();
    unregister_netdevice_queue(dev, nullptr);
    rtnl_unlock();
}

// Opens the queue and leaves a mark, but sends nothing itself. A driver may therefore call it from
// its own transmit routine or under its own lock without being entered again; run_backlog or
// kcore_net_run_softirqs picks up the mark later.
extern "C" void netif_tx_wake_queue(netdev_queue *queue) {
    velto_clear_bit(__QUEUE_STATE_DRV_XOFF, &queue->state);
    core_of(queue->dev)->scheduled = true;
}

extern "C" int rtnl_link_register(rtnl_link_ops *ops) {
    std::lock_guard<std::mutex> guard(net().lock);
    // Kinds are compared by text, so a second module offering the same kind gets -EEXIST and the
    // first one stays.
    for (rtnl_link_ops *k : net().kinds) {
        if (std::strcmp(k->kind, ops->kind) == 0)
            return -EEXIST;
    }
    net().kinds.push_back(ops);
    return 0;
}

extern "C" void rtnl_link_unregister(rtnl_link_ops *ops) {
    // Every link of the kind goes with it.
    rtnl_lock();
    // A separate list is needed because unregister_netdevice_queue takes net().lock itself and
    // erases from net().devices, which would break a loop running over it.
    std::vector<net_device *> of_kind;
    {
        std::lock_guard<std::mutex> guard(net().lock);
        for (net_device *d : net().devices) {
            if (d->rtnl_link_ops == ops)
                of_kind.push_back(d);
        }
    }
    for (net_device *d : of_kind)
        unregister_netdevice_queue(d, nullptr);
    {
        std::lock_guard<std::mutex> guard(net().lock);
        // The kind goes after its devices. The link lock is held throughout, so kcore_newlink
        // cannot register another device of the kind in between.
        std::erase(net().kinds, ops);
    }
    rtnl_unlock();
}

extern "C" void ether_setup(net_device *dev) {
    dev->type = 1;  // Ethernet
    dev->hard_header_len = ETH_HLEN;
    dev->mtu = ETH_DATA_LEN;
    dev->min_mtu = 68;
    dev->max_mtu = ETH_DATA_LEN;
    dev->addr_len = ETH_ALEN;
    dev->tx_queue_len = 1000;
    // Replaces all flags, while the line below only adds to priv_flags. A setup routine that wants
    // flags of its own has to change them after calling this.
    dev->flags = IFF_BROADCAST | IFF_MULTICAST;
    dev->priv_flags |= IFF_TX_SKB_SHARING;
    std::memset(dev->broadcast, 0xff, ETH_ALEN);
}

extern "C" int eth_mac_addr(net_device *dev, void *address) {
    const auto *sa = static_cast<const sockaddr *>(address);
    // A running device takes a new address only if the driver has declared that it can with
    // IFF_LIVE_ADDR_CHANGE.
    if (netif_running(dev) && (dev->priv_flags & IFF_LIVE_ADDR_CHANGE) == 0)
        return -EBUSY;
    // The lowest bit of the first byte marks a group address. One starting with 01 is refused, one
    // starting with 02 is accepted, and so is any other even start unless all six bytes are zero.
    if ((sa->sa_data[0] & 1) != 0 ||
        std::all_of(sa->sa_data, sa->sa_data + ETH_ALEN, [](uint8_t b) { return b == 0; }))
        return -EADDRNOTAVAIL;
    std::memcpy(dev->dev_addr, sa->sa_data, ETH_ALEN);
    return 0;
}

extern "C" int eth_validate_addr(net_device *dev) {
    const uint8_t *a = dev->dev_addr;
    if ((a[0] & 1) != 0 || std::all_of(a, a + ETH_ALEN, [](uint8_t b) { return b == 0; }))
        return -EADDRNOTAVAIL;
    return 0;
}

extern "C" void dev_addr_mod(net_device *dev, u32 offset, const void *address, size_t length) {
    if (offset + length > MAX_ADDR_LEN)
        kcore_bug("dev_addr_mod of %zu bytes at %u", length, offset);
    std::memcpy(dev->dev_addr + offset, address, length);
}

extern "C" int ethtool_op_get_ts_info(net_device *, kernel_ethtool_ts_info *info) {
    // Software receive and transmit stamps.
    info->so_timestamping = (1u << 1) | (1u << 3) | (1u << 4);
    // No hardware clock belongs to this device.
    info->phc_index = -1;
    return 0;
}

extern "C" void netif_carrier_on(net_device *dev) {
    velto_clear_bit(__LINK_STATE_NOCARRIER, &dev->state);
}

extern "C" void netif_carrier_off(net_device *dev) {
    velto_set_bit(__LINK_STATE_NOCARRIER, &dev->state);
}

extern "C" void dev_lstats_read(net_device *dev, u64 *packets, u64 *bytes) {
    *packets = 0;
    *bytes = 0;
    // Adds up the counters of all processors. Each value is read whole, but not all at one moment,
    // so the two totals may be slightly apart while traffic flows.
    for (u32 cpu = 0; cpu < nr_cpu_ids; ++cpu) {
        const pcpu_lstats *own = per_cpu_ptr(dev->lstats, cpu);
        *packets += __atomic_load_n(&own->packets, __ATOMIC_RELAXED);
        *bytes += __atomic_load_n(&own->bytes, __ATOMIC_RELAXED);
    }
}

extern "C" sk_buff *__netdev_alloc_skb(net_device *dev, u32 length, gfp_t flags) {
    sk_buff *skb = allocate_skb(length, flags, __builtin_return_address(0));
    if (skb != nullptr)
        skb->dev = dev;
    return skb;
}

extern "C" void consume_skb(sk_buff *skb) {
    free_skb(skb);
}

extern "C" void dev_kfree_skb_any_reason(sk_buff *skb, skb_drop_reason) {
    free_skb(skb);
}

extern "C" void skb_over_panic(sk_buff *skb, u32 length, const void *where) {
    kcore_bug("skb_over_panic: %u bytes asked at %p with %u of %u used", length, where, skb->tail,
              skb->end);
}

// Does nothing, and leaves the packet with the caller.
extern "C" void skb_clone_tx_timestamp(sk_buff *) {}

extern "C" void skb_tstamp_tx(sk_buff *, skb_shared_hwtstamps *) {
    ++net().tx_stamps;
}

extern "C" bool skb_defer_rx_timestamp(sk_buff *) {
    // False means the packet was not taken over, so the driver goes on to deliver it itself.
    return false;
}

extern "C" u16 eth_type_trans(sk_buff *skb, net_device *dev) {
    if (skb->len < ETH_HLEN)
        kcore_bug("eth_type_trans of a %u-byte frame", skb->len);
    skb->dev = dev;
    // Remembered as an offset from head before data moves on; netif_rx uses it to find the start
    // of the frame again.
    skb->mac_header = static_cast<uint32_t>(skb->data - skb->head);
    const uint8_t *header = skb->data;
    if ((header[0] & 1) != 0) {
        skb->pkt_type = std::all_of(header, header + ETH_ALEN, [](uint8_t b) { return b == 0xff; })
                            ? PACKET_BROADCAST
                            : PACKET_MULTICAST;
    } else {
        skb->pkt_type =
            std::memcmp(header, dev->dev_addr, ETH_ALEN) == 0 ? PACKET_HOST : PACKET_OTHERHOST;
    }
    // Steps over the Ethernet header. The header pointer taken earlier still points at it, which
    // the return line relies on.
    skb->data += ETH_HLEN;
    skb->len -= ETH_HLEN;
    // The type keeps its network byte order in memory on a little-endian machine: the bytes 08 00
    // give 0x0008, not 0x0800.
    return static_cast<u16>(header[12] | (header[13] << 8));
}

extern "C" int netif_rx(sk_buff *skb) {
    net_device *dev = skb->dev;
    const uint8_t *frame = skb->head + skb->mac_header;
    // Copies from the link header to the end of the data, so a 60-byte frame is recorded in full
    // although eth_type_trans left len at 46.
    std::vector<uint8_t> copy(frame, static_cast<const uint8_t *>(skb->data + skb->len));
    {
        std::lock_guard<std::mutex> guard(core_of(dev)->received_lock);
        core_of(dev)->received.push_back(std::move(copy));
    }
    // The packet is used up here whatever happens; the driver must not touch it after netif_rx.
    free_skb(skb);
    return 0;
}

extern "C" void netdev_err(const net_device *dev, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    device_message(3, dev, format, arguments);
    va_end(arguments);
}

extern "C" void netdev_warn(const net_device *dev, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    device_message(4, dev, format, arguments);
    va_end(arguments);
}

extern "C" void netdev_notice(const net_device *dev, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    device_message(5, dev, format, arguments);
    va_end(arguments);
}

extern "C" void netdev_info(const net_device *dev, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    device_message(6, dev, format, arguments);
    va_end(arguments);
}

extern "C" void __dynamic_netdev_dbg(_ddebug *, const net_device *dev, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    device_message(7, dev, format, arguments);
    va_end(arguments);
}
