#include "boot/common/cpu_features.h"

#include "boot/base/cpu_ops.h"
#include "boot/base/phys.h"
#include "boot/common/boot_params.h"
#include "boot/common/port_access.h"

cpu_feature_words cpuid_snapshot;

namespace {

struct loader_cpu {
    static void cpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]) {
        cpuid_query(leaf, subleaf, &regs[0], &regs[1], &regs[2], &regs[3]);
    }
    static uint64_t read_cr0() { return cpu_read_cr0(); }
    static void write_cr0(uint64_t value) { cpu_write_cr0(value); }
    static void fpu_probe(uint16_t *status_word, uint16_t *control_word) {
        cpu_fpu_probe(status_word, control_word);
    }
};

// The i8254 read-back command 0xc2 latches both the count and the status of
// counter 0; status bit 6 (null count) stays set until a newly written count
// has been loaded, and until then the latched count means nothing.
constexpr uint16_t pit_command_port = 0x43;
constexpr uint16_t pit_counter0_port = 0x40;
constexpr uint8_t pit_readback_counter0 = 0xc2;
constexpr uint8_t pit_status_null_count = 0x40;

uint64_t read_i8254_count() {
    uint8_t status;
    uint8_t low;
    uint8_t high;
    do {
        port_access_write_byte(pit_readback_counter0, pit_command_port);
        status = port_access_read_byte(pit_counter0_port);
        low = port_access_read_byte(pit_counter0_port);
        high = port_access_read_byte(pit_counter0_port);
    } while ((status & pit_status_null_count) != 0);
    return uint64_t{high} * 256 + low;
}

constexpr int rdrand_attempts = 10;

}  // namespace

void cpuid_query(uint32_t leaf, uint32_t subleaf, uint32_t *eax, uint32_t *ebx, uint32_t *ecx,
                 uint32_t *edx) {
    cpuid_regs r = cpu_cpuid(leaf, subleaf);
    *eax = r.eax;
    *ebx = r.ebx;
    *ecx = r.ecx;
    *edx = r.edx;
}

void gather_cpuid_bits() {
    gather_cpuid_words<loader_cpu>(cpuid_snapshot);
}

bool cpuid_bit_present(uint32_t bit) {
    gather_cpuid_bits();
    if (bit / 32 >= cpuid_word_count) {
        return false;
    }
    return ((cpuid_snapshot.words[bit / 32] >> (bit % 32)) & 1) != 0;
}

uint64_t random_placement_value(const char *) {
    typedef uint64_t __attribute__((aligned(1), may_alias)) unaligned_u64;
    const unaligned_u64 *page = phys_as<const unaligned_u64>(active_boot_params);

    uint64_t h = 0x5a8f54e400ce731b;
    for (uint32_t i = 0; i < boot_params_page_size / 8; i++) {
        h = ((h << 57) | (h >> 7)) ^ page[i];
    }

    bool have_rdrand_value = false;
    if (cpuid_bit_present(cpu_feature_rdrand)) {
        for (int attempt = 0; attempt < rdrand_attempts; attempt++) {
            uint64_t value;
            if (cpu_rdrand64(&value)) {
                h ^= value;
                have_rdrand_value = true;
                break;
            }
        }
    }

    if (cpuid_bit_present(cpu_feature_tsc)) {
        h ^= cpu_rdtsc();
    } else if (!have_rdrand_value && port_access_bytes_available()) {
        // Last resort, and only where the port table is filled: on the UEFI
        // road it is empty and an empty entry must never be called.
        h ^= read_i8254_count();
    }

    // Fold the full 128-bit product so that every input bit reaches the
    // whole result.
    unsigned __int128 product = static_cast<unsigned __int128>(h) * 0x5d6008cbf3848dd3;
    return static_cast<uint64_t>(product) + static_cast<uint64_t>(product >> 64);
}
