#include "boot/machine/exceptions.h"

#include "boot/base/cpu_ops.h"
#include "boot/common/console.h"
#include "boot/machine/image_layout.h"
#include "boot/machine/loader_data.h"
#include "boot/machine/page_tables.h"
#include "boot/machine/sev.h"

// The early stage writes the table before the self-copy, so it lies in the
// initialised data; every gate is not present in the file.
gate_struct loader_idt[loader_idt_gates] LOADER_INIT_DATA = {};
desc_ptr loader_idt_desc LOADER_INIT_DATA = {loader_idt_gates * sizeof(gate_struct) - 1, 0};
uint32_t nmi_tally;

namespace {

// Gates are filled at run time from where the code runs: the image has no
// absolute addresses in its data.
void set_gate(uint32_t vector, uint64_t handler) {
    gate_struct &gate = loader_idt[vector];
    gate.offset_low = static_cast<uint16_t>(handler);
    gate.segment = LOADER_CODE64_SELECTOR;
    gate.bits = loader_gate_bits;
    gate.offset_middle = static_cast<uint16_t>(handler >> 16);
    gate.offset_high = static_cast<uint32_t>(handler >> 32);
    gate.reserved = 0;
}

uint64_t address_of(void (*stub)()) {
    return reinterpret_cast<uint64_t>(stub);
}

[[noreturn]] void report_page_fault(const char *what, const pt_regs *regs, uint64_t error_code,
                                    uint64_t region) {
    console_write_string(what);
    console_write_string("\nError Code: ");
    console_write_hex64(error_code);
    console_write_string("\nCR2: 0x");
    console_write_hex64(region);
    console_write_string("\nRIP relative to _head: 0x");
    console_write_hex64(regs->ip - image_start_address());
    console_write_string("\n");
    fatal_halt("Stopping.\n");
}

}  // namespace

void install_early_idt() {
    loader_idt_desc.address = reinterpret_cast<uint64_t>(loader_idt);
    set_gate(vector_vmm_communication, address_of(vc_entry_early));
    cpu_load_idt(&loader_idt_desc);
}

void install_full_idt() {
    loader_idt_desc.address = reinterpret_cast<uint64_t>(loader_idt);
    set_gate(vector_page_fault, address_of(pf_entry));
    set_gate(vector_nmi, address_of(nmi_entry));
    set_gate(vector_vmm_communication,
             (guest_encryption_status & sev_status_es) ? address_of(vc_entry) : 0);
    cpu_load_idt(&loader_idt_desc);
}

void retire_boot_idt() {
    // Releasing the GHCB may itself fault and still needs the handler.
    ghcb_release();
    loader_idt_desc.size = 0;
    loader_idt_desc.address = 0;
    cpu_load_idt(&loader_idt_desc);
}

void on_demand_page_fault(pt_regs *regs, uint64_t error_code) {
    uint64_t address = cpu_read_cr2();
    bool on_ghcb = is_ghcb_page(address);
    uint64_t region = address & ~(page_size_2m - 1);
    uint64_t end = (address | (page_size_2m - 1)) + 1;

    // A region that no entry can name (the top 2 MiB, where the end wraps to
    // 0, or bits beyond the address mask) would be "mapped" without any
    // change and the access would fault again for ever.
    bool unmappable = end == 0 || (region & ~entry_address_mask) != 0;
    // Likewise when the tables in force are not the ones it maps into.
    uint64_t live_tables =
        cpu_read_cr3() & ~encryption_bit_mask & entry_address_mask & ~(page_size_4k - 1);
    unmappable = unmappable || live_tables != top_table_address;
    if ((error_code & pf_error_unexpected) != 0 || unmappable) {
        report_page_fault("Unexpected page-fault:", regs, error_code, region);
    }
    if (on_ghcb) {
        // Its mapping belongs to the GHCB code, which changes it itself.
        report_page_fault("Page-fault on GHCB page:", regs, error_code, region);
    }
    if (kernel_ident_mapping_init(&flat_map_info, top_table_address, region, end) != 0) {
        fatal_halt("Error: kernel_ident_mapping_init() failed\n");
    }
}

void note_stray_nmi(pt_regs *, uint64_t) {
    nmi_tally++;
}
