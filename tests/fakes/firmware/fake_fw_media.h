// Media protocols for the fake firmware: a boot loader's RAM disk behind
// EFI_LOAD_FILE2_PROTOCOL on the RAM disk's vendor media path, volumes with
// EFI_SIMPLE_FILE_SYSTEM_PROTOCOL and files, and an
// EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL whose answers a test chooses. Call
// fake_media_reset() after fake_fw_reset().
#pragma once

#include <stdint.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "boot/efistub/efi_types.h"

struct fake_media_volume {
    uint64_t handle = 0;
    uint64_t fs = 0;  // the EFI_SIMPLE_FILE_SYSTEM_PROTOCOL interface
    std::vector<uint8_t> device_path;
    std::map<std::u16string, std::vector<uint8_t>> files;  // by name as opened
};

struct fake_media_state {
    // The loader's RAM disk; LoadFile answers from it.
    bool initrd_offered = false;
    std::vector<uint8_t> initrd;
    uint32_t load_file_calls = 0;
    // Answers of the next LoadFile calls that come with a buffer.
    std::deque<efi_status> load_faults;

    std::vector<fake_media_volume> volumes;
    // At most this many bytes per Read (0: all that was asked for).
    uint64_t read_cap = 0;
    // After this many bytes of a file Read hands out 0 bytes (a file that
    // ends before its size), when set.
    bool short_files = false;
    uint64_t short_after = 0;
    std::vector<uint64_t> read_requests;  // the size every Read was asked for
    std::vector<std::u16string> opened;   // names Open was given, in order
    int32_t open_handles = 0;             // volumes and files not yet closed
    // Answers the next calls of each member give instead of doing anything.
    std::deque<efi_status> open_volume_faults;
    std::deque<efi_status> open_faults;
    std::deque<efi_status> get_info_faults;
    std::deque<efi_status> read_faults;
    // The file size GetInfo reports for a name, instead of the real one.
    std::map<std::u16string, uint64_t> claimed_sizes;

    // ConvertTextToDevicePath answers: text -> device path bytes (no entry:
    // a null path). Offered only after fake_media_offer_text_paths().
    std::map<std::u16string, std::vector<uint8_t>> text_paths;
    uint32_t text_path_calls = 0;
};

fake_media_state &fake_media();
void fake_media_reset();

// The loader's RAM disk on the vendor media path.
void fake_media_offer_initrd(const std::vector<uint8_t> &bytes);

// A volume with these files on a new handle (its device path: one hardware
// vendor node numbered `index`, then the end); `image_device` makes it the
// loaded image's DeviceHandle. Returns the volume's index.
uint32_t fake_media_add_volume(const std::map<std::u16string, std::vector<uint8_t>> &files,
                               bool image_device);

// The device-path-from-text protocol.
void fake_media_offer_text_paths();
// A path that names volume `volume`, then a file-path node with `text` (or
// a node of `type`/`subtype` instead), then the end.
std::vector<uint8_t> fake_media_path_to(uint32_t volume, const std::u16string &text,
                                        uint8_t type = 4, uint8_t subtype = 4);
