/*
 * Plays the UEFI firmware for boot stub tests, with host memory standing in for physical memory
 * and one shared state for everything a test sets up or inspects. The stub enters through entry64
 * on x64 or fake_call_32 on IA-32. Both gather the arguments as 64-bit values and hand them to
 * dispatch, which logs the call, notes rule breaches, plays queued faults and otherwise runs the
 * matching svc_ function. fake_fw_reset must run first, since it builds the tables and memory map
 * that the other fake_fw_ functions extend. IA-32 tests keep their data low, and fake_fw_run_low
 * gives them a stack there.
 */
#include "tests/fakes/fake_firmware.h"

#include <link.h>
#include <pthread.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <exception>
#include <stdexcept>
#include <utility>

#include "boot/efistub/fw_call.h"

namespace {

// Replaced as a whole by fake_fw_reset. A reference from fake_fw() stays good across resets, but
// pointers and iterators into its containers do not.
fake_fw_state state;

// ---------------------------------------------------------------------------
// Host memory standing for physical memory. The low arena lies below 2 GiB
// (MAP_32BIT; AddressSanitizer keeps 2-4 GiB for itself), the high arena
// wherever the host puts it, which is above 4 GiB.

struct arena {
    // Null until arena_open has succeeded. The mapping then stays for the life of the process, so
    // resets reuse the same addresses.
    uint8_t *base = nullptr;
    uint64_t size = 0;
    // Offset of the first free byte. arena_take only moves it up, and arena_clear puts it back to
    // zero; single blocks are not given back.
    uint64_t used = 0;
};

arena low_arena;
arena high_arena;

constexpr uint64_t low_arena_size = 640ull << 20;
constexpr uint64_t high_arena_size = 1ull << 30;
constexpr uint64_t own_area_size = 96ull << 20;
constexpr uint64_t two_mib = 0x200000;

// Does nothing on an arena that is already open, so fake_fw_reset can call it each time.
// MAP_NORESERVE keeps the large sizes cheap: host pages are used up only where something is
// written.
void arena_open(arena &a, uint64_t size, bool low) {
    if (a.base != nullptr) {
        return;
    }
    int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
    if (low) {
        flags |= MAP_32BIT;
    }
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (p == MAP_FAILED) {
        throw std::runtime_error("fake firmware: no host memory");
    }
    // The whole arena has to end below the bound, not just begin there, because any address in it
    // may be stored in a 32-bit pointer.
    if (low && reinterpret_cast<uintptr_t>(p) + size > 0x7fff0000u) {
        throw std::runtime_error("fake firmware: low arena not below 2 GiB");
    }
    // Set only after both checks, so a failed open leaves the arena marked as closed.
    a.base = static_cast<uint8_t *>(p);
    a.size = size;
}

// Drops only the part handed out since the last clear; the rest was not given to anyone. The
// mapping itself stays, and later blocks read as zeros again.
void arena_clear(arena &a) {
    if (a.base != nullptr && a.used != 0) {
        // Private anonymous pages read back as zeros once dropped.
        madvise(a.base, a.used, MADV_DONTNEED);
    }
    a.used = 0;
}

// Bump allocation. The mask needs align to be a power of two, and it rounds the offset within the
// arena: with 0x100010 bytes used and an align of 0x200000, start becomes 0x200000 and the gap is
// left unused. Running out throws, because it means the test setup is too big, not that the
// firmware is out of memory.
uint64_t arena_take(arena &a, uint64_t bytes, uint64_t align) {
    const uint64_t start = (a.used + align - 1) & ~(align - 1);
    if (start + bytes > a.size) {
        throw std::runtime_error("fake firmware: arena exhausted");
    }
    a.used = start + bytes;
    return reinterpret_cast<uintptr_t>(a.base) + start;
}

// The fake's own area: tables, handles, strings, pool blocks.
uint64_t own_base = 0;
// Goes back to zero only in fake_fw_reset. Blocks in this area are not reused within a test, so a
// stale address never comes to name newer data.
uint64_t own_used = 0;

// Returns 0 when the area is full instead of throwing, so that AllocatePool can answer
// EFI_OUT_OF_RESOURCES; fake_fw_alloc turns the same 0 into an exception. Zero cannot be a real
// block, as own_base lies inside a mapping.
uint64_t own_take(uint64_t bytes, uint64_t align = 16) {
    const uint64_t start = (own_used + align - 1) & ~(align - 1);
    if (start + bytes > own_area_size) {
        return 0;
    }
    own_used = start + bytes;
    return own_base + start;
}

// Ranges a 32-bit pointer from the stub may name: the low arena, the test
// binary's own segments (linked without PIE) and the low stack.
std::vector<std::pair<uint64_t, uint64_t>> binary_ranges;
// Both stay zero until fake_fw_run_low maps the stack. An empty range at zero matches no address
// in fw_pointer, which has already dealt with null.
uint64_t low_stack_base = 0;
uint64_t low_stack_size = 0;

int collect_main_program(struct dl_phdr_info *info, size_t, void *) {
    // The main program is listed with an empty name; shared objects carry a path and are passed
    // over by returning 0, which continues the walk.
    if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') {
        return 0;
    }
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const auto &ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_LOAD) {
            // Program headers hold link-time addresses, so the load offset is added to get where
            // the segment really is.
            const uint64_t start = info->dlpi_addr + ph.p_vaddr;
            binary_ranges.emplace_back(start, start + ph.p_memsz);
        }
    }
    // A nonzero result ends dl_iterate_phdr, as the one wanted entry has been found.
    return 1;
}

bool is_ia32() {
    return state.width == fake_fw_width::ia32;
}

// A pointer argument as the fake firmware uses it. On IA-32 the value must
// name memory the fake can see below 4 GiB; anything else is the stub's
// fault (a truncated host pointer) and stops the test.
void *fw_pointer(uint64_t value, uint64_t bytes) {
    // Null passes through on both widths without a range check; services that treat null as an
    // error test for it themselves.
    if (value == 0) {
        return nullptr;
    }
    if (is_ia32()) {
        // The whole access has to fit in one known range, not only its first byte. A 16-byte read
        // that begins 8 bytes before the end of the low arena is refused.
        const uint64_t end = value + bytes;
        bool known = value >= reinterpret_cast<uintptr_t>(low_arena.base) &&
                     end <= reinterpret_cast<uintptr_t>(low_arena.base) + low_arena.size;
        known = known || (value >= low_stack_base && end <= low_stack_base + low_stack_size);
        for (const auto &r : binary_ranges) {
            known = known || (value >= r.first && end <= r.second);
        }
        if (!known || value > 0xffffffffu) {
            // Recorded as well as thrown, so the breach still shows in state.violations if
            // something between here and the test swallows the exception.
            state.violations.push_back("pointer outside 32-bit memory: " + std::to_string(value));
            throw std::runtime_error("fake firmware: bad 32-bit pointer");
        }
    }
    // On x64 the value is used as it stands, since stub pointers are ordinary host pointers there.
    return reinterpret_cast<void *>(static_cast<uintptr_t>(value));
}

uint32_t word_bytes() {
    return is_ia32() ? 4 : 8;
}

// Writes a UINTN or a pointer in the stub's width. On IA-32 only the low 32 bits go out and
// exactly 4 bytes are touched, so a neighbouring variable of the stub is not overwritten.
void put_word(uint64_t address, uint64_t value) {
    void *p = fw_pointer(address, word_bytes());
    if (is_ia32()) {
        const uint32_t v = static_cast<uint32_t>(value);
        memcpy(p, &v, 4);
    } else {
        memcpy(p, &value, 8);
    }
}

// For values that are 64 bits wide on both architectures, such as physical addresses; put_word
// would store only half of them on IA-32.
void put_u64(uint64_t address, uint64_t value) {
    memcpy(fw_pointer(address, 8), &value, 8);
}
void put_u32(uint64_t address, uint32_t value) {
    memcpy(fw_pointer(address, 4), &value, 4);
}

