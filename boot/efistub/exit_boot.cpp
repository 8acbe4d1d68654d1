// Leaving boot services and the E820 table of the final memory map.
#include "boot/efistub/exit_boot.h"

#include "boot/base/cpu_ops.h"
#include "boot/base/phys.h"
#include "boot/common/firmware_info.h"
#include "boot/efistub/fw_call.h"
#include "boot/efistub/stub_memory.h"
#include "boot/efistub/stub_options.h"
#include "boot/efistub/stub_pci.h"
#include "boot/efistub/unaccepted_memory.h"

uint8_t boot_services_exit_begun = 0;

namespace {

// Conventional memory above 1 MiB as the BIOS would report it in KiB; the
// kernel core reads the real sizes from the E820 table.
constexpr uint32_t alt_mem_k_after_exit = 0x8000;

constexpr uint64_t e820_entry_bytes = sizeof(boot_e820_entry);

// RAM, unless it is specific-purpose memory to be kept for its purpose.
[[nodiscard]] uint32_t ram_or_soft_reserved(uint64_t attribute) {
    if ((attribute & EFI_MEMORY_SP) != 0 && sp_ranges_guarded()) {
        return E820_TYPE_SOFT_RESERVED;
    }
    return E820_TYPE_RAM;
}

// Once ExitBootServices has been called the firmware can neither print nor
// take Exit: a failure from here on stops the processor without a word.
[[noreturn]] void halt_after_exit() {
    cpu_halt_forever();
}

}  // namespace

uint32_t e820_type_of(uint32_t efi_type, uint64_t attribute) {
    switch (efi_type) {
        case EFI_RESERVED_MEMORY_TYPE:
        case EFI_RUNTIME_SERVICES_CODE:
        case EFI_RUNTIME_SERVICES_DATA:
        case EFI_MEMORY_MAPPED_IO:
        case EFI_MEMORY_MAPPED_IO_PORT_SPACE:
        case EFI_PAL_CODE:
            return E820_TYPE_RESERVED;
        case EFI_LOADER_CODE:
        case EFI_LOADER_DATA:
        case EFI_BOOT_SERVICES_CODE:
        case EFI_BOOT_SERVICES_DATA:
        case EFI_CONVENTIONAL_MEMORY:
            return ram_or_soft_reserved(attribute);
        case EFI_UNUSABLE_MEMORY:
            return E820_TYPE_UNUSABLE;
        case EFI_ACPI_RECLAIM_MEMORY:
            return E820_TYPE_ACPI;
        case EFI_ACPI_MEMORY_NVS:
            return E820_TYPE_NVS;
        case EFI_PERSISTENT_MEMORY:
            return E820_TYPE_PMEM;
        case EFI_UNACCEPTED_MEMORY_TYPE:
            // Accepted on demand by the kernel core, which learns the ranges
            // from the unaccepted-memory table.
            return E820_TYPE_RAM;
        default:
            return e820_no_entry;
    }
}

efi_status e820_from_memory_map(boot_params *page, uint64_t map, uint64_t map_bytes,
                                uint64_t slot_bytes, uint64_t extension, uint64_t extension_bytes,
                                e820_pass pass) {
    if (!memmap_stride_usable(slot_bytes)) {
        return EFI_INVALID_PARAMETER;
    }
    const uint64_t n = map_bytes / slot_bytes;
    boot_e820_entry *more =
        extension != 0 ? phys_as<boot_e820_entry>(extension + setup_data_header_size) : nullptr;

    // The entry written last and its type, kept apart so that the count
    // pass merges exactly as the write pass does.
    uint64_t written = 0;
    uint64_t last_end = 0;
    uint32_t last_type = e820_no_entry;
    boot_e820_entry *last = nullptr;
    for (uint64_t i = 0; i < n; i++) {
        const efi_memory_descriptor *d = phys_as<const efi_memory_descriptor>(map + i * slot_bytes);
        const uint32_t type = e820_type_of(d->type, d->attribute);
        if (type == e820_no_entry) {
            continue;
        }
        const uint64_t start = d->physical_start;
        const uint64_t length = d->number_of_pages * efi_page_size;
        if (pass == e820_pass::write && d->type == EFI_UNACCEPTED_MEMORY_TYPE) {
            acceptance_map_record(start, start + length);
        }
        if (written != 0 && type == last_type && last_end == start) {
            last_end += length;
            if (pass == e820_pass::write) {
                last->size += length;
            }
            continue;
        }
        if (written == e820_table_capacity) {
            // Entries continue in the extension only when it has room for
            // every descriptor still to come.
            if (extension == 0 ||
                setup_data_header_size + (n - i) * e820_entry_bytes > extension_bytes) {
                return EFI_BUFFER_TOO_SMALL;
            }
        }
        if (pass == e820_pass::write) {
            last = written < e820_table_capacity ? &page->e820_table[written]
                                                 : &more[written - e820_table_capacity];
            last->addr = start;
            last->size = length;
            last->type = type;
        }
        last_type = type;
        last_end = start + length;
        written++;
    }

    if (written > e820_table_capacity) {
        if (pass == e820_pass::count) {
            // The record goes at the tail of the page's chain; a chain
            // without one cannot take it.
            setup_data_walk walk = setup_data_walk_start(page->hdr.setup_data);
            while (setup_data_walk_next(walk) != 0) {
            }
            if (walk.state == setup_walk_state::malformed) {
                return EFI_INVALID_PARAMETER;
            }
        } else {
            setup_data *record = phys_as<setup_data>(extension);
            record->next = 0;
            record->type = XREC_E820_MORE;
            record->len = static_cast<uint32_t>((written - e820_table_capacity) * e820_entry_bytes);
            if (setup_data_append(page, extension) != 0) {
                return EFI_INVALID_PARAMETER;
            }
        }
        written = e820_table_capacity;
    }
    if (pass == e820_pass::write) {
        page->e820_entries = static_cast<uint8_t>(written);
    }
    return EFI_SUCCESS;
}

