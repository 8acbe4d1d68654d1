// The device model's stand-in: device-managed resources, the platform bus with
// id_table matching, a fake ACPI namespace and the LED class.
#include <velto/acpi.h>
#include <velto/leds.h>
#include <velto/platform_device.h>

#include <cinttypes>
#include <cstring>
#include <memory>

#include "host/kcore/kcore_internal.h"

// Keeps a platform bus, a table of ACPI nodes and a list of LEDs in one shared bus_state, and
// decides from it when driver callbacks run. Adding a device or registering a driver looks for a
// match and binds the pair; unbinding calls the driver's remove and then undoes what was recorded
// on the device. Memory and LEDs obtained through the devm_ services are recorded on that same
// per-device list, so they end with the binding. Drivers and LED descriptors are borrowed from
// their callers, while devices, nodes and LED entries are owned here.
struct fwnode_operations {
    const char *kind;
};

namespace {

constexpr acpi_status ae_bad_parameter = 0x1001;
constexpr led_brightness led_full = 255;

// Its address is the mark of an ACPI node: is_acpi_device_node compares pointers and does not read
// the string.
const fwnode_operations acpi_node_operations = {"acpi"};

struct devres_entry {
    void (*release)(void *data);
    void *data;
};

// The kernel core's side of a device: its managed resources.
struct device_core {
    // Used as a stack: devres_add pushes at the back and devres_release_all pops from there.
    std::vector<devres_entry> resources;
};

// pdev.name points into name and pdev.dev.core at core, so an entry must not move; the bus holds
// it through a unique_ptr for that reason.
struct kcore_platform_device {
    platform_device pdev;
    device_core core;
    std::string name;
};

// The node's own address serves as its ACPI handle, and adev.dev takes its name from path, so
// neither the node nor path may change afterwards.
struct acpi_node {
    acpi_device adev;
    std::string path;
    std::map<std::string, acpi_method_script> methods;
};

// cdev belongs to the registering driver, but cdev->dev points at class_device in here and is
// valid only while the entry exists.
struct led_entry {
    led_classdev *cdev;
    device class_device;
    module *owner;
};

struct bus_state {
    // Parent of devices added without one. Its core is null, so core_of refuses managed resources
    // on it.
    device root{nullptr, "platform", nullptr, nullptr, nullptr, nullptr};
    std::vector<std::unique_ptr<kcore_platform_device>> devices;
    // Not owned. Registration order matters, because try_bind takes the first driver that matches.
    std::vector<platform_driver *> drivers;
    std::vector<std::unique_ptr<acpi_node>> acpi_nodes;
    std::vector<std::unique_ptr<led_entry>> leds;
    int led_registration_failure = 0;
};

bus_state &bus() {
    static bus_state s;
    return s;
}

device_core *core_of(device *dev) {
    if (dev == nullptr || dev->core == nullptr)
        kcore_bug("device-managed resource on a device the core did not create");
    return static_cast<device_core *>(dev->core);
}

void devres_add(device *dev, void (*release)(void *), void *data) {
    core_of(dev)->resources.push_back({release, data});
}

// Newest first, as they were acquired.
void devres_release_all(device *dev) {
    device_core *core = core_of(dev);
    while (!core->resources.empty()) {
        // The entry is copied and popped before its release runs, so a release function that
        // touches the list cannot invalidate it or run it twice.
        devres_entry entry = core->resources.back();
        core->resources.pop_back();
        entry.release(entry.data);
    }
}

void release_block(void *block) {
    kcore_release(block);
}

// Release function of an LED registration. It looks the entry up by address and does nothing when
// the entry is already gone, without reading through cdev.
void led_unregister(void *cdev) {
    auto &leds = bus().leds;
    for (auto it = leds.begin(); it != leds.end(); ++it) {
        if ((*it)->cdev == cdev) {
            (*it)->cdev->dev = nullptr;
            leds.erase(it);
            return;
        }
    }
}

// A driver with an id_table is matched by that table alone; its own name is no fallback. The
// returned entry becomes pdev->id_entry, from which probe can tell which name matched.
const platform_device_id *match(const platform_driver *driver, const platform_device *pdev) {
    if (driver->id_table != nullptr) {
        for (const platform_device_id *id = driver->id_table; id->name[0] != '\0'; ++id) {
            if (std::strncmp(id->name, pdev->name, platform_name_size) == 0)
                return id;
        }
        return nullptr;
    }
    // Blank entry that lets a match by driver name return something other than null, which callers
    // read as no match.
    static const platform_device_id by_name{};
    if (driver->driver.name != nullptr && std::strcmp(driver->driver.name, pdev->name) == 0)
        return &by_name;
    return nullptr;
}

// dev.driver points at the device_driver embedded in a platform_driver, so comparing addresses
// leads back to the outer object. Gives null for an unbound device or a driver no longer listed.
platform_driver *driver_of(const platform_device *pdev) {
    for (platform_driver *d : bus().drivers) {
        if (pdev->dev.driver == &d->driver)
            return d;
    }
    return nullptr;
}

// id_entry and driver are set before probe runs because probe may need them: registering an LED
// there reads parent->driver->owner.
void bind(platform_device *pdev, platform_driver *driver, const platform_device_id *id) {
    pdev->id_entry = id;
    pdev->dev.driver = &driver->driver;
    // A driver without a probe binds successfully.
    int result = driver->probe != nullptr ? kcore_call(driver->probe, pdev) : 0;
    if (result == 0)
        return;
    // A failed probe gets no remove call, so whatever it acquired through the device is released
    // here.
    devres_release_all(&pdev->dev);
    pdev->dev.driver = nullptr;
    pdev->id_entry = nullptr;
    // -ENODEV is the driver's way to decline a device and is not logged.
    if (result != -ENODEV) {
        kcore_log_printf(4, "platform %s: probe with driver %s failed with error %d\n", pdev->name,
                         driver->driver.name, result);
    }
}

// Only the first matching driver is tried. If its probe fails, the device stays unbound even when
// a later driver would match.
void try_bind(platform_device *pdev) {
    if (pdev->dev.driver != nullptr)
        return;
    for (platform_driver *d : bus().drivers) {
        if (const platform_device_id *id = match(d, pdev)) {
            bind(pdev, d, id);
            return;
        }
    }
}

void unbind(platform_device *pdev) {
    platform_driver *driver = driver_of(pdev);
    if (driver == nullptr)
        return;
    // remove runs before the managed resources go, so the driver can still use its devm_ memory
    // and LEDs in it.
    if (driver->remove != nullptr)
        kcore_call(driver->remove, pdev);
    devres_release_all(&pdev->dev);
    pdev->dev.driver = nullptr;
    pdev->id_entry = nullptr;
}

// The handle is only compared, not followed, so a foreign or stale one gives null.
acpi_node *node_of(acpi_handle handle) {
    for (auto &node : bus().acpi_nodes) {
        if (node.get() == handle)
            return node.get();
    }
    return nullptr;
}

}  // namespace