uint64_t get_word(uint64_t address) {
    const void *p = fw_pointer(address, word_bytes());
    if (is_ia32()) {
        uint32_t v;
        memcpy(&v, p, 4);
        return v;
    }
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

efi_guid get_guid(uint64_t address) {
    efi_guid g;
    memcpy(&g, fw_pointer(address, sizeof(g)), sizeof(g));
    return g;
}

// The 16 raw bytes as a string, length given explicitly because a GUID may contain zero bytes.
// This gives the variable store a key that can be compared and ordered.
std::string guid_key(const efi_guid &g) {
    return std::string(reinterpret_cast<const char *>(&g), sizeof(g));
}

std::u16string get_ucs2(uint64_t address) {
    std::u16string s;
    // Each unit is checked on its own, as the length is unknown until the terminator is met. On
    // IA-32 an unterminated string therefore stops at the edge of known memory with an exception.
    for (uint64_t p = address;; p += 2) {
        uint16_t unit;
        memcpy(&unit, fw_pointer(p, 2), 2);
        if (unit == 0) {
            return s;
        }
        s.push_back(static_cast<char16_t>(unit));
    }
}

// The copy lies in the fake's own area, so its address fits a 32-bit pointer when the stub is
// IA-32. The size counts the terminator.
uint64_t put_ucs2_copy(const std::u16string &text) {
    const uint64_t a = own_take((text.size() + 1) * 2, 8);
    memcpy(reinterpret_cast<void *>(a), text.c_str(), (text.size() + 1) * 2);
    return a;
}

// Writes a width-dependent record member.
void put_field(uint64_t record, efi_field field, uint64_t value) {
    // Offset and size both depend on the width: a pointer member takes 4 bytes on IA-32 and 8 on
    // x64. The copy takes the low bytes of value, which works because the host is little-endian.
    const uint64_t at = record + (is_ia32() ? field.offset_32 : field.offset_64);
    const uint32_t size = is_ia32() ? field.size_32 : field.size_64;
    memcpy(reinterpret_cast<void *>(at), &value, size);
}

// ---------------------------------------------------------------------------
// The memory map.

uint64_t desc_end(const efi_memory_descriptor &d) {
    // Exclusive end: the first address after the range.
    return d.physical_start + d.number_of_pages * efi_page_size;
}

// Ascending order is what makes the backward walks in svc_allocate_pages and svc_allocate_pool
// start at the highest memory.
void map_sort() {
    std::sort(state.memory_map.begin(), state.memory_map.end(),
              [](const efi_memory_descriptor &a, const efi_memory_descriptor &b) {
                  return a.physical_start < b.physical_start;
              });
}

void map_changed() {
    // Any key the stub fetched earlier is stale from here on, so ExitBootServices with it fails
    // until GetMemoryMap is called again.
    state.map_key++;
}

efi_memory_descriptor make_desc(uint32_t type, uint64_t start, uint64_t pages, uint64_t attribute) {
    efi_memory_descriptor d = {};
    d.type = type;
    d.physical_start = start;
    d.number_of_pages = pages;
    d.attribute = attribute;
    return d;
}

// Turns [start, start + pages) inside descriptor i into `type`.
void map_retype(size_t i, uint64_t start, uint64_t pages, uint32_t type) {
    // A copy, not a reference, because the erase below would leave a reference pointing at another
    // element. The range must lie inside the descriptor. Example with 4 KiB pages: 8 free pages at
    // 0x1000, of which 2 at 0x4000 are retyped, become 3 free pages at 0x1000, 2 of the new type
    // at 0x4000 and 3 free at 0x6000.
    const efi_memory_descriptor d = state.memory_map[i];
    const uint64_t end = start + pages * efi_page_size;
    std::vector<efi_memory_descriptor> parts;
    if (start > d.physical_start) {
        parts.push_back(make_desc(d.type, d.physical_start,
                                  (start - d.physical_start) / efi_page_size, d.attribute));
    }
    parts.push_back(make_desc(type, start, pages, d.attribute));
    if (end < desc_end(d)) {
        parts.push_back(make_desc(d.type, end, (desc_end(d) - end) / efi_page_size, d.attribute));
    }
    state.memory_map.erase(state.memory_map.begin() + static_cast<std::ptrdiff_t>(i));
    // The pieces go in at the old position in address order, so a sorted map stays sorted without
    // another sort. Neighbours of equal type are not merged, which means the map does not shrink
    // again when pages are freed.
    state.memory_map.insert(state.memory_map.begin() + static_cast<std::ptrdiff_t>(i),
                            parts.begin(), parts.end());
    map_changed();
}

// Index of the descriptor holding [start, start + bytes) whole, or -1.
int64_t map_find(uint64_t start, uint64_t bytes) {
    for (size_t i = 0; i < state.memory_map.size(); i++) {
        const auto &d = state.memory_map[i];
        // The last test rejects both a length of zero and a range that wraps past the top of the
        // address space. A range that runs across two adjoining descriptors is not found, even if
        // both have the same type.
        if (start >= d.physical_start && start + bytes <= desc_end(d) && start + bytes > start) {
            return static_cast<int64_t>(i);
        }
    }
    return -1;
}

std::vector<std::pair<uint64_t, uint64_t>> page_allocations;  // (address, pages)

// ---------------------------------------------------------------------------
// The services. Each takes its arguments as 64-bit values (IA-32 slots
// already joined) and answers a 64-bit status.

using service_impl = efi_status (*)(const uint64_t *a);

// Each path out of this function adds one record to state.page_calls, with a result of 0 for
// failures, so tests see refused requests too.
efi_status svc_allocate_pages(const uint64_t *a) {
    const uint32_t type = static_cast<uint32_t>(a[0]);
    const uint32_t memory_type = static_cast<uint32_t>(a[1]);
    const uint64_t pages = a[2];
    const uint64_t address_ptr = a[3];
    uint64_t in = 0;
    // The address is 64 bits in both widths. It is read before the type is looked at, although
    // only two of the three types use the value.
    memcpy(&in, fw_pointer(address_ptr, 8), 8);
    fake_fw_page_call rec = {type, memory_type, pages, in, 0};
    // Refuses the gap between the last defined memory type and 0x70000000; values from there up
    // are accepted as custom types.
    if (memory_type > EFI_UNACCEPTED_MEMORY_TYPE && memory_type < 0x70000000u) {
        state.page_calls.push_back(rec);
        return EFI_INVALID_PARAMETER;
    }
    const uint64_t bytes = pages * efi_page_size;
    // The division catches overflow: 2^52 pages of 4 KiB multiply out to 0, and 0 divided by the
    // page size is not 2^52.
    if (pages == 0 || bytes / efi_page_size != pages) {
        state.page_calls.push_back(rec);
        return EFI_INVALID_PARAMETER;
    }
    uint64_t chosen = 0;
    bool found = false;
    if (type == EFI_ALLOCATE_ADDRESS) {
        if ((in & (efi_page_size - 1)) != 0) {
            state.page_calls.push_back(rec);
            return EFI_INVALID_PARAMETER;
        }
        // The exact range must be free within a single descriptor. Anything else ends as
        // EFI_NOT_FOUND below.
        const int64_t i = map_find(in, bytes);
        if (i >= 0 && state.memory_map[static_cast<size_t>(i)].type == EFI_CONVENTIONAL_MEMORY) {
            chosen = in;
            found = true;
        }
    } else if (type == EFI_ALLOCATE_ANY_PAGES || type == EFI_ALLOCATE_MAX_ADDRESS) {
        // Top-down, as firmware commonly allocates.
        const uint64_t limit = type == EFI_ALLOCATE_ANY_PAGES ? ~0ull : in;
        // Counts down from the last index; the decrement inside the condition keeps the unsigned
        // index from wrapping when it reaches zero.
        for (size_t k = state.memory_map.size(); k-- > 0;) {
            const auto &d = state.memory_map[k];
            if (d.type != EFI_CONVENTIONAL_MEMORY || d.number_of_pages < pages) {
                continue;
            }
            uint64_t top = desc_end(d);
            // The limit is the last byte allowed, so 1 is added before rounding down to a page. A
            // limit of 0x7fffff gives a top of 0x800000, and a limit of 0x800000 gives the same
            // top, since one byte is not a whole page.
            if (limit != ~0ull && top - 1 > limit) {
                top = ((limit + 1) & ~(efi_page_size - 1));
            }
            // Also drops descriptors that lie wholly above the limit. Comparing sums rather than
            // subtracting avoids an unsigned underflow when top is below the start.
            if (top < d.physical_start + bytes) {
                continue;
            }
            chosen = top - bytes;
            found = true;
            break;
        }
    } else {
        state.page_calls.push_back(rec);
        return EFI_INVALID_PARAMETER;
    }
    if (!found) {
        state.page_calls.push_back(rec);
        return type == EFI_ALLOCATE_ADDRESS ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;
    }
    // chosen was taken from within one free descriptor and bytes is not zero, so the lookup has a
    // match.
    map_retype(static_cast<size_t>(map_find(chosen, bytes)), chosen, pages, memory_type);
    // Kept apart from the memory map because descriptors do not say who allocated them;
    // svc_free_pages accepts only ranges inside these entries.
    page_allocations.emplace_back(chosen, pages);
    put_u64(address_ptr, chosen);
    rec.result = chosen;
    state.page_calls.push_back(rec);
    return EFI_SUCCESS;
}

// Part of an allocation may be freed. Its entry then stays in place so that the remaining pages
// can be freed later. After freeing 1 page of 4, asking for all 4 fails, because no single
// descriptor covers them any more.
efi_status svc_free_pages(const uint64_t *a) {
    const uint64_t address = a[0];
    const uint64_t pages = a[1];
    const uint64_t bytes = pages * efi_page_size;
    // The range must lie inside one recorded allocation, so two neighbouring allocations cannot be
    // freed with one call.
    auto it = std::find_if(page_allocations.begin(), page_allocations.end(), [&](const auto &p) {
        return address >= p.first && address + bytes <= p.first + p.second * efi_page_size;
    });
    const int64_t i = map_find(address, bytes);
    if (it == page_allocations.end() || i < 0 || pages == 0) {
        state.violations.push_back("FreePages of pages not allocated");
        return EFI_NOT_FOUND;
    }
    map_retype(static_cast<size_t>(i), address, pages, EFI_CONVENTIONAL_MEMORY);
    state.freed_pages.emplace_back(address, pages);
    // The entry goes only when the request matches it exactly; a second free of the same pages
    // then counts as a violation.
    if (address == it->first && pages == it->second) {
        page_allocations.erase(it);
    }
    return EFI_SUCCESS;
}

efi_status svc_get_memory_map(const uint64_t *a) {
    const uint64_t size_ptr = a[0];
    const uint64_t map = a[1];
    const uint64_t key_ptr = a[2];
    const uint64_t dsize_ptr = a[3];
    const uint64_t version_ptr = a[4];
    if (size_ptr == 0) {
        return EFI_INVALID_PARAMETER;
    }
    // An exact figure with nothing to spare. One page allocation can turn one descriptor into
    // three, so a buffer sized from this answer may be too small after it has itself been
    // allocated.
    const uint64_t need = state.memory_map.size() * state.descriptor_size;
    // The same variable carries the caller's size in and the needed size out, so it has to be read
    // before it is overwritten.
    const uint64_t have = get_word(size_ptr);
    put_word(size_ptr, need);
    if (dsize_ptr != 0) {
        put_word(dsize_ptr, state.descriptor_size);
    }
    if (version_ptr != 0) {
        put_u32(version_ptr, state.descriptor_version);
    }
    // Size, descriptor size and version are already written here, so a first call with no buffer
    // learns what it must allocate. The key is given only together with a complete map.
    if (have < need || map == 0) {
        return EFI_BUFFER_TOO_SMALL;
    }
    uint8_t *out = static_cast<uint8_t *>(fw_pointer(map, need));
    // state.descriptor_size is the stride and may exceed the structure. The extra bytes of each
    // entry are zero, and a stub that steps by its own structure size would read entries from the
    // wrong place.
    memset(out, 0, need);
    for (size_t i = 0; i < state.memory_map.size(); i++) {
        memcpy(out + i * state.descriptor_size, &state.memory_map[i],
               sizeof(efi_memory_descriptor));
    }
    if (key_ptr != 0) {
        put_word(key_ptr, state.map_key);
    }
    return EFI_SUCCESS;
}

efi_status svc_allocate_pool(const uint64_t *a) {
    const uint32_t memory_type = static_cast<uint32_t>(a[0]);
    const uint64_t size = a[1];
    const uint64_t out = a[2];
    if (out == 0 || (memory_type > EFI_UNACCEPTED_MEMORY_TYPE && memory_type < 0x70000000u)) {
        return EFI_INVALID_PARAMETER;
    }
    // A request for zero bytes still takes one, so that the next block gets a different address
    // and both can be told apart in state.pool.
    const uint64_t block = own_take(size == 0 ? 1 : size, 8);
    if (block == 0) {
        return EFI_OUT_OF_RESOURCES;
    }
    // The own area is one fixed descriptor, so pool blocks do not change the map by themselves.
    // Each round here cuts the last page off the highest free descriptor, which adds exactly one
    // descriptor and moves the map key. With a growth of 2 the next GetMemoryMap needs room for
    // two more entries.
    for (uint32_t grown = 0; grown < state.pool_map_growth; grown++) {
        for (size_t k = state.memory_map.size(); k-- > 0;) {
            const auto &d = state.memory_map[k];
            if (d.type == EFI_CONVENTIONAL_MEMORY && d.number_of_pages > 1) {
                map_retype(k, desc_end(d) - efi_page_size, 1, EFI_BOOT_SERVICES_DATA);
                // Must leave the loop at once: map_retype has changed the vector, so d no longer
                // refers to a valid element.
                break;
            }
        }
    }
    // Pool memory is not cleared by firmware; a stub that relies on zeros
    // shows it here.
    memset(reinterpret_cast<void *>(block), 0xaf, size);
    // Keeps the size the stub asked for, which svc_free_pool overwrites on release.
    state.pool[block] = {size, memory_type};
    put_word(out, block);
    return EFI_SUCCESS;
}

efi_status svc_free_pool(const uint64_t *a) {
    // Only the exact start of a live block is accepted. A second free of the same block lands in
    // the violation branch, since the entry is gone by then.
    auto it = state.pool.find(a[0]);
    if (it == state.pool.end()) {
        state.violations.push_back("FreePool of a block not allocated");
        return EFI_INVALID_PARAMETER;
    }
    // Filled with a pattern so that reading after the free gives visibly wrong data. The block is
    // not handed out again.
    memset(reinterpret_cast<void *>(it->first), 0xdf, it->second.size);
    state.freed_pool.push_back(it->first);
    state.pool.erase(it);
    return EFI_SUCCESS;
}

efi_status svc_handle_protocol(const uint64_t *a) {
    auto h = state.handles.find(a[0]);
    // An unknown handle gives EFI_INVALID_PARAMETER, a known handle without the protocol gives
    // EFI_UNSUPPORTED. Neither touches the output pointer.
    if (h == state.handles.end() || a[1] == 0 || a[2] == 0) {
        return EFI_INVALID_PARAMETER;
    }
    const efi_guid g = get_guid(a[1]);
    for (const auto &p : h->second) {
        if (efi_guid_equal(p.first, g)) {
            put_word(a[2], p.second);
            return EFI_SUCCESS;
        }
    }
    return EFI_UNSUPPORTED;
}

efi_status svc_locate_protocol(const uint64_t *a) {
    if (a[0] == 0 || a[2] == 0) {
        return EFI_INVALID_PARAMETER;
    }
    const efi_guid g = get_guid(a[0]);
    for (const auto &h : state.handles) {
        for (const auto &p : h.second) {
            if (efi_guid_equal(p.first, g)) {
                put_word(a[2], p.second);
                return EFI_SUCCESS;
            }
        }
    }
    // Unlike svc_handle_protocol, a failed search clears the caller's pointer.
    put_word(a[2], 0);
    return EFI_NOT_FOUND;
}

efi_status svc_locate_handle_buffer(const uint64_t *a) {
    const uint32_t search = static_cast<uint32_t>(a[0]);
    // Accepts search type 0 for all handles and 2 for handles with the protocol in a[1]; other
    // types are refused. The search key in a[2] is not used.
    if (a[3] == 0 || a[4] == 0 || (search != 0 && search != 2)) {
        return EFI_INVALID_PARAMETER;
    }
    std::vector<uint64_t> found;
    const efi_guid g = search == 2 ? get_guid(a[1]) : efi_guid{};
    for (const auto &h : state.handles) {
        bool match = search == 0;
        for (const auto &p : h.second) {
            match = match || efi_guid_equal(p.first, g);
        }
        if (match) {
            found.push_back(h.first);
        }
    }
    if (found.empty()) {
        return EFI_NOT_FOUND;
    }
    const uint64_t block = own_take(found.size() * word_bytes(), 8);
    // Registered as a pool block because the caller has to release the buffer with FreePool, which
    // would otherwise report a violation.
    state.pool[block] = {found.size() * word_bytes(), EFI_BOOT_SERVICES_DATA};
    for (size_t i = 0; i < found.size(); i++) {
        put_word(block + i * word_bytes(), found[i]);
    }
    put_word(a[3], found.size());
    put_word(a[4], block);
    return EFI_SUCCESS;
}

// Builds a new array on each change and leaves the previous one untouched, so a pointer the stub
// read earlier still shows the old list. It writes to the system table, which therefore has to
// exist first. An empty list still gets room for one entry, so the table pointer is not null.
void rebuild_config_array() {
    const uint32_t entry = is_ia32() ? efi_config_entry_size_32 : efi_config_entry_size_64;
    const uint64_t array = own_take(std::max<uint64_t>(1, state.config_tables.size()) * entry, 8);
    for (size_t i = 0; i < state.config_tables.size(); i++) {
        const uint64_t at = array + i * entry;
        memcpy(reinterpret_cast<void *>(at), &state.config_tables[i].first, sizeof(efi_guid));
        put_field(at, efi_config_entry_table, state.config_tables[i].second);
    }
    put_field(state.system_table, efi_systab_tables, array);
    put_field(state.system_table, efi_systab_table_count, state.config_tables.size());
}

efi_status svc_install_configuration_table(const uint64_t *a) {
    if (a[0] == 0) {
        return EFI_INVALID_PARAMETER;
    }
    const efi_guid g = get_guid(a[0]);
    // The GUID decides between three cases: a null table removes the entry, a known GUID gets its
    // pointer replaced in place, and a new one is appended.
    auto it = std::find_if(state.config_tables.begin(), state.config_tables.end(),
                           [&](const auto &t) { return efi_guid_equal(t.first, g); });
    if (a[1] == 0) {
        if (it == state.config_tables.end()) {
            return EFI_NOT_FOUND;
        }
        state.config_tables.erase(it);
    } else if (it != state.config_tables.end()) {
        it->second = a[1];
    } else {
        state.config_tables.emplace_back(g, a[1]);
    }
    rebuild_config_array();
    return EFI_SUCCESS;
}

efi_status svc_exit(const uint64_t *a) {
    state.exit_status = a[1];
    // Exit must not return to the stub, so an exception unwinds through the stub's frames to the
    // test. The status is stored first and is also carried in the exception.
    throw fake_exit{a[1]};
}

efi_status svc_exit_boot_services(const uint64_t *a) {
    // Set even when the call is then refused. From that moment dispatch reports any boot service
    // other than the memory services and ExitBootServices itself.
    state.exit_boot_services_called = true;
    // The key must be that of the current map, so one allocation after GetMemoryMap is enough to
    // make this fail.
    if (a[0] != state.image_handle || a[1] != state.map_key) {
        return EFI_INVALID_PARAMETER;
    }
    state.boot_services_exited = true;
    return EFI_SUCCESS;
}

efi_status svc_stall(const uint64_t *a) {
    // Only adds up the requested time; the test does not wait.
    state.stall_total += a[0];
    return EFI_SUCCESS;
}

efi_status svc_get_variable(const uint64_t *a) {
    if (a[0] == 0 || a[1] == 0 || a[3] == 0) {
        return EFI_INVALID_PARAMETER;
    }
    auto it = state.variables.find({get_ucs2(a[0]), guid_key(get_guid(a[1]))});
    if (it == state.variables.end()) {
        return EFI_NOT_FOUND;
    }
    // In and out share one variable, as in svc_get_memory_map: read the room offered, then store
    // the true size even if the data does not fit.
    const uint64_t have = get_word(a[3]);
    put_word(a[3], it->second.data.size());
    if (have < it->second.data.size()) {
        return EFI_BUFFER_TOO_SMALL;
    }
    // An empty variable skips the copy, so its data pointer is not looked at.
    if (!it->second.data.empty()) {
        memcpy(fw_pointer(a[4], it->second.data.size()), it->second.data.data(),
               it->second.data.size());
    }
    if (a[2] != 0) {
        put_u32(a[2], it->second.attributes);
    }
    return EFI_SUCCESS;
}

efi_status svc_set_variable(const uint64_t *a) {
    if (a[0] == 0 || a[1] == 0) {
        return EFI_INVALID_PARAMETER;
    }
    const auto key = std::make_pair(get_ucs2(a[0]), guid_key(get_guid(a[1])));
    const uint32_t attributes = static_cast<uint32_t>(a[2]);
    const uint64_t size = a[3];
    // Zero attributes or zero size mean deletion, and deleting a variable that does not exist is
    // EFI_NOT_FOUND. Otherwise the old data and attributes are replaced together.
    if (attributes == 0 || size == 0) {
        return state.variables.erase(key) != 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
    }
    const uint8_t *data = static_cast<const uint8_t *>(fw_pointer(a[4], size));
    state.variables[key] = {attributes, std::vector<uint8_t>(data, data + size)};
    return EFI_SUCCESS;
}

efi_status svc_output_string(const uint64_t *a) {
    if (a[0] != state.con_out) {
        return EFI_INVALID_PARAMETER;
    }
    const std::u16string text = get_ucs2(a[1]);
    // Kept twice: joined for comparing the whole output, and per call for tests that care how the
    // text was split.
    state.conout += text;
    state.conout_chunks.push_back(text);
    return EFI_SUCCESS;
}

efi_status svc_memattr_get(const uint64_t *a) {
    if (a[3] == 0) {
        return EFI_INVALID_PARAMETER;
    }
    put_u64(a[3], 0);
    return EFI_SUCCESS;
}

efi_status svc_memattr_set(const uint64_t *a) {
    // Only recorded, with true for set and false for clear; a[0] is the protocol pointer and is
    // left out. svc_memattr_get keeps answering 0 whatever was set.
    state.memattr_calls.push_back({true, a[1], a[2], a[3]});
    return EFI_SUCCESS;
}

efi_status svc_memattr_clear(const uint64_t *a) {
    state.memattr_calls.push_back({false, a[1], a[2], a[3]});
    return EFI_SUCCESS;
}

efi_status svc_dxe_get(const uint64_t *a) {
    if (a[1] == 0) {
        return EFI_INVALID_PARAMETER;
    }
    std::vector<gcd_memory_space> answer;
    // A gcd_answer function takes the place of gcd_map entirely. What it fills in is returned
    // without a range check, and a false result from it ends as EFI_NOT_FOUND.
    if (state.gcd_answer) {
        gcd_memory_space g = {};
        if (state.gcd_answer(a[0], &g)) {
            answer.push_back(g);
        }
    }
    for (const auto &g : state.gcd_answer ? answer : state.gcd_map) {
        // Subtracting first avoids base plus length wrapping for a range that reaches the top of
        // the address space.
        if (state.gcd_answer || (a[0] >= g.base_address && a[0] - g.base_address < g.length)) {
            if (is_ia32()) {
                gcd_memory_space_descriptor_32 d = {};
                d.base_address = g.base_address;
                d.length = g.length;
                d.capabilities = g.capabilities;
                d.attributes = g.attributes;
                d.gcd_memory_type = g.gcd_memory_type;
                // The firmware writes the record's 44 meaningful bytes.
                memcpy(fw_pointer(a[1], 0x2c), &d, 0x2c);
            } else {
                gcd_memory_space_descriptor_64 d = {};
                d.base_address = g.base_address;
                d.length = g.length;
                d.capabilities = g.capabilities;
                d.attributes = g.attributes;
                d.gcd_memory_type = g.gcd_memory_type;
                memcpy(fw_pointer(a[1], sizeof(d)), &d, sizeof(d));
            }
            return EFI_SUCCESS;
        }
    }
    return EFI_NOT_FOUND;
}

efi_status svc_dxe_set(const uint64_t *a) {
    state.dxe_set_calls.push_back({a[0], a[1], a[2]});
    return EFI_SUCCESS;
}

efi_status svc_rng_get_info(const uint64_t *) {
    return EFI_UNSUPPORTED;
}

efi_status svc_rng_get_rng(const uint64_t *a) {
    const uint64_t length = a[2];
    if (a[3] == 0 || length == 0) {
        return EFI_INVALID_PARAMETER;
    }
    // All or nothing: with 8 bytes left, a request for 32 fails and the 8 remain for a smaller
    // request.
    if (state.rng_bytes.size() < length) {
        return EFI_NOT_READY;
    }
    uint8_t *out = static_cast<uint8_t *>(fw_pointer(a[3], length));
    for (uint64_t i = 0; i < length; i++) {
        // Bytes are used up from the front, so repeated calls continue through the test's sequence
        // instead of repeating it.
        out[i] = state.rng_bytes.front();
        state.rng_bytes.pop_front();
    }
    return EFI_SUCCESS;
}

// The handle whose device path is the longest whole-node prefix of the
// path asked for, among those with the protocol; the path pointer moves
// past the matched nodes [UEFI 2.10 §7.3.8].
efi_status svc_locate_device_path(const uint64_t *a) {
    if (a[0] == 0 || a[1] == 0 || a[2] == 0) {
        return EFI_INVALID_PARAMETER;
    }
    const efi_guid g = get_guid(a[0]);
    const uint64_t path = get_word(a[1]);
    if (path == 0) {
        return EFI_INVALID_PARAMETER;
    }
    // A node starts with a type byte and a subtype byte; its 16-bit length, header included,
    // follows at offset 2.
    auto node_length = [](uint64_t node) {
        uint16_t length;
        memcpy(&length, fw_pointer(node + 2, 2), 2);
        return length;
    };
    auto is_end = [](uint64_t node) {
        return *static_cast<const uint8_t *>(fw_pointer(node, 1)) == 0x7f;
    };
    uint64_t best_handle = 0;
    uint64_t best_rest = 0;
    uint64_t best_bytes = 0;
    for (const auto &h : state.handles) {
        uint64_t own = 0;
        bool has = false;
        for (const auto &p : h.second) {
            has = has || efi_guid_equal(p.first, g);
            if (efi_guid_equal(p.first, device_path_protocol_guid)) {
                own = p.second;
            }
        }
        if (!has || own == 0) {
            continue;
        }
        // Walks the handle's path and the requested path side by side until the handle's own path
        // ends. A requested path that ends sooner cannot match, because its end node starts with
        // 0x7f and the handle's current node does not.
        uint64_t mine = own;
        uint64_t theirs = path;
        bool match = true;
        while (!is_end(mine)) {
            const uint16_t length = node_length(mine);
            // A length below the 4-byte header is treated as a mismatch; a length of 0 would
            // otherwise keep the loop on the same node for good.
            if (length < 4 || node_length(theirs) != length ||
                memcmp(fw_pointer(mine, length), fw_pointer(theirs, length), length) != 0) {
                match = false;
                break;
            }
            mine += length;
            theirs += length;
        }
        // Example: the request has nodes of 12, 6 and 42 bytes. A handle with the first node
        // matches 12 bytes, one with the first two matches 18 and wins, leaving the rest at path +
        // 18. Testing best_handle lets a match of 0 bytes count, and a tie keeps the handle seen
        // first.
        if (match && (best_handle == 0 || theirs - path > best_bytes)) {
            best_handle = h.first;
            best_rest = theirs;
            best_bytes = theirs - path;
        }
    }
    if (best_handle == 0) {
        return EFI_NOT_FOUND;
    }
    put_word(a[1], best_rest);
    put_word(a[2], best_handle);
    return EFI_SUCCESS;
}

efi_status svc_unsupported(const uint64_t *) {
    return EFI_UNSUPPORTED;
}

// Argument kinds per service, for joining IA-32 slots: 'w' one slot, 'W' two.
struct service_desc {
    fake_fw_service id;
    const char *name;
    // The string length is also the number of arguments dispatch copies into the call log. It may
    // be 8 at most, the size of the arrays both entry paths pass.
    const char *kinds;
    service_impl impl;
    // False for GetVariable and SetVariable, which are runtime services and so raise no violation
    // after ExitBootServices.
    bool boot_service;
    bool memory_service;  // still allowed after the first ExitBootServices
};

// Indexed directly by the enum value, so rows must follow the enum's order. The static_assert
// below catches a missing row, and dispatch catches a swapped one when it is called.
const service_desc services[] = {
    {fake_fw_service::allocate_pages, "AllocatePages", "wwww", svc_allocate_pages, true, true},
    {fake_fw_service::free_pages, "FreePages", "Ww", svc_free_pages, true, true},
    {fake_fw_service::get_memory_map, "GetMemoryMap", "wwwww", svc_get_memory_map, true, true},
    {fake_fw_service::allocate_pool, "AllocatePool", "www", svc_allocate_pool, true, true},
    {fake_fw_service::free_pool, "FreePool", "w", svc_free_pool, true, true},
    {fake_fw_service::handle_protocol, "HandleProtocol", "www", svc_handle_protocol, true, false},
    {fake_fw_service::locate_protocol, "LocateProtocol", "www", svc_locate_protocol, true, false},
    {fake_fw_service::locate_handle_buffer, "LocateHandleBuffer", "wwwww", svc_locate_handle_buffer,
     true, false},
    {fake_fw_service::install_configuration_table, "InstallConfigurationTable", "ww",
     svc_install_configuration_table, true, false},
    {fake_fw_service::exit, "Exit", "wwww", svc_exit, true, false},
    {fake_fw_service::exit_boot_services, "ExitBootServices", "ww", svc_exit_boot_services, true,
     true},
    {fake_fw_service::stall, "Stall", "w", svc_stall, true, false},
    {fake_fw_service::get_variable, "GetVariable", "wwwww", svc_get_variable, false, false},
    {fake_fw_service::set_variable, "SetVariable", "wwwww", svc_set_variable, false, false},
    {fake_fw_service::output_string, "OutputString", "ww", svc_output_string, true, false},
    {fake_fw_service::memattr_get, "GetMemoryAttributes", "wWWw", svc_memattr_get, true, false},
    {fake_fw_service::memattr_set, "SetMemoryAttributes", "wWWW", svc_memattr_set, true, false},
    {fake_fw_service::memattr_clear, "ClearMemoryAttributes", "wWWW", svc_memattr_clear, true,
     false},
    {fake_fw_service::dxe_get_memory_space_descriptor, "GetMemorySpaceDescriptor", "Ww",
     svc_dxe_get, true, false},
    {fake_fw_service::dxe_set_memory_space_attributes, "SetMemorySpaceAttributes", "WWW",
     svc_dxe_set, true, false},
    {fake_fw_service::rng_get_info, "GetInfo", "www", svc_rng_get_info, true, false},
    {fake_fw_service::rng_get_rng, "GetRNG", "wwww", svc_rng_get_rng, true, false},
    {fake_fw_service::locate_device_path, "LocateDevicePath", "www", svc_locate_device_path, true,
     false},
    {fake_fw_service::unsupported, "(unsupported member)", "", svc_unsupported, true, false},
};
static_assert(sizeof(services) / sizeof(services[0]) ==
              static_cast<size_t>(fake_fw_service::count));

const service_desc &desc_of(fake_fw_service s) {
    return services[static_cast<size_t>(s)];
}

// Common path for both widths. A rule breach is only noted and the call carries on, so a test sees
// the violation as well as whatever the stub does next.
efi_status dispatch(fake_fw_service s, const uint64_t *a) {
    const service_desc &d = desc_of(s);
    if (d.id != s) {
        throw std::logic_error("fake firmware: service table out of order");
    }
    const uint32_t n = static_cast<uint32_t>(strlen(d.kinds));
    fake_fw_call call = {s, std::vector<uint64_t>(a, a + n), EFI_SUCCESS};
    if (d.boot_service && state.boot_services_exited) {
        state.violations.push_back(std::string(d.name) + " after ExitBootServices succeeded");
    } else if (d.boot_service && state.exit_boot_services_called && !d.memory_service) {
        state.violations.push_back(std::string(d.name) + " after ExitBootServices was called");
    }
    auto f = state.faults.find(s);
    if (f != state.faults.end() && !f->second.empty()) {
        // Copied and removed before the hook runs, so the hook may itself queue further faults for
        // this service.
        fake_fw_fault fault = f->second.front();
        f->second.pop_front();
        // The hook can change the state between two stub calls, for instance the memory map just
        // before ExitBootServices fails.
        if (fault.before) {
            fault.before();
        }
        // The service function is skipped for a planned fault, so the flag it would set has to be
        // set here. boot_services_exited stays false, whatever status the fault carries.
        if (s == fake_fw_service::exit_boot_services) {
            state.exit_boot_services_called = true;
        }
        call.status = fault.status;
        state.calls.push_back(call);
        return fault.status;
    }
    // Record first: Exit does not come back.
    state.calls.push_back(call);
    // An index, because a reference into the vector would break if another call were logged while
    // this one runs. The entry of an Exit call keeps its initial EFI_SUCCESS.
    const size_t at = state.calls.size() - 1;
    const efi_status status = d.impl(a);
    state.calls[at].status = status;
    return status;
}

// x64 entries: one per service, called by the stub with the UEFI x64
// convention.
template <fake_fw_service S>
__attribute__((ms_abi)) uint64_t entry64(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3,
                                         uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7) {
    // One signature serves all services. It always picks up eight values, and those beyond the
    // arguments the stub really passed are leftovers; dispatch logs only as many as the kinds
    // string names.
    const uint64_t a[8] = {a0, a1, a2, a3, a4, a5, a6, a7};
    return dispatch(S, a);
}

template <size_t... I>
constexpr auto make_entry64_table(std::index_sequence<I...>) {
    using fn = uint64_t(__attribute__((ms_abi)) *)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                                   uint64_t, uint64_t, uint64_t);
    // Creates one function per enum value, so the address alone tells which service is called and
    // the table index equals the enum value.
    return std::array<fn, sizeof...(I)>{&entry64<static_cast<fake_fw_service>(I)>...};
}

