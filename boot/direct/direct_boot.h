// The direct road after the self-copy: the main routine that post_copy_start
// calls, and the routines it hands the steps to.
#pragma once

#include <stdint.h>

// The kernel core's virtual placement when it is not randomized.
constexpr uint64_t default_virtual_offset = 0x1000000;
// Physical and virtual destinations are 2 MiB aligned.
constexpr uint64_t destination_alignment = 0x200000;
// The loader must run below this: 2^46, the 4-level identity-mapping limit.
constexpr uint64_t loader_address_limit = 0x400000000000;
// The kernel core's virtual mapping area ends here (1 GiB).
constexpr uint64_t kernel_mapping_area_end = 0x40000000;

// Messages of the checks on the chosen placement.
inline constexpr const char message_physical_misaligned[] =
    "Destination physical address inappropriately aligned";
inline constexpr const char message_virtual_misaligned[] =
    "Destination virtual address inappropriately aligned";
inline constexpr const char message_too_large[] = "Destination address too large";
inline constexpr const char message_beyond_mapping[] =
    "Destination virtual address is beyond the kernel mapping area";
inline constexpr const char message_spurious_nmis[] = "Spurious early NMIs ignored: ";

// Prepares the page, the console, the heap and port access, chooses and
// checks the kernel core's placement, unpacks it and returns the absolute
// address of its entry. `page` is the boot_params page, `aligned_load_address`
// the default destination computed by the start-up code. Every failure halts.
extern "C" uint64_t direct_boot_main(uint64_t page, uint64_t aligned_load_address);

// Bytes reserved for the kernel core at its destination: the larger of the
// unpacked length and the kernel core's memory size, rounded up to 2 MiB.
[[nodiscard]] uint64_t kernel_destination_size(uint32_t unpacked_length, uint64_t core_mem_size);

// Bit 7 of setup_header.xloadflags is set when "mem_encrypt=on" comes after
// the first "mem_encrypt=off" (or there is none); it is never cleared.
void note_memory_encryption_request();

// The console geometry and text memory from the page's screen_info.
void select_text_screen(uint64_t page);

// The four checks of a chosen placement, in order; the first that fails
// halts with its message.
void check_placement(uint64_t destination, uint64_t virtual_offset, uint64_t needed,
                     uint64_t heap_start);

// ---------------------------------------------------------------------------
// Steps owned by later work, called through their own interfaces.

// Randomized placement: may change the destination and the virtual offset.
void pick_random_placement(uint64_t payload_address, uint64_t *destination, uint64_t needed,
                           uint64_t *virtual_offset);

// The ACPI RSDP's physical address, or 0.
[[nodiscard]] uint64_t locate_rsdp();
// First valid RSDP at a multiple of 16 bytes from start in [start, start +
// length), or 0.
[[nodiscard]] uint64_t rsdp_signature_sweep(uint64_t start, uint32_t length);
