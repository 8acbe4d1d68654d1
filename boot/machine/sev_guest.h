// SEV guest support inside the machine code: the GHCB MSR protocol, the SNP
// CPUID table, the secrets page and the SVSM calls, with the state the SEV
// routines share. The interface the rest of the loader uses is sev.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot/machine/asm_shared.h"

// ---------------------------------------------------------------------------
// The GHCB MSR protocol (MSR 0xC0010130): bits 11:0 are the request or
// answer code, bits 63:12 the data.

constexpr uint32_t msr_ghcb = SEV_MSR_GHCB;
constexpr uint32_t msr_sev_status = SEV_MSR_STATUS;
constexpr uint32_t msr_svsm_calling_area = 0xc001f000;

constexpr uint64_t ghcb_msr_code_mask = GHCB_MSR_CODE_MASK;
constexpr uint64_t ghcb_msr_sev_info_request = 0x002;
constexpr uint64_t ghcb_msr_sev_info_answer = 0x001;
constexpr uint64_t ghcb_msr_cpuid_request = GHCB_MSR_CPUID_REQUEST;
constexpr uint64_t ghcb_msr_cpuid_answer = GHCB_MSR_CPUID_ANSWER;
constexpr uint64_t ghcb_msr_register_request = 0x012;
constexpr uint64_t ghcb_msr_register_answer = 0x013;
constexpr uint64_t ghcb_msr_page_state_request = 0x014;
constexpr uint64_t ghcb_msr_page_state_answer = 0x015;
constexpr uint64_t ghcb_msr_run_at_vmpl_request = 0x016;
constexpr uint64_t ghcb_msr_run_at_vmpl_answer = 0x017;
constexpr uint64_t ghcb_msr_features_request = 0x080;
constexpr uint64_t ghcb_msr_features_answer = 0x081;
constexpr uint64_t ghcb_msr_terminate_request = GHCB_MSR_TERMINATE_REQUEST;

// Hypervisor feature bits (answer 0x081, data shifted down by 12).
constexpr uint64_t hv_feature_snp = 1ull << 0;
constexpr uint64_t hv_feature_multi_vmpl = 1ull << 5;

// Termination reasons: set 0 holds the codes the GHCB protocol defines, set 1
// this system's own.
enum : uint32_t {
    sev_reason_set_general = 0,
    sev_reason_set_loader = 1,
};
enum : uint32_t {
    sev_term_general_request = 0,   // a #VC exit could not be served
    sev_term_protocol_version = 1,  // protocol-version negotiation failed
    sev_term_snp_unsupported = 2,   // SEV-SNP cannot be supported
};
enum : uint32_t {
    sev_term_ghcb_register = 0,     // GHCB registration refused
    sev_term_page_state = 1,        // page-state change refused
    sev_term_validation = 2,        // PVALIDATE or the SVSM call failed
    sev_term_no_multi_vmpl = 3,     // below VMPL 0 without hypervisor support
    sev_term_cpuid_table = 4,       // SNP CPUID table missing or malformed
    sev_term_cpuid_hypervisor = 5,  // CPUID from the hypervisor not obtained
    sev_term_secrets_page = 6,      // secrets page missing or not 4096 bytes
    sev_term_no_svsm = 7,           // secrets page announces no SVSM
    sev_term_svsm_vmpl = 8,         // guest VMPL 0 under an SVSM
    sev_term_svsm_area = 9,         // SVSM calling area not page aligned
};

// The termination request's value: set in bits 15:12, code in bits 23:16.
constexpr uint64_t ghcb_msr_terminate_value(uint32_t set, uint32_t code) {
    return ((static_cast<uint64_t>(set) << 12) & 0xffff) +
           ((static_cast<uint64_t>(code) & 0xff) << 16) + ghcb_msr_terminate_request;
}
static_assert(ghcb_msr_terminate_value(1, 5) == 0x51100);

// Negotiated GHCB protocol version, 1 or 2; 0 before the handshake.
extern uint16_t ghcb_protocol_level;
// The word the read-back checks write and read back through new tables.
extern uint64_t encryption_check_scratch;

// A CPUID request and its answer.
struct cpuid_leaf {
    uint32_t fn;
    uint32_t subfn;
    uint32_t eax;
    uint32_t ebx;
    uint32_t ecx;
    uint32_t edx;
};
static_assert(sizeof(cpuid_leaf) == 24);

// Defined in ghcb_msr_protocol.cpp.
// Asks the hypervisor to end the guest with the reason; never returns.
[[noreturn]] void ghcb_msr_terminate(uint32_t set, uint32_t code);
// The four registers of the leaf through the MSR protocol: 0, -22 for a
// subleaf the protocol cannot carry, -5 for a wrong answer code.
[[nodiscard]] int cpuid_msr_protocol(cpuid_leaf *leaf);
// The same, terminating with (1, 5) on failure; the context is not used.
void cpuid_msr_or_terminate(void *context, cpuid_leaf *leaf);
// Registers the GHCB page at the physical address, or terminates (1, 0).
void ghcb_address_announce(uint64_t page);
// Negotiates the protocol version into ghcb_protocol_level.
[[nodiscard]] bool ghcb_protocol_handshake();
// The hypervisor's feature bitmap; 0 below protocol version 2 or without an
// answer.
[[nodiscard]] uint64_t hypervisor_feature_bits();
// Reads a random word back through the tables at `top` before they are
// loaded; halts when it differs. Returns `top`. Defined in
// encryption_readback_check.cpp.
uint64_t encryption_readback_check(uint64_t top);