const auto entry64_table =
    make_entry64_table(std::make_index_sequence<static_cast<size_t>(fake_fw_service::count)>());

// IA-32 entries: a 16-byte "code" slot per service in the fake's 32-bit
// memory; the stub hands the slot's address to fw_call_path.call_32.
uint64_t code32_base = 0;

// On IA-32 the result is only a label, since a host function's address need not fit 4 bytes.
// AllocatePool is entry 3, so its label is code32_base + 0x30, and fake_call_32 divides the offset
// by 16 to get 3 back.
uint64_t function_address(fake_fw_service s) {
    if (is_ia32()) {
        return code32_base + 16 * static_cast<uint64_t>(s);
    }
    return reinterpret_cast<uintptr_t>(entry64_table[static_cast<size_t>(s)]);
}

uint32_t fake_call_32(uint32_t function, const uint32_t *slots) {
    // Beyond the range check, the address must be the exact start of a slot. A wrong address is
    // noted and answered with EFI_UNSUPPORTED rather than stopping the test.
    if (!is_ia32() || function < code32_base ||
        function >= code32_base + 16 * static_cast<uint64_t>(fake_fw_service::count) ||
        (function - code32_base) % 16 != 0) {
        state.violations.push_back("32-bit call to an address that names no service: " +
                                   std::to_string(function));
        return fw_status_narrow(EFI_UNSUPPORTED);
    }
    const auto s = static_cast<fake_fw_service>((function - code32_base) / 16);
    uint64_t a[8] = {};
    uint32_t slot = 0;
    const char *kinds = desc_of(s).kinds;
    for (uint32_t i = 0; kinds[i] != '\0'; i++) {
        // Low half first. For GetMemoryAttributes, "wWWw", six slots become four arguments: slot
        // 0, slots 1 and 2, slots 3 and 4, and slot 5.
        if (kinds[i] == 'W') {
            a[i] = slots[slot] | (static_cast<uint64_t>(slots[slot + 1]) << 32);
            slot += 2;
        } else {
            a[i] = slots[slot++];
        }
    }
    // The services answer 64-bit status codes, whose error bit is the top one; a 32-bit caller
    // needs them in its own form.
    return fw_status_narrow(dispatch(s, a));
}

