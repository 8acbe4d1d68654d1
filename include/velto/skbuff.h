// Packet buffers. The data area is poisoned when it is handed out and when it
// is freed; putting or reserving past its end aborts (skb_over_panic).
#pragma once

#include <velto/slab.h>
#include <velto/types.h>

struct net_device;

struct sk_buff {
    sk_buff *next;
    net_device *dev;
    u8 *head;        // start of the data area
    u8 *data;        // start of the bytes in use
    u32 len;         // bytes in use
    u32 tail;        // offset of the end of the bytes in use from head
    u32 end;         // size of the data area
    u32 mac_header;  // offset of the link-layer header from head
    u16 protocol;    // network byte order
    u8 pkt_type;
    u8 tx_flags;
    u32 reserved;
};
static_assert(sizeof(sk_buff) == 56);

// tx_flags: what the sender asked to be stamped.
inline constexpr u8 SKBTX_HW_TSTAMP = 1 << 0;
inline constexpr u8 SKBTX_SW_TSTAMP = 1 << 1;
inline constexpr u8 SKBTX_BPF = 1 << 7;

// pkt_type, set by eth_type_trans.
inline constexpr u8 PACKET_HOST = 0;
inline constexpr u8 PACKET_BROADCAST = 1;
inline constexpr u8 PACKET_MULTICAST = 2;
inline constexpr u8 PACKET_OTHERHOST = 3;

enum skb_drop_reason : u32 {
    SKB_NOT_DROPPED_YET = 0,
    SKB_CONSUMED = 1,
    SKB_DROP_REASON_NOT_SPECIFIED = 2,
};

struct skb_shared_hwtstamps {
    u64 hwtstamp;
};

extern "C" sk_buff *__netdev_alloc_skb(net_device *dev, u32 length, gfp_t flags);
extern "C" void consume_skb(sk_buff *skb);
extern "C" void dev_kfree_skb_any_reason(sk_buff *skb, skb_drop_reason reason);
[[noreturn]] extern "C" void skb_over_panic(sk_buff *skb, u32 length, const void *where);
extern "C" void skb_clone_tx_timestamp(sk_buff *skb);
extern "C" void skb_tstamp_tx(sk_buff *skb, skb_shared_hwtstamps *stamps);
extern "C" bool skb_defer_rx_timestamp(sk_buff *skb);

[[nodiscard]] inline u8 *skb_put(sk_buff *skb, u32 length) {
    u8 *start = skb->head + skb->tail;
    if (length > skb->end - skb->tail)
        skb_over_panic(skb, length, __builtin_return_address(0));
    skb->tail += length;
    skb->len += length;
    return start;
}

inline void skb_reserve(sk_buff *skb, u32 length) {
    if (length > skb->end - skb->tail)
        skb_over_panic(skb, length, __builtin_return_address(0));
    skb->data += length;
    skb->tail += length;
}

// The software transmit timestamp step of a driver's transmit routine.
inline void skb_tx_timestamp(sk_buff *skb) {
    skb_clone_tx_timestamp(skb);
    if ((skb->tx_flags & (SKBTX_SW_TSTAMP | SKBTX_BPF)) != 0)
        skb_tstamp_tx(skb, nullptr);
}
