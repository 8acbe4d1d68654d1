// The network layer's, interrupt lines', port I/O's and per-processor
// services, by the names modules import.
#include <velto/interrupt.h>
#include <velto/io.h>
#include <velto/netdevice.h>
#include <velto/percpu.h>
#include <velto/random.h>

#include "host/kcore/kcore_internal.h"

namespace {

// Turns a function of any signature into the plain data address that a table entry holds. F is
// deduced from the function's own name, so an overloaded name would not compile here without a
// cast that picks one overload.
template <typename F>
const void *address_of(F *function) {
    // Only reinterpret_cast can turn a function pointer into an object pointer, which is why the
    // entries for data below get by with static_cast and those for functions come through here.
    return reinterpret_cast<const void *>(function);
}

}  // namespace

// Gives the list that service_table() copies behind its own entries when it is first built. A
// replacement made through kcore_add_service lands in that copy and leaves this list as it was.
const std::vector<service_entry> &kcore_net_services() {
    // Built on the first call and kept until the process ends. Data entries hold the address of
    // the object, not its value: a module that imports jiffies or nr_cpu_ids reads the live
    // variable, while __per_cpu_offset and byte_rev_table are arrays and decay to their first
    // element. The jiffies entry needs const_cast because the variable is volatile, and that
    // qualifier does not drop implicitly on the way to a const void pointer.
    static const std::vector<service_entry> table = {
        // Port I/O and interrupt lines.
        {"port_in8", address_of(port_in8)},
        {"port_out8", address_of(port_out8)},
        {"port_in16", address_of(port_in16)},
        {"port_out16", address_of(port_out16)},
        {"request_threaded_irq", address_of(request_threaded_irq)},
        {"free_irq", address_of(free_irq)},
        {"disable_irq", address_of(disable_irq)},
        {"disable_irq_nosync", address_of(disable_irq_nosync)},
        {"enable_irq", address_of(enable_irq)},
        // Processors, time, random bytes, CRC32.
        {"__per_cpu_offset", static_cast<const void *>(__per_cpu_offset)},
        {"nr_cpu_ids", static_cast<const void *>(&nr_cpu_ids)},
        {"raw_smp_processor_id", address_of(raw_smp_processor_id)},
        {"__alloc_percpu", address_of(__alloc_percpu)},
        {"free_percpu", address_of(free_percpu)},
        {"jiffies", const_cast<const u64 *>(&jiffies)},
        {"__cond_resched", address_of(__cond_resched)},
        {"get_random_bytes", address_of(get_random_bytes)},
        {"crc32_le", address_of(crc32_le)},
        {"byte_rev_table", static_cast<const void *>(byte_rev_table)},
        // Network devices and packet buffers.
        {"alloc_netdev_mqs", address_of(alloc_netdev_mqs)},
        {"free_netdev", address_of(free_netdev)},
        {"register_netdevice", address_of(register_netdevice)},
        {"unregister_netdevice_queue", address_of(unregister_netdevice_queue)},
        {"register_netdev", address_of(register_netdev)},
        {"unregister_netdev", address_of(unregister_netdev)},
        {"netif_tx_wake_queue", address_of(netif_tx_wake_queue)},
        {"ether_setup", address_of(ether_setup)},
        {"eth_mac_addr", address_of(eth_mac_addr)},
        {"eth_validate_addr", address_of(eth_validate_addr)},
        {"eth_type_trans", address_of(eth_type_trans)},
        {"dev_addr_mod", address_of(dev_addr_mod)},
        {"ethtool_op_get_ts_info", address_of(ethtool_op_get_ts_info)},
        {"netif_rx", address_of(netif_rx)},
        {"netif_carrier_on", address_of(netif_carrier_on)},
        {"netif_carrier_off", address_of(netif_carrier_off)},
        {"dev_lstats_read", address_of(dev_lstats_read)},
        {"__netdev_alloc_skb", address_of(__netdev_alloc_skb)},
        {"consume_skb", address_of(consume_skb)},
        {"dev_kfree_skb_any_reason", address_of(dev_kfree_skb_any_reason)},
        {"skb_over_panic", address_of(skb_over_panic)},
        {"skb_clone_tx_timestamp", address_of(skb_clone_tx_timestamp)},
        {"skb_tstamp_tx", address_of(skb_tstamp_tx)},
        {"skb_defer_rx_timestamp", address_of(skb_defer_rx_timestamp)},
        {"rtnl_lock", address_of(rtnl_lock)},
        {"rtnl_unlock", address_of(rtnl_unlock)},
        {"rtnl_link_register", address_of(rtnl_link_register)},
        {"rtnl_link_unregister", address_of(rtnl_link_unregister)},
        {"netdev_err", address_of(netdev_err)},
        {"netdev_warn", address_of(netdev_warn)},
        {"netdev_notice", address_of(netdev_notice)},
        {"netdev_info", address_of(netdev_info)},
        {"__dynamic_netdev_dbg", address_of(__dynamic_netdev_dbg)},
    };
    // The same vector comes back on each call, so the reference stays good after the caller
    // returns.
    return table;
}
