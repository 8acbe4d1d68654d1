// Intel TDX guest support: port I/O through the host and page acceptance
// through the TDX module. The TDCALL wrappers themselves are processor
// operations (boot/base/cpu_ops.h).
#pragma once

#include <stdint.h>

#include "boot/base/cpu_ops.h"

// TDCALL leaves.
constexpr uint64_t tdcall_leaf_tdvmcall = 0;
constexpr uint64_t tdcall_leaf_page_accept = 6;

// TDVMCALL: the registers shown to the host (RDX, RBX, RSI, RDI, R8-R15),
// the standard-call selector in R10 and the port-I/O sub-function in R11.
constexpr uint64_t tdvmcall_exposed_registers = 0xffcc;
constexpr uint64_t tdvmcall_standard = 0;
constexpr uint64_t tdvmcall_port_io = 30;
constexpr uint64_t tdvmcall_port_read = 0;
constexpr uint64_t tdvmcall_port_write = 1;

// Page-accept levels, OR-ed into the address in RCX.
constexpr uint64_t tdx_page_level_4k = 0;
constexpr uint64_t tdx_page_level_2m = 1;
constexpr uint64_t tdx_page_level_1g = 2;

// CPUID leaf 0x21 subleaf 0 spells "IntelTDX    " in EBX, EDX, ECX.
constexpr uint32_t tdx_cpuid_leaf = 0x21;
[[nodiscard]] bool tdx_signature_matches(const cpuid_regs &regs);

inline constexpr const char message_tdvmcall_failed[] = "TDVMCALL failed. TDX module bug?";

// Sets the record's RCX to the host mask and runs TDVMCALL; a TDCALL that
// fails halts through tdvmcall_fail. Returns the host's status (R10).
uint64_t tdvmcall_checked(tdx_module_args *args);
// Halts with message_tdvmcall_failed; the port-access table is emptied
// first when it holds the TDVMCALL port operations, so that printing the
// message does not fail (and halt) again.
[[noreturn]] void tdvmcall_fail();

// In a TDX guest (CPUID leaf 0x21, asked without checking the highest leaf),
// the port-access table's three entries become the TDVMCALL ones below;
// elsewhere nothing changes.
void tdx_guest_probe();

// Port I/O through the host. A read the host refuses gives 0xff; a refused
// write is dropped.
[[nodiscard]] uint8_t tdx_pio_read8(uint16_t port);
void tdx_pio_write8(uint8_t value, uint16_t port);
void tdx_pio_write16(uint16_t value, uint16_t port);

// Accepts [start, end) with the largest page that fits at each step, falling
// back to smaller pages where one is refused. True when all of it was
// accepted; pages accepted before a failure stay accepted.
[[nodiscard]] bool tdcall_accept_span(uint64_t start, uint64_t end);
