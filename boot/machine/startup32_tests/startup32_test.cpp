// The 32-bit SEV pieces of the start-up code, run in 32-bit mode inside the
// test process. What user mode may not do (CPUID with CPUID faulting on,
// RDMSR, WRMSR, LIDT, control registers, HLT, and VMGEXIT, whose bytes are
// replaced by UD2 at start) traps; the handler plays the processor from the
// fake processor's state and hands each VMGEXIT to the simulated hypervisor.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "boot/machine/sev.h"
#include "boot/machine/sev_guest.h"
#include "tests/fakes/cpu/fake_cpu.h"
#include "tests/support/sev_test_support.h"

extern "C" {
// Register values for a 32-bit call, in both directions: loaded before the routine starts and
// overwritten with what it leaves behind.
struct compat32_regs {
    uint32_t eax, ebx, ecx, edx, esi, edi, ebp;
};
// Enters `target` in 32-bit mode. Both the code and the stack are given as 32-bit addresses, so
// they must lie below 4 GB.
void compat32_call(uint32_t target, compat32_regs *regs, uint32_t stack_top);
extern char compat32_vc_site[];
extern char compat32_halted[];
extern char compat32_nothing[];
extern char vc_cpuid_stub32[];
extern char msr_cpuid_request32[];
extern char gate_write32[];
// Room for 32 gates of 8 bytes, enough to reach vector 29 at offset 232.
extern uint8_t vc_gate_table32[256];
}

namespace {

// The arch_prctl code that switches CPUID faulting; a zero argument makes CPUID trap.
constexpr int arch_set_cpuid = 0x1012;

// The signal handler is installed without an alternate stack, so it runs here as well. The size
// has to cover its C++ frames and those of the simulated hypervisor, not just the routine's few
// pushes.
alignas(16) uint8_t low_stack[256 * 1024];
compat32_regs regs;

// What the signal handler observed, kept in a global because a handler takes no context of its
// own. Counts add up over several runs until a test assigns a new object.
struct trapped {
    std::vector<uint64_t> cr0_writes;
    uint8_t idt[6] = {};
    int lidts = 0;
    int cpuids = 0;
    int rdmsrs = 0;
    bool terminated = false;
    bool halted = false;
    // Runs inside the handler after a CR0 write has been applied and before the routine's next
    // instruction, which lets a test change memory at that exact point.
    std::function<void()> on_cr0_write;
} seen;

uint32_t stack_top() {
    return static_cast<uint32_t>(reinterpret_cast<uint64_t>(low_stack + sizeof low_stack));
}

// Cuts the upper half off, so it is right only for objects linked below 4 GB.
uint32_t address32(const void *p) {
    return static_cast<uint32_t>(reinterpret_cast<uint64_t>(p));
}

// Indexed by the register number in a ModRM byte, whose order is EAX, ECX, EDX, EBX and so on.
constexpr int gpr[8] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI};

