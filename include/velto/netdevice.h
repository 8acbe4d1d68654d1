// The network device layer: device records, their operations, transmit
// queues, statistics, Ethernet helpers, link kinds and the link lock.
#pragma once

#include <velto/percpu.h>
#include <velto/printk.h>
#include <velto/skbuff.h>
#include <velto/types.h>

#ifndef EADDRNOTAVAIL
// Defines the records and inline helpers through which network drivers and the kernel core work on
// the same devices. A driver allocates a net_device with its private area behind it, fills in its
// operations table and registers it; the core then calls back through that table. Queue and device
// state live in 64-bit words that the helpers here change atomically, since several processors may
// touch them at once. Transmit times and per-processor counters use relaxed accesses instead,
// which keep each value whole but order nothing else.
#define EADDRNOTAVAIL 99
#endif

inline constexpr u32 IFNAMSIZ = 16;
inline constexpr u32 MAX_ADDR_LEN = 32;
inline constexpr u32 ETH_ALEN = 6;
inline constexpr u32 ETH_HLEN = 14;
inline constexpr u32 ETH_ZLEN = 60;
inline constexpr u32 ETH_DATA_LEN = 1500;
// The largest payload plus the header: 1500 + 14 = 1514, without the trailing frame checksum.
inline constexpr u32 ETH_FRAME_LEN = 1514;
inline constexpr u64 HZ = 100;  // ticks of `jiffies` per second

// The tick counter, advanced by the kernel core's clock.
extern "C" volatile u64 jiffies;

// flags
inline constexpr u32 IFF_UP = 1 << 0;
inline constexpr u32 IFF_BROADCAST = 1 << 1;
inline constexpr u32 IFF_NOARP = 1 << 7;
inline constexpr u32 IFF_PROMISC = 1 << 8;
inline constexpr u32 IFF_ALLMULTI = 1 << 9;
inline constexpr u32 IFF_MULTICAST = 1 << 12;
// priv_flags
inline constexpr u64 IFF_TX_SKB_SHARING = 1 << 10;
inline constexpr u64 IFF_LIVE_ADDR_CHANGE = 1 << 15;
inline constexpr u64 IFF_NO_QUEUE = 1 << 16;

// state bits of a device
inline constexpr u32 __LINK_STATE_START = 0;
// A bit number for velto_test_bit and its siblings, not a mask like the IFF_ values: this one
// stands for the value 2 in `state`.
inline constexpr u32 __LINK_STATE_PRESENT = 1;
inline constexpr u32 __LINK_STATE_NOCARRIER = 2;
// state bits of a transmit queue
inline constexpr u32 __QUEUE_STATE_DRV_XOFF = 0;
inline constexpr u32 __QUEUE_STATE_STACK_XOFF = 1;

// Message classes of msg_enable, by bit number.
enum : u32 {
    NETIF_MSG_DRV_BIT = 0,
    NETIF_MSG_PROBE_BIT = 1,
    NETIF_MSG_LINK_BIT = 2,
    NETIF_MSG_TIMER_BIT = 3,
    NETIF_MSG_IFDOWN_BIT = 4,
    NETIF_MSG_IFUP_BIT = 5,
    NETIF_MSG_RX_ERR_BIT = 6,
    NETIF_MSG_TX_ERR_BIT = 7,
    NETIF_MSG_TX_QUEUED_BIT = 8,
    NETIF_MSG_INTR_BIT = 9,
    NETIF_MSG_TX_DONE_BIT = 10,
    NETIF_MSG_RX_STATUS_BIT = 11,
};

// Offload features, by bit number.
enum : u32 {
    // Masks must be built from a 64-bit one: bits 33 to 35 do not fit a 32-bit shift, so write
    // u64{1} << NETIF_F_GSO_UDP_L4_BIT.
    NETIF_F_SG_BIT = 0,
    NETIF_F_HW_CSUM_BIT = 3,
    NETIF_F_HIGHDMA_BIT = 5,
    NETIF_F_FRAGLIST_BIT = 6,
    NETIF_F_TSO_BIT = 16,
    NETIF_F_TSO_ECN_BIT = 18,
    NETIF_F_TSO_MANGLEID_BIT = 19,
    NETIF_F_TSO6_BIT = 20,
    NETIF_F_GSO_GRE_BIT = 22,
    NETIF_F_GSO_GRE_CSUM_BIT = 23,
    NETIF_F_GSO_IPXIP4_BIT = 24,
    NETIF_F_GSO_IPXIP6_BIT = 25,
    NETIF_F_GSO_UDP_TUNNEL_BIT = 26,
    NETIF_F_GSO_UDP_TUNNEL_CSUM_BIT = 27,
    NETIF_F_GSO_SCTP_BIT = 30,
    NETIF_F_GSO_UDP_L4_BIT = 33,
    NETIF_F_GSO_FRAGLIST_BIT = 34,
    NETIF_F_GSO_ACCECN_BIT = 35,
};

