// The GHCB page: the 4 KiB page shared with the hypervisor through which the
// #VC handlers exchange register values and data [GHCB protocol §2.3, APM
// vol2 §15.35]. A field counts as sent or answered only with its bit in
// valid_bitmap set (bit number = field offset / 8).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot/base/cpu_ops.h"
#include "boot/machine/es_context.h"
#include "boot/machine/sev_guest.h"

struct ghcb_save_area {
    uint8_t reserved1[0x1f8];
    uint64_t rax;
    uint8_t reserved2[0x308 - 0x200];
    uint64_t rcx;
    uint64_t rdx;
    uint64_t rbx;
    uint8_t reserved3[0x390 - 0x320];
    uint64_t sw_exit_code;
    uint64_t sw_exit_info_1;
    uint64_t sw_exit_info_2;
    uint64_t sw_scratch;
    uint8_t reserved4[0x3e8 - 0x3b0];
    uint64_t xcr0;
    uint8_t valid_bitmap[16];
    uint8_t reserved5[0x408 - 0x400];
};
static_assert(sizeof(ghcb_save_area) == 0x408);

struct ghcb {
    ghcb_save_area save;
    uint8_t reserved[0x800 - 0x408];
    uint8_t shared_buffer[2032];
    uint8_t reserved_end[10];
    uint16_t protocol_version;
    uint32_t ghcb_usage;
};
static_assert(sizeof(ghcb) == 4096);
static_assert(offsetof(ghcb, save.rax) == 0x1f8);
static_assert(offsetof(ghcb, save.rcx) == 0x308 && offsetof(ghcb, save.rdx) == 0x310);
static_assert(offsetof(ghcb, save.rbx) == 0x318);
static_assert(offsetof(ghcb, save.sw_exit_code) == 0x390);
static_assert(offsetof(ghcb, save.sw_scratch) == 0x3a8);
static_assert(offsetof(ghcb, save.xcr0) == 0x3e8);
static_assert(offsetof(ghcb, save.valid_bitmap) == 0x3f0);
static_assert(offsetof(ghcb, shared_buffer) == 0x800);
static_assert(offsetof(ghcb, protocol_version) == 0xffa);
static_assert(offsetof(ghcb, ghcb_usage) == 0xffc);

constexpr uint32_t ghcb_shared_buffer_size = sizeof(ghcb::shared_buffer);

// The valid bit of the field at `offset`.
constexpr uint32_t ghcb_valid_bit(size_t offset) {
    return static_cast<uint32_t>(offset / 8);
}
constexpr uint32_t ghcb_bit_rax = ghcb_valid_bit(offsetof(ghcb_save_area, rax));
constexpr uint32_t ghcb_bit_rcx = ghcb_valid_bit(offsetof(ghcb_save_area, rcx));
constexpr uint32_t ghcb_bit_rdx = ghcb_valid_bit(offsetof(ghcb_save_area, rdx));
constexpr uint32_t ghcb_bit_rbx = ghcb_valid_bit(offsetof(ghcb_save_area, rbx));
constexpr uint32_t ghcb_bit_sw_exit_code = ghcb_valid_bit(offsetof(ghcb_save_area, sw_exit_code));
constexpr uint32_t ghcb_bit_sw_exit_info_1 =
    ghcb_valid_bit(offsetof(ghcb_save_area, sw_exit_info_1));
constexpr uint32_t ghcb_bit_sw_exit_info_2 =
    ghcb_valid_bit(offsetof(ghcb_save_area, sw_exit_info_2));
constexpr uint32_t ghcb_bit_sw_scratch = ghcb_valid_bit(offsetof(ghcb_save_area, sw_scratch));
constexpr uint32_t ghcb_bit_xcr0 = ghcb_valid_bit(offsetof(ghcb_save_area, xcr0));
static_assert(ghcb_bit_rax == 63 && ghcb_bit_rcx == 97 && ghcb_bit_rbx == 99);
static_assert(ghcb_bit_sw_exit_code == 114 && ghcb_bit_sw_scratch == 117 && ghcb_bit_xcr0 == 125);

