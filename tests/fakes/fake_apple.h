// Fake Apple firmware protocols: device properties, apple_set_os and an
// SMBIOS protocol with a table of structures.
#pragma once

#include <stdint.h>

#include <deque>
#include <string>
#include <vector>

#include "boot/efistub/efi_types.h"

struct fake_apple_properties {
    uint64_t interface = 0;
    std::vector<uint8_t> data;
    // Bytes the properties grow by after each answer to a size query or
    // to a buffer too small, in order (the firmware adds properties
    // between the stub's calls).
    std::deque<uint32_t> growth;
    // Answers given instead of copying, once each, to calls with a buffer
    // large enough.
    std::deque<efi_status> copy_answers;
    std::vector<uint32_t> sizes_asked;  // the size argument of every call
};
fake_apple_properties &fake_apple_offer_properties(uint64_t version,
                                                   const std::vector<uint8_t> &data);

struct fake_apple_set_os {
    uint64_t interface = 0;
    std::vector<std::string> calls;  // "version:TEXT" or "vendor:TEXT"
    bool version_fails = false;
    bool vendor_fails = false;
};
fake_apple_set_os &fake_apple_offer_set_os(uint64_t version);

// An SMBIOS table: structures, each with its formatted area and its string
// set (the strings, then the set's terminating empty string).
struct fake_smbios_structure {
    std::vector<uint8_t> formatted;  // type, length, handle, fields
    std::vector<std::string> strings;
};
void fake_smbios_offer(const std::vector<fake_smbios_structure> &structures);
// A type-1 structure whose product-name string number is `product_number`.
fake_smbios_structure fake_smbios_system(const std::vector<std::string> &strings,
                                         uint8_t product_number);
