// A K472 adapter for tests: the library loaded from its signed module file, a
// device allocated through it, the chip model at an I/O base, and the
// chip-specific client hooks an adapter driver would supply (remote DMA
// through the model's data port).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "drivers/net/ethernet/K472/K472.h"
#include "host/kcore/kcore.h"
#include "host/kcore/kcore_net.h"
#include "tests/k472-chip/k472_chip.h"

inline constexpr uint16_t k472_rig_base = 0x300;
inline constexpr uint32_t k472_rig_irq = 5;
inline constexpr uint8_t k472_rig_tx_start = 0x40;
inline constexpr uint8_t k472_rig_rx_start = 0x4c;
inline constexpr uint8_t k472_rig_stop = 0x80;
inline constexpr uint8_t k472_rig_station[6] = {0x02, 0x4b, 0x47, 0x32, 0x00, 0x01};

// The library's exports, as loaded.
struct k472_exports {
    net_device *(*alloc)(int size);
    irqreturn_t (*interrupt)(int irq, void *cookie);
    netdev_tx_t (*start_xmit)(sk_buff *skb, net_device *dev);
    net_device_stats *(*get_stats)(net_device *dev);
    void (*init)(net_device *dev, int startp);
    void (*poll)(net_device *dev);
    const net_device_ops *ops;
};

struct k472_rig {
    k472_chip *chip;
    net_device *dev;
    ei_device *ei;
    k472_exports library;
    uint32_t resets;  // reset_K472 calls
};

// Loads K472 with its arguments; an empty message on success.
[[nodiscard]] std::string k472_rig_load(const std::string &arguments = "");
[[nodiscard]] k472_exports k472_rig_exports();

// Allocates, wires and registers a device (not yet open); the chip watches
// the device's page lock.
[[nodiscard]] k472_rig *k472_rig_create();
void k472_rig_destroy(k472_rig *rig);

// An Ethernet frame of `length` bytes from a fixed source, with a payload
// that is a function of `seed`.
[[nodiscard]] std::vector<uint8_t> k472_frame(const uint8_t destination[6], uint32_t length,
                                              uint32_t seed);
