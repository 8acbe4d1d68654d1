// The platform bus.
#pragma once

#include <velto/device.h>

// Describes platform devices and their drivers: a driver brings callbacks and an id table, and a
// device keeps a pointer to the matching entry, whose driver_data can tell variants apart.
inline constexpr uint32_t platform_name_size = 20;

struct platform_device_id {
    char name[platform_name_size];
    // Four bytes of padding after the 20-byte name align this field at offset 24, giving the 32
    // bytes asserted below.
    uint64_t driver_data;
};
static_assert(sizeof(platform_device_id) == 32);

struct platform_device {
    const char *name;
    int32_t id;
    device dev;
    const platform_device_id *id_entry;  // the driver's entry that matched
};
static_assert(offsetof(platform_device, dev) == 16);
static_assert(sizeof(platform_device) == 72);

struct platform_driver {
    int (*probe)(platform_device *pdev);
    void (*remove)(platform_device *pdev);
    device_driver driver;
    const platform_device_id *id_table;  // ends with an entry of empty name
};
static_assert(sizeof(platform_driver) == 40);

extern "C" int __platform_driver_register(platform_driver *driver, module *owner);
extern "C" void platform_driver_unregister(platform_driver *driver);
