// lumvek loaded from its signed module file into the stand-in kernel core and
// driven through the platform bus, the fake ACPI namespace and the LED class.
#include <gtest/gtest.h>

#include <string>

#include "host/kcore/kcore.h"

namespace {

// Checks the LED driver from device probe to module unload by pairing a platform device with a
// scripted ACPI method on its parent. A brightness written through the LED class should arrive as
// the argument of that method, whose scripted status decides whether the write succeeds. Tests
// that need another order of events or a clean log reset the core and load the module again. Live
// memory blocks are counted along the way to show that failed probes and removals release what
// they took.
const char led_name[] = "status:white";
const char acpi_path[] = "\\_SB.PCI0.LPC0.EC0";

std::string module_path(const std::string &name) {
    return std::string(VELTO_MODULE_DIR) + "/" + name + ".ko";
}

// The module is loaded without any device, so in most tests the probe runs inside
// add_led_device().
class lumvek : public ::testing::Test {
protected:
    void SetUp() override {
        kcore_reset();
        load_result r = kcore_load_file(module_path("lumvek"));
        ASSERT_EQ(r.error, 0) << r.message;
    }
    void TearDown() override { kcore_reset(); }

    // The platform device below an ACPI parent that offers CHBV.
    platform_device *add_led_device(acpi_status status = AE_OK) {
        acpi_device *parent = kcore_acpi_add_device(acpi_path);
        // The method has to exist before the platform device is added, because adding it can run
        // the probe at once. The returned script records each argument and supplies the status,
        // and chbv points at the one made last.
        chbv = kcore_acpi_set_method(parent, "CHBV", status);
        return kcore_platform_device_add("orvane-leds", &parent->dev);
    }

