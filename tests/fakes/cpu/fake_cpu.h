// A fake processor for host builds of the loader: CPUID answers, control
// registers, MSRs, RDRAND and TSC results and port traffic are plain data a
// test sets up and inspects. The halt throws fake_halt so a test can observe
// it instead of hanging.
#pragma once

#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "boot/base/cpu_ops.h"

// Thrown by cpu_halt_forever() in host builds.
struct fake_halt {};

struct fake_port_write {
    uint16_t port;
    uint16_t value;
    int width;  // 1 or 2 bytes
    bool operator==(const fake_port_write &) const = default;
};

struct fake_cpu_state {
    // CPUID answers by (leaf, subleaf); a leaf missing here answers zeros. An
    // entry with subleaf 0xffffffff answers every subleaf of its leaf.
    std::map<std::pair<uint32_t, uint32_t>, cpuid_regs> cpuid;
    uint64_t cr0 = 0x80050033;
    uint64_t cr2 = 0;
    uint64_t cr3 = 0;
    uint64_t cr4 = 0x20;
    std::map<uint32_t, uint64_t> msr;
    // Each RDRAND pops one entry: a value is a success, nullopt a failure; an
    // empty queue fails.
    std::deque<std::optional<uint64_t>> rdrand;
    int rdrand_calls = 0;
    uint64_t tsc = 0;
    uint64_t tsc_step = 0;
    uint16_t fpu_status = 0;
    uint16_t fpu_control = 0x037f;
    bool fpu_present = true;
    bool interrupts_enabled = false;
    int pauses = 0;
    int halts = 0;
    std::vector<uint64_t> invalidated_pages;
    uint8_t idt[10] = {};
    // Port reads: a handler if set, else queued values per port, else 0xff.
    std::function<uint8_t(uint16_t)> port_in;
    std::map<uint16_t, std::deque<uint8_t>> port_in_queue;
    std::vector<uint16_t> port_reads;
    std::vector<fake_port_write> port_writes;
    // MFENCE count and the addresses given to CLFLUSH, in order.
    int memory_fences = 0;
    std::vector<uint64_t> flushed_lines;
    // Calls of the paging-switch trampoline as (code, argument). The fake
    // then does what the trampoline does: CR3 = argument, CR4.LA57 toggled,
    // EFER.LME set. A test may look at memory during the call through the
    // hook, which runs first.
    std::vector<std::pair<uint64_t, uint64_t>> trampoline_calls;
    std::function<void(uint64_t code, uint64_t argument)> on_trampoline_call;
    // The last descriptor-table pointer given to LGDT, and how many loads.
    uint8_t gdt[10] = {};
    int gdt_loads = 0;

    // SEV guest operations. Without a hook VMGEXIT does nothing, PVALIDATE
    // and RMPADJUST succeed. A simulated hypervisor installs the hooks; it
    // finds the request in msr[0xc0010130] and, for an SVSM call, the
    // registers in svsm_regs and the flag at svsm_call_pending.
    std::function<void()> on_vmgexit;
    int vmgexits = 0;
    svsm_registers svsm_regs = {};
    uint8_t *svsm_call_pending = nullptr;
    std::function<uint32_t(uint64_t va, uint32_t page_size, uint32_t validate, bool *no_update)>
        on_pvalidate;
    std::function<uint32_t(uint64_t va, uint32_t page_size, uint64_t attributes)> on_rmpadjust;
    // Every MSR write in order, as (MSR, value).
    std::vector<std::pair<uint32_t, uint64_t>> msr_writes;
    // The stack pointer given to cpu_halt_forever_on_stack.
    uint64_t halt_stack_pointer = 0;
    // What XGETBV reads, by register (a missing one reads 0).
    std::map<uint32_t, uint64_t> xcr = {{0, 1}};
    // End of the SEV guest operations.
};

// The one fake processor of a test binary; fake_cpu_reset() restores the
// defaults above.
fake_cpu_state &fake_cpu();
void fake_cpu_reset();

// Sets the CPUID answer for a leaf (every subleaf unless one is named).
void fake_cpu_set_cpuid(uint32_t leaf, cpuid_regs regs, uint32_t subleaf = 0xffffffff);
