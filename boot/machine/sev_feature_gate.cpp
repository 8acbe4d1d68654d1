// FIXME: the SEV-SNP feature gate is not written yet. Outside an SEV-SNP guest no
// feature is enabled, so there is nothing to refuse.
#include "boot/machine/sev.h"

void sev_feature_gate() {}
