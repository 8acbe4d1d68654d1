#include "boot/machine/es_context.h"
#include "boot/machine/exceptions.h"

es_result decode_faulting_instruction(es_em_ctxt *ctxt) {
    // A local copy, so that the decode reads each instruction byte once. The
    // bytes up to the end of the instruction's page come first; the next
    // page, which may be unmapped, is read only when the instruction goes on
    // into it.
    uint8_t buffer[insn_max_length];
    const uint64_t address = ctxt->regs->ip;
    const volatile uint8_t *ip = reinterpret_cast<const uint8_t *>(address);
    const uint64_t to_page_end = 0x1000 - (address & 0xfff);
    uint32_t have =
        to_page_end < insn_max_length ? static_cast<uint32_t>(to_page_end) : insn_max_length;
    for (uint32_t i = 0; i < have; i++)
        buffer[i] = ip[i];
    int status = run_instruction_decoder(&ctxt->insn, buffer, have, INSN_MODE_64);
    if (status == insn_no_data && have < insn_max_length) {
        for (uint32_t i = have; i < insn_max_length; i++)
            buffer[i] = ip[i];
        status = run_instruction_decoder(&ctxt->insn, buffer, insn_max_length, INSN_MODE_64);
    }
    return status == 0 ? ES_OK : ES_DECODE_FAILED;
}
