/*
 * Finds the firmware's unaccepted-memory table and accepts, on demand, the memory its bitmap still
 * marks as pending. locate_acceptance_map checks the table and stores its address in
 * acceptance_map; until that is set, accept_pending_range returns without doing anything.
 * Afterwards accept_pending_range turns an address range into unit numbers counted from the
 * table's base, accepts each run of set bits and clears it. The bit routines work on plain byte
 * arrays and know nothing of the table.
 */
#include "boot/machine/acceptance_map.h"

#include "boot/base/phys.h"
#include "boot/common/boot_params.h"
#include "boot/common/console.h"
#include "boot/common/firmware_info.h"
#include "boot/machine/memory_acceptance.h"

uint64_t acceptance_map;

namespace {

enum class bit_value : uint8_t { clear, set };

// Returns the index of the first wanted bit at or after first, or bit_count if there is none.
uint64_t scan_for(const uint8_t *bitmap, uint64_t bit_count, uint64_t first, bit_value wanted) {
    if (first >= bit_count) {
        return bit_count;
    }
    // Looking for a clear bit is looking for a set bit of the inverted byte.
    const uint8_t invert = wanted == bit_value::set ? 0x00 : 0xff;
    const uint64_t last_byte = (bit_count - 1) / 8;
    uint64_t byte = first / 8;
    // Drops the bits below first: for first = 10, byte 1 is masked with 0xfc.
    uint32_t bits = static_cast<uint8_t>((bitmap[byte] ^ invert) & (0xffu << (first % 8)));
    while (bits == 0) {
        // Checked before advancing, so no byte past the bitmap's last one is read.
        if (byte == last_byte) {
            return bit_count;
        }
        byte++;
        bits = static_cast<uint8_t>(bitmap[byte] ^ invert);
    }
    const uint64_t found = byte * 8 + static_cast<uint64_t>(__builtin_ctz(bits));
    // The last byte can hold bits beyond bit_count: with a count of 10, a hit at 12 means none was
    // found.
    return found < bit_count ? found : bit_count;
}

void bits_update(uint8_t *bitmap, uint64_t first, uint64_t count, bit_value value) {
    const uint64_t end = first + count;
    while (first < end) {
        const uint64_t byte = first / 8;
        const uint64_t low = first % 8;
        const uint64_t high = end - byte * 8 >= 8 ? 8 : end - byte * 8;
        // For first = 6 and count = 5 the masks are 0xc0 in byte 0 and 0x07 in byte 1.
        const uint8_t mask = static_cast<uint8_t>((0xffu << low) & (0xffu >> (8 - high)));
        if (value == bit_value::set) {
            bitmap[byte] = static_cast<uint8_t>(bitmap[byte] | mask);
        } else {
            bitmap[byte] = static_cast<uint8_t>(bitmap[byte] & ~mask);
        }
        first = (byte + 1) * 8;
    }
}

uint8_t *bitmap_of(uint64_t table) {
    return phys_as<uint8_t>(table + sizeof(efi_unaccepted_memory));
}

}  // namespace

uint64_t scan_for_one_bit(const uint8_t *bitmap, uint64_t bit_count, uint64_t first) {
    return scan_for(bitmap, bit_count, first, bit_value::set);
}

uint64_t scan_for_zero_bit(const uint8_t *bitmap, uint64_t bit_count, uint64_t first) {
    return scan_for(bitmap, bit_count, first, bit_value::clear);
}

void bits_clear_range(uint8_t *bitmap, uint64_t first, uint64_t count) {
    bits_update(bitmap, first, count, bit_value::clear);
}

void bits_set_range(uint8_t *bitmap, uint64_t first, uint64_t count) {
    bits_update(bitmap, first, count, bit_value::set);
}

// Gives 0 for an empty table as well as for one whose numbers overflow, so callers that care must
// look at size too.
uint64_t acceptance_map_coverage(uint64_t table) {
    const efi_unaccepted_memory *t = phys_as<const efi_unaccepted_memory>(table);
    uint64_t coverage = 0;
    uint64_t ignored = 0;
    if (__builtin_mul_overflow(t->size, uint64_t{8} * t->unit_size, &coverage) ||
        __builtin_add_overflow(t->phys_base, coverage, &ignored) ||
        __builtin_add_overflow(table + sizeof(efi_unaccepted_memory), t->size, &ignored)) {
        return 0;
    }
    return coverage;
}

bool locate_acceptance_map() {
    const boot_params *page = phys_as<const boot_params>(active_boot_params);
    if (efi_info_fw_kind(page) == efi_fw_kind_none) {
        return false;
    }
    uint64_t array = 0;
    uint32_t count = 0;
    if (efi_info_config_tables(page, &array, &count) != 0) {
        print_warning(message_config_table_missing);
        return false;
    }
    const uint64_t table = efi_info_table_find(page, array, count, unaccepted_memory_table_guid);
    if (table == 0) {
        return false;
    }
    const efi_unaccepted_memory *t = phys_as<const efi_unaccepted_memory>(table);
    if (t->version != unaccepted_memory_version) {
        fatal_halt(message_unknown_table_version);
    }
    // A unit size of 0 would divide by zero below; a table whose numbers
    // wrap past 2^64 describes memory and bitmap bytes that cannot exist.
    if (t->unit_size == 0) {
        fatal_halt(message_table_unit_zero);
    }
    // An empty bitmap is allowed; its coverage of 0 is not an overflow.
    if (t->size != 0 && acceptance_map_coverage(table) == 0) {
        fatal_halt(message_table_too_large);
    }
    acceptance_map = table;
    return true;
}

void accept_pending_range(uint64_t start, uint64_t size) {
    if (acceptance_map == 0) {
        return;
    }
    const efi_unaccepted_memory *t = phys_as<const efi_unaccepted_memory>(acceptance_map);
    const uint64_t unit = t->unit_size;
    const uint64_t base = t->phys_base;
    const uint64_t end = start + size;
    if (unit == 0 || end < base) {
        return;
    }
    // A range starting below the base is cut to begin at unit 0.
    const uint64_t relative_start = start > base ? start - base : 0;
    const uint64_t coverage = acceptance_map_coverage(acceptance_map);
    const uint64_t relative_end = end - base < coverage ? end - base : coverage;
    // Every unit the range touches, as far as the table reaches.
    uint64_t first = relative_start / unit;
    // Rounded up: 3 MiB to 5 MiB above the base touches 2 MiB units 1 and 2, so the limit is 3.
    // Coverage is a whole number of units, so the limit stays within the bitmap.
    const uint64_t limit = relative_end / unit + (relative_end % unit != 0 ? 1 : 0);
    uint8_t *bitmap = bitmap_of(acceptance_map);
    for (;;) {
        const uint64_t run_start = scan_for_one_bit(bitmap, limit, first);
        if (run_start >= limit) {
            return;
        }
        const uint64_t run_end = scan_for_zero_bit(bitmap, limit, run_start + 1);
        // Whole units are accepted, even beyond the requested range, because one bit stands for
        // all of its unit. The bits are cleared only afterwards, so they never claim acceptance
        // early.
        memory_acceptance_dispatch(base + run_start * unit, base + run_end * unit);
        bits_clear_range(bitmap, run_start, run_end - run_start);
        // run_end is either a clear bit or the limit, so it needs no second look.
        first = run_end + 1;
    }
}
