// The GHCB page's set-up and release, the exchange over it with its result
// check, and the termination request it carries.
#include "boot/base/cpu_ops.h"
#include "boot/common/console.h"
#include "boot/machine/ghcb.h"
#include "boot/machine/insn.h"
#include "boot/machine/page_tables.h"
#include "boot/machine/sev.h"

namespace {

uint64_t ghcb_area_address() {
    return reinterpret_cast<uint64_t>(ghcb_area);
}

}  // namespace

// Adds three valid bits but does not clear the bitmap, so fields the caller marked before the call
// go out with them. The protocol level must already have been settled by the handshake.
es_result ghcb_exchange(ghcb *page, es_em_ctxt *ctxt, uint64_t exit_code, uint64_t info1,
                        uint64_t info2) {
    page->protocol_version = ghcb_protocol_level;
    page->ghcb_usage = 0;
    ghcb_set_valid(page, &page->save.sw_exit_code, ghcb_bit_sw_exit_code, exit_code);
    ghcb_set_valid(page, &page->save.sw_exit_info_1, ghcb_bit_sw_exit_info_1, info1);
    ghcb_set_valid(page, &page->save.sw_exit_info_2, ghcb_bit_sw_exit_info_2, info2);
    // The page is identity-mapped: its address is its physical address.
    cpu_write_msr(msr_ghcb, reinterpret_cast<uint64_t>(page));
    cpu_vmgexit();
    return ghcb_fault_report_check(page, ctxt);
}

// Only the low half of sw_exit_info_1 is the result. With result 1, a report of 0x80000b0d in the
// low half of sw_exit_info_2 reads as vector 13, type 3, error code present and valid: a #GP whose
// error code is in the upper half.
es_result ghcb_fault_report_check(ghcb *page, es_em_ctxt *ctxt) {
    const uint32_t result = static_cast<uint32_t>(page->save.sw_exit_info_1);
    if (result == 0) {
        return ES_OK;
    }
    const uint64_t report = page->save.sw_exit_info_2;
    const uint64_t vector = report & event_vector_mask;
    const uint64_t type = (report >> event_type_shift) & event_type_mask;
    // Any other vector, type or result becomes ES_VMM_ERROR, so only #GP and #UD can be forwarded
    // as exceptions.
    if (result == 1 && (report & event_valid) != 0 && type == event_type_exception &&
        (vector == vector_general_protection || vector == vector_invalid_opcode)) {
        ctxt->fi.vector = vector;
        if (report & event_error_code_valid) {
            ctxt->fi.error_code = report >> 32;
        }
        return ES_EXCEPTION;
    }
    return ES_VMM_ERROR;
}

// The encryption bit is cleared before the page is zeroed: zeros written through the encrypted
// mapping would not read as zeros through the shared one.
bool ghcb_prepare() {
    if (page_cbit_clear(ghcb_area_address()) != 0) {
        return false;
    }
    for (uint8_t &byte : ghcb_area) {
        byte = 0;
    }
    active_ghcb = ghcb_area_address();
    fill_attribute_tables();
    // An SNP guest registers the page's address with the hypervisor; ghcb_address_announce does
    // not return if that is refused.
    if (guest_encryption_status & sev_status_snp) {
        ghcb_address_announce(ghcb_area_address());
    }
    return true;
}

// Does nothing when no page is in use, so retire_boot_idt can call it for every guest.
void ghcb_release() {
    if (active_ghcb == 0) {
        return;
    }
    (void)require_rdrand();
    // Cleared before the mapping changes, so the page is no longer marked as in use while it turns
    // private.
    active_ghcb = 0;
    if (page_cbit_set(ghcb_area_address()) != 0) {
        fatal_halt("Can't map GHCB page encrypted");
    }
    // With the page not present, a late access faults instead of quietly using it.
    if (page_present_clear(ghcb_area_address()) != 0) {
        fatal_halt("Can't unmap GHCB page");
    }
}

// Compares with the fixed area, not active_ghcb, so the page is still recognised after its release
// and on_demand_page_fault reports it rather than mapping it again.
bool is_ghcb_page(uint64_t address) {
    return (address & ~0xfffull) == ghcb_area_address();
}

// Clearing the bitmap drops whatever an unfinished exchange had marked, so only the three exit
// fields count as sent. The first information word comes to 0x20: code 2 shifted left by 4, with
// reason set 0.
void ghcb_terminate_request(uint64_t page_address, uint64_t info2) {
    ghcb *page = reinterpret_cast<ghcb *>(page_address);
    for (uint8_t &byte : page->save.valid_bitmap) {
        byte = 0;
    }
    ghcb_set_valid(page, &page->save.sw_exit_code, ghcb_bit_sw_exit_code, svm_exit_termination);
    // Reason set 0 in bits 3:0, code 2 (SEV-SNP cannot be supported) in
    // bits 11:4.
    ghcb_set_valid(page, &page->save.sw_exit_info_1, ghcb_bit_sw_exit_info_1,
                   (uint64_t{sev_term_snp_unsupported} << 4) | sev_reason_set_general);
    ghcb_set_valid(page, &page->save.sw_exit_info_2, ghcb_bit_sw_exit_info_2, info2);
    cpu_write_msr(msr_ghcb, page_address);
    cpu_vmgexit();
    cpu_halt_forever();
}
