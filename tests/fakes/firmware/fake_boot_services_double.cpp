// Boot services of the fake firmware: the memory map and its allocations,
// the protocol and handle lookups, the configuration table, Exit,
// ExitBootServices and Stall.
#include <string.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "tests/fakes/firmware/fake_firmware_internal.h"

namespace fake_fw_internal {

// ---------------------------------------------------------------------------
// The memory map.

uint64_t desc_end(const efi_memory_descriptor &d) {
    // The end is exclusive: a descriptor at 0x1000 with 2 pages ends at 0x3000.
    return d.physical_start + d.number_of_pages * efi_page_size;
}

void map_sort() {
    // AllocatePages walks the map from its last entry to find the highest memory, which holds only
    // while entries are in address order.
    std::sort(state.memory_map.begin(), state.memory_map.end(),
              [](const efi_memory_descriptor &a, const efi_memory_descriptor &b) {
                  return a.physical_start < b.physical_start;
              });
}

void map_changed() {
    // ExitBootServices compares the caller's key with this one, so each change makes keys handed
    // out earlier stale and forces a new GetMemoryMap.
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
    // A copy, because the entry is erased below while its values are still needed. The range must
    // lie inside descriptor i. Retyping 2 pages at 0x3000 in an 8-page descriptor at 0x1000 gives
    // 2 old pages, the 2 new ones, and 4 old pages from 0x5000. Equal neighbours are not joined
    // again, so freeing those pages later leaves three descriptors.
    const efi_memory_descriptor d = state.memory_map[i];
    const uint64_t end = start + pages * efi_page_size;
    std::vector<efi_memory_descriptor> parts;
    // The leading and trailing parts are added only when they have pages, so no empty descriptor
    // enters the map.
    if (start > d.physical_start) {
        parts.push_back(make_desc(d.type, d.physical_start,
                                  (start - d.physical_start) / efi_page_size, d.attribute));
    }
    parts.push_back(make_desc(type, start, pages, d.attribute));
    if (end < desc_end(d)) {
        parts.push_back(make_desc(d.type, end, (desc_end(d) - end) / efi_page_size, d.attribute));
    }
    // The parts go in where the old entry was, lowest address first, which keeps the map sorted
    // without another sort.
    state.memory_map.erase(state.memory_map.begin() + static_cast<std::ptrdiff_t>(i));
    state.memory_map.insert(state.memory_map.begin() + static_cast<std::ptrdiff_t>(i),
                            parts.begin(), parts.end());
    map_changed();
}

// Index of the descriptor holding [start, start + bytes) whole, or -1.
int64_t map_find(uint64_t start, uint64_t bytes) {
    for (size_t i = 0; i < state.memory_map.size(); i++) {
        const auto &d = state.memory_map[i];
        // The last test rejects empty ranges and ones that wrap past the top of the address space.
        // A range crossing two descriptors is not found, even when both have the same type.
        if (start >= d.physical_start && start + bytes <= desc_end(d) && start + bytes > start) {
            return static_cast<int64_t>(i);
        }
    }
    return -1;
}

// What AllocatePages gave out, kept beside the map because a descriptor's type alone does not tell
// whether its pages came from a call.
std::vector<std::pair<uint64_t, uint64_t>> page_allocations;  // (address, pages)

// ---------------------------------------------------------------------------
// The services. Each takes its arguments as 64-bit values (IA-32 slots
// already joined) and answers a 64-bit status.

efi_status svc_allocate_pages(const uint64_t *a) {
    const uint32_t type = static_cast<uint32_t>(a[0]);
    const uint32_t memory_type = static_cast<uint32_t>(a[1]);
    const uint64_t pages = a[2];
    const uint64_t address_ptr = a[3];
    uint64_t in = 0;
    // The address is 64 bits wide on IA-32 too, hence 8 bytes rather than a word. It is the wanted
    // address or the upper limit, depending on the type.
    memcpy(&in, fw_pointer(address_ptr, 8), 8);
    // The result stays 0 on each refusal below, and every return records the call, so tests see
    // failed requests as well.
    fake_fw_page_call rec = {type, memory_type, pages, in, 0};
    if (memory_type > EFI_UNACCEPTED_MEMORY_TYPE && memory_type < 0x70000000u) {
        state.page_calls.push_back(rec);
        return EFI_INVALID_PARAMETER;
    }
    const uint64_t bytes = pages * efi_page_size;
    // Dividing back catches overflow: 2^52 pages of 4 KiB multiply to 0 bytes, and 0 / 4096 is not
    // 2^52.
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
        const int64_t i = map_find(in, bytes);
        // A fixed address succeeds only if the whole range is free within one descriptor; part of
        // it being in use makes the request fail.
        if (i >= 0 && state.memory_map[static_cast<size_t>(i)].type == EFI_CONVENTIONAL_MEMORY) {
            chosen = in;
            found = true;
        }
    } else if (type == EFI_ALLOCATE_ANY_PAGES || type == EFI_ALLOCATE_MAX_ADDRESS) {
        // Top-down, as firmware commonly allocates.
        const uint64_t limit = type == EFI_ALLOCATE_ANY_PAGES ? ~0ull : in;
        for (size_t k = state.memory_map.size(); k-- > 0;) {
            const auto &d = state.memory_map[k];
            if (d.type != EFI_CONVENTIONAL_MEMORY || d.number_of_pages < pages) {
                continue;
            }
            uint64_t top = desc_end(d);
            // The limit is the highest address the last byte may have. A limit of 0x5fff allows an
            // end of 0x6000, while 0x5800 is rounded down to an end of 0x5000.
            if (limit != ~0ull && top - 1 > limit) {
                top = ((limit + 1) & ~(efi_page_size - 1));
            }
            // Lowering the top may leave too few pages, or put it below the descriptor's start.
            // Adding to the start avoids a subtraction that could wrap.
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
    // The lookup cannot fail here, since both branches chose a range lying within one free
    // descriptor.
    map_retype(static_cast<size_t>(map_find(chosen, bytes)), chosen, pages, memory_type);
    page_allocations.emplace_back(chosen, pages);
    put_u64(address_ptr, chosen);
    rec.result = chosen;
    state.page_calls.push_back(rec);
    return EFI_SUCCESS;
}

efi_status svc_free_pages(const uint64_t *a) {
    const uint64_t address = a[0];
    const uint64_t pages = a[1];
    const uint64_t bytes = pages * efi_page_size;
    // Containment rather than equality, so a caller may give back part of an allocation, such as
    // the unused tail of an aligned block.
    auto it = std::find_if(page_allocations.begin(), page_allocations.end(), [&](const auto &p) {
        return address >= p.first && address + bytes <= p.first + p.second * efi_page_size;
    });
    const int64_t i = map_find(address, bytes);
    // A bad free is recorded as well as refused, so a test can notice it even if the stub ignores
    // the status.
    if (it == page_allocations.end() || i < 0 || pages == 0) {
        state.violations.push_back("FreePages of pages not allocated");
        return EFI_NOT_FOUND;
    }
    map_retype(static_cast<size_t>(i), address, pages, EFI_CONVENTIONAL_MEMORY);
    state.freed_pages.emplace_back(address, pages);
    // The record goes only when the allocation is freed whole in one call. After a partial free it
    // stays, so the remaining pages can still be given back.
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
    const uint64_t need = state.memory_map.size() * state.descriptor_size;
    // Read before the next line overwrites the same word with the size needed.
    const uint64_t have = get_word(size_ptr);
    put_word(size_ptr, need);
    if (dsize_ptr != 0) {
        put_word(dsize_ptr, state.descriptor_size);
    }
    if (version_ptr != 0) {
        put_u32(version_ptr, state.descriptor_version);
    }
    // The size, descriptor size and version are already written, so a first call with no buffer
    // learns how much to allocate. The key is not written on this path.
    if (have < need || map == 0) {
        return EFI_BUFFER_TOO_SMALL;
    }
    // The size claimed must be the room the buffer really has.
    auto block = state.pool.upper_bound(map);
    // upper_bound finds the first block past the buffer, and one step back gives the block that
    // may hold it. With a block at 0x1000 of 0x200 bytes and a buffer at 0x1100, claiming more
    // than 0x100 is a violation. Buffers outside the pool are not measured, and the map is still
    // copied.
    if (block != state.pool.begin() && (--block)->first + block->second.size > map &&
        have > block->first + block->second.size - map) {
        state.violations.push_back("GetMemoryMap told a buffer size larger than its pool block");
    }
    uint8_t *out = static_cast<uint8_t *>(fw_pointer(map, need));
    memset(out, 0, need);
    for (size_t i = 0; i < state.memory_map.size(); i++) {
        // Entries are descriptor_size apart, which may exceed the structure, so callers must step
        // by the reported size. The gap reads as zero from the memset above.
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
    // An empty request still takes one byte, while the pool records the size asked for.
    const uint64_t block = own_take(size == 0 ? 1 : size, 8);
    if (block == 0) {
        return EFI_OUT_OF_RESOURCES;
    }
    // Each round splits the last page off the highest free descriptor that has more than one, so
    // the map gains one entry. With a growth of 2, a lone 16-page descriptor becomes 14, 1 and 1
    // pages. A stub that sized its map buffer before this allocation then meets a longer map.
    for (uint32_t grown = 0; grown < state.pool_map_growth; grown++) {
        for (size_t k = state.memory_map.size(); k-- > 0;) {
            const auto &d = state.memory_map[k];
            if (d.type == EFI_CONVENTIONAL_MEMORY && d.number_of_pages > 1) {
                map_retype(k, desc_end(d) - efi_page_size, 1, EFI_BOOT_SERVICES_DATA);
                // Stopping here is required: map_retype has changed the vector, so `d` no longer
                // refers to a valid entry.
                break;
            }
        }
    }
    // Pool memory is not cleared by firmware; a stub that relies on zeros
    // shows it here.
    memset(reinterpret_cast<void *>(block), 0xaf, size);
    state.pool[block] = {size, memory_type};
    put_word(out, block);
    map_changed();  // as real firmware may: pool blocks come from pages
    return EFI_SUCCESS;
}

efi_status svc_free_pool(const uint64_t *a) {
    // Only the exact start of a block counts; an address inside one is treated as not allocated.
    auto it = state.pool.find(a[0]);
    if (it == state.pool.end()) {
        state.violations.push_back("FreePool of a block not allocated");
        return EFI_INVALID_PARAMETER;
    }
    // Overwriting the contents makes a stub that reads the block after freeing it see wrong data
    // instead of its old values.
    memset(reinterpret_cast<void *>(it->first), 0xdf, it->second.size);
    state.freed_pool.push_back(it->first);
    state.pool.erase(it);
    map_changed();
    return EFI_SUCCESS;
}

efi_status svc_handle_protocol(const uint64_t *a) {
    auto h = state.handles.find(a[0]);
    if (h == state.handles.end() || a[1] == 0 || a[2] == 0) {
        return EFI_INVALID_PARAMETER;
    }
    const efi_guid g = get_guid(a[1]);
    for (const auto &p : h->second) {
        if (efi_guid_equal(p.first, g)) {
            // Success means the protocol is on the handle, and the interface stored may be 0 for a
            // bare marker. When it is absent, the output word is left untouched.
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
    // The first match in the order of the handle container wins, so with several instances the
    // caller has no say in which it gets.
    for (const auto &h : state.handles) {
        for (const auto &p : h.second) {
            if (efi_guid_equal(p.first, g)) {
                put_word(a[2], p.second);
                return EFI_SUCCESS;
            }
        }
    }
    // Unlike HandleProtocol, a failed search clears the caller's pointer.
    put_word(a[2], 0);
    return EFI_NOT_FOUND;
}

efi_status svc_locate_handle_buffer(const uint64_t *a) {
    const uint32_t search = static_cast<uint32_t>(a[0]);
    // Search type 0 asks for all handles and 2 for those with a given protocol; searching by
    // registration, type 1, is not played.
    if (a[3] == 0 || a[4] == 0 || (search != 0 && search != 2)) {
        return EFI_INVALID_PARAMETER;
    }
    std::vector<uint64_t> found;
    const efi_guid g = search == 2 ? get_guid(a[1]) : efi_guid{};
    for (const auto &h : state.handles) {
        // For a search of all handles the match starts true and the GUID comparisons are skipped.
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
    // The array joins the pool, so the caller must release it with FreePool. Three handles take 12
    // bytes on IA-32 and 24 otherwise. The map key is left as it was.
    const uint64_t block = own_take(found.size() * word_bytes(), 8);
    state.pool[block] = {found.size() * word_bytes(), EFI_BOOT_SERVICES_DATA};
    for (size_t i = 0; i < found.size(); i++) {
        put_word(block + i * word_bytes(), found[i]);
    }
    put_word(a[3], found.size());
    put_word(a[4], block);
    return EFI_SUCCESS;
}

void rebuild_config_array() {
    const uint32_t entry = is_ia32() ? efi_config_entry_size_32 : efi_config_entry_size_64;
    // A fresh array is built at each change and the system table is pointed at it. A caller that
    // kept the old array pointer keeps seeing the old entries and must read the system table
    // again.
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
    auto it = std::find_if(state.config_tables.begin(), state.config_tables.end(),
                           [&](const auto &t) { return efi_guid_equal(t.first, g); });
    // A null table removes the entry for the GUID; otherwise an existing entry is replaced or a
    // new one appended, so a GUID appears once.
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
    map_changed();  // the table array is new pool memory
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
    auto node_length = [](uint64_t node) {
        uint16_t length;
        // The length is a 16-bit value at offset 2 of the node header, copied out because nodes
        // need not be aligned.
        memcpy(&length, fw_pointer(node + 2, 2), 2);
        return length;
    };
    auto is_end = [](uint64_t node) {
        // Only the type byte is examined, so any end node stops the walk, whatever its subtype.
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
        // The protocol asked for and the device path may come in either order on a handle, so both
        // are collected before deciding.
        if (!has || own == 0) {
            continue;
        }
        uint64_t mine = own;
        uint64_t theirs = path;
        bool match = true;
        while (!is_end(mine)) {
            const uint16_t length = node_length(mine);
            // A length below the 4-byte header would stall the walk or misread it. Comparing
            // lengths first keeps memcmp within both nodes, and a requested path that ends early
            // fails because its end node differs in type.
            if (length < 4 || node_length(theirs) != length ||
                memcmp(fw_pointer(mine, length), fw_pointer(theirs, length), length) != 0) {
                match = false;
                break;
            }
            mine += length;
            theirs += length;
        }
        // The longest match wins and ties keep the earlier handle. If one handle matches 12 bytes
        // and another 18, the second is chosen and the rest begins at offset 18. Testing for no
        // handle yet lets a path of only an end node match with 0 bytes.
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

efi_status svc_exit(const uint64_t *a) {
    state.exit_status = a[1];
    // Exit does not return to its caller, so the exception unwinds the stub back to whoever
    // started it and carries the status along.
    throw fake_exit{a[1]};
}

efi_status svc_exit_boot_services(const uint64_t *a) {
    // Set before the checks, so it also tells of attempts that failed; boot_services_exited is set
    // only on success.
    state.exit_boot_services_called = true;
    // The key must be that of the current map. A pool allocation between GetMemoryMap and this
    // call changes it and gets the call refused.
    if (a[0] != state.image_handle || a[1] != state.map_key) {
        return EFI_INVALID_PARAMETER;
    }
    state.boot_services_exited = true;
    return EFI_SUCCESS;
}

efi_status svc_stall(const uint64_t *a) {
    // No real waiting: the microseconds asked for are summed so that a test can check the total.
    state.stall_total += a[0];
    return EFI_SUCCESS;
}

}  // namespace fake_fw_internal
