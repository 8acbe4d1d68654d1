// The #VC handler once the GHCB page can be had: the faulting instruction is
// decoded and CPUID, RDTSC, RDTSCP and port input and output (string forms
// included) are served over the page.
#include "boot/base/cpu_ops.h"
#include "boot/machine/exceptions.h"
#include "boot/machine/ghcb.h"
#include "boot/machine/sev.h"

namespace {

constexpr uint64_t sev_status_secure_tsc = 1ull << 11;
// The direction flag of RFLAGS. While it is set, string instructions step SI and DI downwards.
constexpr uint64_t flags_direction = 1ull << 10;

// Valid only once active_ghcb is non-zero, which vc_handler_ghcb makes sure of before it calls
// this.
ghcb *page_in_use() {
    return reinterpret_cast<ghcb *>(active_ghcb);
}

// CPUID over the page with RAX and RCX as given: ES_OK only with all four
// registers answered.
es_result cpuid_exchange(ghcb *page, es_em_ctxt *ctxt, uint64_t rax, uint64_t rcx) {
    // Each input is stored together with its valid bit, which tells the host that the field was
    // supplied. XCR0 goes along because the sizes in CPUID leaf 0xd depend on the enabled state
    // components.
    ghcb_set_valid(page, &page->save.rax, ghcb_bit_rax, rax);
    ghcb_set_valid(page, &page->save.rcx, ghcb_bit_rcx, rcx);
    ghcb_set_valid(page, &page->save.xcr0, ghcb_bit_xcr0, xcr0_in_force());
    es_result result = ghcb_exchange(page, ctxt, svm_exit_cpuid, 0, 0);
    if (result != ES_OK)
        return result;
    // A register without its valid bit holds no answer, so an incomplete reply becomes an error
    // instead of passing old page contents on as CPUID data.
    if (!ghcb_is_valid(page, ghcb_bit_rax) || !ghcb_is_valid(page, ghcb_bit_rbx) ||
        !ghcb_is_valid(page, ghcb_bit_rcx) || !ghcb_is_valid(page, ghcb_bit_rdx)) {
        return ES_VMM_ERROR;
    }
    return ES_OK;
}

// The SNP table is asked first, and only the status -95 sends the whole query to the host. Any
// other non-zero status ends as ES_UNSUPPORTED, on which vc_handler_ghcb terminates.
es_result emulate_cpuid(ghcb *page, es_em_ctxt *ctxt) {
    pt_regs *regs = ctxt->regs;
    cpuid_leaf leaf = {
        static_cast<uint32_t>(regs->ax), static_cast<uint32_t>(regs->cx), 0, 0, 0, 0};
    // The table lookup knows nothing of the page, so both pointers travel through its void pointer
    // to cpuid_ghcb_or_terminate.
    ghcb_cpuid_context context = {page, ctxt};
    const int status = cpuid_from_snp_table(cpuid_ghcb_or_terminate, &context, &leaf);
    if (status == 0) {
        regs->ax = leaf.eax;
        regs->bx = leaf.ebx;
        regs->cx = leaf.ecx;
        regs->dx = leaf.edx;
        return ES_OK;
    }
    if (status != -95)
        return ES_UNSUPPORTED;
    es_result result = cpuid_exchange(page, ctxt, regs->ax, regs->cx);
    if (result != ES_OK)
        return result;
    regs->ax = page->save.rax;
    regs->bx = page->save.rbx;
    regs->cx = page->save.rcx;
    regs->dx = page->save.rdx;
    return ES_OK;
}

es_result emulate_rdtsc(ghcb *page, es_em_ctxt *ctxt, uint64_t exit_code) {
    // With secure TSC the time must not come from the host, so an exit for reading it is refused.
    if (guest_encryption_status & sev_status_secure_tsc)
        return ES_UNSUPPORTED;
    es_result result = ghcb_exchange(page, ctxt, exit_code, 0, 0);
    if (result != ES_OK)
        return result;
    // RDTSCP returns a processor value in ECX besides the time in EDX:EAX, so it needs a third
    // register answered. For RDTSC the caller's RCX must stay untouched.
    const bool rdtscp = exit_code == svm_exit_rdtscp;
    if (!ghcb_is_valid(page, ghcb_bit_rax) || !ghcb_is_valid(page, ghcb_bit_rdx) ||
        (rdtscp && !ghcb_is_valid(page, ghcb_bit_rcx))) {
        return ES_VMM_ERROR;
    }
    ctxt->regs->ax = page->save.rax;
    ctxt->regs->dx = page->save.rdx;
    if (rdtscp)
        ctxt->regs->cx = page->save.rcx;
    return ES_OK;
}

// The port exit information of the decoded IN, OUT, INS or OUTS.
uint64_t ioio_exit_info(es_em_ctxt *ctxt) {
    insn *record = &ctxt->insn;
    const uint8_t opcode = record->opcode.bytes[0];
    const uint64_t dx_port = ctxt->regs->dx & 0xffff;
    uint64_t info;
    uint64_t port;
    // The opcode picks the direction and the source of the port: DX, or the one-byte immediate,
    // which reaches ports 0 to 255 only. OUTS reads memory through DS and says so, while INS adds
    // no segment bits.
    switch (opcode) {
        case 0x6c:
        case 0x6d:
            info = ioio_type_in | ioio_string;
            port = dx_port;
            break;
        case 0x6e:
        case 0x6f:
            info = ioio_string | ioio_segment_ds;
            port = dx_port;
            break;
        case 0xe4:
        case 0xe5:
            info = ioio_type_in;
            port = record->immediate.bytes[0];
            break;
        case 0xe6:
        case 0xe7:
            info = 0;
            port = record->immediate.bytes[0];
            break;
        case 0xec:
        case 0xed:
            info = ioio_type_in;
            port = dx_port;
            break;
        default:
            info = 0;
            port = dx_port;
            break;  // EE, EF
    }
    info |= port << ioio_port_shift;
    // An even opcode moves one byte. An odd one follows the operand size, but port I/O has no
    // 64-bit form, so anything other than 2 counts as 4 bytes: ED moves 2 bytes with a 16-bit
    // operand and 4 otherwise.
    if ((opcode & 1) == 0) {
        info |= ioio_data_8;
    } else {
        info |= record->opnd_bytes == 2 ? ioio_data_16 : ioio_data_32;
    }
    switch (record->addr_bytes) {
        case 2:
            info |= ioio_addr_16;
            break;
        case 4:
            info |= ioio_addr_32;
            break;
        case 8:
            info |= ioio_addr_64;
            break;
        default:
            break;
    }
    if (repeat_prefix_seen(record))
        info |= ioio_rep;
    return info;
}

// Relies on ioio_exit_info having set exactly one of the three size bits; the 32-bit case is what
// is left over.
uint32_t ioio_data_bytes(uint64_t info) {
    return info & ioio_data_8 ? 1 : info & ioio_data_16 ? 2 : 4;
}

// The count register as the instruction's address size reads it.
uint64_t address_size_mask(uint8_t addr_bytes) {
    return addr_bytes == 2 ? 0xffff : addr_bytes == 4 ? 0xffffffff : ~0ull;
}

void copy_element(uint8_t *to, const uint8_t *from, uint32_t size) {
    for (uint32_t i = 0; i < size; i++)
        to[i] = from[i];
}

es_result emulate_string_io(ghcb *page, es_em_ctxt *ctxt, uint64_t info) {
    pt_regs *regs = ctxt->regs;
    const uint32_t size = ioio_data_bytes(info);
    // One exchange moves at most what the shared buffer holds. If that were 508 elements, a count
    // of 1000 would move 508, leave 492 in the count register and return ES_RETRY, and the next
    // #VC would move the rest.
    const uint64_t capacity = ghcb_shared_buffer_size / size;
    const bool rep = (info & ioio_rep) != 0;
    const uint64_t count_mask = address_size_mask(ctxt->insn.addr_bytes);
    const uint64_t count = rep ? (regs->cx & count_mask) : 1;
    const uint64_t n = count < capacity ? count : capacity;
    const bool down = (regs->flags & flags_direction) != 0;
    const bool input = (info & ioio_type_in) != 0;
    // Going down changes only where each element starts; its bytes still run upwards. With base
    // 0x1000 and size 4, element 1 starts at 0xffc. In the shared buffer the elements lie upwards
    // in transfer order either way.
    auto element = [&](uint64_t base, uint64_t i) {
        return reinterpret_cast<uint8_t *>(down ? base - i * size : base + i * size);
    };

    // Output data has to be in the shared buffer before the exchange, as the host reads it from
    // there.
    if (!input) {
        for (uint64_t i = 0; i < n; i++) {
            copy_element(page->shared_buffer + i * size, element(regs->si, i), size);
        }
    }
    ghcb_set_valid(page, &page->save.sw_scratch, ghcb_bit_sw_scratch,
                   reinterpret_cast<uint64_t>(page->shared_buffer));
    // The last argument is the number of elements, not bytes.
    es_result result = ghcb_exchange(page, ctxt, svm_exit_ioio, info, n);
    if (result != ES_OK)
        return result;

    // Registers and the INS destination change only after the exchange has succeeded, so an error
    // leaves the interrupted state as it was.
    const uint64_t moved = n * size;
    if (input) {
        for (uint64_t i = 0; i < n; i++) {
            copy_element(element(regs->di, i), page->shared_buffer + i * size, size);
        }
        regs->di = down ? regs->di - moved : regs->di + moved;
    } else {
        regs->si = down ? regs->si - moved : regs->si + moved;
    }
    if (!rep)
        return ES_OK;
    const uint64_t left = count - n;
    // Only the part of RCX that the address size covers is counted down. With 16-bit addressing,
    // 0x12340005 and 5 elements moved, the result is 0x12340000.
    regs->cx = (regs->cx & ~count_mask) | left;
    // ES_RETRY leaves the instruction pointer in place, so the instruction faults again and goes
    // on from the updated registers.
    return left != 0 ? ES_RETRY : ES_OK;
}

es_result emulate_port_io(ghcb *page, es_em_ctxt *ctxt) {
    const uint64_t info = ioio_exit_info(ctxt);
    if (info & ioio_string)
        return emulate_string_io(page, ctxt, info);

    pt_regs *regs = ctxt->regs;
    // One byte gives 0xff and four give 0xffffffff. The 64-bit constant is needed because a 32-bit
    // one cannot be shifted by 32.
    const uint64_t width_mask = (1ull << (8 * ioio_data_bytes(info))) - 1;
    const bool input = (info & ioio_type_in) != 0;
    // The host is shown no more than the instruction sends: the low bytes of RAX for OUT, and zero
    // for IN.
    ghcb_set_valid(page, &page->save.rax, ghcb_bit_rax, input ? 0 : regs->ax & width_mask);
    es_result result = ghcb_exchange(page, ctxt, svm_exit_ioio, info, 0);
    if (result != ES_OK || !input)
        return result;
    if (!ghcb_is_valid(page, ghcb_bit_rax))
        return ES_VMM_ERROR;
    // IN AL and IN AX leave the rest of RAX as it was; IN EAX, a 32-bit
    // register write, clears bits 63:32.
    const uint64_t keep = width_mask == 0xffffffff ? 0 : ~width_mask;
    // With RAX at 0x1122334455667788, an IN AL answered with 0xab gives 0x11223344556677ab. Host
    // bits above the width are dropped.
    regs->ax = (regs->ax & keep) | (page->save.rax & width_mask);
    return ES_OK;
}

bool is_port_opcode(uint8_t opcode) {
    return (opcode >= 0x6c && opcode <= 0x6f) || (opcode >= 0xe4 && opcode <= 0xe7) ||
           opcode >= 0xec;
}

es_result dispatch(ghcb *page, es_em_ctxt *ctxt, uint64_t exit_code) {
    // The exit code must agree with the decoded instruction. Otherwise the handler would emulate
    // one instruction and step over another.
    const insn &record = ctxt->insn;
    const uint8_t *op = record.opcode.bytes;
    switch (exit_code) {
        case svm_exit_cpuid:
            if (record.opcode.nbytes != 2 || op[0] != 0x0f || op[1] != 0xa2)
                break;
            return emulate_cpuid(page, ctxt);
        case svm_exit_rdtsc:
            if (record.opcode.nbytes != 2 || op[0] != 0x0f || op[1] != 0x31)
                break;
            return emulate_rdtsc(page, ctxt, exit_code);
        case svm_exit_rdtscp:
            // The opcode 0F 01 is shared by several instructions, and the ModRM byte F9 is what
            // singles out RDTSCP.
            if (record.opcode.nbytes != 2 || op[0] != 0x0f || op[1] != 0x01 ||
                record.modrm.bytes[0] != 0xf9) {
                break;
            }
            return emulate_rdtsc(page, ctxt, exit_code);
        case svm_exit_ioio:
            if (record.opcode.nbytes != 1 || !is_port_opcode(op[0]))
                break;
            return emulate_port_io(page, ctxt);
        default:
            break;
    }
    return ES_UNSUPPORTED;
}

// Uses the GHCB MSR, which needs no page, so it also works when ghcb_prepare has failed.
[[noreturn]] void stage2_terminate() {
    ghcb_msr_terminate(sev_reason_set_general, sev_term_general_request);
}

}  // namespace

