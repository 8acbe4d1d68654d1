// Little-endian loads of words from bytes at any alignment: the records the
// loader reads from firmware, boot loaders and the kernel core's file promise
// no alignment of their fields. The phys_ forms read at a physical address.
#pragma once

#include <stdint.h>

#include "boot/base/phys.h"

[[nodiscard]] inline uint16_t load_u16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

[[nodiscard]] inline uint32_t load_u32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

[[nodiscard]] inline uint64_t load_u64(const uint8_t *p) {
    return static_cast<uint64_t>(load_u32(p)) | (static_cast<uint64_t>(load_u32(p + 4)) << 32);
}

[[nodiscard]] inline uint32_t phys_load_u32(uint64_t address) {
    return load_u32(phys_as<const uint8_t>(address));
}

[[nodiscard]] inline uint64_t phys_load_u64(uint64_t address) {
    return load_u64(phys_as<const uint8_t>(address));
}