// ---------------------------------------------------------------------------
// The SNP CPUID table, the firmware's page of CPUID answers.

struct snp_cpuid_fn {
    uint32_t eax_in;
    uint32_t ecx_in;
    uint64_t xcr0_in;
    uint64_t xss_in;
    uint32_t eax;
    uint32_t ebx;
    uint32_t ecx;
    uint32_t edx;
    uint64_t reserved;
};
static_assert(sizeof(snp_cpuid_fn) == 48);
static_assert(offsetof(snp_cpuid_fn, eax) == 0x18 && offsetof(snp_cpuid_fn, edx) == 0x24);

constexpr uint32_t snp_cpuid_max_entries = 64;

struct snp_cpuid_table {
    uint32_t count;
    uint32_t reserved1;
    uint64_t reserved2;
    snp_cpuid_fn fn[snp_cpuid_max_entries];
};
static_assert(sizeof(snp_cpuid_table) == 3088);
static_assert(offsetof(snp_cpuid_table, fn) == 0x10);

// The loader's copy of the table (count 0: none) and the highest standard,
// hypervisor and extended leaves it announces.
extern snp_cpuid_table snp_cpuid_mirror;
extern uint32_t cpuid_limit_std;
extern uint32_t cpuid_limit_hv;
extern uint32_t cpuid_limit_ext;

// ---------------------------------------------------------------------------
// The secrets page (only the SVSM fields are read) and the SVSM.

constexpr uint64_t snp_secrets_svsm_size = 0x148;
constexpr uint64_t snp_secrets_svsm_caa = 0x150;
constexpr uint64_t snp_secrets_svsm_guest_vmpl = 0x15c;
constexpr uint32_t snp_secrets_page_size = 4096;

// 1: every validated page is read at its first and last byte afterwards.
extern uint8_t touch_after_validate;
// The VMPL under an SVSM; 0: no SVSM, validation with PVALIDATE.
extern uint8_t guest_privilege_level;
// Physical address of the SVSM calling area.
extern uint64_t svsm_area_address;
// snp_guest_check found SEV-SNP active.
extern uint8_t snp_seen;

// The GHCB page and, while it is in use, its address (0: requests go
// through the MSR protocol). Hidden, so that position-independent code takes
// the page's address without a GOT entry.
extern __attribute__((visibility("hidden"))) uint8_t ghcb_area[4096];
extern uint64_t active_ghcb;
// Sets the GHCB page up for use (unencrypted, zeroed, registered under
// SEV-SNP); false when its mapping cannot be changed. Defined in
// ghcb_page.cpp.
[[nodiscard]] bool ghcb_prepare();
// Terminates through the GHCB page at `page` with reason (0, 2) and `info2`
// (the features the loader lacks). Defined in ghcb_page.cpp.
[[noreturn]] void ghcb_terminate_request(uint64_t page, uint64_t info2);

// The SVSM calling area.
struct svsm_ca {
    uint8_t call_pending;
    uint8_t mem_available;
    uint8_t reserved[6];
    uint8_t svsm_buffer[4088];
};
static_assert(sizeof(svsm_ca) == 4096 && offsetof(svsm_ca, svsm_buffer) == 8);

// One SVSM call.
struct svsm_call {
    uint64_t caa;  // address of the svsm_ca
    uint64_t rax, rcx, rdx, r8, r9;
    uint64_t rax_out, rcx_out, rdx_out, r8_out, r9_out;
};
static_assert(sizeof(svsm_call) == 88);

// The validation request the SVSM reads from svsm_buffer.
struct svsm_pvalidate_call {
    uint16_t num_entries;
    uint16_t cur_index;
    uint8_t rsvd1[4];
    uint64_t entry[1];  // bits 1:0 page size, bit 2 validate, bits 63:12 pfn
};
static_assert(offsetof(svsm_pvalidate_call, entry) == 8);

constexpr uint64_t svsm_result_incomplete = 0x80000000;
constexpr uint64_t svsm_result_busy = 0x80000007;
// Protocol 0 (core), call 1: PVALIDATE.
constexpr uint64_t svsm_core_pvalidate = 1;

enum psc_op : uint32_t {
    SNP_PAGE_STATE_PRIVATE = 1,
    SNP_PAGE_STATE_SHARED = 2,
};

struct psc_desc {
    psc_op op;
    uint64_t ca;      // the SVSM calling area as the loader addresses it
    uint64_t caa_pa;  // its physical address
};

// Defined in page_state.cpp.
// One 4 KiB page's state change, with its validation.
void page_state_request(uint64_t va, uint64_t pa, const psc_desc *desc);
// Validates or rescinds one 4 KiB page, by PVALIDATE or through the SVSM.
void page_validity_set(uint64_t va, uint64_t pa, bool validate, uint64_t ca, uint64_t caa_pa);
// One SVSM call through the MSR protocol: 0, -11 (try again) or -22.
[[nodiscard]] int svsm_request_via_msr(svsm_call *call);
[[nodiscard]] int svsm_status_to_errno(const svsm_call *call);
