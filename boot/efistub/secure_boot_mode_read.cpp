// FIXME: the Secure Boot variables are not read yet. Without a "SecureBoot"
// variable the state is "disabled".
#include "boot/efistub/stub_steps.h"

uint8_t secure_boot_mode_read() {
    return secure_boot_disabled;
}
