// SEV guest support: the encryption state, the bring-up both roads call, and
// the operations the identity tables, the exception handling and the paging
// switch need to change mappings or serve #VC.
// The GHCB MSR protocol, the SNP CPUID table and the SVSM are in
// sev_guest.h; the GHCB page's layout and exchange in ghcb.h.
#pragma once

#include <stdint.h>

struct pt_regs;

// Value of the SEV status MSR (0xC0010131): bit 0 SEV, bit 1 SEV-ES, bit 2
// SEV-SNP. 0 outside an SEV guest.
extern uint64_t guest_encryption_status;
// 1 << the encryption-bit position when SEV is active, else 0.
extern uint64_t encryption_bit_mask;

constexpr uint64_t sev_status_es = 1ull << 1;
constexpr uint64_t sev_status_snp = 1ull << 2;

// The SEV status MSR when the processor offers SEV, else 0.
[[nodiscard]] uint64_t encryption_status_read();

// The SEV-SNP feature bits of `status` this system does not implement; 0
// without SEV-SNP.
[[nodiscard]] uint64_t sev_missing_features(uint64_t status);

// SEV-SNP active (cached once it is): the acceptance dispatcher asks before
// it accepts memory through accept_range_private.
[[nodiscard]] bool snp_guest_check();
// Makes every 4 KiB page of [start, end) private and validated.
void accept_range_private(uint64_t start, uint64_t end);
// True when the processor has RDRAND; halts otherwise (an SEV-ES guest has
// no other trusted source of randomness).
bool require_rdrand();

// SEV bring-up with the boot_params page (or 0): the direct road's 64-bit
// entry calls it after the early exception table is loaded, the stub after
// boot services are left. Clears the page's cc_blob_address first.
extern "C" void sev_bringup(uint64_t page);

// Maps the confidential-computing blob and the SNP CPUID page into the tables
// at `top`, checks that memory reads back through them, and returns `top`.
uint64_t sev_map_guest_blobs(uint64_t top);
// Stops an SEV-SNP guest whose processor enables features the loader cannot
// serve; returns otherwise.
void sev_feature_gate();

// True when the address lies in the GHCB page.
[[nodiscard]] bool is_ghcb_page(uint64_t address);
// Gives the GHCB page back (encrypted again, unmapped) before the kernel
// core is entered.
void ghcb_release();

// SEV-SNP page-state changes of one 4 KiB page; nothing without SEV-SNP.
void page_state_to_private(uint64_t page);
void page_state_to_shared(uint64_t page);

// #VC handlers, called by the exception entry stubs with the register frame
// and the exit code: before the GHCB page exists, and with it.
extern "C" void vc_handler_early(pt_regs *regs, uint64_t exit_code);
extern "C" void vc_handler_ghcb(pt_regs *regs, uint64_t exit_code);

// 32-bit pieces the 32-bit entry calls (assembly, image only; they keep
// every register but %eax). cbit_index_query and encryption_readback_check32
// expect %ebp = the run address of _head.
// Installs the 32-bit #VC gate.
extern "C" void vc_gate_install32();
// The encryption-bit position in %eax; 0: none.
extern "C" uint32_t cbit_index_query();
// Checks that memory reads back through the encryption bit.
extern "C" void encryption_readback_check32();
