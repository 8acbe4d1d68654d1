// The SRAT walk of the direct road: from the RSDP through the XSDT or RSDT
// to the SRAT, recording the memory it does not mark hot-pluggable
// [ACPI 6.5 §5.2.5, §5.2.7, §5.2.8, §5.2.16].
#include "boot/direct/acpi_srat.h"

#include "boot/base/phys.h"
#include "boot/common/boot_params.h"
#include "boot/common/byte_loads.h"
#include "boot/common/console.h"
#include "boot/common/memory.h"
#include "boot/common/options.h"

mem_span immovable_ranges[immovable_capacity];
int32_t immovable_count;

namespace {

// RSDP fields.
constexpr uint64_t rsdp_revision = 15;
constexpr uint64_t rsdp_rsdt_address = 16;
constexpr uint64_t rsdp_xsdt_address = 24;

// System description table header.
constexpr uint64_t table_length = 4;
constexpr uint32_t table_header_size = 36;
constexpr uint32_t srat_signature = 0x54415253;  // "SRAT"

// SRAT entries start after the header and 12 reserved bytes; each begins
// with its type and length.
constexpr uint32_t srat_entries_offset = 48;
constexpr uint8_t srat_memory_affinity = 1;
constexpr uint32_t memory_affinity_length = 40;
constexpr uint64_t memory_affinity_base = 8;
constexpr uint64_t memory_affinity_size = 16;
constexpr uint64_t memory_affinity_flags = 28;
constexpr uint32_t memory_hot_pluggable = 1u << 1;

// Buffers of the option values: "acpi" is compared whole, "acpi_rsdp" holds
// at most 18 characters ("0x" and 16 digits).
constexpr int32_t acpi_value_buffer = 10;
constexpr int32_t acpi_rsdp_value_buffer = 19;

bool acpi_option_is(const char *word, int32_t word_length) {
    char value[acpi_value_buffer];
    return option_value_lookup("acpi", value, sizeof value) == word_length &&
           bytes_differ(value, word, static_cast<uint64_t>(word_length) + 1) == 0;
}

uint64_t rsdp_address() {
    char value[acpi_rsdp_value_buffer];
    const int32_t length = option_value_lookup("acpi_rsdp", value, sizeof value);
    if (length >= acpi_rsdp_value_buffer) {
        print_warning("acpi_rsdp= value too long; ignoring");
    } else if (length >= 0) {
        uint64_t address = 0;
        if (parse_ulong_strict(value, 16, &address) == 0 && address != 0) {
            return address;
        }
    }
    return phys_as<const boot_params>(active_boot_params)->acpi_rsdp_addr;
}

// The SRAT named by the root table, or 0.
uint64_t find_srat(uint64_t rsdp) {
    const uint8_t revision = *phys_as<const uint8_t>(rsdp + rsdp_revision);
    const uint64_t xsdt = phys_load_u64(rsdp + rsdp_xsdt_address);
    uint64_t root;
    uint32_t entry_size;
    if (!acpi_option_is("rsdt", 4) && xsdt != 0 && revision > 1) {
        root = xsdt;
        entry_size = 8;
    } else {
        root = phys_load_u32(rsdp + rsdp_rsdt_address);
        entry_size = 4;
    }
    if (root == 0) {
        return 0;
    }
    const uint32_t length = phys_load_u32(root + table_length);
    if (length < table_header_size + entry_size) {
        return 0;
    }
    const uint32_t count = (length - table_header_size) / entry_size;
    for (uint32_t i = 0; i < count; i++) {
        const uint64_t at = root + table_header_size + uint64_t{i} * entry_size;
        const uint64_t table = entry_size == 8 ? phys_load_u64(at) : phys_load_u32(at);
        if (table != 0 && phys_load_u32(table) == srat_signature) {
            return table;
        }
    }
    return 0;
}

}  // namespace

int32_t scan_srat_immovable() {
    if (acpi_option_is("off", 3)) {
        return 0;
    }
    const uint64_t rsdp = rsdp_address();
    if (rsdp == 0) {
        return 0;
    }
    const uint64_t srat = find_srat(rsdp);
    if (srat == 0) {
        return 0;
    }
    const uint32_t length = phys_load_u32(srat + table_length);
    int32_t written = 0;
    uint32_t offset = srat_entries_offset;
    while (uint64_t{offset} + 2 < length) {
        const uint8_t *entry = phys_as<const uint8_t>(srat + offset);
        const uint8_t type = entry[0];
        const uint8_t entry_length = entry[1];
        if (entry_length == 0) {
            return 0;
        }
        // An entry shorter than its kind, or one that runs past the table,
        // ends the walk: nothing beyond the table is read.
        const uint32_t minimum = type == srat_memory_affinity ? memory_affinity_length : 2;
        if (entry_length < minimum || uint64_t{offset} + entry_length > length) {
            break;
        }
        if (type == srat_memory_affinity) {
            const uint64_t base = phys_load_u64(srat + offset + memory_affinity_base);
            const uint64_t size = phys_load_u64(srat + offset + memory_affinity_size);
            const uint32_t flags = phys_load_u32(srat + offset + memory_affinity_flags);
            // A range whose end wraps is no range at all.
            if (!(flags & memory_hot_pluggable) && size != 0 && base + size >= base) {
                immovable_ranges[written++] = {base, size};
                if (written == int32_t{immovable_capacity}) {
                    return 0;
                }
            }
        }
        offset += entry_length;
    }
    return written;
}
