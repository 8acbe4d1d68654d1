/*
 * Binds a device allocated through the loaded K472 module to the chip model and gives it hooks
 * that move bytes over the model's data port. k472_rig_create() stores the rig's pointer behind
 * the ei_device, where a hook that is handed only the net_device can find it again. Each transfer
 * hook programs address and count with remote_setup(), moves that many bytes, and ends with
 * remote_done(). The module must be loaded before a rig is created, because the entry points are
 * looked up in it by name, and must stay loaded until k472_rig_destroy() has run.
 */
#include "tests/modules/k472_rig.h"

#include <velto/interrupt.h>
#include <velto/io.h>

#include <cstring>

namespace {

constexpr uint8_t cmd_remote_read = 0x0a;   // page 0, remote read, started
constexpr uint8_t cmd_remote_write = 0x12;  // page 0, remote write, started
constexpr uint8_t cmd_no_dma = 0x22;

// The offset must match the store in k472_rig_create(). memcpy is used because nothing here
// guarantees pointer alignment behind the record.
k472_rig *rig_of(net_device *dev) {
    // The client's own private bytes follow the library's record.
    k472_rig *rig;
    std::memcpy(&rig, reinterpret_cast<uint8_t *>(netdev_ei(dev)) + sizeof(ei_device), sizeof rig);
    return rig;
}

// The first command selects page 0 and ends any remote transfer before the registers are written;
// the last one starts the new transfer, so count and address must be complete by then. A header
// read at page 0x4c writes count 4 as 0x04, 0x00 and address 0x4c00 as 0x00, 0x4c.
void remote_setup(net_device *dev, uint32_t address, uint32_t count, uint8_t command) {
    uint64_t base = dev->base_addr;
    outb_p(cmd_no_dma, base);
    outb_p(static_cast<uint8_t>(count), base + 0x0a);
    outb_p(static_cast<uint8_t>(count >> 8), base + 0x0b);
    outb_p(static_cast<uint8_t>(address), base + 0x08);
    outb_p(static_cast<uint8_t>(address >> 8), base + 0x09);
    outb_p(command, base);
}

void remote_done(net_device *dev) {
    outb_p(0x40, dev->base_addr + 0x07);  // remote transfer complete
}

void client_reset(net_device *dev) {
    ++rig_of(dev)->resets;
    (void)inb_p(dev->base_addr + k472_reset_port);
    outb_p(0, dev->base_addr + k472_reset_port);
}

void client_get_header(net_device *dev, eK472_pkt_hdr *header, int ring_page) {
    remote_setup(dev, static_cast<uint32_t>(ring_page) << 8, sizeof *header, cmd_remote_read);
    uint8_t bytes[4];
    for (uint8_t &b : bytes)
        b = inb_p(dev->base_addr + k472_data_port);
    remote_done(dev);
    header->status = bytes[0];
    header->next = bytes[1];
    // The count arrives low byte first: 0x2a, 0x01 gives 0x012a, or 298, whatever the host's byte
    // order.
    header->count = static_cast<uint16_t>(bytes[2] | (bytes[3] << 8));
}

// ring_offset is a byte address, not a page number, so it is not shifted as in the other two
// hooks. skb must already have room for count bytes.
void client_block_input(net_device *dev, int count, sk_buff *skb, int ring_offset) {
    remote_setup(dev, static_cast<uint32_t>(ring_offset), static_cast<uint32_t>(count),
                 cmd_remote_read);
    for (int i = 0; i < count; ++i)
        skb->data[i] = inb_p(dev->base_addr + k472_data_port);
    remote_done(dev);
}

void client_block_output(net_device *dev, int count, const uint8_t *bytes, int start_page) {
    remote_setup(dev, static_cast<uint32_t>(start_page) << 8, static_cast<uint32_t>(count),
                 cmd_remote_write);
    for (int i = 0; i < count; ++i)
        outb_p(bytes[i], dev->base_addr + k472_data_port);
    remote_done(dev);
}

template <typename T>
T symbol(const char *name) {
    loaded_module *m = kcore_find_module("K472");
    return m != nullptr ? reinterpret_cast<T>(const_cast<void *>(kcore_module_symbol(m, name)))
                        : nullptr;
}

}  // namespace

// The error number is appended even to an empty message, so an empty result can only mean success.
std::string k472_rig_load(const std::string &arguments) {
    load_result r = kcore_load_file(std::string(VELTO_MODULE_DIR) + "/K472.ko", arguments);
    return r.error == 0 ? std::string() : r.message + " (" + std::to_string(r.error) + ")";
}