// Decodes the instruction at the trapped RIP, carries it out on the saved registers and moves RIP
// past it; without that step the same instruction would trap again on return. Bytes it does not
// know abort the process, so a real crash is not mistaken for an emulated instruction.
void play_processor(int, siginfo_t *, void *context) {
    greg_t *g = static_cast<ucontext_t *>(context)->uc_mcontext.gregs;
    const uint8_t *code = reinterpret_cast<const uint8_t *>(g[REG_RIP]);
    auto r32 = [g](int reg) { return static_cast<uint32_t>(g[reg]); };
    auto set32 = [g](int reg, uint32_t v) { g[reg] = v; };
    if (code[0] == 0xf4) {  // HLT: the routine ends here
        seen.halted = true;
        // HLT must not return to the routine, so RIP is sent to the exit label. `run` tells this
        // from a normal return by the flag.
        g[REG_RIP] = reinterpret_cast<greg_t>(compat32_halted);
        return;
    }
    if (code[0] != 0x0f)
        abort();
    switch (code[1]) {
        case 0xa2: {  // CPUID
            seen.cpuids++;
            // Both inputs are read before any output is stored, since EAX and ECX are overwritten.
            const cpuid_regs r = cpu_cpuid(r32(REG_RAX), r32(REG_RCX));
            set32(REG_RAX, r.eax);
            set32(REG_RBX, r.ebx);
            set32(REG_RCX, r.ecx);
            set32(REG_RDX, r.edx);
            g[REG_RIP] += 2;
            return;
        }
        case 0x32: {  // RDMSR
            seen.rdmsrs++;
            const uint64_t v = cpu_read_msr(r32(REG_RCX));
            set32(REG_RAX, static_cast<uint32_t>(v));
            set32(REG_RDX, static_cast<uint32_t>(v >> 32));
            g[REG_RIP] += 2;
            return;
        }
        case 0x30:  // WRMSR
            cpu_write_msr(r32(REG_RCX), (uint64_t{r32(REG_RDX)} << 32) | r32(REG_RAX));
            g[REG_RIP] += 2;
            return;
        case 0x0b:  // UD2 in place of VMGEXIT
            // A termination request raises an exception, which cannot unwind through a signal
            // frame and 32-bit code. It becomes a flag here, and the routine runs on until it
            // halts.
            try {
                cpu_vmgexit();
            } catch (const guest_terminated &) {
                seen.terminated = true;
            }
            // The two bytes of UD2 plus the two NOPs, the length of the VMGEXIT they replace.
            g[REG_RIP] += 4;
            return;
        case 0x01:  // LIDT (%eax)
            // ModRM 0x18 is operation 3, LIDT, with its operand at the address in EAX.
            if (code[2] != 0x18)
                abort();
            // The operand is a 2-byte limit followed by a 4-byte base.
            memcpy(seen.idt, reinterpret_cast<const void *>(uint64_t{r32(REG_RAX)}), 6);
            seen.lidts++;
            g[REG_RIP] += 3;
            return;
        case 0x20:  // MOV CR0 -> r32
            set32(gpr[code[2] & 7], static_cast<uint32_t>(cpu_read_cr0()));
            g[REG_RIP] += 3;
            return;
        case 0x22:  // MOV r32 -> CR0
            seen.cr0_writes.push_back(r32(gpr[code[2] & 7]));
            cpu_write_cr0(r32(gpr[code[2] & 7]));
            // Called after the fake CR0 holds the new value, so the callback sees the processor as
            // the routine left it.
            if (seen.on_cr0_write)
                seen.on_cr0_write();
            g[REG_RIP] += 3;
            return;
        default:
            abort();
    }
}

// VMGEXIT (F3 0F 01 D9) becomes UD2 and two NOPs in the SEV pieces.
void patch_vmgexits() {
    // The patch lasts for the whole process. A second pass would find no VMGEXIT left and fail the
    // count of two below.
    static bool done = false;
    if (done)
        return;
    done = true;
    uint8_t *start = reinterpret_cast<uint8_t *>(msr_cpuid_request32);
    const uint64_t page = reinterpret_cast<uint64_t>(start) & ~0xfffull;
    // Two pages, because the 0x140 bytes searched may cross a page boundary.
    ASSERT_EQ(mprotect(reinterpret_cast<void *>(page), 0x2000, PROT_READ | PROT_WRITE | PROT_EXEC),
              0);
    int patched = 0;
    for (uint8_t *p = start; p < start + 0x140; p++) {
        if (p[0] == 0xf3 && p[1] == 0x0f && p[2] == 0x01 && p[3] == 0xd9) {
            const uint8_t ud2[] = {0x0f, 0x0b, 0x90, 0x90};
            memcpy(p, ud2, 4);
            patched++;
        }
    }
    // One in the request, one in the termination loop.
    ASSERT_EQ(patched, 2);
    mprotect(reinterpret_cast<void *>(page), 0x2000, PROT_READ | PROT_EXEC);
}

bool cpuid_faulting(bool on) {
    return syscall(SYS_arch_prctl, arch_set_cpuid, on ? 0 : 1) == 0;
}