// Builds a service table: a header, then `members` function addresses, all
// "unsupported" until set.
uint64_t build_table(uint64_t signature, uint32_t members) {
    const uint64_t bytes = sizeof(efi_table_header) + members * word_bytes();
    const uint64_t t = own_take(bytes, 8);
    efi_table_header h = {};
    h.signature = signature;
    // Major number in the upper half and minor in the lower, which reads as UEFI 2.7.
    h.revision = (2u << 16) | 70;
    h.header_size = static_cast<uint32_t>(bytes);
    memcpy(reinterpret_cast<void *>(t), &h, sizeof(h));
    for (uint32_t i = 0; i < members; i++) {
        const uint64_t at = t + sizeof(efi_table_header) + i * word_bytes();
        // Filling all members first means a call to a service the fake does not provide is logged
        // and answered, instead of jumping to address zero.
        const uint64_t f = function_address(fake_fw_service::unsupported);
        memcpy(reinterpret_cast<void *>(at), &f, word_bytes());
    }
    return t;
}

// A protocol interface of `members` function addresses (no header).
uint64_t build_interface(uint32_t members) {
    // At least one word is taken, so even an interface without members has an address of its own.
    const uint64_t t = own_take(std::max<uint32_t>(1, members) * word_bytes(), 8);
    for (uint32_t i = 0; i < members; i++) {
        const uint64_t f = function_address(fake_fw_service::unsupported);
        memcpy(reinterpret_cast<void *>(t + i * word_bytes()), &f, word_bytes());
    }
    return t;
}

