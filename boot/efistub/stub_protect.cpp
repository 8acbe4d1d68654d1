// Unprotecting the memory of code the stub placed itself.
#include "boot/efistub/stub_protect.h"

#include "boot/efistub/fw_call.h"
#include "boot/efistub/stub_console.h"
#include "boot/efistub/stub_main.h"  // memattr_protocol, dxe_services_table

namespace {

constexpr uint64_t page_mask = efi_page_size - 1;

efi_status protect_with_memattr(uint64_t base, uint64_t end) {
    efi_status status =
        fw_memattr_update(memattr_protocol, efi_memattr_set, base, end - base, EFI_MEMORY_RO);
    if (status != EFI_SUCCESS) {
        stub_log_message(STUB_WARNING "Failed to set EFI_MEMORY_RO attribute\n");
        return status;
    }
    status =
        fw_memattr_update(memattr_protocol, efi_memattr_clear, base, end - base, EFI_MEMORY_XP);
    if (status != EFI_SUCCESS) {
        stub_log_message(STUB_WARNING "Failed to clear EFI_MEMORY_XP attribute\n");
        return status;
    }
    return EFI_SUCCESS;
}

// Only memory the firmware gives out as system memory is changed
// [PI 1.7 vol2 §7.2]; device memory and reserved ranges keep their
// attributes.
[[nodiscard]] bool unprotectable(const gcd_memory_space &d) {
    if (d.gcd_memory_type != EFI_GCD_MEMORY_TYPE_SYSTEM_MEMORY &&
        d.gcd_memory_type != EFI_GCD_MEMORY_TYPE_MORE_RELIABLE) {
        return false;
    }
    return (d.attributes & (EFI_MEMORY_RO | EFI_MEMORY_XP)) != 0;
}

// Walks the GCD descriptors from `start` on; each one that overlaps the
// page range [base, end) is changed over the overlap only.
void unprotect_with_dxe(uint64_t start, uint64_t size, uint64_t base, uint64_t end) {
    const uint64_t stop = start + size;
    uint64_t a = start;
    while (a < stop) {
        gcd_memory_space d = {};
        if (fw_dxe_get_memory_space_descriptor(dxe_services_table, a, &d) != EFI_SUCCESS) {
            return;
        }
        // A descriptor that ends at or before the address asked for does not
        // hold it, and the walk would ask for the same address for ever.
        const uint64_t next = d.base_address + d.length;
        if (next <= a) {
            return;
        }
        const uint64_t lo = d.base_address > base ? d.base_address : base;
        const uint64_t hi = next < end ? next : end;
        if (lo < hi && unprotectable(d)) {
            const efi_status status =
                fw_dxe_set_memory_space_attributes(dxe_services_table, lo, hi - lo, EFI_MEMORY_WB);
            if (status != EFI_SUCCESS) {
                stub_log_message(STUB_WARNING
                                 "Unable to unprotect memory range [%08lx,%08lx]: %lx\n",
                                 lo, hi, status);
                return;
            }
        }
        a = next;
    }
}

}  // namespace

efi_status make_range_readonly_exec(uint64_t start, uint64_t size) {
    const uint64_t base = start & ~page_mask;
    const uint64_t end = (start + size + page_mask) & ~page_mask;
    if (memattr_protocol != 0) {
        return protect_with_memattr(base, end);
    }
    if (dxe_services_table == 0 || size == 0) {
        return EFI_SUCCESS;
    }
    unprotect_with_dxe(start, size, base, end);
    return EFI_SUCCESS;
}
