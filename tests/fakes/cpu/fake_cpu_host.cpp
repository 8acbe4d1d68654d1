/*
 * Implements the processor operations on one shared in-memory state, so code under test runs as
 * ordinary host code. A test fills that state through fake_cpu() or fake_cpu_set_cpuid(), runs the
 * code, then reads back the registers, counters and logs. Where a hook exists, it runs inside the
 * operation and can answer it or change the state. Nothing is cleared between tests unless
 * fake_cpu_reset() is called, and the state has no locking.
 */
#include "tests/fakes/cpu/fake_cpu.h"

namespace {
fake_cpu_state state;
}

fake_cpu_state &fake_cpu() {
    return state;
}

void fake_cpu_reset() {
    // Assigning to the same object keeps references from fake_cpu() valid, while installed hooks,
    // queues and logs go too.
    state = fake_cpu_state{};
}

void fake_cpu_set_cpuid(uint32_t leaf, cpuid_regs regs, uint32_t subleaf) {
    state.cpuid[{leaf, subleaf}] = regs;
}

cpuid_regs cpu_cpuid(uint32_t leaf, uint32_t subleaf) {
    // An exact subleaf wins over the catch-all: with entries (7, 1) and (7, 0xffffffff), subleaf 1
    // gets the first and subleaf 2 the second.
    auto it = state.cpuid.find({leaf, subleaf});
    if (it == state.cpuid.end()) {
        it = state.cpuid.find({leaf, 0xffffffff});
    }
    if (it == state.cpuid.end()) {
        return cpuid_regs{0, 0, 0, 0};
    }
    return it->second;
}

uint64_t cpu_read_cr0() {
    return state.cr0;
}
void cpu_write_cr0(uint64_t value) {
    state.cr0 = value;
}
uint64_t cpu_read_cr2() {
    return state.cr2;
}
uint64_t cpu_read_cr3() {
    return state.cr3;
}
void cpu_write_cr3(uint64_t value) {
    state.cr3 = value;
}
uint64_t cpu_read_cr4() {
    return state.cr4;
}
void cpu_write_cr4(uint64_t value) {
    state.cr4 = value;
}

uint64_t cpu_read_msr(uint32_t msr) {
    auto it = state.msr.find(msr);
    return it == state.msr.end() ? 0 : it->second;
}
void cpu_write_msr(uint32_t msr, uint64_t value) {
    state.msr[msr] = value;
    state.msr_writes.push_back({msr, value});
}

bool cpu_rdrand64(uint64_t *value) {
    // Counted before the queue is checked, so failed attempts show up in retry counts.
    state.rdrand_calls++;
    if (state.rdrand.empty()) {
        *value = 0;
        return false;
    }
    std::optional<uint64_t> next = state.rdrand.front();
    state.rdrand.pop_front();
    *value = next.value_or(0);
    return next.has_value();
}

uint64_t cpu_rdtsc() {
    uint64_t v = state.tsc;
    // The step applies after the read: tsc 100 and step 10 give 100, 110, 120. With the default
    // step of 0 time stands still, so a loop waiting on it would not end.
    state.tsc += state.tsc_step;
    return v;
}

void cpu_pause() {
    state.pauses++;
}

void cpu_fpu_probe(uint16_t *status_word, uint16_t *control_word) {
    // Without an FPU both words keep what the caller put there, so the caller must preset them to
    // notice its absence.
    if (state.fpu_present) {
        *status_word = state.fpu_status;
        *control_word = state.fpu_control;
    }
}

void cpu_disable_interrupts() {
    state.interrupts_enabled = false;
}
void cpu_enable_interrupts() {
    state.interrupts_enabled = true;
}

void cpu_invalidate_page(uint64_t address) {
    state.invalidated_pages.push_back(address);
}

