// Joins the setup part and the linked protected-mode image into bootimage,
// and checks the structure of a finished file.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

// What the build needs of the linked protected-mode image: its bytes from
// _head to the end of the initialised data and the image offsets of the
// pieces, all taken from the image's symbol table.
struct linked_image {
    std::vector<uint8_t> bytes;  // [0, data_end): what the file carries
    uint64_t entry32 = 0;
    uint64_t entry64 = 0;
    uint64_t payload = 0;         // core_payload
    uint64_t payload_length = 0;  // bytes of core_payload with its trailer
    uint64_t post_copy_start = 0;
    uint64_t image_info = 0;     // image_info_record
    uint64_t data_start = 0;     // the initialised data
    uint64_t data_end = 0;       // end of the file extent
    uint64_t memory_end = 0;     // image_memory_size
    uint64_t core_mem_size = 0;  // the kernel core's memory size (core_mem_size)
    // Entries of the UEFI road; absent until that road is linked in.
    std::optional<uint64_t> firmware_entry;    // firmware_launch_start
    std::optional<uint64_t> firmware_entry32;  // firmware_launch_start32
    std::optional<uint64_t> handover32;        // handover32_entry
    std::optional<uint64_t> handover64;        // handover64_entry
};

// Reads an ELF64 file produced by the image's linker script. On failure
// returns nullopt and says why in `error`.
[[nodiscard]] std::optional<linked_image> read_linked_image(const std::vector<uint8_t> &elf,
                                                            std::string &error);

// Room kept between the end of the unpacked kernel core and the end of the
// compressed frame when it is unpacked in place: the frame is read front to
// back from the copy while the output grows towards it, and the decoder reads
// a whole block (up to 128 KiB [RFC 8878 §3.1.1.2.4]) before it writes the
// block's output. 1/256 of the output covers frames that do not shrink.
[[nodiscard]] uint64_t in_place_margin(uint64_t unpacked_length);

// Bytes reserved for the kernel core at its destination, as the loader
// reserves them: the larger of its unpacked length and its memory size,
// rounded up to 2 MiB.
[[nodiscard]] uint64_t kernel_core_reserved_size(const linked_image &image,
                                                 uint32_t unpacked_length);

// setup_header.init_size for the image: at least its memory size and the
// kernel core's reserved size, and large enough that, unpacked at the
// aligned load address, the kernel core ends in_place_margin() below the end
// of the copy's payload.
[[nodiscard]] uint32_t init_size_for(const linked_image &image, uint32_t unpacked_length);

// The finished file. `setup` is the 16-bit setup program as linked from
// setup-segment offset 0 (file bytes 0 .. its size), or empty for the
// interim setup part that holds only a halting real-mode entry.
[[nodiscard]] std::optional<std::vector<uint8_t>> build_boot_image(
    const linked_image &image, const std::vector<uint8_t> &setup, std::string &error);

// Every structural fault found in `file`, built from `image`; empty when the
// file is sound.
[[nodiscard]] std::vector<std::string> check_boot_image(const std::vector<uint8_t> &file,
                                                        const linked_image &image);