void set_member(uint64_t record, efi_field field, fake_fw_service s) {
    put_field(record, field, function_address(s));
}

uint64_t load_options_copy = 0;

}  // namespace

// ---------------------------------------------------------------------------

fake_fw_state &fake_fw() {
    return state;
}

const char *fake_fw_service_name(fake_fw_service service) {
    return desc_of(service).name;
}

void fake_fw_reset(fake_fw_width width) {
    arena_open(low_arena, low_arena_size, true);
    arena_open(high_arena, high_arena_size, false);
    arena_clear(low_arena);
    arena_clear(high_arena);
    if (binary_ranges.empty()) {
        // Done once per process, since the program's segments do not move between tests.
        dl_iterate_phdr(collect_main_program, nullptr);
    }
    page_allocations.clear();
    // Everything below that depends on the width asks is_ia32, which reads state.width, so the two
    // assignments come before any table is built.
    state = fake_fw_state{};
    state.width = width;
    const bool ia32 = width == fake_fw_width::ia32;

    arena &own_arena = ia32 ? low_arena : high_arena;
    // The first piece taken from the cleared arena. For IA-32 it comes from the low arena, because
    // the stub stores addresses of tables, handles and pool blocks in 4 bytes.
    own_base = arena_take(own_arena, own_area_size, two_mib);
    own_used = 0;
    // Reserved before the tables, as function_address computes their members from this base on
    // IA-32.
    code32_base = own_take(16 * static_cast<uint64_t>(fake_fw_service::count), 16);

    // Service tables.
    const uint32_t bs_members =
        static_cast<uint32_t>((sizeof(efi_boot_services_64) - sizeof(efi_table_header)) / 8);
    // Counted on the 64-bit layout, where a member takes 8 bytes. build_table applies the same
    // count to 4-byte words on IA-32.
    const uint32_t rt_members =
        static_cast<uint32_t>((sizeof(efi_runtime_services_64) - sizeof(efi_table_header)) / 8);
    state.boot_services = build_table(EFI_BOOT_SERVICES_SIGNATURE, bs_members);
    state.runtime_services = build_table(EFI_RUNTIME_SERVICES_SIGNATURE, rt_members);
    const uint64_t bs = state.boot_services;
    set_member(bs, efi_bs_allocate_pages, fake_fw_service::allocate_pages);
    set_member(bs, efi_bs_free_pages, fake_fw_service::free_pages);
    set_member(bs, efi_bs_get_memory_map, fake_fw_service::get_memory_map);
    set_member(bs, efi_bs_allocate_pool, fake_fw_service::allocate_pool);
    set_member(bs, efi_bs_free_pool, fake_fw_service::free_pool);
    set_member(bs, efi_bs_handle_protocol, fake_fw_service::handle_protocol);
    set_member(bs, efi_bs_locate_protocol, fake_fw_service::locate_protocol);
    set_member(bs, efi_bs_locate_handle_buffer, fake_fw_service::locate_handle_buffer);
    set_member(bs, efi_bs_install_configuration_table,
               fake_fw_service::install_configuration_table);
    set_member(bs, efi_bs_exit, fake_fw_service::exit);
    set_member(bs, efi_bs_exit_boot_services, fake_fw_service::exit_boot_services);
    set_member(bs, efi_bs_stall, fake_fw_service::stall);
    set_member(bs, efi_bs_locate_device_path, fake_fw_service::locate_device_path);
    set_member(state.runtime_services, efi_rt_get_variable, fake_fw_service::get_variable);
    set_member(state.runtime_services, efi_rt_set_variable, fake_fw_service::set_variable);

    // Consoles.
    state.con_out = build_interface(10);
    set_member(state.con_out, efi_conout_output_string, fake_fw_service::output_string);
    const uint64_t con_in = build_interface(3);

    // The system table.
    const uint64_t st_bytes = ia32 ? sizeof(efi_system_table_32) : sizeof(efi_system_table_64);
    // Members that are not filled in below read as zero, because arena_clear dropped the pages of
    // the previous test.
    state.system_table = own_take(st_bytes, 8);
    efi_table_header h = {};
    h.signature = EFI_SYSTEM_TABLE_SIGNATURE;
    h.revision = (2u << 16) | 70;
    h.header_size = static_cast<uint32_t>(st_bytes);
    memcpy(reinterpret_cast<void *>(state.system_table), &h, sizeof(h));
    put_field(state.system_table, efi_systab_firmware_vendor,
              put_ucs2_copy(u"Velto fake firmware"));
    put_field(state.system_table, efi_systab_con_in, con_in);
    put_field(state.system_table, efi_systab_con_out, state.con_out);
    put_field(state.system_table, efi_systab_boot_services, state.boot_services);
    put_field(state.system_table, efi_systab_runtime_services, state.runtime_services);
    // Needs state.system_table, so it comes after the table is in place; it sets an entry count of
    // 0 for now.
    rebuild_config_array();

    // The image and its loaded-image protocol.
    state.image_handle = fake_fw_new_handle();
    state.loaded_image =
        own_take(ia32 ? sizeof(efi_loaded_image_32) : sizeof(efi_loaded_image_64), 8);
    memset(reinterpret_cast<void *>(state.loaded_image), 0,
           ia32 ? sizeof(efi_loaded_image_32) : sizeof(efi_loaded_image_64));
    put_u32(state.loaded_image, 0x1000);
    put_field(state.loaded_image, VELTO_EFI_FIELD(efi_loaded_image, system_table),
              state.system_table);
    fake_fw_install_protocol(state.image_handle, loaded_image_protocol_guid, state.loaded_image);

    // The memory map.
    state.memory_map.push_back(
        make_desc(EFI_BOOT_SERVICES_DATA, own_base, own_area_size / efi_page_size, EFI_MEMORY_WB));
    // Some low memory exists on both widths, while the large block is low only for IA-32. That
    // leaves 640 - 96 - 8 - 256 = 280 MiB of low arena for an IA-32 test to add.
    fake_fw_add_memory(EFI_CONVENTIONAL_MEMORY, 8ull << 20, EFI_MEMORY_WB, true);
    fake_fw_add_memory(EFI_CONVENTIONAL_MEMORY, 256ull << 20, EFI_MEMORY_WB, ia32);
    // The additions above moved the key; setting it here gives each test the same starting value.
    state.map_key = 1;

    // These globals belong to the code under test and would keep values from the previous test,
    // possibly of the other width.
    fw_wordsize_64 = ia32 ? 0 : 1;
    saved_systab = state.system_table;
    fw_call_path = fw_call_ops{};
    fw_call_path.call_32 = fake_call_32;
    fw_call_path_init();
}

