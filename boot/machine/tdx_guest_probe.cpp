// FIXME: TDX guest support is not written yet. Outside a TDX guest the plain
// port instructions stay in the port table, which is what this stand-in
// leaves.
#include "boot/machine/tdx.h"

void tdx_guest_probe() {}
