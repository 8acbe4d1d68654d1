// The K472 controller library: device allocation and set-up, open and close,
// two-slot transmit buffering, the transmit timeout, statistics, the interrupt
// service and receive ring, chip initialisation and the multicast filter.
// Every chip register access and the slot state are under page_lock.
#include <velto/delay.h>
#include <velto/interrupt.h>
#include <velto/io.h>
#include <velto/module.h>
#include <velto/random.h>
#include <velto/string.h>

#include "drivers/net/ethernet/K472/K472.h"

// Drives a K472 Ethernet controller on behalf of chip-specific clients, which supply the reset,
// header-read and block-copy callbacks in ei_device. ei_start_xmit copies a frame into one of two
// transmit slots on the card and starts it if the transmitter is idle; __ei_interrupt later
// retires that slot, starts the other if it is loaded, and drains the receive ring into the
// network stack. Clients allocate a device with __alloc_ei_netdev, fill in pages and callbacks,
// and then open it. The transmit timeout resets the chip and runs the same __NSK472_init as open.
MODULE_DESCRIPTION("Ostrel Semiconductor K472 core driver");

int msg_enable = 0;
module_param(msg_enable, int, 0444);
MODULE_PARM_DESC(msg_enable, "Debug message level (see velto/netdevice.h for bitmap)");

