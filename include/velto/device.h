// The device model: devices, drivers, firmware nodes, device-managed memory
// and device-prefixed log messages.
#pragma once

#include <velto/module.h>
#include <velto/printk.h>
#include <velto/slab.h>

// Lays out the device-model records that drivers and the kernel core share, and wraps the core's
// allocation and logging calls. The static_asserts pin the layout, because both sides address the
// fields by offset. Other records embed these by value: acpi_device is 8 + 16 + 48 = 72 bytes, so
// growing one here breaks its size check too.
struct fwnode_operations;

struct fwnode_handle {
    const fwnode_operations *ops;
    fwnode_handle *secondary;
};
static_assert(sizeof(fwnode_handle) == 16);

struct device_driver {
    const char *name;
    module *owner;
};
static_assert(sizeof(device_driver) == 16);

struct device {
    device *parent;
    const char *name;
    fwnode_handle *fwnode;
    device_driver *driver;
    void *driver_data;
    void *core;  // the kernel core's own bookkeeping
};
static_assert(sizeof(device) == 48);
static_assert(offsetof(device, fwnode) == 16);

// Returns the stored pointer itself, so the text lasts only as long as the device's name does.
[[nodiscard]] inline const char *dev_name(const device *dev) {
    return dev->name;
}

// Memory that belongs to the device's binding: released when the driver is
// unbound or its probe fails.
extern "C" void *devm_kmalloc(device *dev, size_t size, gfp_t flags);

// GFP_ZERO is added to the caller's flags, which keep deciding how the allocation may behave.
[[nodiscard]] inline void *devm_kzalloc(device *dev, size_t size, gfp_t flags) {
    return devm_kmalloc(dev, size, flags | GFP_ZERO);
}

// Messages prefixed "driver device: ".
extern "C" void _dev_err(const device *dev, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
extern "C" void _dev_warn(const device *dev, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
extern "C" void _dev_info(const device *dev, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// `format` is pasted twice, once for the index and once for the call, and __VA_OPT__ drops the
// comma when no arguments follow. The do/while makes it one statement, usable in an unbraced
// if/else.
#define dev_err(dev, format, ...)                         \
    do {                                                  \
        velto_printk_index(KERN_ERR, format);             \
        _dev_err(dev, format __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)
#define dev_warn(dev, format, ...)                         \
    do {                                                   \
        velto_printk_index(KERN_WARNING, format);          \
        _dev_warn(dev, format __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)
#define dev_info(dev, format, ...)                         \
    do {                                                   \
        velto_printk_index(KERN_INFO, format);             \
        _dev_info(dev, format __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)