// Adds memory that is really backed by an arena, so the stub can read and write it. The size is
// rounded up to whole pages: 5000 bytes become 8192, or 2 pages. For IA-32 the low arena is used
// whatever low says. Throws when the arena is full.
uint64_t fake_fw_add_memory(uint32_t type, uint64_t bytes, uint64_t attribute, bool low) {
    bytes = (bytes + efi_page_size - 1) & ~(efi_page_size - 1);
    arena &a = (low || is_ia32()) ? low_arena : high_arena;
    const uint64_t start = arena_take(a, bytes, two_mib);
    state.memory_map.push_back(make_desc(type, start, bytes / efi_page_size, attribute));
    map_sort();
    map_changed();
    return start;
}

// Adds only a map entry, with no host memory reserved behind it. The caller has to make sure that
// nothing allocates from or touches a range that is not mapped.
void fake_fw_add_descriptor(uint32_t type, uint64_t start, uint64_t pages, uint64_t attribute) {
    state.memory_map.push_back(make_desc(type, start, pages, attribute));
    map_sort();
    map_changed();
}

// Takes the list in the order given, without sorting. Page allocation walks it from the back, so
// the order decides which free range is tried first.
void fake_fw_set_memory_map(const std::vector<efi_memory_descriptor> &map) {
    state.memory_map = map;
    map_changed();
}

