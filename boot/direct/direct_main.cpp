// The direct-boot main routine: runs once, in the relocated copy, with the
// full exception table and the loader's identity map in force.
#include "boot/base/phys.h"
#include "boot/common/boot_params.h"
#include "boot/common/console.h"
#include "boot/common/heap.h"
#include "boot/common/options.h"
#include "boot/common/port_access.h"
#include "boot/common/serial.h"
#include "boot/common/unpack.h"
#include "boot/direct/direct_boot.h"
#include "boot/direct/startup_defs.h"
#include "boot/image/kernel_core.h"
#include "boot/machine/acceptance_map.h"
#include "boot/machine/asm_shared.h"
#include "boot/machine/exceptions.h"
#include "boot/machine/memory_acceptance.h"
#include "boot/machine/page_tables.h"
#include "boot/machine/sev.h"
#include "boot/machine/tdx.h"

// The start-up assembly reads these page fields by offset.
static_assert(offsetof(boot_params, scratch) + sizeof(boot_params::scratch) ==
              STARTUP_BP_SCRATCH_END);
static_assert(offsetof(boot_params, hdr) + offsetof(setup_header, kernel_alignment) ==
              STARTUP_BP_KERNEL_ALIGNMENT);
static_assert(offsetof(boot_params, hdr) + offsetof(setup_header, init_size) ==
              STARTUP_BP_INIT_SIZE);
// The paging-switch trampoline and the exception gates use the start-up
// GDT's code selectors.
static_assert(STARTUP_CS32 == LOADER_CODE32_SELECTOR);
static_assert(STARTUP_CS64 == LOADER_CODE64_SELECTOR);
static_assert(STARTUP_MIN_LOAD_ADDRESS == default_virtual_offset);
// flat_map_setup keeps the pages the 32-bit entry filled and hands out the
// rest of page_table_area: both must agree on how many that is.
static_assert(STARTUP_TABLE_BYTES == startup_tables_size);
static_assert(STARTUP_TABLE_PAGES * page_size_4k == startup_tables_size);

namespace {

// Sanitising works through a zeroed copy of the page.
alignas(16) uint8_t boot_params_workcopy[boot_params_page_size];

constexpr uint64_t vga_colour_text = 0xb8000;
constexpr uint64_t vga_mono_text = 0xb0000;
constexpr uint32_t crtc_colour = 0x3d4;
constexpr uint32_t crtc_mono = 0x3b4;

}  // namespace

uint64_t kernel_destination_size(uint32_t unpacked_length, uint64_t core_mem_size) {
    uint64_t size = unpacked_length > core_mem_size ? unpacked_length : core_mem_size;
    return (size + destination_alignment - 1) & ~(destination_alignment - 1);
}

void note_memory_encryption_request() {
    boot_params *page = phys_as<boot_params>(active_boot_params);
    // Positions of the first matching words; -1 for both without a command
    // line, 0 for an absent word.
    int32_t on = option_flag_lookup("mem_encrypt=on");
    int32_t off = option_flag_lookup("mem_encrypt=off");
    if (on > off) {
        page->hdr.xloadflags = static_cast<uint16_t>(page->hdr.xloadflags | xloadflag_mem_encrypt);
    }
}

void select_text_screen(uint64_t page_address) {
    const boot_params *page = phys_as<boot_params>(page_address);
    if (page->screen_info.orig_video_mode == video_mode_monochrome) {
        text_buffer = vga_mono_text;
        crtc_port = crtc_mono;
    } else {
        text_buffer = vga_colour_text;
        crtc_port = crtc_colour;
    }
    screen_rows = page->screen_info.orig_video_lines;
    screen_columns = page->screen_info.orig_video_cols;
}

void check_placement(uint64_t destination, uint64_t virtual_offset, uint64_t needed,
                     uint64_t heap_start) {
    if (destination & (destination_alignment - 1)) {
        fatal_halt(message_physical_misaligned);
    }
    if (virtual_offset & (destination_alignment - 1)) {
        fatal_halt(message_virtual_misaligned);
    }
    if (heap_start >= loader_address_limit) {
        fatal_halt(message_too_large);
    }
    if (virtual_offset + needed > kernel_mapping_area_end) {
        fatal_halt(message_beyond_mapping);
    }
}

extern "C" uint64_t direct_boot_main(uint64_t page_address, uint64_t aligned_load_address) {
    boot_params *page = phys_as<boot_params>(page_address);
    active_boot_params = page_address;
    // Placement sets the bit again when it randomizes.
    page->hdr.loadflags = static_cast<uint8_t>(page->hdr.loadflags & ~loadflag_kaslr);
    note_memory_encryption_request();
    // Both writes above are inside the kept header, so they survive.
    sanitise_boot_params(page, boot_params_workcopy);

    select_text_screen(page_address);
    install_default_port_access();
    tdx_guest_probe();
    // In an SEV-ES guest VGA memory is not ours to write.
    if (guest_encryption_status & sev_status_es) {
        screen_columns = 0;
        screen_rows = 0;
    }
    serial_console_setup();

    page->acpi_rsdp_addr = locate_rsdp();
    loader_heap_use_arena();

    const kernel_core_payload core = kernel_core_payload_get();
    const uint64_t needed = kernel_destination_size(core.unpacked_length, core.mem_size);
    uint64_t destination = aligned_load_address;
    uint64_t virtual_offset = default_virtual_offset;
    pick_random_placement(core.address, &destination, needed, &virtual_offset);
    check_placement(destination, virtual_offset, needed, loader_heap.start);

    if (locate_acceptance_map()) {
        accept_pending_range(destination, needed);
    }
    // With fatal_halt as the error routine the unpacker returns only on
    // success.
    int64_t entry_offset =
        unpack_kernel_image(phys_as<uint8_t>(destination), needed, virtual_offset, fatal_halt);

    retire_boot_idt();
    if (nmi_tally != 0) {
        console_write_string(message_spurious_nmis);
        console_write_number(nmi_tally, 10, 1);
        console_write_string("\n");
    }
    return destination + static_cast<uint64_t>(entry_offset);
}