// ---- Control ----

acpi_device *kcore_acpi_add_device(const std::string &path) {
    auto node = std::make_unique<acpi_node>();
    node->path = path;
    node->adev.handle = node.get();
    node->adev.fwnode = {&acpi_node_operations, nullptr};
    node->adev.dev = {nullptr, node->path.c_str(), &node->adev.fwnode, nullptr, nullptr, nullptr};
    // Taken before the move; the node stays at its heap address when the vector grows.
    acpi_device *adev = &node->adev;
    bus().acpi_nodes.push_back(std::move(node));
    return adev;
}

acpi_method_script *kcore_acpi_set_method(acpi_device *adev, const std::string &method,
                                          acpi_status status) {
    acpi_node *node = node_of(adev->handle);
    if (node == nullptr)
        return nullptr;
    // Creates the script on first use. Setting a method again changes only its default status and
    // keeps the recorded arguments; the returned pointer stays valid as other methods are added,
    // since map elements do not move.
    acpi_method_script &script = node->methods[method];
    script.status = status;
    return &script;
}

platform_device *kcore_platform_device_add(const std::string &name, device *parent) {
    auto entry = std::make_unique<kcore_platform_device>();
    entry->name = name;
    platform_device &pdev = entry->pdev;
    pdev.name = entry->name.c_str();
    pdev.id = -1;
    pdev.dev = {parent != nullptr ? parent : &bus().root,
                entry->name.c_str(),
                nullptr,
                nullptr,
                nullptr,
                &entry->core};
    pdev.id_entry = nullptr;
    platform_device *result = &entry->pdev;
    // The device is listed before binding, and it is returned whether or not a driver took it.
    bus().devices.push_back(std::move(entry));
    try_bind(result);
    return result;
}

