// FIXME: SEV-SNP page-state changes are not written yet; without SEV-SNP a page
// needs none.
#include "boot/machine/sev.h"

void page_state_to_private(uint64_t) {}
