// The services the stand-in exports to modules, by the names modules import.
#include <velto/acpi.h>
#include <velto/crypto.h>
#include <velto/delay.h>
#include <velto/device.h>
#include <velto/idr.h>
#include <velto/leds.h>
#include <velto/locks.h>
#include <velto/platform_device.h>
#include <velto/slab.h>
#include <velto/sysfs.h>

#include "host/kcore/kcore_class.h"
#include "host/kcore/kcore_internal.h"

// These have names of their own so that the table can offer them to modules as memcpy, memmove,
// memset, memcmp and sscanf without handing out the host library's functions of those names.
extern "C" void *kcore_memcpy(void *destination, const void *source, size_t count);
extern "C" void *kcore_memmove(void *destination, const void *source, size_t count);
extern "C" void *kcore_memset(void *destination, int value, size_t count);
extern "C" int kcore_memcmp(const void *left, const void *right, size_t count);
extern "C" int kcore_sscanf(const char *text, const char *format, ...);

// Indirect-branch thunks (thunks.S), one per register.
#define VELTO_THUNK(reg) extern "C" void __x86_indirect_thunk_##reg();
// Declared as functions only so that their addresses can be taken. A thunk expects its jump target
// in the register it is named after, which a C++ call does not arrange, so they must not be called
// from here. The stack pointer has no entry in the list.
VELTO_THUNK(rax)
VELTO_THUNK(rbx)
VELTO_THUNK(rcx)
VELTO_THUNK(rdx)
VELTO_THUNK(rsi)
VELTO_THUNK(rdi)
VELTO_THUNK(rbp)
VELTO_THUNK(r8)
VELTO_THUNK(r9)
VELTO_THUNK(r10)
VELTO_THUNK(r11)
VELTO_THUNK(r12)
VELTO_THUNK(r13)
VELTO_THUNK(r14)
VELTO_THUNK(r15)
#undef VELTO_THUNK

