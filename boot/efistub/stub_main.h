// The stub's main routine: every UEFI road of the image ends here with the
// image handle, the system table and a boot_params page or none.
#pragma once

#include <stdint.h>

#include "boot/efistub/efi_types.h"

// State kept while the stub runs (zero at start).
//   loaded_image: this image's EFI_LOADED_IMAGE_PROTOCOL interface on the PE
//     road; 0 on the handover roads.
//   dxe_services_table: the DXE services table when the firmware lists one
//     with a valid signature, else 0.
//   memattr_protocol: the EFI_MEMORY_ATTRIBUTE_PROTOCOL interface, else 0.
//   memory_option_seen: the name (from memory_option_names) of the first
//     memory option found on the command line, or 0.
extern uint64_t loaded_image;
extern uint64_t dxe_services_table;
extern uint64_t memattr_protocol;
extern uint64_t memory_option_seen;

// Builds the page and the command line when none was given, checks the
// machine, places and unpacks the kernel core, gathers what it needs from
// the firmware, leaves boot services and enters the kernel core. On failure
// prints what failed and returns to the firmware through Exit. Never
// returns.
extern "C" [[noreturn]] void efi_stub_entry(uint64_t image_handle, uint64_t system_table,
                                            uint64_t page);

// Exit(handle, status, 0, no data); halts should Exit ever come back.
[[noreturn]] void return_to_firmware(uint64_t image_handle, efi_status status);

// The unpacker's error routine on the UEFI road: prints
// "Decompression failed: <message>" and returns.
void report_unpack_failure(const char *message);

// ---------------------------------------------------------------------------
// Steps of the sequence, exposed for tests.

// The lowest physical and the unrandomized virtual address of the kernel
// core; a seed of 0 makes the allocator take the lowest eligible slot.
constexpr uint64_t kernel_lowest_address = 0x1000000;
// Randomized virtual addresses keep the kernel core below 1 GiB.
constexpr uint64_t kernel_virtual_span_end = 0x3f000000;
constexpr uint64_t kernel_placement_alignment = 0x200000;

// The virtual address for the random value r: 0x1000000 plus the high half
// of r scaled to the span that leaves room for mem_size, 2 MiB aligned.
[[nodiscard]] uint64_t randomized_virtual_address(uint64_t r, uint64_t mem_size);

// The first of "mem=", "memmap=", "hugepages=" whose first occurrence in the
// command line begins it or follows white space; nullptr when none does.
[[nodiscard]] const char *memory_option_find(const char *command_line);

// True for firmware that cannot be trusted with a randomized physical
// placement: UEFI 2.0 or older from "American Megatrends".
[[nodiscard]] bool ami_firmware_too_old(uint32_t revision, uint64_t vendor);
