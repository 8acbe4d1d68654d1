// Feeds the K472 receive path arbitrary ring contents through the chip model:
// byte 0 places the chip's current page and byte 1 the boundary inside the
// ring, byte 2 bit 0 makes a packet-buffer allocation fail, the rest fills
// the ring's pages. Whatever the headers say, the walk must stay inside the
// ring, hand up only frames of 60 to 1518 bytes and touch the chip only as
// its registers allow.
#include <cstdlib>
#include <cstring>

#include "tests/modules/k472_rig.h"

namespace {

k472_rig *rig = nullptr;

void check(bool condition, const char *what) {
    if (!condition) {
        std::fprintf(stderr, "k472_receive_fuzz: %s\n", what);
        std::abort();
    }
}

// The device and the module go before the leak check at exit.
void tear_down() {
    k472_rig_destroy(rig);
    rig = nullptr;
    kcore_reset();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (rig == nullptr) {
        kcore_reset();
        check(k472_rig_load().empty(), "K472 does not load");
        rig = k472_rig_create();
        check(rig != nullptr, "no device");
        std::atexit(tear_down);
    }
    if (size < 3)
        return 0;
    net_device *dev = rig->dev;
    k472_chip *chip = rig->chip;
    const uint32_t ring = k472_rig_stop - k472_rig_rx_start;
    check(kcore_netdev_open(dev) == 0, "open failed");

    const size_t ring_bytes = ring * 256;
    std::vector<uint8_t> pages(data + 3, data + std::min(size, 3 + ring_bytes));
    k472_poke(chip, k472_rig_rx_start, 0, pages);
    uint8_t current = static_cast<uint8_t>(k472_rig_rx_start + data[0] % ring);
    uint8_t first = static_cast<uint8_t>(k472_rig_rx_start + data[1] % ring);
    {
        std::lock_guard<std::mutex> guard(chip->lock);
        chip->boundary = first == k472_rig_rx_start ? k472_rig_stop - 1 : first - 1;
    }
    if ((data[2] & 1) != 0)
        kcore_fail_allocation(static_cast<uint32_t>(data[2] >> 1) % 4);
    for (int round = 0; round < 3; ++round)
        k472_set_current(chip, current, 0x01);
    kcore_cancel_allocation_failure();

    for (const auto &frame : kcore_netdev_take_received(dev))
        check(frame.size() >= 60 && frame.size() <= 1518, "frame length outside 60..1518");
    check(chip->boundary >= k472_rig_rx_start && chip->boundary < k472_rig_stop,
          "boundary left the ring");
    check(rig->ei->current_page >= k472_rig_rx_start && rig->ei->current_page < k472_rig_stop,
          "read page left the ring");
    check(chip->faults.empty(), chip->faults.empty() ? "" : chip->faults[0].c_str());
    check(kcore_netdev_close(dev) == 0, "close failed");
    kcore_log_clear();
    return 0;
}
