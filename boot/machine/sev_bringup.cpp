// SEV bring-up, on the 64-bit entry of the direct road and in the stub after
// boot services are left: the SEV status, the encryption-bit mask, the GHCB
// protocol level and, for SEV-SNP, the CC blob with the CPUID table copy and
// the SVSM the secrets page announces.
#include "boot/base/cpu_ops.h"
#include "boot/base/phys.h"
#include "boot/base/string_routines.h"
#include "boot/common/boot_params.h"
#include "boot/common/console.h"
#include "boot/common/firmware_info.h"
#include "boot/common/setup_data.h"
#include "boot/machine/sev.h"
#include "boot/machine/sev_cpuid.h"
#include "boot/machine/sev_guest.h"

namespace {

constexpr uint32_t cpuid_table_min_len = 0x1000;
constexpr uint32_t rmp_page_4k = 0;
// RMPADJUST attributes: target VMPL 1, no permissions.
constexpr uint64_t rmp_vmpl1_no_access = 1;

// The CC blob the firmware's tables name, else the one the first
// XREC_SEV_BLOB_PTR record of the page's chain names (its address 0: none;
// later records are not looked at); 0 when there is none.
uint64_t cc_blob_find(const boot_params *bp) {
    uint64_t array;
    uint32_t count;
    if (efi_info_config_tables(bp, &array, &count) == 0) {
        const uint64_t blob = efi_info_table_find(bp, array, count, cc_blob_table_guid);
        if (blob != 0)
            return blob;
    }
    const uint64_t record = setup_data_find(bp, XREC_SEV_BLOB_PTR);
    if (record == 0)
        return 0;
    const void *payload = setup_data_payload(record, sizeof(uint32_t));
    if (payload == nullptr)
        return 0;
    uint32_t address;
    memcpy(&address, payload, sizeof(address));
    return address;
}

// Copies the firmware's CPUID table into snp_cpuid_mirror and notes the
// range maxima; terminates (1, 4) when it is missing, short or its count is
// not 1 to 64.
void cpuid_table_copy(const cc_blob_sev_info *blob) {
    if (blob->cpuid_phys == 0 || blob->cpuid_len < cpuid_table_min_len) {
        ghcb_msr_terminate(sev_reason_set_loader, sev_term_cpuid_table);
    }
    const snp_cpuid_table *table = phys_as<const snp_cpuid_table>(blob->cpuid_phys);
    if (table->count == 0 || table->count > snp_cpuid_max_entries) {
        ghcb_msr_terminate(sev_reason_set_loader, sev_term_cpuid_table);
    }
    memcpy(&snp_cpuid_mirror, table, sizeof(snp_cpuid_mirror));
    // The count read again from the copy is the one the lookups use.
    for (uint32_t i = 0; i < snp_cpuid_mirror.count && i < snp_cpuid_max_entries; i++) {
        const snp_cpuid_fn &fn = snp_cpuid_mirror.fn[i];
        if (fn.eax_in == 0)
            cpuid_limit_std = fn.eax;
        if (fn.eax_in == cpuid_hypervisor_base)
            cpuid_limit_hv = fn.eax;
        if (fn.eax_in == cpuid_extended_base)
            cpuid_limit_ext = fn.eax;
    }
}

// Below VMPL 0 the secrets page must announce an SVSM: its VMPL and calling
// area, and CPUID answered from the table reports it.
void svsm_take_from_secrets(const cc_blob_sev_info *blob) {
    if (blob->secrets_phys == 0 || blob->secrets_len != snp_secrets_page_size) {
        ghcb_msr_terminate(sev_reason_set_loader, sev_term_secrets_page);
    }
    const uint64_t secrets = blob->secrets_phys;
    if (*phys_as<const uint64_t>(secrets + snp_secrets_svsm_size) == 0) {
        ghcb_msr_terminate(sev_reason_set_loader, sev_term_no_svsm);
    }
    const uint8_t vmpl = *phys_as<const uint8_t>(secrets + snp_secrets_svsm_guest_vmpl);
    if (vmpl == 0) {
        ghcb_msr_terminate(sev_reason_set_loader, sev_term_svsm_vmpl);
    }
    const uint64_t area = *phys_as<const uint64_t>(secrets + snp_secrets_svsm_caa);
    if ((area & 0xfff) != 0) {
        ghcb_msr_terminate(sev_reason_set_loader, sev_term_svsm_area);
    }
    guest_privilege_level = vmpl;
    svsm_area_address = area;
    for (uint32_t i = 0; i < snp_cpuid_mirror.count && i < snp_cpuid_max_entries; i++) {
        if (snp_cpuid_mirror.fn[i].eax_in == cpuid_encryption_leaf) {
            snp_cpuid_mirror.fn[i].eax |= cpuid_svsm_present;
        }
    }
}

// Checks the blob, copies its CPUID table, finds out whether the guest runs
// below VMPL 0 (then under an SVSM) and hands the blob to the kernel core.
void cc_blob_take(boot_params *bp, uint64_t blob_address) {
    const cc_blob_sev_info *blob = phys_as<const cc_blob_sev_info>(blob_address);
    if (blob->magic != cc_blob_sev_magic) {
        ghcb_msr_terminate(sev_reason_set_general, sev_term_snp_unsupported);
    }
    cpuid_table_copy(blob);
    // RMPADJUST may lower another VMPL's rights only from VMPL 0.
    const uint64_t probe = reinterpret_cast<uint64_t>(static_cast<void *>(ghcb_area));
    if (cpu_rmpadjust(probe, rmp_page_4k, rmp_vmpl1_no_access) != 0) {
        svsm_take_from_secrets(blob);
    }
    bp->cc_blob_address = static_cast<uint32_t>(blob_address);
}

}  // namespace

