/*
 * Drives encryption_status_read and sev_missing_features over a faked processor, passing the
 * result of the first to the second.
 */
#include <gtest/gtest.h>

#include "boot/machine/sev.h"
#include "tests/fakes/cpu/fake_cpu.h"

namespace {

// The SEV status is read only where CPUID offers SEV; its SEV-SNP feature
// bits that this system cannot serve are the ones the stub refuses.
TEST(sev_status, sev_status_and_missing_features) {
    struct Case {
        const char *what;
        uint32_t max_extended;
        uint32_t encryption_eax;
        uint64_t status_msr;
        uint64_t status;
        uint64_t missing;
    };
    // The first two rows keep a non-zero MSR, so reading it without the CPUID check would give
    // 0x10007 instead of 0. Status 0x10007 has bits 0-2 and 16, and only bit 16 lies in the
    // unsupported mask, hence 0x10000; bit 11 of 0x807 is outside it. 0x10003 lacks the SEV-SNP
    // bit, so its bit 16 is not counted.
    const Case cases[] = {
        {"no encryption leaf", 0x8000001e, 0x2, 0x10007, 0, 0},
        {"SEV not offered", 0x8000001f, 0x1, 0x10007, 0, 0},
        {"SEV only", 0x8000001f, 0x2, 0x3, 0x3, 0},
        {"SEV-SNP with an unsupported feature", 0x8000001f, 0x2, 0x10007, 0x10007, 0x10000},
        {"SEV-SNP with a supported feature", 0x8000001f, 0x2, 0x807, 0x807, 0},
        {"SEV-SNP with the highest bit", 0x8000001f, 0x2, 0x8000000000000007ull,
         0x8000000000000007ull, 0x8000000000000000ull},
        {"unsupported bits without SEV-SNP", 0x8000001f, 0x2, 0x10003, 0x10003, 0},
    };
    for (const Case &c : cases) {
        fake_cpu_reset();
        fake_cpu_set_cpuid(0x80000000, cpuid_regs{c.max_extended, 0, 0, 0});
        fake_cpu_set_cpuid(0x8000001f, cpuid_regs{c.encryption_eax, 0, 0, 0});
        fake_cpu().msr[0xc0010131] = c.status_msr;
        const uint64_t status = encryption_status_read();
        EXPECT_EQ(status, c.status) << c.what;
        EXPECT_EQ(sev_missing_features(status), c.missing) << c.what;
    }
    fake_cpu_reset();
}

}  // namespace
