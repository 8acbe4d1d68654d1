// Apple firmware: its device properties handed to the kernel core in an
// XREC_APPLE_DEVDATA record, and, on a list of MacBook Pro models, the
// apple_set_os call that tells the firmware which OS starts. Two SMBIOS
// helpers find the product name.
#pragma once

#include <stdint.h>

#include "boot/common/boot_params.h"
#include "boot/efistub/efi_types.h"

// 91bd12fe-f6c3-44fb-a5b7-5122ab303ae0: the device-properties protocol, a
// pointer-sized version and four operations; the fourth, get-all, takes
// (this, buffer or null, size* u32).
inline constexpr efi_guid apple_properties_protocol_guid = {
    0x91bd12fe, 0xf6c3, 0x44fb, {0xa5, 0xb7, 0x51, 0x22, 0xab, 0x30, 0x3a, 0xe0}};
constexpr uint64_t apple_properties_version = 0x10000;
constexpr uint32_t apple_properties_get_all_slot = 4;  // pointer-sized slots from the start

// c5c5da95-7d5c-45e6-b2f1-3fd52bb10077: apple_set_os, a u64 version, then
// the OS-version setter and the OS-vendor setter, each (text).
inline constexpr efi_guid apple_set_os_protocol_guid = {
    0xc5c5da95, 0x7d5c, 0x45e6, {0xb2, 0xf1, 0x3f, 0xd5, 0x2b, 0xb1, 0x00, 0x77}};
struct apple_set_os_64 {
    uint64_t version;
    uint64_t set_os_version;
    uint64_t set_os_vendor;
};
struct apple_set_os_32 {
    uint64_t version;
    uint32_t set_os_version;
    uint32_t set_os_vendor;
};
static_assert(sizeof(apple_set_os_64) == 0x18);
static_assert(sizeof(apple_set_os_32) == 0x10);
inline constexpr efi_field apple_set_os_version_field = VELTO_EFI_FIELD(apple_set_os, version);
inline constexpr efi_field apple_set_os_set_version = VELTO_EFI_FIELD(apple_set_os, set_os_version);
inline constexpr efi_field apple_set_os_set_vendor = VELTO_EFI_FIELD(apple_set_os, set_os_vendor);

// 03583ff6-cb36-4940-947e-b9b39f4afaf7: EFI_SMBIOS_PROTOCOL [PI 1.7 vol5
// §6.2]; GetNext(this, handle* u16, type* u8 or null, record**, producer*
// or null).
inline constexpr efi_guid smbios_protocol_guid = {
    0x03583ff6, 0xcb36, 0x4940, {0x94, 0x7e, 0xb9, 0xb3, 0x9f, 0x4a, 0xfa, 0xf7}};
struct efi_smbios_64 {
    uint64_t add;
    uint64_t update_string;
    uint64_t remove;
    uint64_t get_next;
    uint8_t major_version;
    uint8_t minor_version;
};
struct efi_smbios_32 {
    uint32_t add;
    uint32_t update_string;
    uint32_t remove;
    uint32_t get_next;
    uint8_t major_version;
    uint8_t minor_version;
};
inline constexpr efi_field efi_smbios_get_next = VELTO_EFI_FIELD(efi_smbios, get_next);
constexpr uint16_t smbios_handle_start = 0xfffe;
constexpr uint8_t smbios_type_system_information = 1;
constexpr uint32_t smbios_system_product_name = 5;  // string number's offset

// The models that get the set-OS call, in 15-byte slots.
constexpr uint32_t apple_set_os_model_count = 8;
extern const char apple_set_os_models[apple_set_os_model_count][15];

// The first SMBIOS structure of `type`, or 0.
[[nodiscard]] uint64_t smbios_find_structure(uint8_t type);
// The string whose number is the byte at `number` inside `structure`, or
// 0 when the set ends before it; numbers 0 and 1 give the first string.
[[nodiscard]] uint64_t smbios_nth_text(uint64_t structure, uint64_t number);

// Does nothing unless the firmware vendor is "Apple".
void apply_apple_quirks(boot_params *page);
