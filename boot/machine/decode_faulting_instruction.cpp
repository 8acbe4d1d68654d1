#include "boot/machine/es_context.h"
#include "boot/machine/exceptions.h"

es_result decode_faulting_instruction(es_em_ctxt *ctxt) {
    // A local copy, so that the decode reads each instruction byte once.
    uint8_t buffer[insn_max_length];
    const volatile uint8_t *ip = reinterpret_cast<const uint8_t *>(ctxt->regs->ip);
    for (uint32_t i = 0; i < insn_max_length; i++)
        buffer[i] = ip[i];
    int status = run_instruction_decoder(&ctxt->insn, buffer, sizeof buffer, INSN_MODE_64);
    return status == 0 ? ES_OK : ES_DECODE_FAILED;
}