uint64_t fake_fw_alloc(uint64_t bytes) {
    const uint64_t a = own_take(bytes == 0 ? 1 : bytes, 16);
    if (a == 0) {
        throw std::runtime_error("fake firmware: own area exhausted");
    }
    // Cleared here, in contrast to blocks the stub gets from AllocatePool.
    memset(reinterpret_cast<void *>(a), 0, bytes);
    return a;
}

void fake_fw_set_load_options(const std::vector<uint8_t> &bytes) {
    // Empty options are stored as a null pointer with size 0. Otherwise the bytes are copied into
    // the own area, so the caller's vector may go away and the pointer fits 32 bits on IA-32.
    load_options_copy = 0;
    if (!bytes.empty()) {
        load_options_copy = fake_fw_alloc(bytes.size());
        memcpy(reinterpret_cast<void *>(load_options_copy), bytes.data(), bytes.size());
    }
    put_field(state.loaded_image, efi_loaded_image_load_options, load_options_copy);
    put_field(state.loaded_image, efi_loaded_image_load_options_size, bytes.size());
}

void fake_fw_set_load_options_text(const std::u16string &text, bool with_nul) {
    // Sizes are in bytes later on: a two-letter text with its terminator is 3 units and 6 bytes.
    // c_str() supplies the terminator that is copied.
    const size_t units = text.size() + (with_nul ? 1 : 0);
    std::vector<uint8_t> bytes(units * 2);
    memcpy(bytes.data(), text.c_str(), units * 2);
    fake_fw_set_load_options(bytes);
}

