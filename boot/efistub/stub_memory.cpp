// Memory from the firmware's boot services: map snapshots, pages below a
// limit, and the randomized aligned block for the kernel core.
#include "boot/efistub/stub_memory.h"

#include "boot/common/firmware_info.h"
#include "boot/efistub/fw_call.h"

namespace {

constexpr uint64_t page_mask = efi_page_size - 1;

// The highest address a 32-bit firmware can hand out or be handed.
constexpr uint64_t highest_32bit_address = 0xffffffffull;

[[nodiscard]] constexpr uint64_t pages_for(uint64_t bytes) {
    return (bytes + page_mask) >> efi_page_shift;
}

[[nodiscard]] constexpr uint64_t align_up(uint64_t value, uint64_t alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}

[[nodiscard]] constexpr uint64_t align_down(uint64_t value, uint64_t alignment) {
    return value & ~(alignment - 1);
}

// Conventional memory that is not hot-pluggable, and not specific-purpose
// memory while such memory is to be kept for its purpose [UEFI 2.10 §7.2.3].
[[nodiscard]] bool slot_memory(const efi_memory_descriptor &d) {
    if (d.type != EFI_CONVENTIONAL_MEMORY) {
        return false;
    }
    if ((d.attribute & EFI_MEMORY_HOT_PLUGGABLE) != 0) {
        return false;
    }
    return !((d.attribute & EFI_MEMORY_SP) != 0 && sp_ranges_guarded());
}

[[nodiscard]] constexpr uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a > ~uint64_t{0} - b ? ~uint64_t{0} : a + b;
}

struct slot_window {
    uint64_t first;  // lowest aligned start
    uint64_t slots;  // aligned starts from `first` on, `alignment` apart
};

// Where blocks of `bytes` (a multiple of 4 KiB) aligned to `alignment` can
// start inside descriptor `d`, clipped to [lowest, highest].
[[nodiscard]] slot_window slots_in(const efi_memory_descriptor &d, uint64_t bytes,
                                   uint64_t alignment, uint64_t lowest, uint64_t highest) {
    // An empty descriptor, or one whose end lies past 2^64, holds nothing:
    // its end would wrap.
    if (d.number_of_pages == 0 || d.number_of_pages > (~d.physical_start >> efi_page_shift)) {
        return {0, 0};
    }
    const uint64_t start = d.physical_start > lowest ? d.physical_start : lowest;
    if (start > ~uint64_t{0} - (alignment - 1)) {
        return {0, 0};
    }
    const uint64_t first = align_up(start, alignment);
    uint64_t end = d.physical_start + d.number_of_pages * efi_page_size - 1;
    if (end > highest) {
        end = highest;
    }
    if (end < bytes) {
        return {first, 0};
    }
    const uint64_t last = align_down(end - bytes + 1, alignment);
    return {first, last >= first ? (last - first) / alignment + 1 : 0};
}

}  // namespace

efi_status memmap_snapshot(uint64_t *holder, memmap_install install) {
    uint64_t probed = 0;
    uint64_t key = 0;
    uint64_t slot = 0;
    uint32_t version = 0;
    if (fw_get_memory_map(&probed, nullptr, &key, &slot, &version) != EFI_BUFFER_TOO_SMALL) {
        return EFI_LOAD_ERROR;
    }
    if (!memmap_stride_usable(slot)) {
        return EFI_LOAD_ERROR;
    }

    const uint64_t capacity = probed + memmap_spare_descriptors * slot;
    const uint32_t pool_type =
        install == memmap_install::yes ? EFI_ACPI_RECLAIM_MEMORY : EFI_LOADER_DATA;
    uint64_t block = 0;
    efi_status status = fw_allocate_pool(pool_type, capacity + memmap_holder_header_bytes, &block);
    if (status != EFI_SUCCESS) {
        return status;
    }
    if (install == memmap_install::yes) {
        status = fw_install_configuration_table(&memory_map_table_guid, block);
        if (status != EFI_SUCCESS) {
            (void)fw_free_pool(block);
            return status;
        }
    }

    memmap_holder *h = memmap_holder_at(block);
    h->map_bytes = capacity;
    h->capacity_bytes = capacity;
    status = fw_get_memory_map(&h->map_bytes, phys_to_ptr(memmap_descriptors(block)), &h->exit_key,
                               &h->slot_bytes, &h->slot_version);
    if (status == EFI_SUCCESS && !memmap_stride_usable(h->slot_bytes)) {
        status = EFI_LOAD_ERROR;
    }
    if (status != EFI_SUCCESS) {
        if (install == memmap_install::yes) {
            (void)fw_install_configuration_table(&memory_map_table_guid, 0);
        }
        (void)fw_free_pool(block);
        return status;
    }
    *holder = block;
    return EFI_SUCCESS;
}

