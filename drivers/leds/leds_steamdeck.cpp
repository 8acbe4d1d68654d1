// Steam Deck status LED: an LED class device "status:white" whose brightness
// is set through the ACPI method CHBV of the platform device's parent.
#include <velto/acpi.h>
#include <velto/leds.h>
#include <velto/module.h>
#include <velto/platform_device.h>

MODULE_DESCRIPTION("Steam Deck LEDs driver");
MODULE_ALIAS("platform:steamdeck-leds");

namespace {

constexpr led_brightness steamdeck_led_max_brightness = 100;

struct steamdeck_led {
    acpi_device *adev;
    led_classdev cdev;
};

int steamdeck_leds_brightness_set(led_classdev *cdev, led_brightness value) {
    steamdeck_led *sd = container_of(cdev, steamdeck_led, cdev);
    if (acpi_execute_simple_method(sd->adev->handle, "CHBV", value) != AE_OK)
        return -EIO;
    return 0;
}

int steamdeck_leds_probe(platform_device *pdev) {
    device *dev = &pdev->dev;
    auto *sd = static_cast<steamdeck_led *>(devm_kzalloc(dev, sizeof(steamdeck_led), GFP_KERNEL));
    if (sd == nullptr)
        return -ENOMEM;

    // The method lives on the parent's ACPI device. Without one there is
    // nothing to evaluate it on, so the device is not ours to drive.
    sd->adev = dev->parent != nullptr ? to_acpi_device_node(dev->parent->fwnode) : nullptr;
    if (sd->adev == nullptr)
        return -ENODEV;

    sd->cdev.name = "status:white";
    sd->cdev.brightness_set_blocking = steamdeck_leds_brightness_set;
    sd->cdev.max_brightness = steamdeck_led_max_brightness;

    int result = devm_led_classdev_register_ext(dev, &sd->cdev, nullptr);
    if (result != 0) {
        dev_err(dev, "Failed to register LEDs device: %d\n", result);
        return result;
    }
    return 0;
}

constinit const platform_device_id steamdeck_leds_id_table[] = {
    {"steamdeck-leds", 0},
    {},
};

constinit platform_driver steamdeck_leds_driver = {
    .probe = steamdeck_leds_probe,
    .remove = nullptr,
    .driver = {.name = "steamdeck-leds", .owner = nullptr},
    .id_table = steamdeck_leds_id_table,
};

}  // namespace

extern "C" int init_module() {
    return __platform_driver_register(&steamdeck_leds_driver, THIS_MODULE);
}

extern "C" void cleanup_module() {
    platform_driver_unregister(&steamdeck_leds_driver);
}
