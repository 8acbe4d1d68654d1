// FIXME: the "efifb:" request parser is not written yet; nothing reads a
// request until the graphics set-up lands, so ignoring it changes nothing.
#include "boot/efistub/stub_steps.h"

void efifb_spec_reader(const char *) {}
