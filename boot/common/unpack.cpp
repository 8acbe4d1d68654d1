#include "boot/common/unpack.h"

#include "boot/common/console.h"
#include "boot/common/heap.h"
#include "boot/common/memory.h"
#include "lib/zstd/zstd_decode.h"

namespace {

// Little-endian loads from bytes of any alignment; the kernel core's file
// layout promises no alignment of the words we read.
uint16_t load_u16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t load_u32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t load_u64(const uint8_t *p) {
    return static_cast<uint64_t>(load_u32(p)) | (static_cast<uint64_t>(load_u32(p + 4)) << 32);
}

void store_u32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

void store_u64(uint8_t *p, uint64_t v) {
    store_u32(p, static_cast<uint32_t>(v));
    store_u32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Whether [offset, offset + length) lies inside [0, limit), without
// overflowing on hostile values.
bool range_inside(uint64_t offset, uint64_t length, uint64_t limit) {
    return offset <= limit && length <= limit - offset;
}

// Decodes the frame into the destination. Returns the number of bytes the
// placing stage works on, or 0 after the error routine returned.
uint64_t decode_payload(const core_payload_view &payload, uint8_t *destination,
                        uint64_t destination_size, unpack_error_routine error) {
    // The decoder never writes past the destination: an unpacked length of 0
    // would otherwise leave it without any bound. A recorded length the
    // destination cannot hold is what the decoder itself would report as a
    // destination too small.
    uint64_t capacity = destination_size;
    if (payload.unpacked_length != 0) {
        if (payload.unpacked_length > destination_size) {
            error(unpack_message_corrupt);
            return 0;
        }
        capacity = payload.unpacked_length;
    }

    loader_heap_use_arena_if_unset();
    size_t workspace_size = zstd_dctx_workspace_size();
    void *workspace =
        workspace_size <= 0x7fffffff ? loader_alloc(static_cast<int32_t>(workspace_size)) : nullptr;
    if (workspace == nullptr) {
        error(unpack_message_no_context);
        return 0;
    }
    zstd_dctx *dctx = zstd_init_static_dctx(workspace, workspace_size);
    if (dctx == nullptr) {
        loader_free(workspace);
        error(unpack_message_no_context);
        return 0;
    }

    // The packed length covers the trailer; asking for the first frame's own
    // size keeps the trailer away from the decoder.
    size_t result = zstd_find_frame_compressed_size(payload.payload, payload.packed_length);
    if (!zstd_is_error(result)) {
        result = zstd_decompress_dctx(dctx, destination, capacity, payload.payload, result);
    }
    loader_free(workspace);
    if (zstd_is_error(result)) {
        error(unpack_decode_error_message(zstd_get_error_code(result)));
        return 0;
    }
    if (payload.unpacked_length != 0) {
        // The placing stage reads the recorded length: a frame that yields
        // fewer bytes would leave it working on stale destination bytes.
        if (result != payload.unpacked_length) {
            error(unpack_message_corrupt);
            return 0;
        }
        return payload.unpacked_length;
    }
    // Nothing decoded and no recorded length: there is no ELF file to place.
    if (result == 0) {
        fatal_halt(unpack_message_not_elf);
    }
    return result;
}

// Copies the program headers to the heap and moves every loadable segment to
// its physical offset from the kernel core's first byte.
void place_segments(uint8_t *destination, uint64_t data_length, uint64_t destination_size,
                    uint64_t phoff, uint16_t phnum) {
    uint64_t table_size = uint64_t{phnum} * elf_program_header_size;
    if (!range_inside(phoff, table_size, data_length)) {
        fatal_halt(unpack_message_not_elf);
    }
    // The segments overwrite the headers' place in the file, so work on a
    // copy.
    auto *headers = static_cast<uint8_t *>(loader_alloc(static_cast<int32_t>(table_size)));
    if (headers == nullptr) {
        fatal_halt(unpack_message_no_phdrs);
    }
    loader_memcpy(headers, destination + phoff, table_size);

    for (uint16_t i = 0; i < phnum; i++) {
        const uint8_t *ph = headers + uint64_t{i} * elf_program_header_size;
        if (load_u32(ph + elf_ph_type_offset) != elf_pt_load) {
            continue;
        }
        uint64_t align = load_u64(ph + elf_ph_align_offset);
        if ((static_cast<uint32_t>(align) & (kernel_segment_alignment - 1)) != 0) {
            fatal_halt(unpack_message_alignment);
        }
        uint64_t offset = load_u64(ph + elf_ph_offset_offset);
        uint64_t paddr = load_u64(ph + elf_ph_paddr_offset);
        uint64_t filesz = load_u64(ph + elf_ph_filesz_offset);
        // The segment's bytes must come from the unpacked data and land in
        // the destination.
        if (!range_inside(offset, filesz, data_length) || paddr < kernel_link_physical_base ||
            !range_inside(paddr - kernel_link_physical_base, filesz, destination_size)) {
            fatal_halt(unpack_message_not_elf);
        }
        // The file offset and the physical offset may overlap either way.
        loader_memmove(destination + (paddr - kernel_link_physical_base), destination + offset,
                       filesz);
    }
    loader_free(headers);
}

// Starts loading the cache line at an address; a prefetch never faults, so
// any value will do.
inline void prefetch(uint64_t address) {
    asm volatile("prefetcht0 (%0)" : : "r"(address));
}

// The fields are scattered over the kernel core: each one's cache line is
// asked for this many entries before it is patched.
constexpr uint64_t relocation_prefetch_distance = 64;

// Walks one relocation list backwards from the cursor up to its 0 word,
// adding the virtual offset to each field of the given width. Returns the
// cursor at that 0 word.
uint64_t apply_relocation_list(uint8_t *destination, uint64_t cursor, uint64_t destination_size,
                               uint64_t delta, uint64_t width, const char *outside_message) {
    for (;;) {
        // A list that runs off the start of the data has lost its 0 word.
        if (cursor < 4) {
            fatal_halt(outside_message);
        }
        cursor -= 4;
        // The word that far ahead may lie past the list's end (in the other
        // list or the data): its line is fetched for nothing, harmlessly.
        if (cursor >= 4 * relocation_prefetch_distance) {
            uint32_t ahead = load_u32(destination + cursor - 4 * relocation_prefetch_distance);
            prefetch(reinterpret_cast<uintptr_t>(destination) + kernel_relocation_bias +
                     static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(ahead))));
        }
        uint32_t entry = load_u32(destination + cursor);
        if (entry == 0) {
            return cursor;
        }
        uint64_t sign_extended =
            static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(entry)));
        // Offset of the field from the destination, modulo 2^64.
        uint64_t target = kernel_relocation_bias + sign_extended;
        if (target > kernel_relocation_window || !range_inside(target, width, destination_size)) {
            fatal_halt(outside_message);
        }
        uint8_t *field = destination + target;
        if (width == 4) {
            store_u32(field, load_u32(field) + static_cast<uint32_t>(delta));
        } else {
            store_u64(field, load_u64(field) + delta);
        }
    }
}

