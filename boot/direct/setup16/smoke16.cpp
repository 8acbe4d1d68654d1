// Smoke object for the 16-bit role until the setup program lands.
#include <stdint.h>

uint16_t setup16_smoke_sum(const uint8_t *bytes, uint16_t count) {
    uint16_t sum = 0;
    for (uint16_t i = 0; i < count; i++) sum = static_cast<uint16_t>(sum + bytes[i]);
    return sum;
}
