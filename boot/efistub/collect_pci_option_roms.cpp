// FIXME: PCI option ROMs are not collected yet: as on firmware without
// PCI I/O handles, no record is chained.
#include "boot/efistub/stub_steps.h"

void collect_pci_option_roms(boot_params *) {}
