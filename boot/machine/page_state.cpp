// SEV-SNP page-state changes: the hypervisor updates the reverse map (GHCB
// MSR protocol request 0x014) and the guest validates the page or rescinds
// its validation, by PVALIDATE at VMPL 0 or through the SVSM below it. Every
// request goes through the MSR protocol, saving the GHCB MSR before it and
// restoring it after, so it works while a GHCB page is set up or in use.
#include "boot/base/cpu_ops.h"
#include "boot/base/phys.h"
#include "boot/machine/sev.h"
#include "boot/machine/sev_guest.h"

namespace {

// Bits 12 to 51 of an address. In the request value the operation sits above them, from bit 52,
// and the request code below them, so stray address bits must not reach either field.
constexpr uint64_t page_frame_mask = 0x000ffffffffff000ull;
constexpr uint32_t page_size_4k = 0;
constexpr uint64_t svsm_entry_validate = 1ull << 2;

// Builds a one-entry request in the buffer of the svsm_ca itself. Interrupts stay off from filling
// the buffer until the result is in, since a handler using the same area would overwrite the
// request.
void validate_through_svsm(uint64_t pa, bool validate, uint64_t ca, uint64_t caa_pa) {
    const bool interrupts_were_on = cpu_interrupts_enabled();
    cpu_disable_interrupts();

    svsm_ca *area = phys_as<svsm_ca>(ca);
    svsm_pvalidate_call *request = reinterpret_cast<svsm_pvalidate_call *>(area->svsm_buffer);
    request->num_entries = 1;
    request->cur_index = 0;
    // The low 12 bits carry flags: page 0x12345000 is sent as 0x12345004 to validate and as
    // 0x12345000 to rescind.
    request->entry[0] = (pa & ~0xfffull) | (validate ? svsm_entry_validate : 0);

    svsm_call call = {};
    call.caa = ca;
    call.rax = svsm_core_pvalidate;
    // The buffer is written through ca, but the SVSM is given its physical address, hence caa_pa.
    call.rcx = caa_pa + offsetof(svsm_ca, svsm_buffer);
    int result;
    // -11 stands for busy or incomplete. Results land in the separate _out fields, so the inputs
    // in call are intact for the repeat.
    do {
        result = svsm_request_via_msr(&call);
    } while (result == -11);
    if (result != 0) {
        ghcb_msr_terminate(sev_reason_set_loader, sev_term_validation);
    }
    if (interrupts_were_on) {
        cpu_enable_interrupts();
    }
}

}  // namespace

void accept_range_private(uint64_t start, uint64_t end) {
    const psc_desc desc = {SNP_PAGE_STATE_PRIVATE, svsm_area_address, svsm_area_address};
    for (uint64_t pa = start; pa < end; pa += 4096) {
        page_state_request(pa, pa, &desc);
    }
}

// The order depends on the direction: a page going shared is rescinded before the hypervisor takes
// it, and a page going private can be validated only after the hypervisor has assigned it.
void page_state_request(uint64_t va, uint64_t pa, const psc_desc *desc) {
    if (desc->op == SNP_PAGE_STATE_SHARED) {
        page_validity_set(va, pa, false, desc->ca, desc->caa_pa);
    }
    const uint64_t saved = cpu_read_msr(msr_ghcb);
    cpu_write_msr(msr_ghcb, ((static_cast<uint64_t>(desc->op) & 0xf) << 52) |
                                (pa & page_frame_mask) | ghcb_msr_page_state_request);
    cpu_vmgexit();
    const uint64_t answer = cpu_read_msr(msr_ghcb);
    // A non-zero upper half is the hypervisor's error code, even when the answer code matches.
    if ((answer & ghcb_msr_code_mask) != ghcb_msr_page_state_answer || (answer >> 32) != 0) {
        ghcb_msr_terminate(sev_reason_set_loader, sev_term_page_state);
    }
    cpu_write_msr(msr_ghcb, saved);
    if (desc->op == SNP_PAGE_STATE_PRIVATE) {
        page_validity_set(va, pa, true, desc->ca, desc->caa_pa);
    }
}

void page_validity_set(uint64_t va, uint64_t pa, bool validate, uint64_t ca, uint64_t caa_pa) {
    if (guest_privilege_level != 0) {
        validate_through_svsm(pa, validate, ca, caa_pa);
    } else {
        bool no_update;
        const uint32_t result = cpu_pvalidate(va, page_size_4k, validate ? 1 : 0, &no_update);
        // no_update means the page was already in the requested state, so validating a page twice
        // ends the guest too.
        if (no_update || result != 0) {
            ghcb_msr_terminate(sev_reason_set_loader, sev_term_validation);
        }
    }
    if (validate && touch_after_validate == 1) {
        // Without coherent validation the page's lines are pulled in once.
        (void)*phys_as<volatile uint8_t>(va);
        (void)*phys_as<volatile uint8_t>(va + 0xfff);
    }
}

int svsm_status_to_errno(const svsm_call *call) {
    if (call->rax_out == 0)
        return 0;
    if (call->rax_out == svsm_result_incomplete || call->rax_out == svsm_result_busy)
        return -11;
    return -22;
}

int svsm_request_via_msr(svsm_call *call) {
    const uint64_t saved = cpu_read_msr(msr_ghcb);
    cpu_write_msr(msr_ghcb, ghcb_msr_run_at_vmpl_request);

    svsm_registers regs = {call->rax, call->rcx, call->rdx, call->r8, call->r9};
    const uint8_t pending = cpu_svsm_vmgexit(&regs, &phys_as<svsm_ca>(call->caa)->call_pending);
    call->rax_out = regs.rax;
    call->rcx_out = regs.rcx;
    call->rdx_out = regs.rdx;
    call->r8_out = regs.r8;
    call->r9_out = regs.r9;

    // Must be read before the restore below, which overwrites the answer.
    const uint64_t answer = cpu_read_msr(msr_ghcb);
    cpu_write_msr(msr_ghcb, saved);
    if (pending != 0 || (answer & ghcb_msr_code_mask) != ghcb_msr_run_at_vmpl_answer ||
        (answer >> 32) != 0) {
        return -22;
    }
    return svsm_status_to_errno(call);
}
