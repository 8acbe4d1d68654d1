// The kernel core unpacker: decodes the zstd frame the image carries into the
// destination chosen by placement, moves the kernel core's loadable segments
// to their places inside it, applies the relocation list for the chosen
// virtual address and returns the entry point's offset from the destination.
// When every segment moves down by the same distance, the frame is decoded
// straight into place and nothing moves afterwards; bytes outside the
// segments then hold other bytes of the file than the moves would leave.
//
// The payload is one zstd frame followed by a 4-byte trailer that holds the
// unpacked length (little-endian). The unpacked data is the kernel core's
// ELF64 file followed at once by its relocation list: u32 words read from the
// end backwards, first the 32-bit entries up to a 0 word, then the 64-bit
// entries up to another 0 word. Each entry is the low half of the virtual
// address of a field to adjust.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Called with the message text (no trailing newline) for every failure of the
// decoding stage. The direct road passes fatal_halt; the UEFI road a routine
// that prints and returns, after which the unpacker returns -1.
using unpack_error_routine = void (*)(const char *message);

// The payload and its two lengths as the image records them beside it.
struct core_payload_view {
    const uint8_t *payload;
    // Bytes of the payload including the 4-byte trailer.
    uint32_t packed_length;
    // Bytes of unpacked data; 0 is treated as "as much as the destination
    // holds" rather than as no bound at all.
    uint32_t unpacked_length;
};

// The kernel core is linked at this virtual address for this physical one.
constexpr uint64_t kernel_link_virtual_base = 0xffffffff81000000;
constexpr uint64_t kernel_link_physical_base = 0x1000000;
// destination + (entry - virtual base) == destination + this + sign-extended
// entry, modulo 2^64.
constexpr uint64_t kernel_relocation_bias = 0x7f000000;
static_assert(kernel_relocation_bias == uint64_t{0} - kernel_link_virtual_base);
// Every relocation target lies in [destination, destination + this] (both
// ends included); a build constant of the kernel core.
constexpr uint64_t kernel_relocation_window = 0x300d000;
// Loadable segments must be aligned to a multiple of this.
constexpr uint64_t kernel_segment_alignment = 0x200000;

// ELF64 fields the unpacker relies on [ELF-64 Object File Format, File header].
constexpr uint64_t elf_header_size = 64;
constexpr uint64_t elf_entry_offset = 0x18;
constexpr uint64_t elf_phoff_offset = 0x20;
constexpr uint64_t elf_phnum_offset = 0x38;
constexpr uint64_t elf_program_header_size = 56;
constexpr uint64_t elf_ph_type_offset = 0;
constexpr uint64_t elf_ph_offset_offset = 8;
constexpr uint64_t elf_ph_paddr_offset = 0x18;
constexpr uint64_t elf_ph_filesz_offset = 0x20;
constexpr uint64_t elf_ph_align_offset = 0x30;
constexpr uint32_t elf_pt_load = 1;

// Messages of the decoding stage, passed to the error routine.
inline constexpr const char unpack_message_no_context[] =
    "Out of memory while allocating zstd_dctx";
inline constexpr const char unpack_message_out_of_memory[] = "ZSTD decompressor ran out of memory";
inline constexpr const char unpack_message_wrong_magic[] =
    "Input is not in the ZSTD format (wrong magic bytes)";
inline constexpr const char unpack_message_corrupt[] = "ZSTD-compressed data is corrupt";
inline constexpr const char unpack_message_probably_corrupt[] =
    "ZSTD-compressed data is probably corrupt";
// Messages of the placing stage, which always halts through fatal_halt.
inline constexpr const char unpack_message_not_elf[] = "Kernel is not a valid ELF file";
inline constexpr const char unpack_message_no_phdrs[] = "Failed to allocate space for phdrs";
inline constexpr const char unpack_message_alignment[] =
    "Alignment of LOAD segment isn't multiple of 2MB";
inline constexpr const char unpack_message_reloc32[] = "32-bit relocation outside of kernel!\n";
inline constexpr const char unpack_message_reloc64[] = "64-bit relocation outside of kernel!\n";

// The message of the decoding stage for a zstd error number.
[[nodiscard]] const char *unpack_decode_error_message(uint32_t zstd_error);

// Unpacks the payload into [destination, destination + destination_size):
// decodes it, places the segments and relocates for virtual_address (the
// physical-style address at which the kernel core's first byte runs: 0x1000000
// when not randomized). Returns the entry offset (e_entry - 0x1000000), or -1
// after the error routine returned. A malformed ELF image, a failed
// program-header allocation, a misaligned loadable segment and a relocation
// (or any range) outside the destination halt through fatal_halt.
[[nodiscard]] int64_t unpack_kernel_payload(const core_payload_view &payload, uint8_t *destination,
                                            uint64_t destination_size, uint64_t virtual_address,
                                            unpack_error_routine error);
