// A fake Intel TDX module (and the host behind TDVMCALL) for host tests: it
// stands in for the three TDCALL wrappers of boot/base/cpu_ops.h, records
// every call with the registers the wrapper loads, and answers from the
// module's interface as the loader knows it:
//   - leaf 6, page accept: RCX = address | level (0 = 4 KiB, 1 = 2 MiB,
//     2 = 1 GiB); RAX 0 on success. A level above 2 or an address not
//     aligned to the level's page size is refused, and so is a page (of any
//     size) overlapping memory accepted before; `refuse` refuses more.
//   - leaf 0, TDVMCALL: RCX must be the mask 0xffcc (else RAX is an operand
//     error); R10 = 0 and R11 = 30 ask for port I/O with R12 = size (1 or
//     2), R13 = direction (0 read, 1 write), R14 = port, R15 = value. The
//     host answers R10 (its status) and, for a read, R11.
// A wrapper used for a leaf that needs another one (TDVMCALL through
// tdcall_plain, say) is recorded as a violation.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "boot/base/cpu_ops.h"

enum class fake_tdcall_wrapper : uint8_t { plain, with_output, full };

struct fake_tdcall {
    fake_tdcall_wrapper wrapper;
    uint64_t leaf;
    tdx_module_args in;  // the registers the wrapper loaded (the rest 0)
};

struct fake_tdx_port_access {
    uint16_t port;
    uint32_t size;
    bool write;
    uint64_t value;  // written, or answered
    bool operator==(const fake_tdx_port_access &) const = default;
};

struct fake_tdx_accept {
    uint64_t address;
    uint32_t level;
    bool accepted;
    bool operator==(const fake_tdx_accept &) const = default;
};

// The TDX module's status for an operand it does not take.
constexpr uint64_t fake_tdx_operand_invalid = 0xc000010000000000ull;
// Its status for a page that is already accepted.
constexpr uint64_t fake_tdx_page_already_accepted = 0x00000b0a00000000ull;

struct fake_tdx_state {
    std::vector<fake_tdcall> calls;
    std::vector<std::string> violations;

    // Page accept: every call in order, and the ranges accepted so far.
    std::vector<fake_tdx_accept> accepts;
    std::vector<std::pair<uint64_t, uint64_t>> accepted_ranges;  // [start, end)
    // accepted_ranges by start, kept by the fake (rebuilt when a test has
    // changed the vector) so that long runs of pages stay cheap.
    std::map<uint64_t, uint64_t> accepted_index;
    // Returns a non-zero status to refuse a page that would be accepted.
    std::function<uint64_t(uint64_t address, uint32_t level)> refuse;

    // TDVMCALL: a non-zero value makes the TDCALL itself fail (RAX).
    uint64_t tdcall_status = 0;
    // The host: its status in R10 for each port request (0 = done), and the
    // value a read returns, before the wrapper narrows it (the fake puts
    // noise above the access size to show that the guest masks it).
    std::function<uint64_t(uint16_t port, uint32_t size, bool write)> host_status;
    std::function<uint64_t(uint16_t port, uint32_t size)> host_read;
    std::vector<fake_tdx_port_access> port_accesses;
};

fake_tdx_state &fake_tdx();
void fake_tdx_reset();

// True when every byte of [start, end) has been accepted.
[[nodiscard]] bool fake_tdx_accepted(uint64_t start, uint64_t end);
// The ranges accepted so far in the order they were, adjacent ones joined.
[[nodiscard]] std::vector<std::pair<uint64_t, uint64_t>> fake_tdx_accepted_runs();

// The TDX signature in CPUID leaf 0x21 of the fake processor.
void fake_cpu_become_tdx_guest();
