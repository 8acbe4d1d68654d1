// The LED class.
#pragma once

#include <velto/device.h>

using led_brightness = uint32_t;

inline constexpr led_brightness LED_OFF = 0;

struct led_init_data;

struct led_classdev {
    const char *name;
    led_brightness brightness;
    led_brightness max_brightness;
    uint32_t flags;
    // Setter for callers that must not sleep.
    void (*brightness_set)(led_classdev *cdev, led_brightness brightness);
    // Setter that may sleep; 0 or a negative error.
    int (*brightness_set_blocking)(led_classdev *cdev, led_brightness brightness);
    led_brightness (*brightness_get)(led_classdev *cdev);
    device *dev;  // the class device, set at registration
};
static_assert(sizeof(led_classdev) == 56);

// Registers `cdev` below `parent`; the class device goes away with the
// parent's binding.
extern "C" [[nodiscard]] int devm_led_classdev_register_ext(device *parent, led_classdev *cdev,
                                                            led_init_data *init_data);
