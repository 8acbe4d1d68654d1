// FIXME: unaccepted ranges are not recorded or accepted yet; outside a
// confidential-computing guest the firmware lists none.
#include "boot/efistub/stub_steps.h"

void acceptance_map_record(uint64_t, uint64_t) {}
