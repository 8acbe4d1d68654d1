// ACPI devices and method evaluation [ACPI 6.5 §5.8, §19].
#pragma once

#include <velto/device.h>

using acpi_handle = void *;
using acpi_status = uint32_t;

inline constexpr acpi_status AE_OK = 0x0000;
inline constexpr acpi_status AE_ERROR = 0x0001;
inline constexpr acpi_status AE_NOT_FOUND = 0x0005;

struct acpi_device {
    acpi_handle handle;
    fwnode_handle fwnode;
    device dev;
};
static_assert(offsetof(acpi_device, fwnode) == 8);
static_assert(sizeof(acpi_device) == 72);

extern "C" [[nodiscard]] bool is_acpi_device_node(const fwnode_handle *fwnode);

// The ACPI device that holds `fwnode`, or null for any other kind of node.
[[nodiscard]] inline acpi_device *to_acpi_device_node(fwnode_handle *fwnode) {
    if (!is_acpi_device_node(fwnode))
        return nullptr;
    return container_of(fwnode, acpi_device, fwnode);
}

// Evaluates method `method` of the object `handle` with one integer argument.
extern "C" [[nodiscard]] acpi_status acpi_execute_simple_method(acpi_handle handle,
                                                                const char *method,
                                                                uint64_t argument);
