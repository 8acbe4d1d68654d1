// Host builds cannot jump into a kernel core: the call is recorded for the
// test and the processor "halts" (fake_cpu's halt throws).
#include "boot/base/cpu_ops.h"
#include "boot/efistub/stub_core.h"

stub_handoff_record stub_handoff;

extern "C" void kernel_core_jump(uint64_t entry, uint64_t page) {
    stub_handoff.entered = true;
    stub_handoff.entry = entry;
    stub_handoff.page = page;
    cpu_halt_forever();
}