namespace {

// The unnamed namespace gives this helper internal linkage, so the identical one in
// net_services.cpp does not clash with it. It names no signature, so nothing here checks that a
// module's idea of a function's parameters agrees with the function behind the name.
template <typename F>
const void *address_of(F *function) {
    return reinterpret_cast<const void *>(function);
}

// Makes a fresh list, which service_table() uses once as the front part of the full table. The
// string is what a module asks for and the address is what it gets. The two usually share a name,
// but the four memory functions and sscanf lead to the kcore_ versions. An entry for data, such as
// param_ops_int, holds the address of the object, so its user must treat it as data and not call
// it.
std::vector<service_entry> build_table() {
    return {
        // Log and dynamic debug.
        {"_printk", address_of(_printk)},
        {"_dev_err", address_of(_dev_err)},
        {"_dev_warn", address_of(_dev_warn)},
        {"_dev_info", address_of(_dev_info)},
        {"__dynamic_pr_debug", address_of(__dynamic_pr_debug)},
        // Memory.
        {"kmalloc_caches", static_cast<const void *>(kmalloc_caches)},
        {"__kmalloc_cache_noprof", address_of(__kmalloc_cache_noprof)},
        {"__kmalloc_large_noprof", address_of(__kmalloc_large_noprof)},
        {"kfree", address_of(kfree)},
        {"devm_kmalloc", address_of(devm_kmalloc)},
        {"memcpy", address_of(kcore_memcpy)},
        {"memmove", address_of(kcore_memmove)},
        {"memset", address_of(kcore_memset)},
        {"memcmp", address_of(kcore_memcmp)},
        // Locks, interrupts, delays.
        {"rt_mutex_base_init", address_of(rt_mutex_base_init)},
        {"__mutex_rt_init", address_of(__mutex_rt_init)},
        {"rt_spin_lock", address_of(rt_spin_lock)},
        {"rt_spin_unlock", address_of(rt_spin_unlock)},
        {"mutex_lock", address_of(mutex_lock)},
        {"mutex_unlock", address_of(mutex_unlock)},
        {"arch_local_irq_save", address_of(arch_local_irq_save)},
        {"arch_local_irq_restore", address_of(arch_local_irq_restore)},
        {"arch_local_irq_disable", address_of(arch_local_irq_disable)},
        {"arch_local_irq_enable", address_of(arch_local_irq_enable)},
        {"__const_udelay", address_of(__const_udelay)},
        {"msleep", address_of(msleep)},
        // Parameters.
        {"param_ops_int", static_cast<const void *>(&param_ops_int)},
        // Platform bus, ACPI, LED class.
        {"__platform_driver_register", address_of(__platform_driver_register)},
        {"platform_driver_unregister", address_of(platform_driver_unregister)},
        {"is_acpi_device_node", address_of(is_acpi_device_node)},
        {"acpi_execute_simple_method", address_of(acpi_execute_simple_method)},
        {"devm_led_classdev_register_ext", address_of(devm_led_classdev_register_ext)},
        // Crypto layer.
        {"crypto_register_scomp", address_of(crypto_register_scomp)},
        {"crypto_unregister_scomp", address_of(crypto_unregister_scomp)},
        // Device classes, attribute files, the id allocator, text helpers.
        {"class_create", address_of(class_create)},
        {"class_destroy", address_of(class_destroy)},
        {"device_create", address_of(device_create)},
        {"device_unregister", address_of(device_unregister)},
        {"sysfs_emit", address_of(sysfs_emit)},
        {"sscanf", address_of(kcore_sscanf)},
        {"idr_preload", address_of(idr_preload)},
        {"idr_preload_end", address_of(idr_preload_end)},
        {"idr_alloc", address_of(idr_alloc)},
        {"idr_remove", address_of(idr_remove)},
        // Indirect-branch thunks.
        {"__x86_indirect_thunk_rax", address_of(__x86_indirect_thunk_rax)},
        {"__x86_indirect_thunk_rbx", address_of(__x86_indirect_thunk_rbx)},
        {"__x86_indirect_thunk_rcx", address_of(__x86_indirect_thunk_rcx)},
        {"__x86_indirect_thunk_rdx", address_of(__x86_indirect_thunk_rdx)},
        {"__x86_indirect_thunk_rsi", address_of(__x86_indirect_thunk_rsi)},
        {"__x86_indirect_thunk_rdi", address_of(__x86_indirect_thunk_rdi)},
        {"__x86_indirect_thunk_rbp", address_of(__x86_indirect_thunk_rbp)},
        {"__x86_indirect_thunk_r8", address_of(__x86_indirect_thunk_r8)},
        {"__x86_indirect_thunk_r9", address_of(__x86_indirect_thunk_r9)},
        {"__x86_indirect_thunk_r10", address_of(__x86_indirect_thunk_r10)},
        {"__x86_indirect_thunk_r11", address_of(__x86_indirect_thunk_r11)},
        {"__x86_indirect_thunk_r12", address_of(__x86_indirect_thunk_r12)},
        {"__x86_indirect_thunk_r13", address_of(__x86_indirect_thunk_r13)},
        {"__x86_indirect_thunk_r14", address_of(__x86_indirect_thunk_r14)},
        {"__x86_indirect_thunk_r15", address_of(__x86_indirect_thunk_r15)},
    };
}

}  // namespace

// The single changeable table behind both kcore_services() and kcore_add_service(). Changes take
// no lock and may move the entries, so add services before other threads read the table, and keep
// no pointer or iterator to an entry across an addition.
std::vector<service_entry> &service_table() {
    // The lambda runs on the first call only, and the language makes concurrent first callers wait
    // for it. Building the table on demand also avoids any dependence on the order in which static
    // objects of different files are set up.
    static std::vector<service_entry> table = [] {
        std::vector<service_entry> all = build_table();
        // Network layer, interrupt lines, port I/O, per-processor data.
        const std::vector<service_entry> &net = kcore_net_services();
        // The network entries are copied in behind the others. If a name were ever in both lists,
        // a search from the front, like the one in kcore_add_service, would stop at the earlier
        // entry.
        all.insert(all.end(), net.begin(), net.end());
        return all;
    }();
    return table;
}

// A read-only view of the live table and not a snapshot: a service added later shows up through a
// reference obtained earlier.
const std::vector<service_entry> &kcore_services() {
    return service_table();
}

// Services of test doubles, which the stand-in itself does not offer.
void kcore_add_service(const char *name, const void *address) {
    // Iterates by reference because the match is changed in place. Making a std::string compares
    // the characters of the names rather than their addresses.
    for (service_entry &s : service_table()) {
        if (std::string(name) == s.name) {
            // A name already present keeps its position and gets the new address: adding "msleep"
            // replaces the built-in one and leaves the table's length unchanged. Nothing here
            // restores the old address, so the replacement outlasts the test double's own test.
            s.address = address;
            return;
        }
    }
    // Reached only when no entry has the name, so adding the same new name twice appends once and
    // then replaces.
    service_table().push_back({name, address});
}