efi_status pages_below_limit(uint64_t size, uint64_t *address, uint64_t highest) {
    uint64_t limit = highest;
    if (fw_wordsize_64 == 0 && limit > highest_32bit_address) {
        limit = highest_32bit_address;
    }
    // The last byte of the last whole page at or below the limit; an
    // unlimited request stays all ones. A limit below the end of page 0
    // leaves no whole page (and would wrap to no limit at all).
    if (limit < page_mask) {
        return EFI_OUT_OF_RESOURCES;
    }
    limit = ((limit + 1) & ~page_mask) - 1;
    const efi_status status =
        fw_allocate_pages(EFI_ALLOCATE_MAX_ADDRESS, EFI_LOADER_DATA, pages_for(size), &limit);
    if (status == EFI_SUCCESS) {
        *address = limit;
    }
    return status;
}

void free_pages_range(uint64_t size, uint64_t address) {
    if (size == 0) {
        return;
    }
    (void)fw_free_pages(address, pages_for(size));
}

efi_status choose_random_aligned_block(uint64_t size, uint64_t alignment, uint64_t *address,
                                       uint32_t seed, uint32_t memory_type, uint64_t lowest,
                                       uint64_t highest) {
    uint64_t map = 0;
    efi_status status = memmap_snapshot(&map, memmap_install::no);
    if (status != EFI_SUCCESS) {
        return status;
    }

    const uint64_t a = alignment > efi_page_size ? alignment : efi_page_size;
    if (lowest == 0) {
        lowest = a;
    }
    const uint64_t bytes = align_up(size, efi_page_size);
    const uint64_t count = memmap_count(map);

    // First pass: the slots of every descriptor, kept in its VirtualStart
    // (which nothing reads in a snapshot) for the second pass.
    uint64_t total = 0;
    uint64_t reliable = 0;
    for (uint64_t i = 0; i < count; i++) {
        efi_memory_descriptor *d = memmap_descriptor(map, i);
        const uint64_t slots = slot_memory(*d) ? slots_in(*d, bytes, a, lowest, highest).slots : 0;
        d->virtual_start = slots;
        // Descriptors may overlap; the sums saturate rather than wrap.
        total = saturating_add(total, slots);
        if ((d->attribute & EFI_MEMORY_MORE_RELIABLE) != 0) {
            reliable = saturating_add(reliable, slots);
        }
    }
    // More reliable memory, where there is any, is the only memory used.
    const bool reliable_only = reliable != 0;
    if (reliable_only) {
        total = reliable;
    }

    status = EFI_OUT_OF_RESOURCES;
    // seed / 2^32 of the way through the slots, in 128 bits: total may
    // exceed 2^32.
    uint64_t index = static_cast<uint64_t>((static_cast<unsigned __int128>(seed) * total) >> 32);
    for (uint64_t i = 0; i < count && total != 0; i++) {
        const efi_memory_descriptor *d = memmap_descriptor(map, i);
        if (reliable_only && (d->attribute & EFI_MEMORY_MORE_RELIABLE) == 0) {
            continue;
        }
        const uint64_t slots = d->virtual_start;
        if (index >= slots) {
            index -= slots;
            continue;
        }
        uint64_t target = slots_in(*d, bytes, a, lowest, highest).first + index * a;
        status =
            fw_allocate_pages(EFI_ALLOCATE_ADDRESS, memory_type, bytes >> efi_page_shift, &target);
        if (status == EFI_SUCCESS) {
            *address = target;
        }
        break;
    }

    (void)fw_free_pool(map);
    return status;
}
