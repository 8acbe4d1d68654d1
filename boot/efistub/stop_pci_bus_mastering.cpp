// FIXME: the bus-master stop is not written yet: as on firmware without PCI
// I/O handles, no device is touched.
#include "boot/efistub/stub_steps.h"

void stop_pci_bus_mastering() {}