void fake_fw_set_revision(uint32_t revision) {
    // The table header has the same layout in both widths, so the offset needs no choice by width.
    put_u32(state.system_table + offsetof(efi_table_header, revision), revision);
}

void fake_fw_set_vendor(const std::u16string &vendor) {
    put_field(state.system_table, efi_systab_firmware_vendor, put_ucs2_copy(vendor));
}

void fake_fw_set_signature(uint64_t signature) {
    // The signature is the first member of the header, so the table's address is also its address.
    put_u64(state.system_table, signature);
}

uint64_t fake_fw_new_handle() {
    // A handle is the address of a small block of its own, which makes it unique and not null.
    // Indexing the map below creates the empty protocol list by which svc_handle_protocol knows
    // the handle.
    const uint64_t h = own_take(16, 16);
    state.handles[h];
    return h;
}

void fake_fw_install_protocol(uint64_t handle, const efi_guid &guid, uint64_t interface) {
    // Appends without looking for the same GUID; the lookups return the first match, so a second
    // interface under one GUID stays hidden.
    state.handles[handle].emplace_back(guid, interface);
}

void fake_fw_add_config_table(const efi_guid &guid, uint64_t table) {
    // Also appends without a duplicate check, while InstallConfigurationTable replaces an existing
    // entry.
    state.config_tables.emplace_back(guid, table);
    rebuild_config_array();
}

void fake_fw_put_variable(const std::u16string &name, const efi_guid &vendor, uint32_t attributes,
                          const std::vector<uint8_t> &data) {
    // Writes to the store directly, so no call is logged. Empty data is stored as a variable here,
    // where SetVariable would take it as a deletion.
    state.variables[{name, guid_key(vendor)}] = {attributes, data};
}

const fake_fw_variable *fake_fw_find_variable(const std::u16string &name, const efi_guid &vendor) {
    auto it = state.variables.find({name, guid_key(vendor)});
    // The result points into the store and must not be kept across fake_fw_reset.
    return it == state.variables.end() ? nullptr : &it->second;
}

// Until this is called, LocateProtocol does not find the protocol. A reset takes it away again, so
// it has to be offered anew for each test.
void fake_fw_offer_memattr() {
    state.memattr = build_interface(3);
    set_member(state.memattr, efi_memattr_get, fake_fw_service::memattr_get);
    set_member(state.memattr, efi_memattr_set, fake_fw_service::memattr_set);
    set_member(state.memattr, efi_memattr_clear, fake_fw_service::memattr_clear);
    fake_fw_install_protocol(fake_fw_new_handle(), memory_attribute_protocol_guid, state.memattr);
}

void fake_fw_offer_dxe(const std::vector<gcd_memory_space> &gcd_map, uint64_t signature) {
    const uint32_t members =
        static_cast<uint32_t>((sizeof(dxe_services_64) - sizeof(efi_table_header)) / 8);
    // The signature goes into the header just as given. The stub finds this table through the
    // configuration tables, not through a handle.
    state.dxe_services = build_table(signature, members);
    set_member(state.dxe_services, dxe_get_memory_space_descriptor,
               fake_fw_service::dxe_get_memory_space_descriptor);
    set_member(state.dxe_services, dxe_set_memory_space_attributes,
               fake_fw_service::dxe_set_memory_space_attributes);
    state.gcd_map = gcd_map;
    fake_fw_add_config_table(dxe_services_table_guid, state.dxe_services);
}

void fake_fw_offer_rng(const std::vector<uint8_t> &bytes) {
    state.rng = build_interface(2);
    set_member(state.rng, efi_rng_get_info, fake_fw_service::rng_get_info);
    set_member(state.rng, efi_rng_get_rng, fake_fw_service::rng_get_rng);
    // Replaces bytes left from an earlier offer instead of adding to them.
    state.rng_bytes.assign(bytes.begin(), bytes.end());
    fake_fw_install_protocol(fake_fw_new_handle(), rng_protocol_guid, state.rng);
}

void fake_fw_fail(fake_fw_service service, efi_status status, std::function<void()> before,
                  uint32_t times) {
    // Each call uses up one entry. With times at 2, the next two calls return status and the third
    // runs normally; faults queued earlier are played first, and the hook runs for each of them
    // that carries it.
    for (uint32_t i = 0; i < times; i++) {
        state.faults[service].push_back({status, before});
    }
}

std::string fake_fw_conout_utf8() {
    std::string out;
    const std::u16string &s = state.conout;
    for (size_t i = 0; i < s.size(); i++) {
        uint32_t c = s[i];
        // A high surrogate followed by a low one forms a single character: 0xd83d and 0xde00 give
        // 0x10000 + (0x3d << 10) + 0x200 = 0x1f600, written as f0 9f 98 80. A surrogate without
        // its partner falls through and is written as three bytes.
        if (c >= 0xd800 && c < 0xdc00 && i + 1 < s.size() && s[i + 1] >= 0xdc00 &&
            s[i + 1] < 0xe000) {
            c = 0x10000 + ((c - 0xd800) << 10) + (s[i + 1] - 0xdc00);
            // Steps over the second half, which would otherwise be written again as a character of
            // its own.
            i++;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xc0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xe0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        } else {
            out.push_back(static_cast<char>(0xf0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        }
    }
    return out;
}

std::vector<fake_fw_service> fake_fw_services_called() {
    std::vector<fake_fw_service> out;
    // In call order, including calls answered by a planned fault.
    for (const auto &c : state.calls) {
        out.push_back(c.service);
    }
    return out;
}

uint32_t fake_fw_count_calls(fake_fw_service service) {
    uint32_t n = 0;
    for (const auto &c : state.calls) {
        n += c.service == service ? 1 : 0;
    }
    return n;
}

namespace {

struct low_run {
    // Borrowed from the caller of fake_fw_run_low, which waits for the thread to end, so the
    // pointer outlives its use.
    const std::function<void()> *body;
    std::exception_ptr error;
};

// One flag per thread: it is set on the low-stack thread and vanishes with it, so the next run
// from an ordinary thread starts with false.
thread_local bool on_low_stack = false;

void *low_thread(void *arg) {
    auto *run = static_cast<low_run *>(arg);
    on_low_stack = true;
    try {
        (*run->body)();
    } catch (...) {
        // An exception leaving a thread's start function would end the process. It is carried back
        // instead, which is how the one thrown by Exit or by a bad pointer still reaches the test.
        run->error = std::current_exception();
    }
    return nullptr;
}

}  // namespace

// Runs body on a thread whose stack lies low, so that addresses of the stub's local variables fit
// 32-bit pointers and pass the check in fw_pointer. The caller waits, so to the test it behaves
// like a plain call.
void fake_fw_run_low(const std::function<void()> &body) {
    if (on_low_stack) {
        // Already there: the one low stack is in use by this very call.
        body();
        return;
    }
    constexpr uint64_t stack_size = 8ull << 20;
    // Mapped once and kept for later runs. There is only this one stack, so two threads must not
    // be in here at the same time.
    if (low_stack_base == 0) {
        void *p = mmap(nullptr, stack_size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_32BIT, -1, 0);
        if (p == MAP_FAILED) {
            throw std::runtime_error("fake firmware: no low stack");
        }
        low_stack_base = reinterpret_cast<uintptr_t>(p);
        low_stack_size = stack_size;
    }
    low_run run = {&body, nullptr};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // The stack address given is the lowest byte of the block, which is what mmap returned, not
    // the top where the stack begins.
    pthread_attr_setstack(&attr, reinterpret_cast<void *>(low_stack_base), low_stack_size);
    pthread_t thread;
    if (pthread_create(&thread, &attr, low_thread, &run) != 0) {
        pthread_attr_destroy(&attr);
        throw std::runtime_error("fake firmware: no thread");
    }
    // Needed before returning: run and body are used by the thread, and the stack is free for the
    // next run only once the thread has ended.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    if (run.error) {
        std::rethrow_exception(run.error);
    }
}
