// The firmware interfaces the RAM disk loader reads files through: device
// paths, EFI_LOAD_FILE2_PROTOCOL, the simple file system and its file
// protocol, the device-path-from-text protocol and EFI_FILE_INFO. Layouts in
// both widths, as in efi_types.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot/efistub/efi_types.h"

// ---------------------------------------------------------------------------
// Device path nodes [UEFI 2.10 §10.2, §10.3]: type, subtype, a 16-bit length
// counting the 4-byte head.

struct VELTO_PACKED efi_device_path_node {
    uint8_t type;
    uint8_t subtype;
    uint16_t length;
};

static_assert(sizeof(efi_device_path_node) == 4);

constexpr uint8_t efi_dp_type_media = 4;
constexpr uint8_t efi_dp_media_file_path = 4;
constexpr uint8_t efi_dp_media_vendor = 3;
constexpr uint8_t efi_dp_type_end = 0x7f;
constexpr uint8_t efi_dp_end_entire = 0xff;

// The vendor media path on which a boot loader publishes the RAM disk: a
// vendor media node with the RAM disk's GUID, then the end node.
struct VELTO_PACKED initrd_media_device_path {
    efi_device_path_node vendor;
    efi_guid guid;
    efi_device_path_node end;
};

static_assert(sizeof(initrd_media_device_path) == 24);
VELTO_PIN_FIELD(initrd_media_device_path, guid, 0x04, 16);
VELTO_PIN_FIELD(initrd_media_device_path, end, 0x14, 4);

// ---------------------------------------------------------------------------
// GUIDs.

// 4006c0c1-fcb3-403e-996d-4a6c8724e06d [UEFI 2.10 §13.2]
inline constexpr efi_guid load_file2_protocol_guid = {
    0x4006c0c1, 0xfcb3, 0x403e, {0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d}};
// 964e5b22-6459-11d2-8e39-00a0c969723b [UEFI 2.10 §13.4]
inline constexpr efi_guid simple_file_system_protocol_guid = {
    0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
// 05c99a21-c70f-4ad2-8a5f-35df3343f51e [UEFI 2.10 §10.6]
inline constexpr efi_guid device_path_from_text_protocol_guid = {
    0x05c99a21, 0xc70f, 0x4ad2, {0x8a, 0x5f, 0x35, 0xdf, 0x33, 0x43, 0xf5, 0x1e}};
// 09576e92-6d3f-11d2-8e39-00a0c969723b [UEFI 2.10 §13.5.16]
inline constexpr efi_guid file_info_guid = {
    0x09576e92, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

// ---------------------------------------------------------------------------
// EFI_LOAD_FILE2_PROTOCOL: LoadFile(this, path*, boot_policy BOOLEAN,
// size* UINTN in/out, buffer*).

struct efi_load_file2_64 {
    uint64_t load_file;
};
struct efi_load_file2_32 {
    uint32_t load_file;
};

inline constexpr efi_field efi_load_file2_load_file = VELTO_EFI_FIELD(efi_load_file2, load_file);

// ---------------------------------------------------------------------------
// EFI_SIMPLE_FILE_SYSTEM_PROTOCOL: a u64 revision, then OpenVolume(this,
// root**).

struct efi_simple_file_system_64 {
    uint64_t revision;
    uint64_t open_volume;
};
struct efi_simple_file_system_32 {
    uint64_t revision;
    uint32_t open_volume;
};

static_assert(offsetof(efi_simple_file_system_32, open_volume) == 8);
inline constexpr efi_field efi_sfs_open_volume =
    VELTO_EFI_FIELD(efi_simple_file_system, open_volume);

// EFI_FILE_PROTOCOL: a u64 revision, then the members in this order.
// Open(this, new**, name*, mode u64, attributes u64), Close(this),
// Read(this, size* UINTN in/out, buffer*), GetInfo(this, type*, size* UINTN
// in/out, buffer*).
#define VELTO_EFI_FILE(word) \
    uint64_t revision;       \
    word open;               \
    word close;              \
    word delete_file;        \
    word read;               \
    word write;              \
    word get_position;       \
    word set_position;       \
    word get_info;           \
    word set_info;           \
    word flush;

struct efi_file_64 {
    VELTO_EFI_FILE(uint64_t)
};
struct efi_file_32 {
    VELTO_EFI_FILE(uint32_t)
};
#undef VELTO_EFI_FILE

VELTO_PIN_FIELD(efi_file_64, read, 0x20, 8);
VELTO_PIN_FIELD(efi_file_64, get_info, 0x40, 8);
VELTO_PIN_FIELD(efi_file_32, read, 0x14, 4);
VELTO_PIN_FIELD(efi_file_32, get_info, 0x24, 4);

inline constexpr efi_field efi_file_open = VELTO_EFI_FIELD(efi_file, open);
inline constexpr efi_field efi_file_close = VELTO_EFI_FIELD(efi_file, close);
inline constexpr efi_field efi_file_read = VELTO_EFI_FIELD(efi_file, read);
inline constexpr efi_field efi_file_get_info = VELTO_EFI_FIELD(efi_file, get_info);

constexpr uint64_t EFI_FILE_MODE_READ = 1;

// EFI_FILE_INFO: only the file size is read; the rest (times, attributes,
// the name) is room.
constexpr uint32_t efi_file_info_offset_file_size = 8;

// ---------------------------------------------------------------------------
// EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL: ConvertTextToDeviceNode(text*),
// ConvertTextToDevicePath(text*); each returns a path pointer, not a status.

struct efi_device_path_from_text_64 {
    uint64_t convert_text_to_device_node;
    uint64_t convert_text_to_device_path;
};
struct efi_device_path_from_text_32 {
    uint32_t convert_text_to_device_node;
    uint32_t convert_text_to_device_path;
};

inline constexpr efi_field efi_dp_from_text_convert_path =
    VELTO_EFI_FIELD(efi_device_path_from_text, convert_text_to_device_path);
