// The emulation context of one #VC exception: the interrupted registers, the
// decoded instruction and the exception to forward when the hypervisor
// reports one [APM vol2 §15.35].
// The stage-2 #VC handler builds one on its stack for each exception.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot/machine/insn.h"

struct pt_regs;

enum es_result : uint32_t {
    ES_OK = 0,
    ES_UNSUPPORTED = 1,
    ES_VMM_ERROR = 2,
    ES_DECODE_FAILED = 3,
    ES_EXCEPTION = 4,
    ES_RETRY = 5,
};

struct es_fault_info {
    uint64_t vector;
    uint64_t error_code;
    uint64_t cr2;
};

struct es_em_ctxt {
    pt_regs *regs;
    insn insn;
    es_fault_info fi;
};
static_assert(sizeof(es_em_ctxt) == 144);
static_assert(offsetof(es_em_ctxt, insn) == 8);
static_assert(offsetof(es_em_ctxt, fi) == 120);

// Copies up to 15 bytes from the interrupted instruction pointer and decodes
// them as 64-bit code into ctxt->insn: ES_OK, or ES_DECODE_FAILED. Bytes of
// the next page are read only when the instruction runs on into it.
[[nodiscard]] es_result decode_faulting_instruction(es_em_ctxt *ctxt);
