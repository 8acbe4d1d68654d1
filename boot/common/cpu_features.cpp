#include "boot/common/cpu_features.h"

#include "boot/base/cpu_ops.h"
#include "boot/base/phys.h"
#include "boot/common/boot_params.h"
#include "boot/common/port_access.h"

cpu_feature_words cpuid_snapshot;

namespace {

constexpr uint64_t cr0_emulation = uint64_t{1} << 2;      // EM [SDM vol3 §2.5]
constexpr uint64_t cr0_task_switched = uint64_t{1} << 3;  // TS

// FNINIT leaves the status word 0 and the control word 0x037f; a missing FPU
// stores nothing, so the pre-set 0xffff stays [SDM vol1 §8.1].
void probe_fpu() {
    uint64_t cr0 = cpu_read_cr0();
    if ((cr0 & (cr0_emulation | cr0_task_switched)) != 0) {
        cpu_write_cr0(cr0 & ~(cr0_emulation | cr0_task_switched));
    }
    uint16_t status = 0xffff;
    uint16_t control = 0xffff;
    cpu_fpu_probe(&status, &control);
    if (status == 0 && (control & 0x103f) == 0x3f) {
        cpuid_snapshot.words[cpuid_word_leaf1_edx] |= 1;
    }
}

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
    if (cpuid_snapshot.gathered != 0) {
        return;
    }
    cpuid_snapshot.gathered = 1;
    probe_fpu();

    cpuid_regs leaf0 = cpu_cpuid(0, 0);
    uint32_t max_leaf = leaf0.eax;
    cpuid_snapshot.vendor[0] = leaf0.ebx;
    cpuid_snapshot.vendor[1] = leaf0.edx;
    cpuid_snapshot.vendor[2] = leaf0.ecx;

    // A highest leaf above 0xffff is not a real answer.
    if (max_leaf >= 1 && max_leaf <= 0xffff) {
        cpuid_regs leaf1 = cpu_cpuid(1, 0);
        cpuid_snapshot.words[cpuid_word_leaf1_ecx] = leaf1.ecx;
        cpuid_snapshot.words[cpuid_word_leaf1_edx] = leaf1.edx;
        int32_t family = static_cast<int32_t>((leaf1.eax >> 8) & 0xf);
        int32_t model = static_cast<int32_t>((leaf1.eax >> 4) & 0xf);
        if (family >= 6) {
            model |= static_cast<int32_t>((leaf1.eax >> 12) & 0xf0);
        }
        cpuid_snapshot.family = family;
        cpuid_snapshot.level = family;
        cpuid_snapshot.model = model;
    }
    if (max_leaf >= 7) {
        cpuid_snapshot.words[cpuid_word_leaf7_ecx] = cpu_cpuid(7, 0).ecx;
    }

    uint32_t max_extended = cpu_cpuid(0x80000000, 0).eax;
    if (max_extended >= 0x80000001 && max_extended <= 0x8000ffff) {
        cpuid_regs ext1 = cpu_cpuid(0x80000001, 0);
        cpuid_snapshot.words[cpuid_word_ext1_ecx] = ext1.ecx;
        cpuid_snapshot.words[cpuid_word_ext1_edx] = ext1.edx;
    }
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
