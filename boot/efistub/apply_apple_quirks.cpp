// FIXME: the Apple quirks are not written yet: what happens on firmware
// whose vendor is not "Apple".
#include "boot/efistub/stub_steps.h"

void apply_apple_quirks(boot_params *) {}