namespace {

// Shared by the library's devices, so the banner is printed once and not per device.
int version_printed = 0;

// Registers, from base_addr.
constexpr u32 reg_command = 0x00;
// An offset means different things by register page and by direction: 0x04 takes the transmit page
// when written and gives the transmit status when read. The code here expects page 0 to be
// selected, so whoever selects page 1 must return to page 0 before releasing page_lock.
constexpr u32 reg_ring_start = 0x01;  // page 0, write
constexpr u32 reg_ring_stop = 0x02;   // page 0, write
constexpr u32 reg_boundary = 0x03;
constexpr u32 reg_tx_page = 0x04;    // page 0, write
constexpr u32 reg_tx_status = 0x04;  // page 0, read
constexpr u32 reg_tx_count_low = 0x05, reg_tx_count_high = 0x06;
constexpr u32 reg_isr = 0x07;
constexpr u32 reg_remote_count_low = 0x0a, reg_remote_count_high = 0x0b;
constexpr u32 reg_rx_config = 0x0c;
constexpr u32 reg_tx_config = 0x0d, reg_tally_alignment = 0x0d;
constexpr u32 reg_data_config = 0x0e, reg_tally_crc = 0x0e;
constexpr u32 reg_imr = 0x0f, reg_tally_missed = 0x0f;
constexpr u32 reg1_station = 0x01;  // page 1
constexpr u32 reg1_current = 0x07;
constexpr u32 reg1_filter = 0x08;

// Built from bits: 0x01 stop, 0x02 start, 0x04 transmit, 0x40 page 1. cmd_page0 and cmd_page1
// carry neither stop nor start, so they switch pages without changing whether the chip runs.
// cmd_busy is the transmit bit read back.
constexpr u8 cmd_page0_stop = 0x21, cmd_page0_start = 0x22, cmd_page0 = 0x20, cmd_transmit = 0x26,
             cmd_page1_stop = 0x61, cmd_page1 = 0x60;
constexpr u8 cmd_busy = 0x04;

constexpr u8 isr_rx = 0x01, isr_tx = 0x02, isr_rx_error = 0x04, isr_tx_error = 0x08,
             isr_overrun = 0x10, isr_tally = 0x20, isr_dma_done = 0x40;
// Written to the interrupt mask to enable the sources below 0x40; isr_dma_done is left out, so it
// raises no interrupt by itself.
constexpr u8 isr_all = 0x3f;

constexpr u8 tsr_sent = 0x01, tsr_collided = 0x04, tsr_aborted = 0x08, tsr_carrier = 0x10,
             tsr_underrun = 0x20, tsr_heartbeat = 0x40, tsr_window = 0x80;

constexpr u8 rsr_intact = 0x01, rsr_fifo = 0x08, rsr_group = 0x20;

// The modes are cumulative: 0x0c is broadcast plus multicast, and 0x1c adds promiscuous to both.
constexpr u8 rcr_monitor = 0x20, rcr_broadcast = 0x04, rcr_multicast = 0x0c, rcr_promiscuous = 0x1c;
constexpr u8 tcr_loopback = 0x02, tcr_normal = 0x00;

// Six 256-byte pages hold 1536 bytes, enough for a full Ethernet frame of 1514 bytes without its
// checksum.
constexpr int tx_pages = 6;  // slot 2 starts six pages after slot 1
// Bounds one call of ei_receive, as max_passes bounds one call of __ei_interrupt, so that steady
// traffic cannot hold page_lock without end.
constexpr int max_rx_frames = 9;
constexpr int max_passes = 11;

constexpr char version[] = "K472 controller library: two-slot transmit, ring receive\n";

#define K472_PATH "drivers/net/ethernet/K472/libK472"

// A debug site of the library, under the function name the message gives.
#define ei_dbg(site, dev, format, ...)                                                 \
    do {                                                                               \
        [[gnu::section("__dyndbg"), gnu::used,                                         \
          gnu::aligned(8)]] static constinit _ddebug descriptor = {                    \
            "K472", site, K472_PATH, format, __LINE__, ddebug_default_class, 0, 0};    \
        if (ddebug_enabled(&descriptor))                                               \
            __dynamic_netdev_dbg(&descriptor, dev, format __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)

bool msg(const ei_device *ei, u32 bit) {
    return ((ei->msg_enable >> bit) & 1) != 0;
}

u8 reg_in(const net_device *dev, u32 offset) {
    return inb_p(dev->base_addr + offset);
}

void reg_out(const net_device *dev, u8 value, u32 offset) {
    outb_p(value, dev->base_addr + offset);
}

// The ring page before `page`, in ring order: the boundary that frees
// everything up to `page`.
u8 ring_previous(const ei_device *ei, u8 page) {
    // In a ring with rx_start_page 0x4c and stop_page 0x80, the page before 0x50 is 0x4f and the
    // page before 0x4c is 0x7f. stop_page itself is outside the ring.
    return page == ei->rx_start_page ? static_cast<u8>(ei->stop_page - 1)
                                     : static_cast<u8>(page - 1);
}

// Runs inside alloc_netdev_mqs as the set-up callback, before the client has filled in its pages
// and callbacks, so it must not touch the chip.
void ethdev_setup(net_device *dev) {
    ei_device *ei = netdev_ei(dev);
    ether_setup(dev);
    spin_lock_init(&ei->page_lock);
    // The parameter is a count of low message bits, not a bitmap: 3 gives 0x7 and 31 gives
    // 0x7fffffff. A negative value becomes a large unsigned one and selects the default set. Zero
    // silences the messages and returns before the banner.
    u32 v = static_cast<u32>(msg_enable);
    if (v > 31) {
        ei->msg_enable = (1u << NETIF_MSG_DRV_BIT) | (1u << NETIF_MSG_PROBE_BIT) |
                         (1u << NETIF_MSG_RX_ERR_BIT) | (1u << NETIF_MSG_TX_ERR_BIT);
    } else if (v == 0) {
        ei->msg_enable = 0;
        return;
    } else {
        ei->msg_enable = (1u << v) - 1;
    }
    if (version_printed++ == 0)
        pr_info("%s", version);
}

// Starts sending a frame already copied to the card at start_page. Count and page go in before the
// transmit command, which acts on them; a length of 1514 (0x5ea) is written as 0xea and 0x05. If
// the transmitter is busy, nothing is written and the frame is not started. Needs page_lock.
void trigger_send(net_device *dev, u32 length, int start_page) {
    reg_out(dev, cmd_page0, reg_command);
    if ((reg_in(dev, reg_command) & cmd_busy) != 0) {
        netdev_warn(dev, "trigger_send() called with the transmitter busy\n");
        return;
    }
    reg_out(dev, static_cast<u8>(length & 0xff), reg_tx_count_low);
    reg_out(dev, static_cast<u8>(length >> 8), reg_tx_count_high);
    reg_out(dev, static_cast<u8>(start_page), reg_tx_page);
    reg_out(dev, cmd_transmit, reg_command);
}

// The chip's tallies clear when read, so each value is added to the running counters and must not
// be read elsewhere without being kept. Needs page_lock and page 0.
void add_tallies(net_device *dev) {
    dev->stats.rx_frame_errors += reg_in(dev, reg_tally_alignment);
    dev->stats.rx_crc_errors += reg_in(dev, reg_tally_crc);
    dev->stats.rx_missed_errors += reg_in(dev, reg_tally_missed);
}

void do_set_multicast_list(net_device *dev) {
    ei_device *ei = netdev_ei(dev);
    if ((dev->flags & (IFF_PROMISC | IFF_ALLMULTI)) != 0) {
        // Both modes must accept any multicast address, so all 64 hash bits are set.
        memset(ei->mcfilter, 0xff, sizeof ei->mcfilter);
    } else {
        memset(ei->mcfilter, 0, sizeof ei->mcfilter);
        if (dev->mc.count != 0) {
            for (const netdev_hw_addr *a = dev->mc.first; a != nullptr; a = a->next) {
                u32 c = crc32_le(0xffffffff, a->addr, ETH_ALEN);
                // The top three bits of h choose the filter byte and the next three the bit within
                // it; the low two are unused. For h = 0xc8 that is byte 6, bit 2. Addresses can
                // share a bit, so the chip may pass groups that nobody asked for.
                u8 h = bitrev8(static_cast<u8>(c));
                ei->mcfilter[h >> 5] =
                    static_cast<u8>(ei->mcfilter[h >> 5] | (1u << ((h >> 2) & 7)));
            }
        }
    }
    // Turns multicast reception off while the filter is rewritten, so a running chip does not
    // match frames against a half-loaded table.
    if (netif_running(dev))
        reg_out(dev, rcr_broadcast, reg_rx_config);
    reg_out(dev, cmd_page1, reg_command);
    for (u32 i = 0; i < 8; ++i)
        reg_out(dev, ei->mcfilter[i], reg1_filter + i);
    // Page 0 must be back before the receive configuration is written: on page 1 offset 0x0c is
    // filter byte 4.
    reg_out(dev, cmd_page0, reg_command);
    if ((dev->flags & IFF_PROMISC) != 0)
        reg_out(dev, rcr_promiscuous, reg_rx_config);
    else if ((dev->flags & IFF_ALLMULTI) != 0 || dev->mc.count != 0)
        reg_out(dev, rcr_multicast, reg_rx_config);
    else
        reg_out(dev, rcr_broadcast, reg_rx_config);
}

// Brings the chip from any state to an empty ring and two free transmit slots, so frames still
// waiting on the card are forgotten. With startp zero it stays stopped, in loopback and monitor
// mode, with interrupts masked. The caller holds page_lock and has set the page numbers.
void __NSK472_init(net_device *dev, int startp) {
    ei_device *ei = netdev_ei(dev);
    u8 data_config = 0x48;
    if (ei->word16)
        data_config = ei->bigendian ? 0x4b : 0x49;
    reg_out(dev, cmd_page0_stop, reg_command);
    reg_out(dev, data_config, reg_data_config);
    reg_out(dev, 0x00, reg_remote_count_low);
    reg_out(dev, 0x00, reg_remote_count_high);
    reg_out(dev, rcr_monitor, reg_rx_config);
    reg_out(dev, tcr_loopback, reg_tx_config);
    reg_out(dev, ei->tx_start_page, reg_tx_page);
    ei->tx1 = ei->tx2 = 0;
    reg_out(dev, ei->rx_start_page, reg_ring_start);
    // Boundary one page behind the current page means an empty ring: ei_receive adds one to
    // stop_page - 1, wraps to rx_start_page and finds it equal to the current page.
    reg_out(dev, static_cast<u8>(ei->stop_page - 1), reg_boundary);
    ei->current_page = ei->rx_start_page;
    reg_out(dev, ei->stop_page, reg_ring_stop);
    reg_out(dev, 0xff, reg_isr);
    reg_out(dev, 0x00, reg_imr);
    reg_out(dev, cmd_page1_stop, reg_command);
    for (u32 i = 0; i < ETH_ALEN; ++i) {
        reg_out(dev, dev->dev_addr[i], reg1_station + i);
        // The read-back check runs only with probe messages on, and a mismatch is reported without
        // stopping the set-up.
        if (msg(ei, NETIF_MSG_PROBE_BIT) && reg_in(dev, reg1_station + i) != dev->dev_addr[i])
            netdev_err(dev, "Hw. address read/write mismap %d\n", static_cast<int>(i));
    }
    reg_out(dev, ei->rx_start_page, reg1_current);
    reg_out(dev, cmd_page0_stop, reg_command);
    ei->tx1 = ei->tx2 = 0;
    ei->txing = 0;
    if (startp != 0) {
        // Stale interrupt bits are cleared before the mask opens, and the chip is started before
        // it leaves loopback and begins to receive.
        reg_out(dev, 0xff, reg_isr);
        reg_out(dev, isr_all, reg_imr);
        reg_out(dev, cmd_page0_start, reg_command);
        reg_out(dev, tcr_normal, reg_tx_config);
        reg_out(dev, rcr_broadcast, reg_rx_config);
        do_set_multicast_list(dev);
    }
}

// Carrier, heartbeat and out-of-window collision bits of a transmit status.
void count_link_errors(net_device *dev, u8 status) {
    if ((status & tsr_carrier) != 0)
        ++dev->stats.tx_carrier_errors;
    if ((status & tsr_heartbeat) != 0)
        ++dev->stats.tx_heartbeat_errors;
    if ((status & tsr_window) != 0)
        ++dev->stats.tx_window_errors;
}

// Retires the slot that was being sent and starts the other if it is loaded. A slot holds 0 when
// free, its length when loaded and waiting, and -1 while being sent. With tx1 = -1 and tx2 = 600,
// tx1 becomes 0, slot 2 is started and tx2 becomes -1.
void ei_tx_intr(net_device *dev) {
    ei_device *ei = netdev_ei(dev);
    // Read before the next frame is triggered, because that transmission will replace the status;
    // the counters are updated afterwards from this copy.
    u8 status = reg_in(dev, reg_tx_status);
    reg_out(dev, isr_tx, reg_isr);
    --ei->txqueue;
    if (ei->tx1 < 0) {
        // lasttx tells who started the last frame: 1 or 2 from here, -1 or -2 from ei_start_xmit.
        // 10 and 20 mean that the transmitter went idle. It serves only this check and the
        // messages.
        if (ei->lasttx != 1 && ei->lasttx != -1)
            netdev_err(dev, "%s: bogus last_tx_buffer %d, tx1=%d\n", ei->name, ei->lasttx, ei->tx1);
        ei->tx1 = 0;
        if (ei->tx2 > 0) {
            ei->txing = 1;
            trigger_send(dev, static_cast<u32>(ei->tx2), ei->tx_start_page + tx_pages);
            // The core stamps the queue only when it hands over a packet, so a start made here
            // must refresh the time used by the transmit watchdog.
            txq_trans_update(netdev_get_tx_queue(dev, 0));
            ei->tx2 = -1;
            ei->lasttx = 2;
        } else {
            ei->lasttx = 20;
            ei->txing = 0;
        }
    } else if (ei->tx2 < 0) {
        if (ei->lasttx != 2 && ei->lasttx != -2)
            netdev_err(dev, "%s: bogus last_tx_buffer %d, tx2=%d\n", ei->name, ei->lasttx, ei->tx2);
        ei->tx2 = 0;
        if (ei->tx1 > 0) {
            ei->txing = 1;
            trigger_send(dev, static_cast<u32>(ei->tx1), ei->tx_start_page);
            txq_trans_update(netdev_get_tx_queue(dev, 0));
            ei->tx1 = -1;
            ei->lasttx = 1;
        } else {
            ei->lasttx = 10;
            ei->txing = 0;
        }
    }
    if ((status & tsr_collided) != 0)
        ++dev->stats.collisions;
    if ((status & tsr_sent) != 0) {
        ++dev->stats.tx_packets;
    } else {
        ++dev->stats.tx_errors;
        if ((status & tsr_aborted) != 0) {
            ++dev->stats.tx_aborted_errors;
            dev->stats.collisions += 16;
        }
        if ((status & tsr_underrun) != 0)
            ++dev->stats.tx_fifo_errors;
        count_link_errors(dev, status);
    }
    // One slot has just been emptied, so ei_start_xmit can take another frame.
    netif_tx_wake_queue(netdev_get_tx_queue(dev, 0));
}

void ei_tx_err(net_device *dev) {
    u8 status = reg_in(dev, reg_tx_status);
    reg_out(dev, isr_tx_error, reg_isr);
    // An abort or underrun ends the frame, so ei_tx_intr must free its slot and do the counting.
    // With other errors the slots are left alone and only the counters change.
    if ((status & (tsr_aborted | tsr_underrun)) != 0) {
        ei_tx_intr(dev);
        return;
    }
    ++dev->stats.tx_errors;
    count_link_errors(dev, status);
}

// Walks the ring from the page after the boundary to the chip's write page, passing intact frames
// to the stack and moving the boundary after each one to give its pages back. Called with
// page_lock held and page 0 selected.
void ei_receive(net_device *dev) {
    ei_device *ei = netdev_ei(dev);
    const int ring_pages = ei->stop_page - ei->rx_start_page;
    for (int frames = 0; frames < max_rx_frames; ++frames) {
        reg_out(dev, cmd_page1, reg_command);
        u8 rxing_page = reg_in(dev, reg1_current);
        reg_out(dev, cmd_page0, reg_command);

        u8 this_frame = static_cast<u8>(reg_in(dev, reg_boundary) + 1);
        if (this_frame >= ei->stop_page)
            this_frame = ei->rx_start_page;
        if (msg(ei, NETIF_MSG_RX_STATUS_BIT) && this_frame != ei->current_page &&
            (this_frame != 0x0 || rxing_page != 0xff))
            netdev_err(dev, "mismatched read page pointers %2x vs %2x\n", this_frame,
                       ei->current_page);
        // The read position has caught up with the page where the chip will write next, so the
        // ring is empty.
        if (this_frame == rxing_page)
            break;

        int current_offset = this_frame << 8;
        eK472_pkt_hdr header;
        ei->get_K472_hdr(dev, &header, this_frame);
        int count = header.count;
        int length = count - static_cast<int>(sizeof header);
        u8 status = header.status;

        // A frame at page 0x46 with count 300 fills two pages, so the next should be 0x46 + 1 + 1
        // = 0x48; one page more is also accepted. The forms less ring_pages cover the wrap: in a
        // 0x4c to 0x80 ring, a frame at 0x7f with that count gives 0x81 - 0x34 = 0x4d.
        int expected = static_cast<u8>(this_frame + 1 + (count >> 8));
        int next = header.next;
        // A next page outside the ring cannot be followed either: the walk
        // would leave the ring and the boundary with it.
        bool outside = next < ei->rx_start_page || next >= ei->stop_page;
        if (outside || (next != expected && next != expected + 1 && next != expected - ring_pages &&
                        next != expected + 1 - ring_pages)) {
            // The chain of frames is broken, so reading resumes at the chip's write page and the
            // unread frames are given up.
            ei->current_page = rxing_page;
            reg_out(dev, ring_previous(ei, rxing_page), reg_boundary);
            ++dev->stats.rx_errors;
            continue;
        }

        // A count smaller than the header makes length negative and is caught here too. Since the
        // next page was found plausible, only this frame is skipped.
        if (length < 60 || length > 1518) {
            if (msg(ei, NETIF_MSG_RX_STATUS_BIT))
                ei_dbg("ei_receive", dev, "bogus packet size: %d, status=%#2x nxpg=%#2x\n", count,
                       status, header.next);
            ++dev->stats.rx_errors;
            ++dev->stats.rx_length_errors;
        } else if ((status & 0x0f) == rsr_intact) {
            sk_buff *skb = __netdev_alloc_skb(dev, static_cast<u32>(length + 2), GFP_ATOMIC);
            if (skb == nullptr) {
                if (msg(ei, NETIF_MSG_RX_ERR_BIT))
                    netdev_err(dev, "Couldn't allocate a sk_buff of size %d\n", length);
                ++dev->stats.rx_dropped;
                // Leaves the boundary where it is, so the frame stays in the ring and a later call
                // can try it again.
                break;
            }
            // Two bytes in front of the 14-byte Ethernet header put the network header on a
            // 16-byte boundary; the allocation above includes them.
            skb_reserve(skb, 2);
            (void)skb_put(skb, static_cast<u32>(length));
            ei->block_input(dev, length, skb, current_offset + static_cast<int>(sizeof header));
            skb->protocol = eth_type_trans(skb, dev);
            if (!skb_defer_rx_timestamp(skb))
                netif_rx(skb);
            ++dev->stats.rx_packets;
            // Uses length and not the skb, which belongs to the stack once it has been handed
            // over.
            dev->stats.rx_bytes += static_cast<u64>(length);
            if ((status & rsr_group) != 0)
                ++dev->stats.multicast;
        } else {
            if (msg(ei, NETIF_MSG_RX_ERR_BIT))
                netdev_err(dev, "bogus packet: status=%#2x nxpg=%#2x size=%d\n", status,
                           header.next, count);
            ++dev->stats.rx_errors;
            if ((status & rsr_fifo) != 0)
                ++dev->stats.rx_fifo_errors;
        }

        u8 next_frame = header.next;
        if (next_frame >= ei->stop_page) {
            netdev_notice(dev, "next frame inconsistency, %#2x\n", next_frame);
            next_frame = ei->rx_start_page;
        }
        ei->current_page = next_frame;
        reg_out(dev, ring_previous(ei, next_frame), reg_boundary);
    }
    // The overrun bit is not acknowledged here; ei_rx_overrun needs it pending until the ring has
    // been drained.
    reg_out(dev, isr_rx | isr_rx_error, reg_isr);
}

void ei_rx_overrun(net_device *dev) {
    ei_device *ei = netdev_ei(dev);
    // Must be read before the stop command below, which would lose the fact that a frame was being
    // sent.
    bool was_txing = (reg_in(dev, reg_command) & cmd_busy) != 0;
    reg_out(dev, cmd_page0_stop, reg_command);
    if (msg(ei, NETIF_MSG_RX_ERR_BIT))
        ei_dbg("ei_rx_overrun", dev, "Receiver overrun\n");
    ++dev->stats.rx_over_errors;
    // Gives the chip time to finish what it was doing and come to a stop before its state is
    // examined.
    mdelay(10);
    reg_out(dev, 0x00, reg_remote_count_low);
    reg_out(dev, 0x00, reg_remote_count_high);
    bool must_resend = false;
    if (was_txing)
        must_resend = (reg_in(dev, reg_isr) & (isr_tx | isr_tx_error)) == 0;
    // In loopback the chip can be started to let the ring drain without taking in new frames from
    // the wire.
    reg_out(dev, tcr_loopback, reg_tx_config);
    reg_out(dev, cmd_page0_start, reg_command);
    ei_receive(dev);
    reg_out(dev, isr_overrun, reg_isr);
    reg_out(dev, tcr_normal, reg_tx_config);
    if (must_resend)
        reg_out(dev, cmd_transmit, reg_command);
}

// Services the chip until no interrupt bits remain or max_passes is reached, holding page_lock
// throughout. Returns IRQ_NONE when the chip has nothing pending, as happens on a shared line.
irqreturn_t __ei_interrupt(net_device *dev) {
    ei_device *ei = netdev_ei(dev);
    rt_spin_lock(&ei->page_lock);
    if (ei->irqlock) {
        // The mask is write-only; offset 0x0f reads the missed-frame tally,
        // which clears on read, so what it held is kept in the counters.
        u8 isr = reg_in(dev, reg_isr);
        u8 tally = reg_in(dev, reg_tally_missed);
        dev->stats.rx_missed_errors += tally;
        netdev_err(dev, "Interrupted while interrupts are masked! isr=%#2x imr=%#2x\n", isr, tally);
        rt_spin_unlock(&ei->page_lock);
        return IRQ_NONE;
    }
    reg_out(dev, cmd_page0, reg_command);
    if (msg(ei, NETIF_MSG_INTR_BIT))
        ei_dbg("__ei_interrupt", dev, "interrupt(isr=%#2.2x)\n", reg_in(dev, reg_isr));
    u8 interrupts = reg_in(dev, reg_isr);
    if (interrupts == 0) {
        rt_spin_unlock(&ei->page_lock);
        return IRQ_NONE;
    }
    for (int pass = 0; pass < max_passes && interrupts != 0; ++pass) {
        if (!netif_running(dev)) {
            netdev_warn(dev, "interrupt from stopped card\n");
            // Acknowledges whatever is pending without handling it, and clears the local copy so
            // that the overload step below is skipped.
            reg_out(dev, interrupts, reg_isr);
            interrupts = 0;
            break;
        }
        // An overrun comes first because ei_rx_overrun drains the ring itself, which also covers a
        // plain receive bit.
        if ((interrupts & isr_overrun) != 0)
            ei_rx_overrun(dev);
        else if ((interrupts & (isr_rx | isr_rx_error)) != 0)
            ei_receive(dev);
        if ((interrupts & isr_tx) != 0)
            ei_tx_intr(dev);
        else if ((interrupts & isr_tx_error) != 0)
            ei_tx_err(dev);
        if ((interrupts & isr_tally) != 0) {
            add_tallies(dev);
            reg_out(dev, isr_tally, reg_isr);
        }
        if ((interrupts & isr_dma_done) != 0)
            reg_out(dev, isr_dma_done, reg_isr);
        reg_out(dev, cmd_page0_start, reg_command);
        interrupts = reg_in(dev, reg_isr);
    }
    if (interrupts != 0) {
        // Acknowledged whatever the message setting: bits left pending would
        // hold the interrupt output high with no edge to come.
        reg_out(dev, cmd_page0_start, reg_command);
        // A status of 0xff is what an absent card reads as, so it draws no warning.
        if (msg(ei, NETIF_MSG_INTR_BIT) && interrupts != 0xff)
            netdev_warn(dev, "Too much work at interrupt, status %#2.2x\n", interrupts);
        reg_out(dev, isr_all, reg_isr);
    }
    rt_spin_unlock(&ei->page_lock);
    return IRQ_HANDLED;
}

}  // namespace

// Expects the client to have set the pages and callbacks. The watchdog falls back to 50 jiffies if
// none was chosen.
extern "C" int ei_open(net_device *dev) {
    ei_device *ei = netdev_ei(dev);
    if (dev->watchdog_timeo <= 0)
        dev->watchdog_timeo = 50;
    rt_spin_lock(&ei->page_lock);
    __NSK472_init(dev, 1);
    netif_start_queue(dev);
    rt_spin_unlock(&ei->page_lock);
    ei->irqlock = 0;
    return 0;
}

extern "C" int ei_close(net_device *dev) {
    ei_device *ei = netdev_ei(dev);
    rt_spin_lock(&ei->page_lock);
    __NSK472_init(dev, 0);
    rt_spin_unlock(&ei->page_lock);
    netdev_queue *queue = netdev_get_tx_queue(dev, 0);
    __atomic_store_n(&queue->trans_start, jiffies, __ATOMIC_RELAXED);
    netif_tx_stop_queue(queue);
    return 0;
}

// Takes one linear frame, copies it to a free slot and starts it if nothing is being sent.
// Otherwise the frame waits there for ei_tx_intr.
extern "C" netdev_tx_t ei_start_xmit(sk_buff *skb, net_device *dev) {
    ei_device *ei = netdev_ei(dev);
    u32 send_length = skb->len;
    const u8 *data = skb->data;
    u8 padded[ETH_ZLEN];
    if (skb->len < ETH_ZLEN) {
        // Short frames are padded with zeroes in a local buffer, so no stale memory reaches the
        // wire: a 42-byte packet is sent as 60.
        memset(padded, 0, sizeof padded);
        memcpy(padded, skb->data, skb->len);
        send_length = ETH_ZLEN;
        data = padded;
    }

    // The lock ensures that page 0 is selected for this write. If the interrupt service had page 1
    // selected, offset 0x0f would be the last filter byte and the mask would stay open.
    rt_spin_lock(&ei->page_lock);
    reg_out(dev, 0x00, reg_imr);
    rt_spin_unlock(&ei->page_lock);
    // Keeps the line quiet during the slow copy to the card. It does not wait for a service
    // already running; taking page_lock next does that. Each exit must pair it with enable_irq.
    disable_irq_nosync(static_cast<u32>(dev->irq));
    rt_spin_lock(&ei->page_lock);
    ei->irqlock = 1;

    int output_page;
    if (ei->tx1 == 0) {
        output_page = ei->tx_start_page;
        ei->tx1 = static_cast<s16>(send_length);
        if (msg(ei, NETIF_MSG_TX_QUEUED_BIT) && ei->tx2 > 0)
            ei_dbg("__ei_start_xmit", dev, "idle transmitter tx2=%d, lasttx=%d, txing=%d\n",
                   ei->tx2, ei->lasttx, ei->txing);
    } else if (ei->tx2 == 0) {
        output_page = ei->tx_start_page + tx_pages;
        ei->tx2 = static_cast<s16>(send_length);
        if (msg(ei, NETIF_MSG_TX_QUEUED_BIT) && ei->tx1 > 0)
            ei_dbg("__ei_start_xmit", dev, "idle transmitter, tx1=%d, lasttx=%d, txing=%d\n",
                   ei->tx1, ei->lasttx, ei->txing);
    } else {
        if (msg(ei, NETIF_MSG_TX_ERR_BIT))
            ei_dbg("__ei_start_xmit", dev, "No Tx buffers free! tx1=%d tx2=%d last=%d\n", ei->tx1,
                   ei->tx2, ei->lasttx);
        ei->irqlock = 0;
        netif_stop_queue(dev);
        reg_out(dev, isr_all, reg_imr);
        // Counted under the lock: the interrupt service updates the same
        // counters from another processor.
        ++dev->stats.tx_errors;
        rt_spin_unlock(&ei->page_lock);
        enable_irq(static_cast<u32>(dev->irq));
        // The skb is not freed on this path: the busy result leaves it with the caller, which will
        // offer it again.
        return NETDEV_TX_BUSY;
    }

    ei->block_output(dev, static_cast<int>(send_length), data, output_page);

    // Only an idle transmitter is started here. The slot then changes from its length to -1, which
    // is how ei_tx_intr knows which one finished.
    if (!ei->txing) {
        ei->txing = 1;
        trigger_send(dev, send_length, output_page);
        if (output_page == ei->tx_start_page) {
            ei->tx1 = -1;
            ei->lasttx = -1;
        } else {
            ei->tx2 = -1;
            ei->lasttx = -2;
        }
    } else {
        ++ei->txqueue;
    }

    // With both slots taken the queue stops until ei_tx_intr frees one and wakes it.
    if (ei->tx1 != 0 && ei->tx2 != 0)
        netif_stop_queue(dev);
    else
        netif_start_queue(dev);

    ei->irqlock = 0;
    reg_out(dev, isr_all, reg_imr);
    dev->stats.tx_bytes += send_length;
    rt_spin_unlock(&ei->page_lock);
    enable_irq(static_cast<u32>(dev->irq));

    skb_tx_timestamp(skb);
    // The data is already in card memory, so the skb can go before the frame has left the card.
    dev_kfree_skb_any_reason(skb, SKB_CONSUMED);
    return NETDEV_TX_OK;
}

// Called by the core's watchdog when the queue has been stopped too long. It logs the chip's
// state, then resets and initialises it, which frees both slots, and wakes the queue.
extern "C" void ei_tx_timeout(net_device *dev, u32) {
    ei_device *ei = netdev_ei(dev);
    u64 now = jiffies;
    u64 last = dev_trans_start(dev);

    rt_spin_lock(&ei->page_lock);
    ++dev->stats.tx_errors;
    u8 tx_status = reg_in(dev, reg_tx_status);
    u8 isr = reg_in(dev, reg_isr);
    rt_spin_unlock(&ei->page_lock);

    ei_dbg("__ei_tx_timeout", dev, "Tx timed out, %s TSR=%#2x, ISR=%#2x, t=%d\n",
           (tx_status & tsr_aborted) != 0 ? "excess collisions."
           : isr != 0                     ? "lost interrupt?"
                                          : "cable problem?",
           tx_status, isr, static_cast<int>(now - last));

    // No pending interrupt and no packet ever sent suggests the wrong interface, so the other one
    // is selected before the client's reset runs.
    if (isr == 0 && dev->stats.tx_packets == 0)
        ei->interface_num ^= 1;

    disable_irq_nosync(static_cast<u32>(dev->irq));
    rt_spin_lock(&ei->page_lock);
    ei->reset_K472(dev);
    __NSK472_init(dev, 1);
    rt_spin_unlock(&ei->page_lock);
    enable_irq(static_cast<u32>(dev->irq));
    netif_tx_wake_queue(netdev_get_tx_queue(dev, 0));
}

extern "C" net_device_stats *ei_get_stats(net_device *dev) {
    ei_device *ei = netdev_ei(dev);
    // On a stopped device the tallies are left unread and the counters gathered so far are
    // returned.
    if (!netif_running(dev))
        return &dev->stats;
    rt_spin_lock(&ei->page_lock);
    add_tallies(dev);
    rt_spin_unlock(&ei->page_lock);
    return &dev->stats;
}

extern "C" void ei_set_multicast_list(net_device *dev) {
    ei_device *ei = netdev_ei(dev);
    rt_spin_lock(&ei->page_lock);
    do_set_multicast_list(dev);
    rt_spin_unlock(&ei->page_lock);
}

extern "C" irqreturn_t ei_interrupt(int, void *cookie) {
    return __ei_interrupt(static_cast<net_device *>(cookie));
}

extern "C" void ei_poll(net_device *dev) {
    // Lets the device be serviced without its interrupt. disable_irq waits for a running handler,
    // so the direct call does not overlap with one.
    disable_irq(static_cast<u32>(dev->irq));
    (void)__ei_interrupt(dev);
    enable_irq(static_cast<u32>(dev->irq));
}

// Takes no lock, unlike ei_open and ei_close, so the client must hold page_lock around the call.
extern "C" void NSK472_init(net_device *dev, int startp) {
    __NSK472_init(dev, startp);
}

extern "C" constinit const net_device_ops ei_netdev_ops = {
    .ndo_init = nullptr,
    .ndo_uninit = nullptr,
    .ndo_open = ei_open,
    .ndo_stop = ei_close,
    .ndo_start_xmit = ei_start_xmit,
    .ndo_set_rx_mode = ei_set_multicast_list,
    .ndo_set_mac_address = eth_mac_addr,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_tx_timeout = ei_tx_timeout,
    .ndo_get_stats = ei_get_stats,
    .ndo_get_stats64 = nullptr,
    .ndo_change_carrier = nullptr,
    .ndo_poll_controller = ei_poll,
};

// Allocates ei_device followed by size bytes for the client in one private area, so netdev_ei
// works on the result. The device is not registered yet, the client may replace the operations set
// here, and null means that the allocation failed.
extern "C" net_device *__alloc_ei_netdev(int size) {
    net_device *dev = alloc_netdev_mqs(static_cast<int>(sizeof(ei_device)) + size, "eth%d",
                                       NET_NAME_UNKNOWN, ethdev_setup, 1, 1);
    if (dev != nullptr)
        dev->netdev_ops = &ei_netdev_ops;
    return dev;
}

EXPORT_SYMBOL(NSK472_init);
EXPORT_SYMBOL(__alloc_ei_netdev);
EXPORT_SYMBOL(ei_close);
EXPORT_SYMBOL(ei_get_stats);
EXPORT_SYMBOL(ei_interrupt);
EXPORT_SYMBOL(ei_netdev_ops);
EXPORT_SYMBOL(ei_open);
EXPORT_SYMBOL(ei_poll);
EXPORT_SYMBOL(ei_set_multicast_list);
EXPORT_SYMBOL(ei_start_xmit);
EXPORT_SYMBOL(ei_tx_timeout);

// Nothing to set up: the module only provides the exports above, and devices come from the client
// drivers.
extern "C" int init_module() {
    return 0;
}

extern "C" void cleanup_module() {}
