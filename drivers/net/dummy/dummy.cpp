// The dummy network device: counts every packet sent to it, per processor,
// and discards it. Devices are created at load (numdummies of them) and
// through the link kind "dummy".
#include <velto/module.h>
#include <velto/netdevice.h>
#include <velto/random.h>

// Transmit-only network device that adds each packet's length to per-processor counters and frees
// it. init_module registers the link kind and then creates the first devices under the rtnl lock.
// Those devices and the ones made through the link kind get their settings from dummy_setup, whose
// operations table leads packets to dummy_xmit and statistics requests to dummy_get_stats64.
MODULE_DESCRIPTION("Dummy netdevice driver which discards all packets sent to it");
MODULE_ALIAS("rtnl-link-dummy");

int numdummies = 1;
module_param(numdummies, int, 0);
MODULE_PARM_DESC(numdummies, "Number of dummy pseudo devices");

namespace {

// The one is widened before the shift because feature numbers pass 31: the top digit of the
// asserted mask, 0xe, is bits 33 to 35.
constexpr netdev_features_t bit(u32 n) {
    return netdev_features_t{1} << n;
}

constexpr netdev_features_t dummy_features =
    bit(NETIF_F_SG_BIT) | bit(NETIF_F_HW_CSUM_BIT) | bit(NETIF_F_HIGHDMA_BIT) |
    bit(NETIF_F_FRAGLIST_BIT) | bit(NETIF_F_TSO_BIT) | bit(NETIF_F_TSO_ECN_BIT) |
    bit(NETIF_F_TSO_MANGLEID_BIT) | bit(NETIF_F_TSO6_BIT) | bit(NETIF_F_GSO_GRE_BIT) |
    bit(NETIF_F_GSO_GRE_CSUM_BIT) | bit(NETIF_F_GSO_IPXIP4_BIT) | bit(NETIF_F_GSO_IPXIP6_BIT) |
    bit(NETIF_F_GSO_UDP_TUNNEL_BIT) | bit(NETIF_F_GSO_UDP_TUNNEL_CSUM_BIT) |
    bit(NETIF_F_GSO_SCTP_BIT) | bit(NETIF_F_GSO_UDP_L4_BIT) | bit(NETIF_F_GSO_FRAGLIST_BIT) |
    bit(NETIF_F_GSO_ACCECN_BIT);
static_assert(dummy_features == 0xe4fdd0069);

constinit lock_class_key qdisc_tx_busylock_key = {};

int dummy_dev_init(net_device *dev) {
    // Selects the counters that dummy_xmit adds to and dummy_get_stats64 reads, so all three must
    // agree on the type.
    dev->pcpu_stat_type = NETDEV_PCPU_STAT_LSTATS;
    dev->qdisc_tx_busylock = &qdisc_tx_busylock_key;
    return 0;
}

netdev_tx_t dummy_xmit(sk_buff *skb, net_device *dev) {
    // The length is read first, since consume_skb may free the packet. It records a normal end of
    // life and not a drop.
    dev_lstats_add(dev, skb->len);
    skb_tx_timestamp(skb);
    consume_skb(skb);
    return NETDEV_TX_OK;
}

void set_multicast_list(net_device *) {}

void dummy_get_stats64(net_device *dev, rtnl_link_stats64 *stats) {
    dev_lstats_read(dev, &stats->tx_packets, &stats->tx_bytes);
}

int dummy_change_carrier(net_device *dev, bool on) {
    if (on)
        netif_carrier_on(dev);
    else
        netif_carrier_off(dev);
    return 0;
}

constinit const net_device_ops dummy_netdev_ops = {
    .ndo_init = dummy_dev_init,
    .ndo_uninit = nullptr,
    .ndo_open = nullptr,
    .ndo_stop = nullptr,
    .ndo_start_xmit = dummy_xmit,
    .ndo_set_rx_mode = set_multicast_list,
    .ndo_set_mac_address = eth_mac_addr,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_tx_timeout = nullptr,
    .ndo_get_stats = nullptr,
    .ndo_get_stats64 = dummy_get_stats64,
    .ndo_change_carrier = dummy_change_carrier,
    .ndo_poll_controller = nullptr,
};

constinit const ethtool_ops dummy_ethtool_ops = {
    .get_ts_info = ethtool_op_get_ts_info,
};

void dummy_setup(net_device *dev) {
    // Must come first: it writes the Ethernet defaults, including flags and MTU limits, that the
    // lines below change.
    ether_setup(dev);
    dev->netdev_ops = &dummy_netdev_ops;
    dev->ethtool_ops = &dummy_ethtool_ops;
    dev->needs_free_netdev = true;
    dev->request_ops_lock = true;

    dev->flags |= IFF_NOARP;
    dev->flags &= ~IFF_MULTICAST;
    dev->priv_flags |= IFF_LIVE_ADDR_CHANGE | IFF_NO_QUEUE;
    // The core takes no transmit lock, which suits dummy_xmit because its counters are per
    // processor.
    dev->lltx = true;

    dev->features |= dummy_features;
    dev->hw_features |= dev->features;
    dev->hw_enc_features |= dev->features;

    u8 address[ETH_ALEN];
    get_random_bytes(address, sizeof address);
    // Clearing bit 0 and setting bit 1 makes any random byte valid: 0xff becomes 0xfe and 0x01
    // becomes 0x02, so the address is neither multicast nor zero.
    address[0] = static_cast<u8>((address[0] & ~0x01) | 0x02);  // individual, local
    dev_addr_mod(dev, 0, address, ETH_ALEN);
    dev->addr_assign_type = NET_ADDR_RANDOM;

    dev->min_mtu = 0;
    dev->max_mtu = 0;
}

int dummy_validate(nlattr *tb[], nlattr *[], netlink_ext_ack *) {
    if (tb[IFLA_ADDRESS] != nullptr) {
        // nla_len includes the attribute header, so a six-byte address gives 4 + 6 = 10. Without
        // the attribute the request passes.
        if (tb[IFLA_ADDRESS]->nla_len != sizeof(nlattr) + ETH_ALEN)
            return -EINVAL;
        const u8 *address = static_cast<const u8 *>(nla_data(tb[IFLA_ADDRESS]));
        bool zero = true;
        for (u32 i = 0; i < ETH_ALEN; ++i)
            zero = zero && address[i] == 0;
        if ((address[0] & 1) != 0 || zero)
            return -EADDRNOTAVAIL;
    }
    return 0;
}

constinit rtnl_link_ops dummy_link_ops = {
    .kind = "dummy",
    .priv_size = 0,
    .setup = dummy_setup,
    .validate = dummy_validate,
    .maxtype = 0,
    .reserved = 0,
    .core = nullptr,
};

int dummy_init_one() {
    net_device *dev = alloc_netdev_mqs(0, "dummy%d", NET_NAME_ENUM, dummy_setup, 1, 1);
    if (dev == nullptr)
        return -ENOMEM;
    // Set before registration so that rtnl_link_unregister finds the device among those of its
    // kind and removes it.
    dev->rtnl_link_ops = &dummy_link_ops;
    int err = register_netdevice(dev);
    if (err < 0) {
        free_netdev(dev);
        return err;
    }
    return 0;
}

}  // namespace

extern "C" int init_module() {
    int err = rtnl_link_register(&dummy_link_ops);
    if (err < 0)
        return err;
    rtnl_lock();
    // Stops at the first failure. Zero or a negative numdummies creates nothing and still
    // succeeds, leaving the link kind usable.
    for (int i = 0; i < numdummies && err == 0; ++i) {
        err = dummy_init_one();
        cond_resched();
    }
    rtnl_unlock();
    // Called after rtnl_unlock because unregistering takes that lock itself; it also removes
    // devices created before the failure.
    if (err < 0)
        rtnl_link_unregister(&dummy_link_ops);
    return err;
}

extern "C" void cleanup_module() {
    rtnl_link_unregister(&dummy_link_ops);
}
