// The K472 controller library's interface for chip-specific client drivers:
// the device record that begins each device's private area, the receive
// header the chip writes, and the library's exports.
#pragma once

#include <velto/interrupt.h>
#include <velto/locks.h>
#include <velto/netdevice.h>

struct eK472_pkt_hdr {
    u8 status;  // receive status
    u8 next;    // page where the following frame starts
    u16 count;  // frame length including this header
};
static_assert(sizeof(eK472_pkt_hdr) == 4);

struct ei_device {
    const char *name;
    void (*reset_K472)(net_device *dev);
    void (*get_K472_hdr)(net_device *dev, eK472_pkt_hdr *header, int ring_page);
    void (*block_output)(net_device *dev, int count, const u8 *bytes, int start_page);
    void (*block_input)(net_device *dev, int count, sk_buff *skb, int ring_offset);
    u64 rmem_start;
    u64 rmem_end;
    void *mem;
    u8 mcfilter[8];
    u8 open : 1;
    u8 word16 : 1;
    u8 bigendian : 1;
    u8 txing : 1;
    u8 irqlock : 1;
    u8 dmaing : 1;
    u8 tx_start_page;
    u8 rx_start_page;
    u8 stop_page;
    u8 current_page;
    u8 interface_num;
    u8 txqueue;
    s16 tx1;
    s16 tx2;
    s16 lasttx;
    u8 reg0;
    u8 reg5;
    u8 saved_irq;
    u32 *reg_offset;
    spinlock_t page_lock;
    u64 priv;
    u32 msg_enable;
};
static_assert(sizeof(ei_device) == 152);
static_assert(offsetof(ei_device, mcfilter) == 64);
static_assert(offsetof(ei_device, tx1) == 80);
static_assert(offsetof(ei_device, page_lock) == 104);
static_assert(offsetof(ei_device, msg_enable) == 144);

[[nodiscard]] inline ei_device *netdev_ei(const net_device *dev) {
    return static_cast<ei_device *>(netdev_priv(dev));
}

extern "C" net_device *__alloc_ei_netdev(int size);
extern "C" const net_device_ops ei_netdev_ops;
extern "C" int ei_open(net_device *dev);
extern "C" int ei_close(net_device *dev);
extern "C" netdev_tx_t ei_start_xmit(sk_buff *skb, net_device *dev);
extern "C" void ei_tx_timeout(net_device *dev, u32 queue);
extern "C" net_device_stats *ei_get_stats(net_device *dev);
extern "C" void ei_set_multicast_list(net_device *dev);
extern "C" void ei_poll(net_device *dev);
extern "C" irqreturn_t ei_interrupt(int irq, void *cookie);
extern "C" void NSK472_init(net_device *dev, int startp);
