#include "boot/efistub/unaccepted_memory.h"

#include "boot/base/phys.h"
#include "boot/efistub/exit_boot.h"
#include "boot/efistub/fw_call.h"
#include "boot/efistub/stub_console.h"
#include "boot/efistub/stub_memory.h"
#include "boot/machine/acceptance_map.h"
#include "boot/machine/memory_acceptance.h"

namespace {

constexpr uint64_t stub_unit = unaccepted_memory_stub_unit;
// One bitmap byte of 2 MiB units covers 16 MiB.
constexpr uint32_t bitmap_byte_shift = 24;
static_assert(stub_unit * 8 == uint64_t{1} << bitmap_byte_shift);

// What the recording routines need of a firmware table: a unit to divide by
// and numbers that stay below 2^64.
bool table_usable(uint64_t table) {
    const efi_unaccepted_memory *t = phys_as<const efi_unaccepted_memory>(table);
    return t->unit_size != 0 && (t->size == 0 || acceptance_map_coverage(table) != 0);
}

}  // namespace

efi_status acceptance_map_build(uint32_t count, uint64_t map) {
    acceptance_map = systab_table_by_guid(unaccepted_memory_table_guid);
    if (acceptance_map != 0) {
        const efi_unaccepted_memory *found = phys_as<const efi_unaccepted_memory>(acceptance_map);
        if (found->version != unaccepted_memory_version) {
            stub_log_message(STUB_ERROR "Unknown version of unaccepted memory table\n");
            return EFI_UNSUPPORTED;
        }
        if (!table_usable(acceptance_map)) {
            stub_log_message(STUB_ERROR "%s", found->unit_size == 0 ? message_table_unit_zero
                                                                    : message_table_too_large);
            return EFI_UNSUPPORTED;
        }
        return EFI_SUCCESS;
    }
    if (count == 0) {
        return EFI_SUCCESS;
    }

    bool any = false;
    uint64_t low = 0;
    uint64_t high = 0;
    for (uint32_t i = 0; i < count; i++) {
        const efi_memory_descriptor *d = memmap_descriptor(map, i);
        if (d->type != EFI_UNACCEPTED_MEMORY_TYPE) {
            continue;
        }
        const uint64_t end = d->physical_start + d->number_of_pages * efi_page_size;
        if (!any || d->physical_start < low) {
            low = d->physical_start;
        }
        if (!any || end > high) {
            high = end;
        }
        any = true;
    }
    if (!any) {
        return EFI_SUCCESS;
    }

    const uint64_t base = low & ~(stub_unit - 1);
    const uint64_t bitmap_bytes =
        (high - base + (uint64_t{1} << bitmap_byte_shift) - 1) >> bitmap_byte_shift;
    uint64_t table = 0;
    efi_status status = fw_allocate_pool(EFI_ACPI_RECLAIM_MEMORY,
                                         sizeof(efi_unaccepted_memory) + bitmap_bytes, &table);
    if (status != EFI_SUCCESS) {
        stub_log_message(STUB_ERROR "Failed to allocate unaccepted memory config table\n");
        return status;
    }
    acceptance_map = table;
    efi_unaccepted_memory *t = phys_as<efi_unaccepted_memory>(table);
    t->version = unaccepted_memory_version;
    t->unit_size = unaccepted_memory_stub_unit;
    t->phys_base = base;
    t->size = bitmap_bytes;
    uint8_t *bitmap = phys_as<uint8_t>(table + sizeof(efi_unaccepted_memory));
    for (uint64_t i = 0; i < bitmap_bytes; i++) {
        bitmap[i] = 0;
    }

    status = fw_install_configuration_table(&unaccepted_memory_table_guid, table);
    if (status != EFI_SUCCESS) {
        (void)fw_free_pool(table);
        stub_log_message(STUB_ERROR "Failed to install unaccepted memory config table!\n");
        return status;
    }
    return EFI_SUCCESS;
}

void acceptance_map_record(uint64_t start, uint64_t end) {
    // No table (the probe map held no unaccepted memory, the final one
    // does): nothing can be marked, so all of it is accepted now.
    if (acceptance_map == 0) {
        memory_acceptance_dispatch(start, end);
        return;
    }
    const efi_unaccepted_memory *t = phys_as<const efi_unaccepted_memory>(acceptance_map);
    const uint64_t unit = t->unit_size;
    const uint64_t base = t->phys_base;

    // Too short to hold a whole unit the kernel core could take over.
    if (end - start < 2 * unit) {
        memory_acceptance_dispatch(start, end);
        return;
    }
    // The partial units at either end.
    if (start % unit != 0) {
        const uint64_t boundary = start - start % unit + unit;
        memory_acceptance_dispatch(start, boundary);
        start = boundary;
    }
    if (end % unit != 0) {
        const uint64_t boundary = end - end % unit;
        memory_acceptance_dispatch(boundary, end);
        end = boundary;
    }
    // Below the bitmap's first unit.
    if (start < base) {
        memory_acceptance_dispatch(start, end < base ? end : base);
        if (end <= base) {
            return;
        }
        start = base;
    }
    // At or beyond the end of the coverage: exactly the part of the range
    // that lies there, and nothing is marked when that is all of it.
    const uint64_t covered_end = base + acceptance_map_coverage(acceptance_map);
    if (end > covered_end) {
        memory_acceptance_dispatch(start > covered_end ? start : covered_end, end);
        end = covered_end;
        if (start >= end) {
            return;
        }
    }
    // Units count from phys_base, which a firmware's table need not place on
    // a multiple of its unit: what is left of the range outside whole units
    // is accepted now rather than lost (with the stub's own tables, and any
    // aligned base, nothing is left).
    const uint64_t first_unit = (start - base + unit - 1) / unit;
    const uint64_t end_unit = (end - base) / unit;
    if (first_unit >= end_unit) {
        memory_acceptance_dispatch(start, end);
        return;
    }
    if (base + first_unit * unit > start) {
        memory_acceptance_dispatch(start, base + first_unit * unit);
    }
    if (base + end_unit * unit < end) {
        memory_acceptance_dispatch(base + end_unit * unit, end);
    }
    bits_set_range(phys_as<uint8_t>(acceptance_map + sizeof(efi_unaccepted_memory)), first_unit,
                   end_unit - first_unit);
}

void announce_unaccepted_support() {
    uint64_t interface = 0;
    if (fw_locate_protocol(&memory_acceptance_protocol_guid, 0, &interface) != EFI_SUCCESS ||
        interface == 0) {
        return;
    }
    const fw_arg self = fw_word(interface);
    if (fw_invoke(fw_read_word(interface), &self, 1) != EFI_SUCCESS) {
        stub_log_message(STUB_ERROR "Memory acceptance protocol failed\n");
    }
}
