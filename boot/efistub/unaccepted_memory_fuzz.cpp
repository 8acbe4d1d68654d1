// Records unaccepted ranges into a firmware's unaccepted-memory table built
// from arbitrary input, as exit_boot does with the final memory map. The
// table sits in a heap block of exactly its header and bitmap, so
// AddressSanitizer sees any access past the bitmap's last byte. After each
// range that does not halt, every byte of it is either accepted by the TDX
// module or inside a marked unit, nothing outside it was accepted, and only
// units wholly inside it and inside the coverage were newly marked.
//
// Input: unit_size (u32), phys_base (u64), a count byte (ranges, at most
// 4), the ranges as (start, length) u64 pairs (page-aligned as a memory map
// gives them; lengths cut to 64 MiB), then at most 64 bitmap bytes.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "boot/efistub/unaccepted_memory.h"
#include "boot/machine/acceptance_map.h"
#include "boot/machine/memory_acceptance.h"
#include "tests/fakes/cpu/fake_cpu.h"
#include "tests/fakes/fake_tdx_module.h"
#include "tests/fakes/firmware/fake_firmware.h"

namespace {

constexpr size_t max_ranges = 4;
constexpr size_t max_bitmap_bytes = 64;
constexpr uint64_t max_length = uint64_t{1} << 26;
constexpr uint64_t page_mask = ~uint64_t{0xfff};

template <typename T>
bool take(const uint8_t *&data, const uint8_t *end, T *value) {
    if (static_cast<size_t>(end - data) < sizeof *value) {
        return false;
    }
    memcpy(value, data, sizeof *value);
    data += sizeof *value;
    return true;
}

bool bit(const uint8_t *bitmap, uint64_t i) {
    return (bitmap[i / 8] >> (i % 8)) & 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const uint8_t *in = data;
    const uint8_t *input_end = data + size;
    uint32_t unit = 0;
    uint64_t base = 0;
    uint8_t count = 0;
    if (!take(in, input_end, &unit) || !take(in, input_end, &base) ||
        !take(in, input_end, &count)) {
        return 0;
    }
    struct range {
        uint64_t start, end;
    };
    std::vector<range> ranges;
    for (size_t i = 0; i < count % (max_ranges + 1); i++) {
        uint64_t start = 0;
        uint64_t length = 0;
        if (!take(in, input_end, &start) || !take(in, input_end, &length)) {
            return 0;
        }
        start &= page_mask;
        length = (length % max_length) & page_mask;
        if (start + length < start) {
            return 0;
        }
        ranges.push_back({start, start + length});
    }
    const size_t bitmap_bytes = static_cast<size_t>(
        input_end - in < static_cast<ptrdiff_t>(max_bitmap_bytes) ? input_end - in
                                                                  : max_bitmap_bytes);
    std::vector<uint8_t> storage(sizeof(efi_unaccepted_memory) + bitmap_bytes);
    const efi_unaccepted_memory header = {unaccepted_memory_version, unit, base, bitmap_bytes};
    memcpy(storage.data(), &header, sizeof header);
    memcpy(storage.data() + sizeof header, in, bitmap_bytes);
    const uint8_t *bitmap = storage.data() + sizeof header;
    const uint64_t table = reinterpret_cast<uint64_t>(storage.data());

    fake_fw_reset();
    fake_cpu_reset();
    fake_tdx_reset();
    fake_cpu_become_tdx_guest();
    tdx_probe_done = 0;
    acceptance_map = 0;
    fake_fw_add_config_table(unaccepted_memory_table_guid, table);
    if (acceptance_map_build(0, 0) != EFI_SUCCESS) {
        acceptance_map = 0;
        return 0;
    }
    const uint64_t covered_end = base + acceptance_map_coverage(table);

    for (const range &r : ranges) {
        const std::vector<uint8_t> before(bitmap, bitmap + bitmap_bytes);
        const size_t accepted_before = fake_tdx().accepted_ranges.size();
        try {
            acceptance_map_record(r.start, r.end);
        } catch (const fake_halt &) {
            break;
        }
        // Newly accepted memory lies inside the range.
        for (size_t k = accepted_before; k < fake_tdx().accepted_ranges.size(); k++) {
            const auto &a = fake_tdx().accepted_ranges[k];
            if (a.first < r.start || a.second > r.end) {
                abort();
            }
        }
        // Newly marked units lie wholly inside the range and the coverage.
        for (uint64_t i = 0; i < bitmap_bytes * 8; i++) {
            if (bit(bitmap, i) && !bit(before.data(), i)) {
                const uint64_t unit_start = base + i * unit;
                if (unit_start < r.start || unit_start + unit > r.end ||
                    unit_start + unit > covered_end) {
                    abort();
                }
            }
        }
        // Every page of the range is accepted or marked.
        for (uint64_t page = r.start; page < r.end; page += 0x1000) {
            bool marked = false;
            if (page >= base && page < covered_end) {
                const uint64_t i = (page - base) / unit;
                marked = bit(bitmap, i);
            }
            if (!marked && !fake_tdx_accepted(page, page + 0x1000)) {
                abort();
            }
        }
    }
    acceptance_map = 0;
    return 0;
}
