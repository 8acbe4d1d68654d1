// Real processor operations for the freestanding image: the only place where
// loader logic meets privileged instructions (see boot/base/cpu_ops.h).
#include "boot/base/cpu_ops.h"
#include "boot/base/phys.h"

// The compiler is told that all four registers change, EBX included. The subleaf is loaded into
// ECX for every leaf, so a leaf with subleaves never sees a leftover value.
cpuid_regs cpu_cpuid(uint32_t leaf, uint32_t subleaf) {
    cpuid_regs r;
    asm volatile("cpuid"
                 : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx)
                 : "a"(leaf), "c"(subleaf));
    return r;
}

uint64_t cpu_read_cr0() {
    uint64_t v;
    asm volatile("mov %%cr0, %0" : "=r"(v));
    return v;
}
void cpu_write_cr0(uint64_t value) {
    // The memory clobber stops the compiler from moving loads and stores across the write, which
    // can change paging and write protection.
    asm volatile("mov %0, %%cr0" : : "r"(value) : "memory");
}
// CR2 holds the address of the latest page fault, so a handler must read it before anything can
// fault again.
uint64_t cpu_read_cr2() {
    uint64_t v;
    asm volatile("mov %%cr2, %0" : "=r"(v));
    return v;
}
uint64_t cpu_read_cr3() {
    uint64_t v;
    asm volatile("mov %%cr3, %0" : "=r"(v));
    return v;
}
void cpu_write_cr3(uint64_t value) {
    // The clobber forces pending page-table stores out to memory before the processor starts
    // walking the new tables.
    asm volatile("mov %0, %%cr3" : : "r"(value) : "memory");
}
uint64_t cpu_read_cr4() {
    uint64_t v;
    asm volatile("mov %%cr4, %0" : "=r"(v));
    return v;
}
void cpu_write_cr4(uint64_t value) {
    asm volatile("mov %0, %%cr4" : : "r"(value) : "memory");
}

uint64_t cpu_read_msr(uint32_t msr) {
    uint32_t lo, hi;
    asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
    // RDMSR returns the value in two halves: hi = 1 and lo = 2 give 0x100000002. The cast comes
    // before the shift because shifting a 32-bit value by 32 is undefined.
    return (static_cast<uint64_t>(hi) << 32) | lo;
}
void cpu_write_msr(uint32_t msr, uint64_t value) {
    asm volatile("wrmsr"
                 :
                 : "c"(msr), "a"(static_cast<uint32_t>(value)),
                   "d"(static_cast<uint32_t>(value >> 32))
                 : "memory");
}

bool cpu_rdrand64(uint64_t *value) {
    uint64_t v;
    uint8_t ok;
    // SETC must follow RDRAND directly, because the carry flag is the only sign of success. On
    // failure the processor supplies 0, which is still stored in *value, so callers have to test
    // the result.
    asm volatile("rdrand %0; setc %1" : "=r"(v), "=qm"(ok) : : "cc");
    *value = v;
    return ok != 0;
}

uint64_t cpu_rdtsc() {
    uint32_t lo, hi;
    asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return (static_cast<uint64_t>(hi) << 32) | lo;
}

void cpu_pause() {
    asm volatile("pause");
}

void cpu_fpu_probe(uint16_t *status_word, uint16_t *control_word) {
    // The words are in-out operands so that the caller's 0xffff is really in memory beforehand.
    // The no-wait forms do not stop for a pending floating-point exception.
    asm volatile("fninit; fnstsw %0; fnstcw %1" : "+m"(*status_word), "+m"(*control_word));
}

void cpu_disable_interrupts() {
    // The clobber keeps memory accesses that follow the call from being moved ahead of CLI, where
    // an interrupt could still come between them.
    asm volatile("cli" : : : "memory");
}
void cpu_enable_interrupts() {
    asm volatile("sti" : : : "memory");
}

void cpu_invalidate_page(uint64_t address) {
    asm volatile("invlpg (%0)" : : "r"(address) : "memory");
}

void cpu_load_idt(const void *descriptor) {
    asm volatile("lidt (%0)" : : "r"(descriptor));
}
void cpu_store_idt(void *descriptor) {
    asm volatile("sidt (%0)" : : "r"(descriptor) : "memory");
}

void cpu_halt_forever() {
    for (;;) {
        // HLT returns after an interrupt is handled, hence the loop.
        asm volatile("hlt");
    }
}

