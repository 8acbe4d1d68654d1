// FIXME: the memory-acceptance protocol is not called yet: what happens
// when the firmware has none (silence).
#include "boot/efistub/stub_steps.h"

void announce_unaccepted_support() {}