void kcore_platform_device_remove(platform_device *pdev) {
    // Must come before the erase, which destroys the device that remove and the release functions
    // still use.
    unbind(pdev);
    auto &devices = bus().devices;
    for (auto it = devices.begin(); it != devices.end(); ++it) {
        if (&(*it)->pdev == pdev) {
            devices.erase(it);
            return;
        }
    }
}

// The device stays on the bus, so a driver registered later can bind it again.
void kcore_platform_unbind(platform_device *pdev) {
    unbind(pdev);
}

bool kcore_platform_bound(const platform_device *pdev) {
    return pdev->dev.driver != nullptr;
}

led_classdev *kcore_led_find(const std::string &name) {
    for (auto &led : bus().leds) {
        if (name == led->cdev->name)
            return led->cdev;
    }
    return nullptr;
}

// Returns the length of the whole text, line feed included, or a negative error. With a maximum of
// 255, "300\n" is parsed as 300, clipped to 255, and gives 4.
int64_t kcore_led_write(const std::string &name, const std::string &text) {
    led_classdev *cdev = kcore_led_find(name);
    if (cdev == nullptr)
        return -ENOENT;
    // One decimal number, optionally followed by a line feed.
    std::string digits = text;
    if (!digits.empty() && digits.back() == '\n')
        digits.pop_back();
    // Ten digits give at most 9999999999, which cannot overflow the 64-bit value.
    if (digits.empty() || digits.size() > 10)
        return -EINVAL;
    uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return -EINVAL;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > cdev->max_brightness)
        value = cdev->max_brightness;
    auto brightness = static_cast<led_brightness>(value);
    // The blocking setter is preferred, and only it can report an error; in that case the stored
    // brightness stays as it was.
    if (cdev->brightness_set_blocking != nullptr) {
        kcore_might_sleep("brightness_set_blocking");
        int result = kcore_call(cdev->brightness_set_blocking, cdev, brightness);
        if (result != 0)
            return result;
    } else if (cdev->brightness_set != nullptr) {
        kcore_call(cdev->brightness_set, cdev, brightness);
    } else {
        return -EINVAL;
    }
    cdev->brightness = brightness;
    return static_cast<int64_t>(text.size());
}

std::string kcore_led_read(const std::string &name, const std::string &file) {
    led_classdev *cdev = kcore_led_find(name);
    if (cdev == nullptr)
        return "";
    if (file == "brightness") {
        // Without a getter the last value written successfully is reported.
        led_brightness value = cdev->brightness_get != nullptr
                                   ? kcore_call(cdev->brightness_get, cdev)
                                   : cdev->brightness;
        return std::to_string(value) + "\n";
    }
    if (file == "max_brightness")
        return std::to_string(cdev->max_brightness) + "\n";
    return "";
}

// Applies to one registration, which clears it; zero cancels a pending failure.
void kcore_led_fail_next_registration(int error) {
    bus().led_registration_failure = error;
}

