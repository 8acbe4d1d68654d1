// The kcore tool's network actions: links made through a link kind, frames
// sent through a device, and the devices' counters.
#include "host/kcore/tool_net.h"

#include <cstdio>
#include <cstdlib>

#include "host/kcore/kcore_net.h"

// Runs three passes in order: create links, send frames, list devices. A link made in the first
// pass can therefore be a sender in the second, and the final listing counts what was just sent. A
// failed step is printed and clears `ok`, but later entries and the listing still run.
bool kcore_tool_net(const std::vector<std::string> &newlinks,
                    const std::vector<std::pair<std::string, std::string>> &transmits) {
    bool ok = true;
    for (const std::string &link : newlinks) {
        size_t at = link.find(':');
        std::string kind = link.substr(0, at);
        // Splits at the first colon: "a:b" gives kind "a" and name "b". Without a colon, `at` is
        // npos, so the substr above took the whole text.
        std::string name = at == std::string::npos ? std::string() : link.substr(at + 1);
        int result = kcore_newlink(kind, name, {});
        std::printf("newlink %s: %d\n", link.c_str(), result);
        ok = ok && result == 0;
    }
    for (const auto &[name, count_text] : transmits) {
        net_device *dev = kcore_netdev_find(name);
        if (dev == nullptr) {
            std::printf("xmit %s: no such device\n", name.c_str());
            ok = false;
            continue;
        }
        int result = kcore_netdev_open(dev);
        // Base 0 also accepts 0x and leading-zero octal; text without digits gives 0, so the
        // device is only opened.
        uint64_t count = std::strtoull(count_text.c_str(), nullptr, 0);
        for (uint64_t i = 0; result == 0 && i < count; ++i) {
            // The fill byte is the low 8 bits of `i`, so frame 256 repeats frame 0.
            std::vector<uint8_t> frame(60, static_cast<uint8_t>(i));
            std::fill(frame.begin(), frame.begin() + 6, 0xff);
            result = kcore_netdev_xmit(dev, frame);
        }
        std::printf("xmit %s: %llu frames: %d\n", name.c_str(),
                    static_cast<unsigned long long>(count), result);
        ok = ok && result == 0;
    }
    for (const std::string &name : kcore_netdev_names()) {
        net_device *dev = kcore_netdev_find(name);
        rtnl_link_stats64 s = kcore_netdev_stats(dev);
        std::printf("netdev %s: %02x:%02x:%02x:%02x:%02x:%02x tx_packets=%llu tx_bytes=%llu\n",
                    name.c_str(), dev->dev_addr[0], dev->dev_addr[1], dev->dev_addr[2],
                    dev->dev_addr[3], dev->dev_addr[4], dev->dev_addr[5],
                    static_cast<unsigned long long>(s.tx_packets),
                    static_cast<unsigned long long>(s.tx_bytes));
    }
    return ok;
}