// A kernel without 32-bit user code segments cannot run these tests; a child
// process finds out.
bool compat_mode_available() {
    // -1 stands for not yet tried, so only one child is ever forked.
    static int answer = -1;
    if (answer < 0) {
        const pid_t child = fork();
        if (child == 0) {
            // A far jump that the kernel does not support kills only the child. The parent accepts
            // nothing but a clean exit with status 0, and a failed fork also counts as
            // unavailable.
            compat32_call(address32(compat32_nothing), &regs, stack_top());
            _exit(0);
        }
        int status = 0;
        answer = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                 WEXITSTATUS(status) == 0;
    }
    return answer == 1;
}

struct Startup32 : ::testing::Test {
    simulated_hypervisor hv;
    struct sigaction old_segv = {}, old_ill = {};
    // TearDown also runs after a skipped SetUp. Without this flag it would then install the zeroed
    // `old_segv` and `old_ill`.
    bool installed = false;
    void SetUp() override {
        if (!compat_mode_available())
            GTEST_SKIP() << "no 32-bit user code segment";
        patch_vmgexits();
        reset_sev_state(hv);
        seen = trapped{};
        struct sigaction sa = {};
        sa.sa_sigaction = play_processor;
        sa.sa_flags = SA_SIGINFO | SA_NODEFER;
        // Privileged instructions and faulting CPUID arrive as SIGSEGV, the UD2 bytes as SIGILL;
        // one handler serves both.
        sigaction(SIGSEGV, &sa, &old_segv);
        sigaction(SIGILL, &sa, &old_ill);
        installed = true;
    }
    void TearDown() override {
        if (!installed)
            return;
        sigaction(SIGSEGV, &old_segv, nullptr);
        sigaction(SIGILL, &old_ill, nullptr);
    }
    // Runs the routine with `in`; false when it halted.
    bool run(const void *routine, compat32_regs in, bool fault_cpuid = false) {
        regs = in;
        seen.halted = false;
        if (fault_cpuid)
            EXPECT_TRUE(cpuid_faulting(true));
        compat32_call(address32(routine), &regs, stack_top());
        if (fault_cpuid)
            cpuid_faulting(false);
        return !seen.halted;
    }
};

// Each register gets its own value, so a register that was clobbered or swapped with another is
// noticed.
constexpr compat32_regs marked = {0xa0a0a0a0, 0xb1b1b1b1, 0xc2c2c2c2, 0xd3d3d3d3,
                                  0xe4e4e4e4, 0xf5f5f5f5, 0x96969696};

void expect_kept_but_eax(const compat32_regs &after) {
    EXPECT_EQ(after.ebx, marked.ebx);
    EXPECT_EQ(after.ecx, marked.ecx);
    EXPECT_EQ(after.edx, marked.edx);
    EXPECT_EQ(after.esi, marked.esi);
    EXPECT_EQ(after.edi, marked.edi);
    EXPECT_EQ(after.ebp, marked.ebp);
}