void cpu_load_idt(const void *descriptor) {
    const uint8_t *p = static_cast<const uint8_t *>(descriptor);
    for (int i = 0; i < 10; i++)
        state.idt[i] = p[i];
}
void cpu_store_idt(void *descriptor) {
    uint8_t *p = static_cast<uint8_t *>(descriptor);
    for (int i = 0; i < 10; i++)
        p[i] = state.idt[i];
}

void cpu_halt_forever() {
    state.halts++;
    throw fake_halt{};
}

uint8_t port_read_byte(uint16_t port) {
    state.port_reads.push_back(port);
    // A handler takes precedence and leaves the queued values unconsumed.
    if (state.port_in)
        return state.port_in(port);
    auto it = state.port_in_queue.find(port);
    if (it != state.port_in_queue.end() && !it->second.empty()) {
        uint8_t v = it->second.front();
        it->second.pop_front();
        return v;
    }
    return 0xff;
}
void port_write_byte(uint8_t value, uint16_t port) {
    state.port_writes.push_back({port, value, 1});
}
void port_write_word(uint16_t value, uint16_t port) {
    state.port_writes.push_back({port, value, 2});
}

void cpu_memory_fence() {
    state.memory_fences++;
}

void cpu_cache_line_flush(uint64_t address) {
    state.flushed_lines.push_back(address);
}

void cpu_call_paging_trampoline(uint64_t code, uint64_t argument) {
    state.trampoline_calls.push_back({code, argument});
    // The hook still sees the old CR3, CR4 and EFER, since they change below.
    if (state.on_trampoline_call)
        state.on_trampoline_call(code, argument);
    constexpr uint64_t cr4_la57 = 1ull << 12;
    constexpr uint32_t msr_efer = 0xc0000080;
    constexpr uint64_t efer_lme = 1ull << 8;
    state.cr3 = argument;
    // A toggle, so two calls cancel out: 0x20 becomes 0x1020, then 0x20 again.
    state.cr4 ^= cr4_la57;
    // Set directly, so this change does not appear in msr_writes.
    state.msr[msr_efer] |= efer_lme;
}

void cpu_load_gdt(const void *descriptor) {
    const uint8_t *p = static_cast<const uint8_t *>(descriptor);
    for (int i = 0; i < 10; i++)
        state.gdt[i] = p[i];
    state.gdt_loads++;
}

// ---------------------------------------------------------------------------
// SEV guest operations (see fake_cpu.h).

uint64_t cpu_xgetbv(uint32_t index) {
    auto it = state.xcr.find(index);
    return it == state.xcr.end() ? 0 : it->second;
}

void cpu_vmgexit() {
    state.vmgexits++;
    if (state.on_vmgexit)
        state.on_vmgexit();
}

uint8_t cpu_svsm_vmgexit(svsm_registers *regs, uint8_t *call_pending) {
    // The hook works on this copy, which is written back to the caller afterwards.
    state.svsm_regs = *regs;
    state.svsm_call_pending = call_pending;
    *call_pending = 1;
    cpu_vmgexit();
    *regs = state.svsm_regs;
    state.svsm_call_pending = nullptr;
    // Still 1 unless the hook cleared the flag, so with no hook the call reports as pending.
    const uint8_t pending = *call_pending;
    *call_pending = 0;
    return pending;
}

uint32_t cpu_pvalidate(uint64_t va, uint32_t page_size, uint32_t validate, bool *no_update) {
    *no_update = false;
    if (state.on_pvalidate)
        return state.on_pvalidate(va, page_size, validate, no_update);
    return 0;
}

uint32_t cpu_rmpadjust(uint64_t va, uint32_t page_size, uint64_t attributes) {
    if (state.on_rmpadjust)
        return state.on_rmpadjust(va, page_size, attributes);
    return 0;
}

bool cpu_interrupts_enabled() {
    return state.interrupts_enabled;
}

void cpu_halt_forever_on_stack(uint64_t stack_pointer) {
    // Stored before the throw, which ends the function.
    state.halt_stack_pointer = stack_pointer;
    state.halts++;
    throw fake_halt{};
}
// End of the SEV guest operations.
// ---------------------------------------------------------------------------