uint8_t port_read_byte(uint16_t port) {
    uint8_t v;
    // The "Nd" constraint allows an immediate port number up to 255 and otherwise uses DX.
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
void port_write_byte(uint8_t value, uint16_t port) {
    asm volatile("outb %0, %1" : : "a"(value), "Nd"(port));
}
void port_write_word(uint16_t value, uint16_t port) {
    asm volatile("outw %0, %1" : : "a"(value), "Nd"(port));
}

void *phys_to_ptr(uint64_t address) {
    return reinterpret_cast<void *>(address);
}

void cpu_memory_fence() {
    asm volatile("mfence" : : : "memory");
}

void cpu_cache_line_flush(uint64_t address) {
    asm volatile("clflush (%0)" : : "r"(phys_to_ptr(address)) : "memory");
}

// RDI and RAX are in-out operands because the callee may overwrite them; their final values are
// dropped.
void cpu_call_paging_trampoline(uint64_t code, uint64_t argument) {
    // The trampoline keeps RBX, RBP, R12-R15 and RSP; everything else the
    // calling convention lets a callee change may change.
    asm volatile("call *%[code]"
                 : "+D"(argument), [code] "+a"(code)
                 :
                 : "rcx", "rdx", "rsi", "r8", "r9", "r10", "r11", "memory", "cc");
}

void cpu_load_gdt(const void *descriptor) {
    // LGDT leaves the segment registers alone: a new descriptor takes effect only when its
    // selector is next loaded, as by a far jump.
    asm volatile("lgdt (%0)" : : "r"(descriptor) : "memory");
}

// ---------------------------------------------------------------------------
// TDCALL wrappers. The instruction is spelled in bytes so that no assembler
// feature is needed. The record's offsets are pinned in cpu_ops.h.

#define VELTO_TDCALL ".byte 0x66, 0x0f, 0x01, 0xcc\n\t"
// The base register must be none of the six loaded here, nor RAX, which already holds the leaf.
// The clobber lists and the "+a" operand of the users guarantee this for "%[a]".
#define VELTO_TDX_LOAD_SIX(base) \
    "movq 0x00(" base            \
    "), %%rcx\n\t"               \
    "movq 0x08(" base            \
    "), %%rdx\n\t"               \
    "movq 0x10(" base            \
    "), %%r8\n\t"                \
    "movq 0x18(" base            \
    "), %%r9\n\t"                \
    "movq 0x20(" base            \
    "), %%r10\n\t"               \
    "movq 0x28(" base "), %%r11\n\t"
#define VELTO_TDX_STORE_SIX(base) \
    "movq %%rcx, 0x00(" base      \
    ")\n\t"                       \
    "movq %%rdx, 0x08(" base      \
    ")\n\t"                       \
    "movq %%r8, 0x10(" base       \
    ")\n\t"                       \
    "movq %%r9, 0x18(" base       \
    ")\n\t"                       \
    "movq %%r10, 0x20(" base      \
    ")\n\t"                       \
    "movq %%r11, 0x28(" base ")\n\t"

uint64_t tdcall_plain(uint64_t leaf, tdx_module_args *args) {
    uint64_t status = leaf;
    asm volatile(VELTO_TDX_LOAD_SIX("%[a]") VELTO_TDCALL
                 : "+a"(status)
                 : [a] "r"(args)
                 : "rcx", "rdx", "r8", "r9", "r10", "r11", "memory", "cc");
    return status;
}

// The base register is outside the clobber list, so it survives the six loads and can address the
// stores as well.
uint64_t tdcall_with_output(uint64_t leaf, tdx_module_args *args) {
    uint64_t status = leaf;
    asm volatile(VELTO_TDX_LOAD_SIX("%[a]") VELTO_TDCALL VELTO_TDX_STORE_SIX("%[a]")
                 : "+a"(status)
                 : [a] "r"(args)
                 : "rcx", "rdx", "r8", "r9", "r10", "r11", "memory", "cc");
    return status;
}

// The host sees every register of the 0xffcc mask, so everything it hands
// back is stored into the record and then wiped from the registers: the
// callee-saved ones are restored from the stack, the others cleared, and RSI
// ends holding the record's address again.
uint64_t tdvmcall_full(uint64_t leaf, tdx_module_args *args) {
    uint64_t status = leaf;
    // RSI is loaded last because it addresses the other loads. After the call the top stack slot
    // holds the record's address; XCHG swaps it with the returned RSI, and the pop into 0x60 takes
    // that value off again, leaving the five saved registers to be popped in reverse order. The
    // 32-bit XORs clear the full 64-bit registers.
    asm volatile(
        "pushq %%rbx\n\t"
        "pushq %%r12\n\t"
        "pushq %%r13\n\t"
        "pushq %%r14\n\t"
        "pushq %%r15\n\t"
        "pushq %%rsi\n\t"  // the record, found again after the call
        VELTO_TDX_LOAD_SIX("%%rsi")
        "movq 0x30(%%rsi), %%r12\n\t"
        "movq 0x38(%%rsi), %%r13\n\t"
        "movq 0x40(%%rsi), %%r14\n\t"
        "movq 0x48(%%rsi), %%r15\n\t"
        "movq 0x50(%%rsi), %%rbx\n\t"
        "movq 0x58(%%rsi), %%rdi\n\t"
        "movq 0x60(%%rsi), %%rsi\n\t"
        VELTO_TDCALL
        "xchgq %%rsi, (%%rsp)\n\t"  // RSI = the record; the host's RSI on the stack
        VELTO_TDX_STORE_SIX("%%rsi")
        "movq %%r12, 0x30(%%rsi)\n\t"
        "movq %%r13, 0x38(%%rsi)\n\t"
        "movq %%r14, 0x40(%%rsi)\n\t"
        "movq %%r15, 0x48(%%rsi)\n\t"
        "movq %%rbx, 0x50(%%rsi)\n\t"
        "movq %%rdi, 0x58(%%rsi)\n\t"
        "popq 0x60(%%rsi)\n\t"
        "xorl %%ecx, %%ecx\n\t"
        "xorl %%edx, %%edx\n\t"
        "xorl %%edi, %%edi\n\t"
        "xorl %%r8d, %%r8d\n\t"
        "xorl %%r9d, %%r9d\n\t"
        "xorl %%r10d, %%r10d\n\t"
        "xorl %%r11d, %%r11d\n\t"
        "popq %%r15\n\t"
        "popq %%r14\n\t"
        "popq %%r13\n\t"
        "popq %%r12\n\t"
        "popq %%rbx\n\t"
        : "+a"(status), "+S"(args)
        :
        : "rcx", "rdx", "rdi", "r8", "r9", "r10", "r11", "memory", "cc");
    return status;
}

#undef VELTO_TDX_STORE_SIX
#undef VELTO_TDX_LOAD_SIX
#undef VELTO_TDCALL

// ---------------------------------------------------------------------------
// SEV guest operations (see cpu_ops.h). The instructions are written as bytes
// so that no assembler version matters.

uint64_t cpu_xgetbv(uint32_t index) {
    uint32_t lo, hi;
    asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(index));
    return (static_cast<uint64_t>(hi) << 32) | lo;
}