efi_status write_efi_info(uint64_t holder, const exit_callback_data *data) {
    const memmap_holder *h = memmap_holder_at(holder);
    efi_info *info = data->info;
    const uint64_t descriptors = memmap_descriptors(holder);
    info->efi_loader_signature = fw_wordsize_64 != 0 ? efi_signature_el64 : efi_signature_el32;
    info->efi_systab = static_cast<uint32_t>(saved_systab);
    info->efi_systab_hi = static_cast<uint32_t>(saved_systab >> 32);
    info->efi_memdesc_size = static_cast<uint32_t>(h->slot_bytes);
    info->efi_memdesc_version = h->slot_version;
    info->efi_memmap = static_cast<uint32_t>(descriptors);
    info->efi_memmap_hi = static_cast<uint32_t>(descriptors >> 32);
    info->efi_memmap_size = static_cast<uint32_t>(h->map_bytes);
    return EFI_SUCCESS;
}

efi_status exit_boot_callback(uint64_t holder, const exit_callback_data *data) {
    const memmap_holder *h = memmap_holder_at(holder);
    const efi_status status =
        e820_from_memory_map(data->page, memmap_descriptors(holder), h->map_bytes, h->slot_bytes,
                             data->e820_extension, data->e820_extension_bytes, e820_pass::count);
    if (status != EFI_SUCCESS) {
        return status;
    }
    return write_efi_info(holder, data);
}

efi_status finish_with_firmware(uint64_t image_handle, const exit_callback_data *data,
                                exit_callback callback) {
    if (disable_early_pci_dma_seen == 1) {
        stop_pci_bus_mastering();
    }
    uint64_t holder = 0;
    efi_status status = memmap_snapshot(&holder, memmap_install::yes);
    if (status != EFI_SUCCESS) {
        return status;
    }
    status = callback(holder, data);
    if (status != EFI_SUCCESS) {
        // Boot services stay: the next program the firmware starts must not
        // find this map installed as the final one.
        (void)fw_install_configuration_table(&memory_map_table_guid, 0);
        (void)fw_free_pool(holder);
        return status;
    }

    memmap_holder *h = memmap_holder_at(holder);
    boot_services_exit_begun = 1;
    status = fw_exit_boot_services(image_handle, h->exit_key);
    if (status != EFI_INVALID_PARAMETER) {
        return status;
    }

    // The map changed since it was read. Only the memory services may be
    // called now [UEFI 2.10 §7.4.6]: read it again into the same block,
    // whose spare room is there for this, and try once more.
    h->map_bytes = h->capacity_bytes;
    status = fw_get_memory_map(&h->map_bytes, phys_to_ptr(memmap_descriptors(holder)), &h->exit_key,
                               &h->slot_bytes, &h->slot_version);
    if (status != EFI_SUCCESS) {
        return status;
    }
    status = callback(holder, data);
    if (status != EFI_SUCCESS) {
        return status;
    }
    return fw_exit_boot_services(image_handle, h->exit_key);
}

efi_status exit_boot(boot_params *page, uint64_t image_handle) {
    uint64_t first = 0;
    efi_status status = memmap_snapshot(&first, memmap_install::no);
    if (status != EFI_SUCCESS) {
        return status;
    }

    const uint64_t descriptors = memmap_count(first);
    exit_callback_data data = {page, &page->efi_info, 0, e820_extension_bytes_for(descriptors)};
    if (data.e820_extension_bytes != 0) {
        status = fw_allocate_pool(EFI_LOADER_DATA, data.e820_extension_bytes, &data.e820_extension);
        if (status != EFI_SUCCESS) {
            (void)fw_free_pool(first);
            return status;
        }
    }
    status = acceptance_map_build(static_cast<uint32_t>(descriptors), first);
    (void)fw_free_pool(first);
    if (status != EFI_SUCCESS) {
        return status;
    }

    status = finish_with_firmware(image_handle, &data, exit_boot_callback);
    if (status != EFI_SUCCESS) {
        if (boot_services_exit_begun != 0) {
            halt_after_exit();
        }
        return status;
    }

    // Boot services are gone: from here on only memory writes.
    page->alt_mem_k = alt_mem_k_after_exit;
    const efi_info &info = page->efi_info;
    status = e820_from_memory_map(page, page_memmap_address(page), info.efi_memmap_size,
                                  info.efi_memdesc_size, data.e820_extension,
                                  data.e820_extension_bytes, e820_pass::write);
    if (status != EFI_SUCCESS) {
        halt_after_exit();
    }
    return EFI_SUCCESS;
}

uint64_t systab_table_by_guid(const efi_guid &guid) {
    // NumberOfTableEntries is a UINTN; a count that is negative as a 32-bit
    // number is taken as no table at all.
    const int32_t count = static_cast<int32_t>(fw_systab_read(efi_systab_table_count));
    if (count <= 0) {
        return 0;
    }
    const uint64_t tables = fw_systab_read(efi_systab_tables);
    const uint32_t stride = fw_config_entry_bytes();
    const uint8_t *wanted = reinterpret_cast<const uint8_t *>(&guid);
    for (int32_t i = 0; i < count; i++) {
        const uint64_t entry = tables + static_cast<uint64_t>(i) * stride;
        const uint8_t *have = phys_as<const uint8_t>(entry);
        bool same = true;
        for (uint32_t b = 0; b < sizeof(efi_guid); b++) {
            same = same && have[b] == wanted[b];
        }
        if (same) {
            return fw_config_entry_table(tables, static_cast<uint32_t>(i));
        }
    }
    return 0;
}
