// The stub's paging-mode switch through a copy of the trampoline.
#include "boot/efistub/stub_paging.h"

#include "boot/base/cpu_ops.h"
#include "boot/base/phys.h"
#include "boot/common/memory.h"
#include "boot/efistub/fw_call.h"
#include "boot/efistub/stub_memory.h"
#include "boot/efistub/stub_options.h"
#include "boot/efistub/stub_protect.h"
#include "boot/machine/asm_shared.h"
#include "boot/machine/page_tables.h"
#include "boot/machine/paging_switch.h"
#include "boot/machine/sev.h"

uint64_t trampoline_page = 0;

namespace {

constexpr uint64_t below_4gib = 0xffffffffull;
constexpr uint64_t four_gib = 0x100000000ull;
constexpr uint64_t table_page_bytes = 0x1000;

// Descriptors [SDM vol3 §3.4.5]: base 0, limit 0xfffff in 4 KiB units,
// present, ring 0, execute/read code; 32-bit default size, or long mode.
constexpr uint64_t gdt_code32 = 0x00cf9b000000ffffull;
constexpr uint64_t gdt_code64 = 0x00af9b000000ffffull;
constexpr uint64_t trampoline_gdt[trampoline_gdt_entries] = {0, gdt_code32, gdt_code64, 0};
static_assert(LOADER_CODE32_SELECTOR == 1 * 8 && LOADER_CODE64_SELECTOR == 2 * 8);
static_assert(trampoline_gdt_limit == 3 * 8 - 1);

static_assert(paging_trampoline_code_size == 102);
static_assert(paging_trampoline_code_size < table_page_bytes);

void load_trampoline_gdt() {
    // The pseudo-descriptor is built at run time: the image carries no
    // absolute addresses in its data.
    uint8_t descriptor[10] = {};
    const uint64_t base = reinterpret_cast<uintptr_t>(&trampoline_gdt[0]);
    descriptor[0] = static_cast<uint8_t>(trampoline_gdt_limit);
    descriptor[1] = static_cast<uint8_t>(trampoline_gdt_limit >> 8);
    for (uint32_t i = 0; i < 8; i++) {
        descriptor[2 + i] = static_cast<uint8_t>(base >> (8 * i));
    }
    cpu_load_gdt(descriptor);
}

}  // namespace

efi_status efi_setup_5level_paging() {
    if (fw_wordsize_64 == 0) {
        return EFI_SUCCESS;
    }
    if (!five_level_paging_supported()) {
        return EFI_SUCCESS;
    }
    uint64_t pages = 0;
    const efi_status status = pages_below_limit(trampoline_page_bytes, &pages, below_4gib);
    if (status != EFI_SUCCESS) {
        return status;
    }

    uint8_t *code = phys_as<uint8_t>(pages);
    paging_trampoline_copy(code, pages);
    trampoline_page = pages;
    for (uint64_t i = paging_trampoline_code_size; i < table_page_bytes; i++) {
        code[i] = trampoline_fill_byte;
    }

    // Firmware that protects its pages would otherwise fault on the copy.
    (void)make_range_readonly_exec(pages, table_page_bytes);
    return EFI_SUCCESS;
}

void switch_paging_levels() {
    if (trampoline_page == 0) {
        return;
    }
    const bool wanted = no5lvl_seen == 0;
    const bool current = five_level_paging_active();
    if (wanted == current) {
        return;
    }

    const uint64_t top = paging_table_address(cpu_read_cr3());
    const uint64_t scratch = trampoline_page + trampoline_scratch_offset;
    uint64_t *scratch_table = phys_as<uint64_t>(scratch);
    uint64_t new_top = 0;
    if (wanted) {
        // The firmware's 4-level tree becomes the first 256 TiB of a
        // 5-level one.
        for (uint64_t i = 0; i < table_page_bytes / sizeof(uint64_t); i++) {
            scratch_table[i] = 0;
        }
        scratch_table[0] = top | fifth_level_link_flags;
        new_top = scratch;
    } else {
        // The fourth level under entry 0 becomes the top level; the
        // trampoline can only load a table below 4 GiB.
        new_top = paging_table_address(phys_as<const uint64_t>(top)[0]);
        if (new_top >= four_gib) {
            copy_bytes_forward(scratch_table, phys_as<const uint8_t>(new_top), table_page_bytes);
            new_top = scratch;
        }
    }

    // The trampoline runs with paging off for a moment: nothing may
    // interrupt it.
    cpu_disable_interrupts();
    load_trampoline_gdt();
    cpu_call_paging_trampoline(trampoline_page, new_top);
}