using netdev_features_t = u64;

enum netdev_tx_t : int {
    NETDEV_TX_OK = 0x00,
    NETDEV_TX_BUSY = 0x10,
};

// name_assign_type / addr_assign_type
inline constexpr u8 NET_NAME_UNKNOWN = 0;
inline constexpr u8 NET_NAME_ENUM = 1;
inline constexpr u8 NET_ADDR_PERM = 0;
inline constexpr u8 NET_ADDR_RANDOM = 1;

enum netdev_stat_type : u8 {
    NETDEV_PCPU_STAT_NONE = 0,
    NETDEV_PCPU_STAT_LSTATS = 1,
};

struct net_device_stats {
    u64 rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped, tx_dropped,
        multicast, collisions, rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors,
        rx_fifo_errors, rx_missed_errors, tx_aborted_errors, tx_carrier_errors, tx_fifo_errors,
        tx_heartbeat_errors, tx_window_errors, rx_compressed, tx_compressed;
};
// All 23 counters are u64, so there is no padding; a counter added or removed also shifts every
// net_device field behind `stats`.
static_assert(sizeof(net_device_stats) == 23 * 8);

// Holds the first ten counters of net_device_stats in the same order, but is only 80 bytes against
// 184, so a copy must be sized by this type.
struct rtnl_link_stats64 {
    u64 rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped, tx_dropped,
        multicast, collisions;
};

struct pcpu_lstats {
    u64 packets;
    u64 bytes;
};

struct netdev_hw_addr {
    netdev_hw_addr *next;
    u8 addr[MAX_ADDR_LEN];
};

struct netdev_hw_addr_list {
    netdev_hw_addr *first;
    int count;
};

// Change `state` only through the atomic bit helpers, since its bits have separate owners.
// `trans_start` is in ticks of `jiffies`.
struct netdev_queue {
    net_device *dev;
    u64 state;
    u64 trans_start;
    void *core;  // the kernel core's own bookkeeping
};

struct lock_class_key {
    u8 unused;
};

struct sockaddr {
    u16 sa_family;
    u8 sa_data[14];
};

struct kernel_ethtool_ts_info {
    u32 so_timestamping;
    int phc_index;
};

struct ethtool_ops {
    int (*get_ts_info)(net_device *dev, kernel_ethtool_ts_info *info);
};

struct net_device_ops {
    int (*ndo_init)(net_device *dev);
    void (*ndo_uninit)(net_device *dev);
    int (*ndo_open)(net_device *dev);
    int (*ndo_stop)(net_device *dev);
    netdev_tx_t (*ndo_start_xmit)(sk_buff *skb, net_device *dev);
    void (*ndo_set_rx_mode)(net_device *dev);
    int (*ndo_set_mac_address)(net_device *dev, void *address);
    int (*ndo_validate_addr)(net_device *dev);
    void (*ndo_tx_timeout)(net_device *dev, u32 queue);
    // Returns a pointer to a record the driver provides, whereas ndo_get_stats64 below fills one
    // the caller provides.
    net_device_stats *(*ndo_get_stats)(net_device *dev);
    void (*ndo_get_stats64)(net_device *dev, rtnl_link_stats64 *stats);
    int (*ndo_change_carrier)(net_device *dev, bool on);
    void (*ndo_poll_controller)(net_device *dev);
};

struct nlattr {
    u16 nla_len;
    u16 nla_type;
};
static_assert(sizeof(nlattr) == 4);

// The payload starts 4 bytes after the header's address. Nothing here looks at nla_len, so the
// caller must have checked that the attribute is present and long enough.
[[nodiscard]] inline const void *nla_data(const nlattr *attribute) {
    return reinterpret_cast<const u8 *>(attribute) + sizeof(nlattr);
}

// Link attributes, by type.
inline constexpr u32 IFLA_ADDRESS = 1;
inline constexpr u32 IFLA_IFNAME = 3;
inline constexpr u32 IFLA_MAX = 64;

struct netlink_ext_ack {
    const char *message;
};

