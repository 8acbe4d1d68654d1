// Orvane status LED: an LED class device "status:white" whose brightness
// is set through the ACPI method CHBV of the platform device's parent.
#include <velto/acpi.h>
#include <velto/leds.h>
#include <velto/module.h>
#include <velto/platform_device.h>

MODULE_DESCRIPTION("Orvane LEDs driver");
MODULE_ALIAS("platform:orvane-leds");

namespace {

constexpr led_brightness orvane_led_max_brightness = 100;

struct orvane_led {
    acpi_device *adev;
    led_classdev cdev;
};

int orvane_leds_brightness_set(led_classdev *cdev, led_brightness value) {
    orvane_led *led = container_of(cdev, orvane_led, cdev);
    if (acpi_execute_simple_method(led->adev->handle, "CHBV", value) != AE_OK)
        return -EIO;
    return 0;
}

int orvane_leds_probe(platform_device *pdev) {
    device *dev = &pdev->dev;
    auto *led = static_cast<orvane_led *>(devm_kzalloc(dev, sizeof(orvane_led), GFP_KERNEL));
    if (led == nullptr)
        return -ENOMEM;

    // The method lives on the parent's ACPI device. Without one there is
    // nothing to evaluate it on, so the device is not ours to drive.
    led->adev = dev->parent != nullptr ? to_acpi_device_node(dev->parent->fwnode) : nullptr;
    if (led->adev == nullptr)
        return -ENODEV;

    led->cdev.name = "status:white";
    led->cdev.brightness_set_blocking = orvane_leds_brightness_set;
    led->cdev.max_brightness = orvane_led_max_brightness;

    int result = devm_led_classdev_register_ext(dev, &led->cdev, nullptr);
    if (result != 0) {
        dev_err(dev, "Failed to register LEDs device: %d\n", result);
        return result;
    }
    return 0;
}

constinit const platform_device_id orvane_leds_id_table[] = {
    {"orvane-leds", 0},
    {},
};

constinit platform_driver orvane_leds_driver = {
    .probe = orvane_leds_probe,
    .remove = nullptr,
    .driver = {.name = "orvane-leds", .owner = nullptr},
    .id_table = orvane_leds_id_table,
};

}  // namespace

extern "C" int init_module() {
    return __platform_driver_register(&orvane_leds_driver, THIS_MODULE);
}

extern "C" void cleanup_module() {
    platform_driver_unregister(&orvane_leds_driver);
}
