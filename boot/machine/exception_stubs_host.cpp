// Host builds never take exceptions through the loader's table: the stubs
// exist only so that the gates have addresses to hold.
#include "boot/machine/exceptions.h"

void pf_entry() {}
void nmi_entry() {}
void vc_entry_early() {}
void vc_entry() {}
