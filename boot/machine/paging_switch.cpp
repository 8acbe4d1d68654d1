#include "boot/machine/paging_switch.h"

#include "boot/base/cpu_ops.h"
#include "boot/base/phys.h"
#include "boot/common/boot_params.h"
#include "boot/common/options.h"
#include "boot/machine/loader_data.h"
#include "boot/machine/page_tables.h"
#include "boot/machine/sev.h"

// Chosen before the self-copy and read after it: initialised data.
uint32_t five_level_active LOADER_INIT_DATA = 0;
uint32_t top_level_shift LOADER_INIT_DATA = 39;
uint32_t fourth_level_entries LOADER_INIT_DATA = 1;
uint64_t low_trampoline_area LOADER_INIT_DATA = 0;

namespace {

// What the borrowed low memory held, and the work page for sanitising.
uint8_t trampoline_save_area[TRAMPOLINE_AREA_SIZE];
uint8_t paging_params_workcopy[boot_params_page_size];

constexpr uint64_t cr4_la57 = 1ull << 12;
constexpr uint32_t cpuid_leaf7_ecx_la57 = 1u << 16;
static_assert(fifth_level_link_flags ==
              (pte_present | pte_writable | pte_user | pte_accessed | pte_dirty));

// Low memory that is never used for the area: the top of conventional
// memory below the EBDA and the BIOS ROM area.
constexpr uint64_t low_memory_ceiling = 0x9f000;
constexpr uint64_t base_memory_floor = 0x20000;
constexpr uint16_t ebda_segment_floor = 0x2001;
// Words of the BIOS data area: the EBDA segment and the base memory in KiB.
constexpr uint64_t bda_ebda_segment = 0x40e;
constexpr uint64_t bda_base_memory_kib = 0x413;

void copy_bytes(uint8_t *to, const uint8_t *from, uint64_t count) {
    for (uint64_t i = 0; i < count; i++) {
        to[i] = from[i];
    }
}

// 0x413 is odd: read the word a byte at a time.
uint16_t read_low_word(uint64_t address) {
    const uint8_t *bytes = phys_as<const uint8_t>(address);
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

bool five_level_wanted() {
    // -1 (no command line) counts as the word being present.
    if (option_flag_lookup("no5lvl") != 0) {
        return false;
    }
    return five_level_paging_supported();
}

// Where low memory that the BIOS may still use begins.
uint64_t low_memory_boundary(const boot_params *page) {
    uint32_t signature = page->efi_info.efi_loader_signature;
    if (signature == efi_signature_el32 || signature == efi_signature_el64) {
        // After UEFI there is no BIOS data area to trust.
        return low_memory_ceiling;
    }
    uint16_t ebda_segment = read_low_word(bda_ebda_segment);
    uint64_t ebda_address = static_cast<uint64_t>(ebda_segment) << 4;
    uint64_t base_memory = static_cast<uint64_t>(read_low_word(bda_base_memory_kib)) << 10;
    uint64_t boundary = (base_memory >= base_memory_floor && base_memory <= low_memory_ceiling)
                            ? base_memory
                            : low_memory_ceiling;
    if (ebda_segment >= ebda_segment_floor && ebda_address < boundary) {
        boundary = ebda_address;
    }
    return boundary & ~(page_size_4k - 1);
}

// Lowers the boundary to the end of the last RAM entry below it that has
// room for the whole area.
uint64_t fit_in_ram(const boot_params *page, uint64_t boundary) {
    // The count comes from the boot loader; the table holds 128 entries.
    uint32_t count = page_e820_count(page);
    for (uint32_t i = count; i-- > 0;) {
        const boot_e820_entry &entry = page->e820_table[i];
        if (entry.addr >= boundary || entry.type != E820_TYPE_RAM) {
            continue;
        }
        uint64_t end = entry.addr + entry.size;
        uint64_t candidate = (end < boundary ? end : boundary) & ~(page_size_4k - 1);
        if (candidate - TRAMPOLINE_AREA_SIZE < entry.addr) {
            continue;
        }
        if (candidate >= TRAMPOLINE_AREA_SIZE) {
            boundary = candidate;
        }
        break;
    }
    return boundary;
}

}  // namespace

void paging_trampoline_copy(uint8_t *code, uint64_t address) {
    copy_bytes(code, paging_switch_trampoline, paging_trampoline_code_size);
    const uint16_t target_field =
        static_cast<uint16_t>(paging_switch_trampoline[paging_trampoline_patch_word] |
                              (paging_switch_trampoline[paging_trampoline_patch_word + 1] << 8));
    uint32_t target = 0;
    copy_bytes(reinterpret_cast<uint8_t *>(&target), code + target_field, sizeof target);
    target += static_cast<uint32_t>(address);
    copy_bytes(code + target_field, reinterpret_cast<const uint8_t *>(&target), sizeof target);
}

bool five_level_paging_supported() {
    if (cpu_cpuid(0, 0).eax < 7) {
        return false;
    }
    return (cpu_cpuid(7, 0).ecx & cpuid_leaf7_ecx_la57) != 0;
}

bool five_level_paging_active() {
    return (cpu_read_cr4() & cr4_la57) != 0;
}

uint64_t paging_table_address(uint64_t value) {
    return value & entry_address_mask & ~encryption_bit_mask & ~(page_size_4k - 1);
}

void decide_paging_levels(uint64_t page, uint64_t top_page) {
    boot_params *params = phys_as<boot_params>(page);
    sanitise_boot_params(params, paging_params_workcopy);
    active_boot_params = page;

    bool wanted = five_level_wanted();
    if (wanted) {
        five_level_active = 1;
        top_level_shift = 48;
        fourth_level_entries = table_entries;
    }
    bool active = five_level_paging_active();
    if (active == wanted) {
        return;
    }

    uint64_t boundary = fit_in_ram(params, low_memory_boundary(params));
    low_trampoline_area = boundary - TRAMPOLINE_AREA_SIZE;
    uint8_t *area = phys_as<uint8_t>(low_trampoline_area);
    copy_bytes(trampoline_save_area, area, TRAMPOLINE_AREA_SIZE);
    for (uint64_t i = 0; i < TRAMPOLINE_AREA_SIZE; i++) {
        area[i] = 0;
    }

    // The trampoline goes into the second page, its far jump made absolute.
    uint64_t code = low_trampoline_area + page_size_4k;
    paging_trampoline_copy(area + page_size_4k, code);

    // The new top-level table goes into the first page.
    uint64_t *new_top = phys_as<uint64_t>(low_trampoline_area);
    uint64_t current_top = paging_table_address(cpu_read_cr3());
    if (wanted) {
        // The current top level becomes the fourth level under a new fifth.
        new_top[0] = current_top | fifth_level_link_flags;
    } else {
        // The fourth level under entry 0 becomes the top level. Its address
        // drops the encryption bit as the CR3 value does: the mask still
        // includes it at this point.
        uint64_t fourth_level = paging_table_address(phys_as<const uint64_t>(current_top)[0]);
        copy_bytes(area, phys_as<const uint8_t>(fourth_level), page_size_4k);
    }

    cpu_call_paging_trampoline(code, low_trampoline_area);

    // Move off the borrowed page onto the image's own, then give the low
    // memory back as it was.
    copy_bytes(phys_as<uint8_t>(top_page), area, page_size_4k);
    cpu_write_cr3(top_page);
    copy_bytes(area, trampoline_save_area, TRAMPOLINE_AREA_SIZE);
}