uint32_t kcore_bus_leftovers(const module *owner) {
    uint32_t leftovers = 0;
    auto &drivers = bus().drivers;
    // Counts down because platform_driver_unregister erases from this list. Unbinding also drops
    // LEDs registered through the driver's devices, so the LED pass below counts only those that
    // remain.
    for (size_t i = drivers.size(); i-- > 0;) {
        platform_driver *d = drivers[i];
        if (d->driver.owner != owner)
            continue;
        ++leftovers;
        kcore_log_printf(3, "%s: platform driver %s still registered at unload\n", owner->name,
                         d->driver.name);
        platform_driver_unregister(d);
    }
    auto &leds = bus().leds;
    for (size_t i = leds.size(); i-- > 0;) {
        if (leds[i]->owner != owner)
            continue;
        ++leftovers;
        kcore_log_printf(3, "%s: LED %s still registered at unload\n", owner->name,
                         leds[i]->cdev->name);
        leds.erase(leds.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return leftovers;
}

void kcore_bus_reset() {
    bus_state &s = bus();
    // Devices go first, while the drivers are still listed: unbind finds the driver through that
    // list and would skip remove without it.
    while (!s.devices.empty())
        kcore_platform_device_remove(&s.devices.back()->pdev);
    s.drivers.clear();
    s.leds.clear();
    s.acpi_nodes.clear();
    s.led_registration_failure = 0;
}

// ---- Services ----

extern "C" void *devm_kmalloc(device *dev, size_t size, gfp_t flags) {
    core_of(dev);  // refuses devices the core did not create before allocating
    void *block = kcore_allocate(size, flags, __builtin_return_address(0));
    if (block == nullptr)
        return nullptr;
    devres_add(dev, release_block, block);
    return block;
}

extern "C" int __platform_driver_register(platform_driver *driver, module *owner) {
    kcore_might_sleep("__platform_driver_register");
    if (driver->driver.name == nullptr)
        return -EINVAL;
    for (platform_driver *d : bus().drivers) {
        // The same driver object or another one with an equal name is refused.
        if (d == driver || std::strcmp(d->driver.name, driver->driver.name) == 0) {
            kcore_log_printf(3, "Error: Driver '%s' is already registered, aborting...\n",
                             driver->driver.name);
            return -EBUSY;
        }
    }
    // Set before any probe, since LEDs registered during probe copy their owner from here.
    driver->driver.owner = owner;
    bus().drivers.push_back(driver);
    // Offers the driver to each device that is still unbound. A failed probe does not fail the
    // registration.
    for (auto &entry : bus().devices) {
        if (entry->pdev.dev.driver != nullptr)
            continue;
        if (const platform_device_id *id = match(driver, &entry->pdev))
            bind(&entry->pdev, driver, id);
    }
    return 0;
}

extern "C" void platform_driver_unregister(platform_driver *driver) {
    kcore_might_sleep("platform_driver_unregister");
    // Devices are unbound while the driver is still listed, because unbind looks it up there.
    for (auto &entry : bus().devices) {
        if (entry->pdev.dev.driver == &driver->driver)
            unbind(&entry->pdev);
    }
    auto &drivers = bus().drivers;
    for (auto it = drivers.begin(); it != drivers.end(); ++it) {
        if (*it == driver) {
            drivers.erase(it);
            return;
        }
    }
}

extern "C" bool is_acpi_device_node(const fwnode_handle *fwnode) {
    return fwnode != nullptr && fwnode->ops == &acpi_node_operations;
}

extern "C" acpi_status acpi_execute_simple_method(acpi_handle handle, const char *method,
                                                  uint64_t argument) {
    kcore_might_sleep("acpi_execute_simple_method");
    acpi_node *node = node_of(handle);
    if (node == nullptr || method == nullptr)
        return ae_bad_parameter;
    auto found = node->methods.find(method);
    if (found == node->methods.end())
        return AE_NOT_FOUND;
    acpi_method_script &script = found->second;
    // Number of earlier calls, used as index into first_statuses. With two entries there, calls 0
    // and 1 get those and call 2 onwards gets status.
    size_t call = script.arguments.size();
    script.arguments.push_back(argument);
    return call < script.first_statuses.size() ? script.first_statuses[call] : script.status;
}

extern "C" int devm_led_classdev_register_ext(device *parent, led_classdev *cdev, led_init_data *) {
    kcore_might_sleep("devm_led_classdev_register_ext");
    // Called only for its check, so that a parent without a core is refused before anything
    // changes.
    core_of(parent);
    // A planted failure is used up here, before the arguments are checked.
    if (int error = bus().led_registration_failure; error != 0) {
        bus().led_registration_failure = 0;
        return error;
    }
    if (cdev->name == nullptr)
        return -EINVAL;
    if (kcore_led_find(cdev->name) != nullptr)
        return -EEXIST;
    auto entry = std::make_unique<led_entry>();
    entry->cdev = cdev;
    // Taken from the driver bound to the parent, which is how kcore_bus_leftovers finds a module's
    // LEDs.
    entry->owner = parent->driver != nullptr ? parent->driver->owner : nullptr;
    entry->class_device = {parent, cdev->name, nullptr, nullptr, cdev, nullptr};
    if (cdev->max_brightness == 0)
        cdev->max_brightness = led_full;
    cdev->dev = &entry->class_device;
    bus().leds.push_back(std::move(entry));
    // Ties the LED to the parent: led_unregister runs when the parent's driver is unbound or its
    // probe fails.
    devres_add(parent, led_unregister, cdev);
    return 0;
}
