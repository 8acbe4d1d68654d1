// The setup program's CPU requirement check: long mode and the capability
// bits the kernel core needs, with the fix-ups that bring back a bit some
// processors hide, and the report of what is missing.
#include "boot/base/string_routines.h"
#include "boot/direct/setup16/machine16.h"
#include "boot/direct/setup16/setup16.h"

cpu_feature_words cpuid_snapshot;
uint32_t cpu_missing_words[cpuid_word_count];

namespace {

constexpr uint32_t bit_pae = 1u << 6;
constexpr uint32_t bit_cx8 = 1u << 8;
constexpr uint32_t bit_sse = 1u << 25;
constexpr uint32_t bit_sse2 = 1u << 26;
constexpr uint32_t bit_long_mode = 1u << 29;  // word 1

// fpu msr pae cx8 cmov fxsr sse sse2, and long mode.
constexpr uint32_t cpu_required_words[cpuid_word_count] = {0x07008161, 0x20000000};
static_assert(cpu_required_words[0] == ((1u << 0) | (1u << 5) | (1u << 6) | (1u << 8) | (1u << 15) |
                                        (1u << 24) | (1u << 25) | (1u << 26)));

constexpr uint32_t msr_amd_hwcr_features = 0xc0010015;
constexpr uint64_t amd_sse_disable = 1u << 15;
constexpr uint32_t msr_centaur_fcr = 0x1107;
constexpr uint64_t centaur_cx8_enable = 0x82;
constexpr uint32_t msr_transmeta_feature_mask = 0x80860004;

struct cpuid_bit_name {
    uint8_t word;
    uint8_t bit;
    char name[6];
};

// Sorted by word, then bit; the last record, with an empty name, stops the
// report's cursor.
constexpr cpuid_bit_name cpuid_bit_names[] = {
    {0, 0, "fpu"},   {0, 5, "msr"},   {0, 6, "pae"},    {0, 8, "cx8"},
    {0, 15, "cmov"}, {0, 24, "fxsr"}, {0, 25, "sse"},   {0, 26, "sse2"},
    {1, 29, "lm"},   {3, 20, "nopl"}, {3, 25, "cpuid"}, {21, 31, ""},
};

char level_name_buffer[8];

struct setup_cpu {
    static void cpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]) {
        cpuid_call(leaf, subleaf, regs);
    }
    static uint32_t read_cr0() { return cr0_read(); }
    static void write_cr0(uint32_t value) { cr0_write(value); }
    static void fpu_probe(uint16_t *status_word, uint16_t *control_word) {
        ::fpu_probe(status_word, control_word);
    }
};

// The 12 characters of a vendor name against EBX, EDX, ECX of leaf 0.
bool vendor_is(const char *name) {
    return memcmp(cpuid_snapshot.vendor, name, sizeof cpuid_snapshot.vendor) == 0;
}

// The set of words (as bits) that still lack a required bit.
int compare_words() {
    int err = 0;
    for (uint32_t i = 0; i < cpuid_word_count; i++) {
        cpu_missing_words[i] = cpu_required_words[i] & ~cpuid_snapshot.words[i];
        if (cpu_missing_words[i] != 0) {
            err |= 1 << i;
        }
    }
    return err;
}

const char *level_name(int level) {
    if (level == 64) {
        return "x86-64";
    }
    setup_sprintf(level_name_buffer, sizeof level_name_buffer, "i%d86", level == 15 ? 6 : level);
    return level_name_buffer;
}

}  // namespace

