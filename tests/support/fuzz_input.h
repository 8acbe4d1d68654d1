// A fuzz input read a value at a time, little-endian. Bytes past its end read
// as 0, so every input is some valid description.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct fuzz_input {
    const uint8_t *data;
    size_t size;
    size_t at = 0;

    uint8_t byte() { return at < size ? data[at++] : 0; }
    uint32_t u16() {
        uint32_t low = byte();
        return low | uint32_t{byte()} << 8;
    }
    uint32_t u32() {
        uint32_t low = u16();
        return low | u16() << 16;
    }
    uint64_t u64() {
        uint64_t low = u32();
        return low | uint64_t{u32()} << 32;
    }
};
