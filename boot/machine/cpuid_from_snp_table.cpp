// CPUID answers from the SNP CPUID table, with the corrections the table
// cannot hold: the APIC IDs, the OS-enabled bits of CR4 and the XSAVE area
// sizes for the XCR0 and XSS in force.
#include "boot/base/cpu_ops.h"
#include "boot/machine/ghcb.h"

namespace {

// With error_no_table the leaf is untouched. With error_invalid its registers may already hold the
// table's values without the corrections, so the caller must not use them.
constexpr int error_no_table = -95;
constexpr int error_invalid = -22;

constexpr uint64_t cr4_pke = 1ull << 22;
constexpr uint32_t msr_xss = 0xda0;
// The 512-byte legacy region plus the 64-byte XSAVE header, the least any area takes.
constexpr uint32_t xsave_legacy_and_header_size = 0x240;
constexpr uint32_t xsave_eax_xsavec = 1u << 1;
constexpr uint32_t xsave_eax_xsaves = 1u << 3;

// Leaves whose answer depends on the subleaf.
bool subleaf_matters(uint32_t fn) {
    switch (fn) {
        case 0x4:
        case 0x7:
        case 0xb:
        case 0xd:
        case 0xf:
        case 0x10:
        case 0x12:
        case 0x14:
        case 0x17:
        case 0x18:
        case 0x1d:
        case 0x1e:
        case 0x1f:
        case 0x24:
        case 0x8000001d:
            return true;
        default:
            return false;
    }
}

// The entries the table holds (its count, at most the table's size).
uint32_t table_entries() {
    return snp_cpuid_mirror.count < snp_cpuid_max_entries ? snp_cpuid_mirror.count
                                                          : snp_cpuid_max_entries;
}

// The first matching entry wins. Only the four result registers are written, since the corrections
// still need fn and subfn, and without a match the leaf is left as it was.
bool table_lookup(cpuid_leaf *leaf) {
    const uint32_t count = table_entries();
    for (uint32_t i = 0; i < count; i++) {
        const snp_cpuid_fn &entry = snp_cpuid_mirror.fn[i];
        if (entry.eax_in != leaf->fn)
            continue;
        if (subleaf_matters(leaf->fn) && entry.ecx_in != leaf->subfn)
            continue;
        // The base XSAVE area's entries are the ones for XCR0 1 or 3, no XSS.
        if (leaf->fn == 0xd && leaf->subfn <= 1 &&
            !((entry.xcr0_in == 1 || entry.xcr0_in == 3) && entry.xss_in == 0)) {
            continue;
        }
        leaf->eax = entry.eax;
        leaf->ebx = entry.ebx;
        leaf->ecx = entry.ecx;
        leaf->edx = entry.edx;
        return true;
    }
    return false;
}

// Each of the three ranges has its own limit, and a limit below its range's base leaves that range
// empty.
bool leaf_announced(uint32_t fn) {
    return fn <= cpuid_limit_std || (fn >= 0x40000000 && fn <= cpuid_limit_hv) ||
           (fn >= 0x80000000 && fn <= cpuid_limit_ext);
}

// The XSAVE area's size for the components in XCR0 | XSS, each counted once:
// compacted, the sum of their sizes; standard, the end of the last one.
bool xsave_size(uint64_t xcr0, uint64_t xss, bool compacted, uint32_t *size) {
    const uint64_t wanted = xcr0 | xss;
    uint64_t taken = 0;
    uint32_t total = xsave_legacy_and_header_size;
    const uint32_t count = table_entries();
    for (uint32_t i = 0; i < count; i++) {
        const snp_cpuid_fn &entry = snp_cpuid_mirror.fn[i];
        // Subleaves 0 and 1 describe the area as a whole, not a component, and a shift by 64 or
        // more would be undefined.
        if (entry.eax_in != 0xd || entry.ecx_in < 2 || entry.ecx_in > 63)
            continue;
        const uint64_t bit = 1ull << entry.ecx_in;
        if ((wanted & bit) == 0 || (taken & bit) != 0)
            continue;
        taken |= bit;
        if (compacted) {
            total += entry.eax;
        } else {
            // EAX is the component's size and EBX its offset. Size 0x100 at 0x240 and size 8 at
            // 0xa80 end at 0xa88 in the standard format, while the compacted sum is 0x240 + 0x100
            // + 8 = 0x348.
            const uint32_t end = entry.eax + entry.ebx;
            total = end > total ? end : total;
        }
    }
    // Components 0 and 1 live in the legacy region already counted, so they need no entry. Any
    // other wanted component without one fails, and size is then not written.
    if (taken != (wanted & ~3ull) || total == 0) {
        return false;
    }
    *size = total;
    return true;
}

}  // namespace