struct rtnl_link_ops {
    const char *kind;
    size_t priv_size;
    void (*setup)(net_device *dev);
    int (*validate)(nlattr *tb[], nlattr *data[], netlink_ext_ack *extack);
    u32 maxtype;
    u32 reserved;
    void *core;  // the kernel core's own bookkeeping
};

// The driver's private area starts behind this record at an offset computed from its size, so
// adding a field can move that area: core and modules must be built with the same layout.
struct net_device {
    char name[IFNAMSIZ];
    u64 state;
    u64 base_addr;
    int irq;
    u32 flags;
    u64 priv_flags;
    netdev_features_t features;
    netdev_features_t hw_features;
    netdev_features_t hw_enc_features;
    u32 mtu, min_mtu, max_mtu;
    u16 type;
    u16 hard_header_len;
    u8 addr_len;
    u8 addr_assign_type;
    u8 name_assign_type;
    u8 pcpu_stat_type;
    bool needs_free_netdev;
    bool request_ops_lock;
    bool lltx;
    u8 reserved0;
    u32 tx_queue_len;
    int watchdog_timeo;
    // Room for the longest address type; an Ethernet device uses the first ETH_ALEN (6) bytes.
    u8 dev_addr[MAX_ADDR_LEN];
    u8 broadcast[MAX_ADDR_LEN];
    net_device_stats stats;
    const net_device_ops *netdev_ops;
    const ethtool_ops *ethtool_ops;
    const rtnl_link_ops *rtnl_link_ops;
    pcpu_lstats *lstats;  // per processor, when pcpu_stat_type says so
    lock_class_key *qdisc_tx_busylock;
    netdev_hw_addr_list mc;
    netdev_queue *_tx;
    u32 num_tx_queues;
    u32 real_num_tx_queues;
    void *core;  // the kernel core's own bookkeeping
};

// Must stay a power of two, because netdev_priv rounds with a mask.
inline constexpr size_t netdev_align = 32;

// Rounds the record's size up to the next multiple of 32: a size of 100 would give (100 + 31) &
// ~31 = 128. The area exists only if the device was allocated with room for it.
[[nodiscard]] inline void *netdev_priv(const net_device *dev) {
    return reinterpret_cast<u8 *>(const_cast<net_device *>(dev)) +
           ((sizeof(net_device) + netdev_align - 1) & ~(netdev_align - 1));
}

[[nodiscard]] inline bool velto_test_bit(u32 bit, const volatile u64 *word) {
    return ((__atomic_load_n(word, __ATOMIC_ACQUIRE) >> bit) & 1) != 0;
}

// `bit` must be below 64. The atomic read-modify-write keeps bits that another processor changes
// at the same moment: setting bit 0 in 0b100 gives 0b101.
inline void velto_set_bit(u32 bit, volatile u64 *word) {
    __atomic_fetch_or(word, u64{1} << bit, __ATOMIC_ACQ_REL);
}

inline void velto_clear_bit(u32 bit, volatile u64 *word) {
    __atomic_fetch_and(word, ~(u64{1} << bit), __ATOMIC_ACQ_REL);
}

// Reads the START bit of `state`, not IFF_UP in `flags`.
[[nodiscard]] inline bool netif_running(const net_device *dev) {
    return velto_test_bit(__LINK_STATE_START, &dev->state);
}

// No range check: `index` must be below num_tx_queues.
[[nodiscard]] inline netdev_queue *netdev_get_tx_queue(const net_device *dev, u32 index) {
    return &dev->_tx[index];
}

// Only clears the bit. Frames already waiting are not pushed out; that takes netif_tx_wake_queue.
inline void netif_tx_start_queue(netdev_queue *queue) {
    velto_clear_bit(__QUEUE_STATE_DRV_XOFF, &queue->state);
}

inline void netif_tx_stop_queue(netdev_queue *queue) {
    velto_set_bit(__QUEUE_STATE_DRV_XOFF, &queue->state);
}

// Sees the driver's stop bit alone; a queue held only by __QUEUE_STATE_STACK_XOFF reads as not
// stopped.
[[nodiscard]] inline bool netif_tx_queue_stopped(const netdev_queue *queue) {
    return velto_test_bit(__QUEUE_STATE_DRV_XOFF, &queue->state);
}

// Clears the stop bit and has the kernel core run the queue's backlog.
extern "C" void netif_tx_wake_queue(netdev_queue *queue);

// Like the two helpers below, acts on queue 0 only; a driver with more queues must handle the
// others itself.
inline void netif_start_queue(net_device *dev) {
    netif_tx_start_queue(netdev_get_tx_queue(dev, 0));
}

