/*
 * Runs secure_boot_mode_read against a fake firmware, one table row at a time. Each row lists the
 * variables to store, the state expected back and the console text that should accompany it. The
 * fake's variables and console output are shared state, so every row resets them before storing
 * its own variables and reads the console only after the call.
 */
#include "boot/efistub/stub_secure_boot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boot/common/boot_params.h"
#include "tests/fakes/firmware/fake_firmware.h"
#include "tests/support/stub_test_support.h"

namespace {

// Bits 1 and 2 without bit 0, the bit the code under test reads as non-volatile.
constexpr uint32_t volatile_bs_rt = 6;
// The same bits plus bit 0: 6 + 1 = 7, so a MokSBStateRT stored with it must be ignored.
constexpr uint32_t nv_bs_rt = 7;

// The Secure Boot state from "SecureBoot", "SetupMode" and the shim's
// "MokSBStateRT" (which turns it off only when volatile and 1).
TEST(stub_secure_boot, state_table) {
    struct var {
        const char16_t *name;
        // Chooses the vendor GUID: shim_lock_guid when true, global_variable_guid when false.
        bool shim;
        uint32_t attributes;
        std::vector<uint8_t> value;
    };
    struct Case {
        const char *what;
        std::vector<var> vars;
        uint8_t state;
        // A fragment to find in the console output; an empty one demands that nothing was printed.
        const char *message;  // or ""
    };
    // The rows with MokSBStateRT leave SetupMode out, so they also depend on an absent SetupMode
    // counting as 0.
    const Case cases[] = {
        {"no SecureBoot variable", {}, secure_boot_disabled, ""},
        {"SecureBoot of two bytes",
         {{u"SecureBoot", false, volatile_bs_rt, {1, 0}}},
         secure_boot_unknown,
         "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n"},
        {"SecureBoot 0", {{u"SecureBoot", false, volatile_bs_rt, {0}}}, secure_boot_disabled, ""},
        {"setup mode",
         {{u"SecureBoot", false, volatile_bs_rt, {1}}, {u"SetupMode", false, volatile_bs_rt, {1}}},
         secure_boot_disabled,
         ""},
        {"enabled, no MokSBStateRT",
         {{u"SecureBoot", false, volatile_bs_rt, {1}}, {u"SetupMode", false, volatile_bs_rt, {0}}},
         secure_boot_enabled,
         "UEFI Secure Boot is enabled."},
        {"shim validation off, volatile",
         {{u"SecureBoot", false, volatile_bs_rt, {1}},
          {u"MokSBStateRT", true, volatile_bs_rt, {1}}},
         secure_boot_disabled,
         ""},
        {"MokSBStateRT stored non-volatile",
         {{u"SecureBoot", false, volatile_bs_rt, {1}}, {u"MokSBStateRT", true, nv_bs_rt, {1}}},
         secure_boot_enabled,
         "UEFI Secure Boot is enabled."},
        {"MokSBStateRT of another value",
         {{u"SecureBoot", false, volatile_bs_rt, {1}},
          {u"MokSBStateRT", true, volatile_bs_rt, {2}}},
         secure_boot_enabled,
         "UEFI Secure Boot is enabled."},
        {"MokSBStateRT under the global GUID does not count",
         {{u"SecureBoot", false, volatile_bs_rt, {1}},
          {u"MokSBStateRT", false, volatile_bs_rt, {1}}},
         secure_boot_enabled,
         "UEFI Secure Boot is enabled."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fake_fw_reset();
        reset_stub_switches();
        // The enabled rows look for a STUB_INFO message, so the verbosity is set after the reset
        // and before the call.
        stub_verbosity = stub_verbosity_debug;
        for (const var &v : c.vars) {
            fake_fw_put_variable(v.name, v.shim ? shim_lock_guid : global_variable_guid,
                                 v.attributes, v.value);
        }
        EXPECT_EQ(secure_boot_mode_read(), c.state);
        const std::string out = fake_fw_conout_utf8();
        if (c.message[0] == '\0') {
            EXPECT_EQ(out, "");
        } else {
            EXPECT_NE(out.find(c.message), std::string::npos) << out;
        }
    }
}

}  // namespace