    acpi_method_script *chbv = nullptr;
};

TEST_F(lumvek, MetadataNamesTheDriverAndItsAlias) {
    loaded_module *m = kcore_find_module("lumvek");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(kcore_modinfo(m, "description"), "Orvane LEDs driver");
    // Comparing the whole list also proves that there is no second alias. This string is what lets
    // the module be loaded automatically for a matching platform device.
    EXPECT_EQ(kcore_modinfo_all(m, "alias"), std::vector<std::string>{"platform:orvane-leds"});
    EXPECT_EQ(kcore_modinfo(m, "depends"), "");
    EXPECT_EQ(kcore_modinfo(m, "name"), "lumvek");
}

TEST_F(lumvek, ProbeCreatesTheLedWhicheverComesFirst) {
    struct Case {
        const char *what;
        bool device_first;
    };
    const Case cases[] = {{"driver first", false}, {"device first", true}};
    for (const Case &c : cases) {
        // The reset removes the module that SetUp() loaded, so that the device can really be there
        // before the driver.
        kcore_reset();
        platform_device *pdev = nullptr;
        if (c.device_first)
            pdev = add_led_device();
        ASSERT_EQ(kcore_load_file(module_path("lumvek")).error, 0) << c.what;
        if (!c.device_first)
            pdev = add_led_device();
        EXPECT_TRUE(kcore_platform_bound(pdev)) << c.what;
        led_classdev *led = kcore_led_find(led_name);
        ASSERT_NE(led, nullptr) << c.what;
        EXPECT_EQ(led->max_brightness, 100u) << c.what;
        EXPECT_EQ(kcore_led_read(led_name, "max_brightness"), "100\n") << c.what;
        EXPECT_EQ(kcore_led_read(led_name, "brightness"), "0\n") << c.what;
        EXPECT_TRUE(chbv->arguments.empty()) << c.what;  // nothing is set at probe
        // The single live block is the state allocated for the device; a second one would mean
        // that the probe left something extra behind.
        EXPECT_EQ(kcore_memory_of("lumvek").live_blocks, 1u) << c.what;
    }
}

TEST_F(lumvek, BrightnessReachesTheMethodAsItsInteger) {
    platform_device *pdev = add_led_device();
    ASSERT_TRUE(kcore_platform_bound(pdev));
    struct Case {
        const char *written;
        uint64_t argument;
    };
    // The LED class caps writes at the maximum before the driver sees them.
    const Case cases[] = {{"0\n", 0}, {"57\n", 57}, {"100\n", 100}, {"1\n", 1}, {"250\n", 100}};
    for (const Case &c : cases) {
        EXPECT_EQ(kcore_led_write(led_name, c.written),
                  static_cast<int64_t>(std::string(c.written).size()));
        ASSERT_FALSE(chbv->arguments.empty());
        EXPECT_EQ(chbv->arguments.back(), c.argument) << c.written;
        EXPECT_EQ(kcore_led_read(led_name, "brightness"), std::to_string(c.argument) + "\n");
    }
    EXPECT_EQ(chbv->arguments.size(), std::size(cases));
}

TEST_F(lumvek, BrightnessFileRefusesWhatIsNotANumber) {
    platform_device *pdev = add_led_device();
    ASSERT_TRUE(kcore_platform_bound(pdev));
    // The file takes plain decimal numbers only, so a sign, trailing letters and a hexadecimal
    // prefix are all refused before the driver is called.
    for (const char *text : {"", "\n", "abc\n", "-1\n", "12a\n", "0x10\n"}) {
        EXPECT_EQ(kcore_led_write(led_name, text), -EINVAL) << text;
    }
    EXPECT_TRUE(chbv->arguments.empty());
}

// Only a device named in the id table binds.
TEST_F(lumvek, OnlyTheIdTableNameBinds) {
    struct Case {
        const char *name;
        bool binds;
    };
    // A shortened name, a lengthened one and one in capitals show that the match is exact and
    // case-sensitive.
    const Case cases[] = {{"orvane-leds", true},
                          {"orvane-led", false},
                          {"orvane-leds-2", false},
                          {"ORVANE-LEDS", false}};
    for (const Case &c : cases) {
        acpi_device *parent = kcore_acpi_add_device(acpi_path);
        (void)kcore_acpi_set_method(parent, "CHBV", AE_OK);
        platform_device *pdev = kcore_platform_device_add(c.name, &parent->dev);
        EXPECT_EQ(kcore_platform_bound(pdev), c.binds) << c.name;
        EXPECT_EQ(kcore_led_find(led_name) != nullptr, c.binds) << c.name;
        // There is no reset between cases, so removing the device here keeps its LED from being
        // found in the next pass.
        kcore_platform_device_remove(pdev);
        EXPECT_EQ(kcore_led_find(led_name), nullptr) << c.name;
    }
}

TEST_F(lumvek, FailingMethodGivesEio) {
    struct Case {
        const char *what;
        acpi_status status;
    };
    const Case cases[] = {
        {"AE_ERROR", AE_ERROR}, {"AE_NOT_FOUND", AE_NOT_FOUND}, {"other", 0x0011}};
    for (const Case &c : cases) {
        kcore_reset();
        ASSERT_EQ(kcore_load_file(module_path("lumvek")).error, 0);
        platform_device *pdev = add_led_device();
        ASSERT_TRUE(kcore_platform_bound(pdev));
        // Sets a known brightness first, so that the failed write of 57 can be told apart from one
        // that took effect.
        ASSERT_EQ(kcore_led_write(led_name, "30\n"), 3);
        chbv->status = c.status;
        EXPECT_EQ(kcore_led_write(led_name, "57\n"), -EIO) << c.what;
        // The method was called with 57 and reported failure. The brightness file must keep 30,
        // the last value that reached the hardware.
        EXPECT_EQ(chbv->arguments.back(), 57u) << c.what;
        EXPECT_EQ(kcore_led_read(led_name, "brightness"), "30\n") << c.what;
        chbv->status = AE_OK;
        EXPECT_EQ(kcore_led_write(led_name, "57\n"), 3) << c.what;
    }
}

TEST_F(lumvek, ProbeFailuresLeaveNothingBehind) {
    struct Case {
        const char *what;
        int led_registration_error;
        bool allocation_fails;
        const char *log;
    };
    const Case cases[] = {
        {"no memory", 0, true, "probe with driver orvane-leds failed with error -12"},
        {"registration fails", -EBUSY, false, "Failed to register LEDs device: -16\n"},
    };
    for (const Case &c : cases) {
        kcore_reset();
        ASSERT_EQ(kcore_load_file(module_path("lumvek")).error, 0);
        // Failures are armed after the module is loaded, since loading could use them up, and
        // before the device is added, since that runs the probe.
        if (c.allocation_fails)
            kcore_fail_allocation(0);
        if (c.led_registration_error != 0)
            kcore_led_fail_next_registration(c.led_registration_error);
        platform_device *pdev = add_led_device();
        EXPECT_FALSE(kcore_platform_bound(pdev)) << c.what;
        EXPECT_EQ(kcore_led_find(led_name), nullptr) << c.what;
        EXPECT_EQ(kcore_memory_of("lumvek").live_blocks, 0u) << c.what;
        EXPECT_TRUE(kcore_log_contains(c.log)) << c.what << "\n" << kcore_log_text();
        // The driver prints its own message only for a failed registration. When memory runs out,
        // the driver core's report with -12, which is -ENOMEM, is enough.
        EXPECT_EQ(kcore_log_contains("Failed to register"), c.led_registration_error != 0)
            << c.what;
    }
    // The registration failure is the driver's own message, at error level,
    // with the device prefix.
    bool found = false;
    // The log still belongs to the last case in the table, so the registration failure has to stay
    // there. Level 3 is the kernel's error level.
    for (const log_record &r : kcore_log()) {
        if (r.text != "Failed to register LEDs device: -16\n")
            continue;
        found = true;
        EXPECT_EQ(r.level, 3);
        EXPECT_EQ(r.prefix, "orvane-leds orvane-leds");
    }
    EXPECT_TRUE(found);
}

// Without an ACPI device on the parent there is no method to call; the probe
// refuses the device instead of registering an LED that cannot work.
TEST_F(lumvek, ParentWithoutAcpiNodeFailsTheProbe) {
    platform_device *plain_parent = kcore_platform_device_add("some-bridge", nullptr);
    struct Case {
        const char *what;
        device *parent;
    };
    const Case cases[] = {{"platform bus root", nullptr}, {"non-ACPI parent", &plain_parent->dev}};
    for (const Case &c : cases) {
        // The core is not reset between these cases, so the log is cleared to make the check below
        // see this probe alone.
        kcore_log_clear();
        platform_device *pdev = kcore_platform_device_add("orvane-leds", c.parent);
        EXPECT_FALSE(kcore_platform_bound(pdev)) << c.what;
        EXPECT_EQ(kcore_led_find(led_name), nullptr) << c.what;
        EXPECT_EQ(kcore_memory_of("lumvek").live_blocks, 0u) << c.what;
        EXPECT_FALSE(kcore_log_contains("failed with error")) << c.what;  // -ENODEV is quiet
        kcore_platform_device_remove(pdev);
    }
}

TEST_F(lumvek, UnbindAndUnloadReleaseEverything) {
    platform_device *pdev = add_led_device();
    ASSERT_TRUE(kcore_platform_bound(pdev));
    kcore_platform_unbind(pdev);
    EXPECT_FALSE(kcore_platform_bound(pdev));
    EXPECT_EQ(kcore_led_find(led_name), nullptr);
    // With the LED unregistered its brightness file is gone, so the write fails with -ENOENT
    // instead of reaching a driver that has let go of the device.
    EXPECT_EQ(kcore_led_write(led_name, "5\n"), -ENOENT);
    EXPECT_EQ(kcore_memory_of("lumvek").live_blocks, 0u);

    platform_device *second = add_led_device();
    ASSERT_TRUE(kcore_platform_bound(second));
    // The second device is still bound at this point, so the unload itself has to unbind it,
    // remove its LED and free its memory.
    unload_report report = kcore_unload("lumvek");
    EXPECT_EQ(report.error, 0);
    EXPECT_EQ(report.leaked_blocks, 0u);
    EXPECT_EQ(report.leftover_objects, 0u);
    EXPECT_FALSE(kcore_platform_bound(second));
    EXPECT_EQ(kcore_led_find(led_name), nullptr);
}

}  // namespace