inline void netif_stop_queue(net_device *dev) {
    netif_tx_stop_queue(netdev_get_tx_queue(dev, 0));
}

inline void netif_wake_queue(net_device *dev) {
    netif_tx_wake_queue(netdev_get_tx_queue(dev, 0));
}

inline void txq_trans_update(netdev_queue *queue) {
    // Read once, because `jiffies` is volatile and could advance between the comparison and the
    // store.
    u64 now = jiffies;
    // Skips the write when the tick is unchanged, so a busy queue does not dirty the cache line
    // for every packet; at HZ 100 a tick lasts 10 ms.
    if (__atomic_load_n(&queue->trans_start, __ATOMIC_RELAXED) != now)
        __atomic_store_n(&queue->trans_start, now, __ATOMIC_RELAXED);
}

// The latest transmit time of any of the device's queues.
[[nodiscard]] inline u64 dev_trans_start(const net_device *dev) {
    // Stays 0 when there are no queues or none has a recorded time. The plain comparison ignores
    // wrap-around, which 64 bits at 100 ticks a second put billions of years away.
    u64 latest = 0;
    for (u32 i = 0; i < dev->num_tx_queues; ++i) {
        u64 t = __atomic_load_n(&dev->_tx[i].trans_start, __ATOMIC_RELAXED);
        if (t > latest)
            latest = t;
    }
    return latest;
}

// Adds one packet to the calling processor's counters. Only that processor
// writes them; readers sum every processor's.
inline void dev_lstats_add(net_device *dev, u32 length) {
    // `lstats` must already be allocated, and the caller must stay on this processor until the
    // last store: load and store are separate steps, so a second writer could lose an update.
    pcpu_lstats *own = this_cpu_ptr(dev->lstats);
    __atomic_store_n(&own->bytes, __atomic_load_n(&own->bytes, __ATOMIC_RELAXED) + length,
                     __ATOMIC_RELAXED);
    // Stored after the bytes and with no ordering between them, so a reader may briefly see one
    // counter updated without the other.
    __atomic_store_n(&own->packets, __atomic_load_n(&own->packets, __ATOMIC_RELAXED) + 1,
                     __ATOMIC_RELAXED);
}

// `sizeof_priv` is the size of the area that netdev_priv returns.
extern "C" net_device *alloc_netdev_mqs(int sizeof_priv, const char *name, u8 name_assign_type,
                                        void (*setup)(net_device *dev), u32 txqs, u32 rxqs);
extern "C" void free_netdev(net_device *dev);
// The caller holds rtnl_lock.
extern "C" int register_netdevice(net_device *dev);
extern "C" void unregister_netdevice_queue(net_device *dev, void *head);
// register_netdevice / unregister_netdevice_queue under rtnl_lock.
extern "C" int register_netdev(net_device *dev);
extern "C" void unregister_netdev(net_device *dev);

extern "C" void ether_setup(net_device *dev);
// Has the signature of ndo_set_mac_address, as eth_validate_addr has that of ndo_validate_addr, so
// both can go straight into a net_device_ops table.
extern "C" int eth_mac_addr(net_device *dev, void *address);
extern "C" int eth_validate_addr(net_device *dev);
extern "C" u16 eth_type_trans(sk_buff *skb, net_device *dev);
extern "C" void dev_addr_mod(net_device *dev, u32 offset, const void *address, size_t length);
extern "C" int ethtool_op_get_ts_info(net_device *dev, kernel_ethtool_ts_info *info);
extern "C" int netif_rx(sk_buff *skb);
extern "C" void netif_carrier_on(net_device *dev);
extern "C" void netif_carrier_off(net_device *dev);
extern "C" void dev_lstats_read(net_device *dev, u64 *packets, u64 *bytes);

extern "C" void rtnl_lock();
extern "C" void rtnl_unlock();
extern "C" int rtnl_link_register(rtnl_link_ops *ops);
extern "C" void rtnl_link_unregister(rtnl_link_ops *ops);
extern "C" void __cond_resched();

inline void cond_resched() {
    __cond_resched();
}

// Device-prefixed messages ("NAME: text").
extern "C" void netdev_err(const net_device *dev, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
extern "C" void netdev_warn(const net_device *dev, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
extern "C" void netdev_notice(const net_device *dev, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
extern "C" void netdev_info(const net_device *dev, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// The descriptor comes first, so the format is argument 3 and its values start at 4, one later
// than in the functions above.
extern "C" void __dynamic_netdev_dbg(_ddebug *descriptor, const net_device *dev, const char *format,
                                     ...) __attribute__((format(printf, 3, 4)));