k472_exports k472_rig_exports() {
    return {symbol<net_device *(*)(int)>("__alloc_ei_netdev"),
            symbol<irqreturn_t (*)(int, void *)>("ei_interrupt"),
            symbol<netdev_tx_t (*)(sk_buff *, net_device *)>("ei_start_xmit"),
            symbol<net_device_stats *(*)(net_device *)>("ei_get_stats"),
            symbol<void (*)(net_device *, int)>("NSK472_init"),
            symbol<void (*)(net_device *)>("ei_poll"),
            symbol<const net_device_ops *>("ei_netdev_ops")};
}

k472_rig *k472_rig_create() {
    auto *rig = new k472_rig{};
    rig->library = k472_rig_exports();
    rig->chip = new k472_chip{};
    k472_attach(rig->chip, k472_rig_base, k472_rig_irq);
    rig->dev = rig->library.alloc(sizeof(k472_rig *));
    if (rig->dev == nullptr) {
        // Undone by hand, since k472_rig_destroy() reads dev->state and needs a device.
        k472_detach(rig->chip);
        delete rig->chip;
        delete rig;
        return nullptr;
    }
    net_device *dev = rig->dev;
    rig->ei = netdev_ei(dev);
    std::memcpy(reinterpret_cast<uint8_t *>(rig->ei) + sizeof(ei_device), &rig, sizeof rig);
    ei_device *ei = rig->ei;
    ei->name = "k472-rig";
    ei->reset_K472 = client_reset;
    ei->get_K472_hdr = client_get_header;
    ei->block_output = client_block_output;
    ei->block_input = client_block_input;
    // Transmit has pages 0x40 to 0x4b and the receive ring 0x4c to 0x7f, 52 pages of 256 bytes;
    // stop_page is the first page past the ring.
    ei->tx_start_page = k472_rig_tx_start;
    ei->rx_start_page = k472_rig_rx_start;
    ei->stop_page = k472_rig_stop;
    dev->base_addr = k472_rig_base;
    dev->irq = k472_rig_irq;
    std::memcpy(dev->dev_addr, k472_rig_station, 6);
    k472_watch_lock(rig->chip, &ei->page_lock);
    // A quiet, stopped chip before anything can interrupt.
    rt_spin_lock(&ei->page_lock);
    rig->library.init(dev, 0);
    rt_spin_unlock(&ei->page_lock);
    if (request_irq(k472_rig_irq, rig->library.interrupt, 0, "k472-rig", dev) != 0 ||
        register_netdev(dev) != 0) {
        // Copes with both failures: destroy checks separately whether the device was registered
        // and whether the interrupt was requested.
        k472_rig_destroy(rig);
        return nullptr;
    }
    return rig;
}

void k472_rig_destroy(k472_rig *rig) {
    net_device *dev = rig->dev;
    // Order matters: unregistering closes an open device, which still needs its interrupt and
    // chip; the interrupt's cookie is dev, so it is released before dev is freed; the chip goes
    // last.
    if (velto_test_bit(__LINK_STATE_PRESENT, &dev->state))
        unregister_netdev(dev);
    if (kcore_irq_state_of(k472_rig_irq).requested)
        (void)free_irq(k472_rig_irq, dev);
    free_netdev(dev);
    k472_detach(rig->chip);
    delete rig->chip;
    delete rig;
}

// length must be at least 12, as both addresses are written unconditionally.
std::vector<uint8_t> k472_frame(const uint8_t destination[6], uint32_t length, uint32_t seed) {
    std::vector<uint8_t> frame(length);
    std::memcpy(frame.data(), destination, 6);
    const uint8_t source[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
    std::memcpy(frame.data() + 6, source, 6);
    if (length >= 14) {
        frame[12] = 0x88;
        frame[13] = 0xb5;  // local experimental EtherType
    }
    uint32_t x = seed * 2654435761u + 1;
    for (uint32_t i = 14; i < length; ++i) {
        x = x * 1103515245u + 12345u;
        frame[i] = static_cast<uint8_t>(x >> 16);
    }
    // The seed itself, in host byte order, replaces the first four payload bytes, so frames with
    // different seeds differ; shorter frames have no room for it.
    if (length >= 18)
        std::memcpy(frame.data() + 14, &seed, 4);
    return frame;
}
