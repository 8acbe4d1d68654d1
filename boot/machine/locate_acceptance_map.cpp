// FIXME: the unaccepted-memory table is not looked for yet. Without one
// nothing is marked unaccepted, so nothing is accepted.
#include "boot/machine/memory_acceptance.h"

bool locate_acceptance_map() {
    return false;
}
