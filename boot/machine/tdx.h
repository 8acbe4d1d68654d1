// Intel TDX guest support as the loader sees it.
#pragma once

// Replaces the port-access table's entries in an Intel TDX guest.
void tdx_guest_probe();
