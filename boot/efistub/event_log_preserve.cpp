// FIXME: the event-log copy is not written yet. Without a measurement
// protocol there is no log and no table, silently.
#include "boot/efistub/stub_steps.h"

void event_log_preserve() {}