void cpu_vmgexit() {
    // The other side may read and write the shared page, so stores must be complete before the
    // exit and values read earlier must not be reused after it.
    asm volatile(".byte 0xf3, 0x0f, 0x01, 0xd9" : : : "memory");
}

uint8_t cpu_svsm_vmgexit(svsm_registers *regs, uint8_t *call_pending) {
    uint64_t rax = regs->rax;
    uint64_t rcx = regs->rcx;
    uint64_t rdx = regs->rdx;
    // R8 and R9 have no constraint letters of their own, so register variables pin them.
    register uint64_t r8 asm("r8") = regs->r8;
    register uint64_t r9 asm("r9") = regs->r9;
    uint8_t pending = 0;
    // pending starts at 0, so the XCHG clears the byte and fetches its old value in one atomic
    // step. A result of 1 means nothing cleared the byte during the exit; the registers are stored
    // back in either case.
    asm volatile(
        "movb $1, (%[area])\n\t"
        ".byte 0xf3, 0x0f, 0x01, 0xd9\n\t"
        "xchgb %[pending], (%[area])"
        : "+a"(rax), "+c"(rcx), "+d"(rdx), "+r"(r8), "+r"(r9), [pending] "+r"(pending)
        : [area] "r"(call_pending)
        : "memory", "cc");
    regs->rax = rax;
    regs->rcx = rcx;
    regs->rdx = rdx;
    regs->r8 = r8;
    regs->r9 = r9;
    return pending;
}

uint32_t cpu_pvalidate(uint64_t va, uint32_t page_size, uint32_t validate, bool *no_update) {
    uint32_t result;
    bool carry;
    // The carry flag is taken as an output of its own because EAX does not show it: EAX can be 0
    // while carry says that nothing changed.
    asm volatile(".byte 0xf2, 0x0f, 0x01, 0xff"
                 : "=@ccc"(carry), "=a"(result)
                 : "a"(va), "c"(page_size), "d"(validate)
                 : "memory");
    *no_update = carry;
    return result;
}

uint32_t cpu_rmpadjust(uint64_t va, uint32_t page_size, uint64_t attributes) {
    uint32_t result;
    // Attributes 0x0f01, for example, select VMPL 1 with permission bits 0x0f. The page size is
    // widened so that the upper half of RCX is zero.
    asm volatile(".byte 0xf3, 0x0f, 0x01, 0xfe"
                 : "=a"(result)
                 : "a"(va), "c"(static_cast<uint64_t>(page_size)), "d"(attributes)
                 : "memory", "cc");
    return result;
}

bool cpu_interrupts_enabled() {
    uint64_t flags;
    asm volatile("pushfq; popq %0" : "=r"(flags));
    // Bit 9 is 0x200: flags of 0x202 give true, 0x002 false.
    return (flags & (1u << 9)) != 0;
}

void cpu_halt_forever_on_stack(uint64_t stack_pointer) {
    // The stack switch and the loop share one asm statement so that the compiler cannot place a
    // stack access between them.
    asm volatile("movq %0, %%rsp\n1:\thlt\n\tjmp 1b" : : "r"(stack_pointer) : "memory");
    __builtin_unreachable();
}
// End of the SEV guest operations.
// ---------------------------------------------------------------------------