inline void ghcb_mark_valid(ghcb *page, uint32_t bit) {
    page->save.valid_bitmap[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
}
// Writes a field and marks it valid.
inline void ghcb_set_valid(ghcb *page, uint64_t *field, uint32_t bit, uint64_t value) {
    *field = value;
    ghcb_mark_valid(page, bit);
}
[[nodiscard]] inline bool ghcb_is_valid(const ghcb *page, uint32_t bit) {
    return (page->save.valid_bitmap[bit / 8] >> (bit % 8)) & 1;
}

// Exit codes the loader serves or sends.
constexpr uint64_t svm_exit_exception_first = 0x40;
constexpr uint64_t svm_exit_exception_last = 0x5f;
constexpr uint64_t svm_exit_rdtsc = 0x6e;
constexpr uint64_t svm_exit_cpuid = 0x72;
constexpr uint64_t svm_exit_ioio = 0x7b;
constexpr uint64_t svm_exit_rdtscp = 0x87;
constexpr uint64_t svm_exit_termination = 0x8000fffe;

// Port exit information (sw_exit_info_1 of exit 0x7B) [APM vol2 §15.10.2].
constexpr uint64_t ioio_type_in = 1u << 0;
constexpr uint64_t ioio_string = 1u << 2;
constexpr uint64_t ioio_rep = 1u << 3;
constexpr uint64_t ioio_data_8 = 1u << 4;
constexpr uint64_t ioio_data_16 = 1u << 5;
constexpr uint64_t ioio_data_32 = 1u << 6;
constexpr uint64_t ioio_addr_16 = 1u << 7;
constexpr uint64_t ioio_addr_32 = 1u << 8;
constexpr uint64_t ioio_addr_64 = 1u << 9;
constexpr uint64_t ioio_segment_ds = 3u << 10;
constexpr uint32_t ioio_port_shift = 16;

// The exception report of sw_exit_info_2: vector in bits 7:0, type in bits
// 10:8 (3: exception), error code valid in bit 11, valid in bit 31, the error
// code in bits 63:32.
constexpr uint64_t event_vector_mask = 0xff;
constexpr uint64_t event_type_shift = 8;
constexpr uint64_t event_type_mask = 0x7;
constexpr uint64_t event_type_exception = 3;
constexpr uint64_t event_error_code_valid = 1u << 11;
constexpr uint64_t event_valid = 1u << 31;
constexpr uint64_t vector_invalid_opcode = 6;
constexpr uint64_t vector_general_protection = 13;

// Makes the exchange: protocol version and usage, the exit code and its two
// information words marked valid, the page's address into the GHCB MSR,
// VMGEXIT; then the result check.
[[nodiscard]] es_result ghcb_exchange(ghcb *page, es_em_ctxt *ctxt, uint64_t exit_code,
                                      uint64_t info1, uint64_t info2);
// ES_OK when the hypervisor reports the exit done; ES_EXCEPTION, with the
// vector (and error code) in ctxt->fi, for a #GP or #UD it reports;
// ES_VMM_ERROR otherwise.
[[nodiscard]] es_result ghcb_fault_report_check(ghcb *page, es_em_ctxt *ctxt);

constexpr uint64_t cr4_osxsave = 1ull << 18;

// XCR0 as the hypervisor is told it: the register when CR4.OSXSAVE is set,
// else 1 (x87 state only).
[[nodiscard]] inline uint64_t xcr0_in_force() {
    return (cpu_read_cr4() & cr4_osxsave) ? cpu_xgetbv(0) : 1;
}

// A routine that fills a CPUID leaf's four registers from the hypervisor; it
// terminates instead of failing.
using cpuid_fallback = void (*)(void *context, cpuid_leaf *leaf);

// The leaf's answer from the SNP CPUID table, with the corrections the table
// alone cannot give: 0; -95 without a table; -22 for an XSAVE leaf that
// cannot be answered. Defined in cpuid_from_snp_table.cpp.
[[nodiscard]] int cpuid_from_snp_table(cpuid_fallback fallback, void *context, cpuid_leaf *leaf);

// The stage-2 fallback: CPUID over the GHCB page, terminating (1, 5) on
// failure.
struct ghcb_cpuid_context {
    ghcb *page;
    es_em_ctxt *ctxt;
};
void cpuid_ghcb_or_terminate(void *context, cpuid_leaf *leaf);