TEST_F(Startup32, GateInstallPutsTheStubAtVector29) {
    // The filler makes sure that the gate found below was written by this run.
    memset(vc_gate_table32, 0xee, sizeof(vc_gate_table32));
    ASSERT_TRUE(run(reinterpret_cast<void *>(vc_gate_install32), marked));
    expect_kept_but_eax(regs);
    const uint32_t stub = address32(vc_cpuid_stub32);
    uint32_t gate[2];
    memcpy(gate, vc_gate_table32 + 29 * 8, 8);
    // An interrupt gate splits the handler's address: the low half goes here, below code selector
    // 0x08, and the high half into the second word above 0x8e00 (present, ring 0, 32-bit interrupt
    // gate).
    EXPECT_EQ(gate[0], (stub & 0xffff) | 0x00080000);
    EXPECT_EQ(gate[1], (stub & 0xffff0000) | 0x8e00);
    ASSERT_EQ(seen.lidts, 1);
    uint16_t limit;
    uint32_t base;
    memcpy(&limit, seen.idt, 2);
    memcpy(&base, seen.idt + 2, 4);
    // A descriptor table limit is the size less one: 256 - 1.
    EXPECT_EQ(limit, 0x00ff);
    EXPECT_EQ(base, address32(vc_gate_table32));

    // gate_write32 on its own: %eax handler, %edx vector, %ecx table.
    alignas(8) static uint8_t table[256];
    memset(table, 0, sizeof table);
    compat32_regs in = marked;
    in.eax = 0x12345678;
    in.edx = 3;
    in.ecx = address32(table);
    ASSERT_TRUE(run(gate_write32, in));
    uint32_t written[2];
    memcpy(written, table + 3 * 8, 8);
    // Handler 0x12345678 is split into 0x5678 and 0x1234, combined with the same selector and type
    // as above.
    EXPECT_EQ(written[0], 0x00085678u);
    EXPECT_EQ(written[1], 0x12348e00u);
    EXPECT_EQ(regs.edx, 3u);
    EXPECT_EQ(regs.ecx, address32(table));
    EXPECT_EQ(regs.ebx, marked.ebx);
}

TEST_F(Startup32, VcStubAnswersCpuidFromTheHypervisor) {
    hv.cpuid[1] = {0x11, 0x22, 0x33, 0x44};
    compat32_regs in = marked;
    in.eax = 1;
    // The site takes the exit code in ESI, and the stub must hand that register back unchanged.
    in.esi = 0x72;
    ASSERT_TRUE(run(compat32_vc_site, in));
    EXPECT_FALSE(seen.terminated);
    EXPECT_EQ(regs.eax, 0x11u);
    EXPECT_EQ(regs.ebx, 0x22u);
    EXPECT_EQ(regs.ecx, 0x33u);
    EXPECT_EQ(regs.edx, 0x44u);
    EXPECT_EQ(regs.esi, 0x72u);
    EXPECT_EQ(regs.edi, marked.edi);
    EXPECT_EQ(regs.ebp, marked.ebp);
    // One request for each register: code 0x004 in the low bits, the register number in bits 31:30
    // and the leaf in the upper half. So 0x40000004 asks for EBX and 0xc0000004 for EDX of leaf 1.
    EXPECT_EQ(hv.requests, (std::vector<uint64_t>{0x0000000100000004, 0x0000000140000004,
                                                  0x0000000180000004, 0x00000001c0000004}));
}

