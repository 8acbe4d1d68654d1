// The configuration tables the fake firmware holds, for tests of what the
// stub installs.
#pragma once

#include <stdint.h>

#include "boot/efistub/efi_types.h"
#include "tests/fakes/firmware/fake_firmware.h"

// The table installed under `guid`, or 0.
inline uint64_t fake_fw_installed_table(const efi_guid &guid) {
    for (const auto &t : fake_fw().config_tables) {
        if (efi_guid_equal(t.first, guid)) {
            return t.second;
        }
    }
    return 0;
}
