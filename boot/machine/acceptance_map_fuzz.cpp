// Accepts a range through an unaccepted-memory table built from arbitrary
// input, as the direct road does with the firmware's table. The table sits
// in a heap block of exactly its header and bitmap, so AddressSanitizer sees
// any access past the bitmap's last byte. Unless the machine halts (no TDX
// guest, or units the TDX module cannot accept), afterwards every unit the
// range touches inside the coverage is clear, every other bit is as it was,
// and the TDX module accepted exactly the units that were marked.
//
// Input: unit_size (u32), phys_base (u64), range start (u64), range size
// (u64), a flags byte (bit 0: the processor is a TDX guest), then at most 64
// bitmap bytes.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "boot/machine/acceptance_map.h"
#include "boot/machine/memory_acceptance.h"
#include "tests/fakes/cpu/fake_cpu.h"
#include "tests/fakes/fake_tdx_module.h"

namespace {

constexpr size_t header_bytes = 4 + 8 + 8 + 8 + 1;
constexpr size_t max_bitmap_bytes = 64;
constexpr uint64_t max_coverage = uint64_t{1} << 30;

template <typename T>
T take(const uint8_t *&data) {
    T value;
    memcpy(&value, data, sizeof value);
    data += sizeof value;
    return value;
}

bool bit(const uint8_t *bitmap, uint64_t i) {
    return (bitmap[i / 8] >> (i % 8)) & 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < header_bytes) {
        return 0;
    }
    const uint8_t *in = data;
    const uint32_t unit = take<uint32_t>(in);
    const uint64_t base = take<uint64_t>(in);
    const uint64_t start = take<uint64_t>(in);
    const uint64_t length = take<uint64_t>(in);
    const uint8_t flags = take<uint8_t>(in);
    size_t bitmap_bytes = size - header_bytes;
    if (bitmap_bytes > max_bitmap_bytes) {
        bitmap_bytes = max_bitmap_bytes;
    }
    if (start + length < start) {
        return 0;  // the road's own destination never wraps
    }

    std::vector<uint8_t> storage(sizeof(efi_unaccepted_memory) + bitmap_bytes);
    const efi_unaccepted_memory header = {unaccepted_memory_version, unit, base, bitmap_bytes};
    memcpy(storage.data(), &header, sizeof header);
    memcpy(storage.data() + sizeof header, in, bitmap_bytes);
    const std::vector<uint8_t> before(in, in + bitmap_bytes);
    const uint64_t table = reinterpret_cast<uint64_t>(storage.data());
    const uint8_t *bitmap = storage.data() + sizeof header;
    // What locate_acceptance_map refuses never reaches the acceptance.
    const uint64_t coverage = acceptance_map_coverage(table);
    if (unit == 0 || (bitmap_bytes != 0 && coverage == 0)) {
        return 0;
    }
    // The fake module accepts page by page: more than 1 GiB of coverage only
    // makes runs slow.
    if (coverage > max_coverage) {
        return 0;
    }

    fake_cpu_reset();
    fake_tdx_reset();
    if (flags & 1) {
        fake_cpu_become_tdx_guest();
    }
    tdx_probe_done = 0;
    acceptance_map = table;
    bool halted = false;
    try {
        accept_pending_range(start, length);
    } catch (const fake_halt &) {
        halted = true;
    }
    acceptance_map = 0;
    if (halted) {
        return 0;
    }

    const uint64_t end = start + length;
    const uint64_t bits = bitmap_bytes * 8;
    for (uint64_t i = 0; i < bits; i++) {
        const uint64_t unit_start = base + i * unit;
        const bool touched = start < unit_start + unit && unit_start < end;
        const bool was = bit(before.data(), i);
        if (bit(bitmap, i) != (touched ? false : was)) {
            abort();
        }
        if (touched && was && !fake_tdx_accepted(unit_start, unit_start + unit)) {
            abort();
        }
    }
    // Nothing outside the marked units the range touches was accepted.
    for (const auto &r : fake_tdx().accepted_ranges) {
        if (r.first < base || r.second > base + coverage) {
            abort();
        }
        for (uint64_t i = (r.first - base) / unit; i * unit < r.second - base; i++) {
            const uint64_t unit_start = base + i * unit;
            if (!bit(before.data(), i) || !(start < unit_start + unit && unit_start < end)) {
                abort();
            }
        }
    }
    return 0;
}