extern "C" void sev_bringup(uint64_t page) {
    boot_params *bp = page != 0 ? phys_as<boot_params>(page) : nullptr;
    if (bp != nullptr) {
        bp->cc_blob_address = 0;
    }
    uint32_t ebx;
    if (!sev_cpuid_offers_sev(&ebx)) {
        return;
    }
    touch_after_validate_note(ebx);

    bool blob_taken = false;
    if (bp != nullptr) {
        const uint64_t blob = cc_blob_find(bp);
        if (blob != 0) {
            cc_blob_take(bp, blob);
            blob_taken = true;
        }
    }

    // Under SEV-SNP these are answered from the table copied above.
    if (!sev_cpuid_offers_sev(&ebx)) {
        if (blob_taken) {
            fatal_halt("SEV-SNP support indicated by CC blob, but not CPUID.");
        }
        return;
    }
    touch_after_validate_note(ebx);

    guest_encryption_status = cpu_read_msr(msr_sev_status);
    if ((guest_encryption_status & 1) == 0) {
        return;
    }
    if ((guest_encryption_status & sev_status_es) != 0 && !ghcb_protocol_handshake()) {
        ghcb_msr_terminate(sev_reason_set_general, sev_term_protocol_version);
    }
    if ((guest_encryption_status & sev_status_snp) != 0) {
        if (ghcb_protocol_level < 2) {
            ghcb_msr_terminate(sev_reason_set_general, sev_term_snp_unsupported);
        }
        // Protocol level 2 here: the query is always made.
        const uint64_t features = hypervisor_feature_bits();
        if ((features & hv_feature_snp) == 0) {
            ghcb_msr_terminate(sev_reason_set_general, sev_term_snp_unsupported);
        }
        if ((features & hv_feature_multi_vmpl) == 0 && guest_privilege_level != 0) {
            ghcb_msr_terminate(sev_reason_set_loader, sev_term_no_multi_vmpl);
        }
    }
    if (blob_taken && (guest_encryption_status & sev_status_snp) == 0) {
        fatal_halt("SEV-SNP supported indicated by CC blob, but not SEV status MSR.");
    }
    encryption_bit_mask = 1ull << (ebx & cpuid_cbit_position_mask);
}