extern "C" {

void cpuid_words_read() {
    read_cpuid_words<setup_cpu>(cpuid_snapshot);
}

void gather_cpuid_bits() {
    gather_cpuid_words<setup_cpu>(cpuid_snapshot);
}

int cpu_requirements_check(int *cpu_level, int *required_level, const uint32_t **missing) {
    memset(cpuid_snapshot.words, 0, sizeof cpuid_snapshot.words);
    cpuid_snapshot.level = 4;
    gather_cpuid_bits();

    int err = compare_words();
    // The record keeps the level for the later queries.
    if (cpuid_snapshot.words[cpuid_word_ext1_edx] & bit_long_mode) {
        cpuid_snapshot.level = cpu_required_level;
    }
    const int level = cpuid_snapshot.level;

    // Only when the standard EDX word alone lacks bits: some processors hide
    // a bit they have, behind a model-specific register or a BIOS setting.
    if (err == 1) {
        const uint32_t lacking = cpu_missing_words[cpuid_word_leaf1_edx];
        if (vendor_is("AuthenticAMD") && (lacking & ~(bit_sse | bit_sse2)) == 0) {
            msr_write(msr_amd_hwcr_features, msr_read(msr_amd_hwcr_features) & ~amd_sse_disable);
            cpuid_words_read();
            err = compare_words();
        } else if (vendor_is("CentaurHauls") && lacking == bit_cx8 && cpuid_snapshot.model >= 6) {
            msr_write(msr_centaur_fcr, msr_read(msr_centaur_fcr) | centaur_cx8_enable);
            cpuid_snapshot.words[cpuid_word_leaf1_edx] |= bit_cx8;
            err = compare_words();
        } else if (vendor_is("GenuineTMx86")) {
            const uint64_t kept = msr_read(msr_transmeta_feature_mask);
            msr_write(msr_transmeta_feature_mask, (kept & 0xffffffff00000000ull) | 0xffffffffu);
            uint32_t regs[4];
            cpuid_call(1, 0, regs);
            cpuid_snapshot.words[cpuid_word_leaf1_edx] = regs[3];
            msr_write(msr_transmeta_feature_mask, kept);
            err = compare_words();
        } else if (lacking == bit_pae && vendor_is("GenuineIntel") && cpuid_snapshot.level == 6 &&
                   (cpuid_snapshot.model == 9 || cpuid_snapshot.model == 13)) {
            // Pentium M processors with PAE that their CPUID does not show.
            if (option_flag_lookup("forcepae") != 0) {
                setup_tty_string("WARNING: Forcing PAE in CPU flags\n");
                cpuid_snapshot.words[cpuid_word_leaf1_edx] |= bit_pae;
                err = compare_words();
            } else {
                setup_tty_string(
                    "WARNING: PAE disabled. Use parameter 'forcepae' to enable at your own "
                    "risk!\n");
            }
        }
    }

    if (missing != nullptr) {
        *missing = err != 0 ? cpu_missing_words : nullptr;
    }
    if (cpu_level != nullptr) {
        *cpu_level = level;
    }
    if (required_level != nullptr) {
        *required_level = cpu_required_level;
    }
    return (level < cpu_required_level || err != 0) ? -1 : 0;
}

int cpu_check_report() {
    int level = 0;
    int required = 0;
    const uint32_t *missing = nullptr;
    cpu_requirements_check(&level, &required, &missing);

    if (level < required) {
        setup_tty_printf("This kernel requires an %s CPU, ", level_name(required));
        setup_tty_printf("but only detected an %s CPU.\n", level_name(level));
        return -1;
    }
    if (missing == nullptr) {
        return 0;
    }
    setup_tty_string("This kernel requires the following features not present on the CPU:\n");
    const cpuid_bit_name *cursor = cpuid_bit_names;
    for (uint32_t i = 0; i < cpuid_word_count; i++) {
        for (uint32_t j = 0; j < 32; j++) {
            if (cursor->word < i || (cursor->word == i && cursor->bit < j)) {
                cursor++;
            }
            if (missing[i] & (1u << j)) {
                if (cursor->word == i && cursor->bit == j && cursor->name[0] != 0) {
                    setup_tty_printf("%s ", cursor->name);
                } else {
                    setup_tty_printf("%d:%d ", i, j);
                }
            }
        }
    }
    setup_tty_char('\n');
    return -1;
}

}  // extern "C"