// The callback has no way to report an error to the table lookup, so a failed exchange ends the
// guest here, with a reason of its own. The exchange runs on the same page and context as the #VC
// being handled.
void cpuid_ghcb_or_terminate(void *context, cpuid_leaf *leaf) {
    ghcb_cpuid_context *c = static_cast<ghcb_cpuid_context *>(context);
    if (cpuid_exchange(c->page, c->ctxt, leaf->fn, leaf->subfn) != ES_OK) {
        ghcb_msr_terminate(sev_reason_set_loader, sev_term_cpuid_hypervisor);
    }
    // The page fields are 64 bits wide, and only the low halves are CPUID results.
    leaf->eax = static_cast<uint32_t>(c->page->save.rax);
    leaf->ebx = static_cast<uint32_t>(c->page->save.rbx);
    leaf->ecx = static_cast<uint32_t>(c->page->save.rcx);
    leaf->edx = static_cast<uint32_t>(c->page->save.rdx);
}

// The page is prepared on the first #VC that needs it and then reused.
extern "C" void vc_handler_ghcb(pt_regs *regs, uint64_t exit_code) {
    if (active_ghcb == 0 && !ghcb_prepare())
        stage2_terminate();
    ghcb *page = page_in_use();
    // What the previous exception left must go first: an old valid bit would make a stale field
    // count as supplied.
    page->save.sw_exit_code = 0;
    for (uint8_t &byte : page->save.valid_bitmap)
        byte = 0;

    es_em_ctxt ctxt = {};
    ctxt.regs = regs;
    const bool exception_exit =
        exit_code >= svm_exit_exception_first && exit_code <= svm_exit_exception_last;
    // Decoding must precede dispatch, which compares the opcode bytes, and it also yields the
    // length used below. Exits for exceptions are never emulated, so they skip decoding and end in
    // termination.
    if (!exception_exit && decode_faulting_instruction(&ctxt) != ES_OK)
        stage2_terminate();

    const es_result result = exception_exit ? ES_UNSUPPORTED : dispatch(page, &ctxt, exit_code);
    if (result == ES_OK) {
        // Steps past the emulated instruction, prefixes included; on ES_RETRY it must not move.
        regs->ip += ctxt.insn.length;
    } else if (result != ES_RETRY) {
        stage2_terminate();
    }
}
