// velto-net-bench: frames per second through ei_start_xmit -> the K472 chip
// model (a loopback plug on its wire) -> ei_receive, and through dummy's
// transmit on 1 and 8 processors. Prints figures; judges nothing.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/modules/k472_rig.h"

namespace {

// Measures two transmit paths and prints a rate for each: frames sent through the K472 chip model
// that come back over its loopback plug, and frames handed to dummy0 from one or more processors.
// Each benchmark resets the kernel core, loads its module, opens the device, times the send loop
// alone, then compares the frames counted with the frames sent. main runs them in order and stops
// at the first that returns false, so a lost frame gives exit status 1 just as a failed setup
// does, while the rates never affect it.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool k472_loopback(uint32_t frames, uint32_t length) {
    kcore_reset();
    if (std::string message = k472_rig_load(); !message.empty()) {
        std::fprintf(stderr, "velto-net-bench: K472: %s\n", message.c_str());
        return false;
    }
    k472_rig *rig = k472_rig_create();
    if (rig == nullptr || kcore_netdev_open(rig->dev) != 0)
        return false;
    rig->chip->loopback_plug = true;
    std::vector<uint8_t> frame = k472_frame(k472_rig_station, length, 1);
    uint64_t received = 0;
    auto start = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < frames; ++i) {
        // One frame makes the whole trip before the next is sent: transmit, completion on the
        // chip, softirq delivery, then removal from the received queue.
        if (kcore_netdev_xmit(rig->dev, frame) != 0)
            return false;
        (void)k472_complete_transmit(rig->chip, 0x01);
        kcore_net_run_softirqs();
        received += kcore_netdev_take_received(rig->dev).size();
        // Clears the wire at i = 0, 1024, 2048 and so on, under the chip's lock, so that its
        // contents do not pile up over a long run.
        if (i % 1024 == 0) {
            std::lock_guard<std::mutex> guard(rig->chip->lock);
            rig->chip->wire.clear();
        }
    }
    double elapsed = seconds_since(start);
    std::printf("K472 loopback, %4u-byte frames: %10.0f frames/s (%llu of %u back)\n", length,
                frames / elapsed, static_cast<unsigned long long>(received), frames);
    k472_rig_destroy(rig);
    kcore_reset();
    return received == frames;
}

bool dummy_transmit(uint32_t frames, uint32_t processors) {
    kcore_reset();
    load_result r = kcore_load_file(std::string(VELTO_MODULE_DIR) + "/dummy.ko");
    if (r.error != 0) {
        std::fprintf(stderr, "velto-net-bench: dummy: %s\n", r.message.c_str());
        return false;
    }
    net_device *dev = kcore_netdev_find("dummy0");
    if (dev == nullptr || kcore_netdev_open(dev) != 0)
        return false;
    std::vector<uint8_t> frame(60, 0xff);
    // Integer division drops the remainder: 100 frames on 8 processors give 12 each, so 96 are
    // sent, and both the rate and the final check use 96.
    uint32_t each = frames / processors;
    auto start = std::chrono::steady_clock::now();
    kcore_run_on_processors(processors, [&](uint32_t) {
        for (uint32_t i = 0; i < each; ++i)
            (void)kcore_netdev_xmit(dev, frame);
    });
    double elapsed = seconds_since(start);
    rtnl_link_stats64 s = kcore_netdev_stats(dev);
    std::printf("dummy transmit, %u processor%s:   %10.0f frames/s (%llu counted)\n", processors,
                processors == 1 ? " " : "s", each * processors / elapsed,
                static_cast<unsigned long long>(s.tx_packets));
    kcore_reset();
    return s.tx_packets == static_cast<uint64_t>(each) * processors;
}

}  // namespace

int main(int argc, char **argv) {
    uint32_t frames = 100000;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--frames") == 0 && i + 1 < argc) {
            // Base 0 accepts hex as well, so 0x100 means 256. A trailing --frames without a value
            // ends in the usage message.
            frames = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0));
        } else {
            std::fprintf(stderr, "usage: velto-net-bench [--frames N]\n");
            return 2;
        }
    }
    bool ok = k472_loopback(frames, 60) && k472_loopback(frames, 1514) &&
              dummy_transmit(frames, 1) && dummy_transmit(frames, 8);
    return ok ? 0 : 1;
}
