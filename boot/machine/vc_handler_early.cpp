// FIXME: the stage-1 #VC handler is not written yet. Outside an SEV-ES guest no
// #VC is ever raised, and the gate that leads here is installed only inside one.
#include "boot/machine/sev.h"

extern "C" void vc_handler_early(pt_regs *, uint64_t) {}