// The list is read from the end of the unpacked data backwards: the 32-bit
// entries up to a 0 word, then the 64-bit entries up to another.
void apply_relocations(uint8_t *destination, uint64_t data_length, uint64_t destination_size,
                       uint64_t delta) {
    uint64_t cursor = apply_relocation_list(destination, data_length, destination_size, delta, 4,
                                            unpack_message_reloc32);
    apply_relocation_list(destination, cursor, destination_size, delta, 8, unpack_message_reloc64);
}

}  // namespace

const char *unpack_decode_error_message(uint32_t zstd_error) {
    switch (zstd_error) {
        case zstd_error_memory_allocation:
            return unpack_message_out_of_memory;
        case zstd_error_prefix_unknown:
            return unpack_message_wrong_magic;
        case zstd_error_corruption_detected:
        case zstd_error_checksum_wrong:
        case zstd_error_dst_size_too_small:
            return unpack_message_corrupt;
        default:
            return unpack_message_probably_corrupt;
    }
}

int64_t unpack_kernel_payload(const core_payload_view &payload, uint8_t *destination,
                              uint64_t destination_size, uint64_t virtual_address,
                              unpack_error_routine error) {
    uint64_t data_length = decode_payload(payload, destination, destination_size, error);
    if (data_length == 0) {
        return -1;
    }

    if (data_length < elf_header_size || destination[0] != 0x7f || destination[1] != 'E' ||
        destination[2] != 'L' || destination[3] != 'F') {
        fatal_halt(unpack_message_not_elf);
    }
    uint64_t entry = load_u64(destination + elf_entry_offset);
    place_segments(destination, data_length, destination_size,
                   load_u64(destination + elf_phoff_offset),
                   load_u16(destination + elf_phnum_offset));
    int64_t entry_offset = static_cast<int64_t>(entry - kernel_link_physical_base);

    uint64_t delta = virtual_address - kernel_link_physical_base;
    if (delta == 0) {
        return entry_offset;
    }
    apply_relocations(destination, data_length, destination_size, delta);
    return entry_offset;
}
