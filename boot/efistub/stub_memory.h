// The stub's memory from the firmware: snapshots of the memory map, pages
// below an address limit and their release, and the randomized aligned
// block the kernel core is placed in. Every call follows the firmware call
// rule of fw_call.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot/base/phys.h"
#include "boot/common/boot_params.h"
#include "boot/efistub/efi_types.h"

// A memory-map snapshot: one firmware pool block, this header followed
// directly by the descriptors at the firmware's stride.
struct memmap_holder {
    uint64_t map_bytes;     // bytes of descriptors GetMemoryMap returned
    uint64_t slot_bytes;    // one descriptor as the firmware lays them out
    uint32_t slot_version;  // descriptor version
    uint32_t pad;
    uint64_t exit_key;        // the map key ExitBootServices wants
    uint64_t capacity_bytes;  // room for descriptors: the probed size + 32 spares
};

static_assert(sizeof(memmap_holder) == 40);
VELTO_PIN_FIELD(memmap_holder, map_bytes, 0x00, 8);
VELTO_PIN_FIELD(memmap_holder, slot_bytes, 0x08, 8);
VELTO_PIN_FIELD(memmap_holder, slot_version, 0x10, 4);
VELTO_PIN_FIELD(memmap_holder, exit_key, 0x18, 8);
VELTO_PIN_FIELD(memmap_holder, capacity_bytes, 0x20, 8);

// The descriptors begin right behind the header, 8-byte aligned.
constexpr uint64_t memmap_holder_header_bytes = sizeof(memmap_holder);
static_assert(memmap_holder_header_bytes % 8 == 0);

// Spare descriptors beyond the probed size: room for what the snapshot's own
// allocation (and firmware events) add before the map is read, and for the
// re-read after a refused ExitBootServices.
constexpr uint64_t memmap_spare_descriptors = 32;

[[nodiscard]] inline memmap_holder *memmap_holder_at(uint64_t holder) {
    return static_cast<memmap_holder *>(phys_to_ptr(holder));
}
[[nodiscard]] inline uint64_t memmap_descriptors(uint64_t holder) {
    return holder + memmap_holder_header_bytes;
}

// Descriptor i of a snapshot, at the firmware's stride.
[[nodiscard]] inline efi_memory_descriptor *memmap_descriptor(uint64_t holder, uint64_t i) {
    return static_cast<efi_memory_descriptor *>(
        phys_to_ptr(memmap_descriptors(holder) + i * memmap_holder_at(holder)->slot_bytes));
}

// A stride smaller than the descriptor record would make every reader of
// the map run past its end (and 0 would divide by zero): such a map is not
// usable.
[[nodiscard]] constexpr bool memmap_stride_usable(uint64_t slot_bytes) {
    return slot_bytes >= sizeof(efi_memory_descriptor);
}

// Descriptors in a snapshot.
[[nodiscard]] inline uint64_t memmap_count(uint64_t holder) {
    const memmap_holder *h = memmap_holder_at(holder);
    return memmap_stride_usable(h->slot_bytes) ? h->map_bytes / h->slot_bytes : 0;
}

enum class memmap_install : uint8_t {
    no,   // EfiLoaderData; the caller frees it
    yes,  // EfiACPIReclaimMemory, installed as the memory-map configuration
          // table: the kernel core finds the final map there
};

// Takes a snapshot of the memory map into a new pool block (`holder`
// receives its address). A probe that is not answered with
// EFI_BUFFER_TOO_SMALL, or a map whose stride is not usable, gives
// EFI_LOAD_ERROR; refused allocations or installations give the firmware's
// status, with everything taken so far given back.
[[nodiscard]] efi_status memmap_snapshot(uint64_t *holder, memmap_install install);

// `size` bytes of EfiLoaderData pages ending at or below `highest` (clamped
// to 4 GiB on 32-bit firmware); no alignment beyond 4 KiB.
[[nodiscard]] efi_status pages_below_limit(uint64_t size, uint64_t *address, uint64_t highest);

// Frees the pages covering `size` bytes at `address`; size 0 frees nothing.
void free_pages_range(uint64_t size, uint64_t address);

// Allocates `size` bytes of `memory_type` at a slot aligned to `alignment`
// (a power of two) inside [lowest, highest], chosen by `seed` among all
// slots of the eligible conventional memory: seed 0 takes the lowest slot in
// map order, 0xFFFFFFFF the last. Memory marked more reliable, when there is
// any, is preferred to all other memory.
[[nodiscard]] efi_status choose_random_aligned_block(uint64_t size, uint64_t alignment,
                                                     uint64_t *address, uint32_t seed,
                                                     uint32_t memory_type, uint64_t lowest,
                                                     uint64_t highest);