int cpuid_from_snp_table(cpuid_fallback fallback, void *context, cpuid_leaf *leaf) {
    if (snp_cpuid_mirror.count == 0) {
        return error_no_table;
    }
    // A leaf missing from the table reads as zeros. If it lies within the announced limits it
    // still goes through the corrections below, otherwise the zeros are the final answer.
    if (!table_lookup(leaf)) {
        leaf->eax = leaf->ebx = leaf->ecx = leaf->edx = 0;
        if (!leaf_announced(leaf->fn)) {
            return 0;
        }
    }

    const uint64_t cr4 = cpu_read_cr4();
    switch (leaf->fn) {
        case 0x1: {
            // The fallback works on a copy, so only the per-processor fields picked out below come
            // from it. With table EBX 0x00200800 and fallback EBX 0x03100800, the APIC ID byte
            // 0x03 is taken and the result is 0x03200800.
            cpuid_leaf copy = *leaf;
            fallback(context, &copy);
            leaf->ebx = (copy.ebx & 0xff000000u) | (leaf->ebx & 0x00ffffffu);
            leaf->edx = (copy.edx & (1u << 9)) | (leaf->edx & ~(1u << 9));
            if (cr4 & cr4_osxsave) {
                leaf->ecx |= 1u << 27;
            }
            break;
        }
        case 0x7:
            leaf->ecx = (leaf->ecx & ~(1u << 4)) | ((cr4 & cr4_pke) ? (1u << 4) : 0);
            break;
        case 0xb: {
            cpuid_leaf copy = *leaf;
            // EDX holds the x2APIC ID whichever subleaf is asked for, so subleaf 0 is enough.
            copy.subfn = 0;
            fallback(context, &copy);
            leaf->edx = copy.edx;
            break;
        }
        case 0xd: {
            if (leaf->subfn > 1) {
                return 0;
            }
            const uint64_t xcr0 = xcr0_in_force();
            uint64_t xss = 0;
            bool compacted = false;
            // Subleaf 0 reports the standard format for XCR0 alone. Subleaf 1 reports the
            // compacted format and adds the XSS components, but reads that MSR only when XSAVES is
            // present, because it does not exist otherwise.
            if (leaf->subfn == 1) {
                if (leaf->eax & xsave_eax_xsaves) {
                    xss = cpu_read_msr(msr_xss);
                }
                if ((leaf->eax & (xsave_eax_xsavec | xsave_eax_xsaves)) == 0) {
                    return error_invalid;
                }
                compacted = true;
            }
            uint32_t size;
            if (!xsave_size(xcr0, xss, compacted, &size)) {
                return error_invalid;
            }
            leaf->ebx = size;
            break;
        }
        // The extended APIC ID and the low bytes of EBX and ECX differ between processors, so they
        // come from the fallback and the remaining bits from the table.
        case 0x8000001e: {
            cpuid_leaf copy = *leaf;
            fallback(context, &copy);
            leaf->eax = copy.eax;
            leaf->ebx = (leaf->ebx & ~0xffu) | (copy.ebx & 0xff);
            leaf->ecx = (leaf->ecx & ~0xffu) | (copy.ecx & 0xff);
            break;
        }
        default:
            break;
    }
    return 0;
}
