// Width-dependent members of firmware records, for fakes that add
// interfaces to the fake firmware.
#pragma once

#include <stdint.h>
#include <string.h>

#include "boot/efistub/efi_types.h"
#include "tests/fakes/fake_firmware.h"

inline bool fake_fw_is_ia32() {
    return fake_fw().width == fake_fw_width::ia32;
}

inline void fake_fw_put_field(uint64_t record, efi_field field, uint64_t value) {
    const bool ia32 = fake_fw_is_ia32();
    memcpy(reinterpret_cast<void *>(record + (ia32 ? field.offset_32 : field.offset_64)), &value,
           ia32 ? field.size_32 : field.size_64);
}

// UINTN / pointer values the stub hands over or wants back.
inline uint64_t fake_fw_get_word(uint64_t address) {
    uint64_t v = 0;
    memcpy(&v, reinterpret_cast<const void *>(address), fake_fw_is_ia32() ? 4 : 8);
    return v;
}
inline void fake_fw_put_word(uint64_t address, uint64_t value) {
    memcpy(reinterpret_cast<void *>(address), &value, fake_fw_is_ia32() ? 4 : 8);
}

// The table installed under `guid` among the configuration tables, or 0.
inline uint64_t fake_fw_installed_table(const efi_guid &guid) {
    for (const auto &t : fake_fw().config_tables) {
        if (efi_guid_equal(t.first, guid)) {
            return t.second;
        }
    }
    return 0;
}