TEST_F(Startup32, VcStubTerminatesWhatItCannotServe) {
    struct Case {
        const char *what;
        uint32_t exit_code;
        uint32_t leaf;
        std::array<uint32_t, 4> answer;
        std::deque<uint64_t> raw;
        bool serves;
    };
    // SEV is bit 1 of EAX in leaf 0x8000001F: 0x1 lacks it and 0x3 has it. The raw answer ending
    // in 0x1005 has the right code 0x005 but bit 12 set, and the one ending in 0x006 has the wrong
    // code; both must be refused.
    const Case cases[] = {
        {"port I/O exit", 0x7b, 1, {1, 2, 3, 4}, {}, false},
        {"extended leaves end below 0x8000001F",
         0x72,
         0x80000000,
         {0x80000008, 0, 0, 0},
         {},
         false},
        {"extended leaves reach 0x8000001F", 0x72, 0x80000000, {0x8000001f, 0, 0, 0}, {}, true},
        {"SEV denied", 0x72, 0x8000001f, {0x1, 51, 0, 0}, {}, false},
        {"SEV offered", 0x72, 0x8000001f, {0x3, 51, 0, 0}, {}, true},
        {"answer with bits 29:12 set", 0x72, 1, {1, 2, 3, 4}, {0x0000000100001005}, false},
        {"answer with another code", 0x72, 1, {1, 2, 3, 4}, {0x0000000100000006}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The script and logs are replaced before the reset, so no case sees the answers or
        // requests of an earlier one.
        reset_sev_state(hv = simulated_hypervisor{});
        seen = trapped{};
        hv.cpuid[c.leaf] = c.answer;
        hv.raw_answers = c.raw;
        compat32_regs in = marked;
        in.eax = c.leaf;
        in.esi = c.exit_code;
        const bool returned = run(compat32_vc_site, in);
        EXPECT_EQ(returned, c.serves);
        EXPECT_EQ(seen.terminated, !c.serves);
        if (!c.serves) {
            // 0x100 is the termination request; the reason set and code in the bits above it are
            // both 0.
            EXPECT_EQ(hv.requests.back(), 0x100u);
            // These runs do not go through `run_guest`, so the result is put together by hand from
            // what the hypervisor recorded.
            EXPECT_TRUE(terminated_with(guest_end{false, hv.terminated, false}, 0, 0));
        }
    }
}

TEST_F(Startup32, EncryptionBitQuery) {
    struct Case {
        const char *what;
        uint32_t max_extended;
        uint32_t encryption_eax;
        uint64_t status;
        uint32_t position;
    };
    const Case cases[] = {
        {"extended leaves end at 0x8000001E", 0x8000001e, 0x2, 0x1, 0},
        {"SEV not supported", 0x8000001f, 0x1, 0x1, 0},
        {"SEV supported, not active", 0x8000001f, 0x2, 0x6, 0},
        {"SEV active", 0x8000001f, 0x2, 0x1, 51},
    };
    // Only a probe: `run` turns faulting on for each call, so it is switched off again before any
    // other code can trap.
    if (!cpuid_faulting(true))
        GTEST_SKIP() << "no CPUID faulting on this processor";
    cpuid_faulting(false);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fake_cpu_reset();
        fake_cpu_set_cpuid(0x80000000, cpuid_regs{c.max_extended, 0, 0, 0});
        // The position is in EBX bits 5:0 only. 0x1c0 fills bits above them, so a query that
        // forgets the mask returns 0x1f3 instead of 51.
        fake_cpu_set_cpuid(0x8000001f, cpuid_regs{c.encryption_eax, 0x1c0 | 51, 0, 0});
        // Bit 0 says that SEV is active. 0x6 sets only the two bits above it, so the answer must
        // still be 0.
        fake_cpu().msr[msr_sev_status] = c.status;
        ASSERT_TRUE(run(reinterpret_cast<void *>(cbit_index_query), marked, true));
        EXPECT_EQ(regs.eax, c.position);
        expect_kept_but_eax(regs);
    }
}

TEST_F(Startup32, ReadBackThroughTheStartupTables) {
    // No encryption bit: nothing is drawn and CR0 is not touched.
    guest_encryption_status = 0x100000000ull;  // only the high half
    ASSERT_TRUE(run(reinterpret_cast<void *>(encryption_readback_check32), marked));
    EXPECT_TRUE(seen.cr0_writes.empty());
    expect_kept_but_eax(regs);

    // With it: paging on for the comparison, CR0 restored.
    guest_encryption_status = 1;
    // 0x11 is protected mode plus bit 4. It differs from the value written to turn paging on, so
    // the restore can be told apart from that write.
    fake_cpu().cr0 = 0x11;
    encryption_check_scratch = 0;
    ASSERT_TRUE(run(reinterpret_cast<void *>(encryption_readback_check32), marked));
    // The first write is paging with protected mode, 0x80000001, and the second puts back the
    // original value.
    EXPECT_EQ(seen.cr0_writes, (std::vector<uint64_t>{0x80000001, 0x11}));
    expect_kept_but_eax(regs);

    // Memory that reads back differently through the new tables halts.
    seen = trapped{};
    // Flips a bit at the moment paging comes on, as if the new tables mapped the word with the
    // wrong encryption setting.
    seen.on_cr0_write = [] { encryption_check_scratch ^= 1; };
    EXPECT_FALSE(run(reinterpret_cast<void *>(encryption_readback_check32), marked));
    // A single write shows that the routine halted on the mismatch before it restored CR0.
    EXPECT_EQ(seen.cr0_writes, std::vector<uint64_t>{0x80000001});
}

}  // namespace
