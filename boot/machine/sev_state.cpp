// The SEV state the start-up code, the identity tables and the paging switches
// read. Written by the 64-bit entry before the self-copy: initialised data.
#include "boot/machine/loader_data.h"
#include "boot/machine/sev.h"

uint64_t guest_encryption_status LOADER_INIT_DATA = 0;
uint64_t encryption_bit_mask LOADER_INIT_DATA = 0;
