// What the identity tables, the exception handling and the paging switch need
// of SEV guest support: the encryption state and the few operations that
// change mappings or serve #VC.
//
// FIXME: SEV support (bring-up, the GHCB page, page-state changes, the #VC
// handlers) is not written yet; sev_interim.cpp gives the "not a guest"
// behaviour of every routine here until it lands and replaces that file.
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
