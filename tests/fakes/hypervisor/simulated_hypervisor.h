// A simulated AMD hypervisor for the SEV tests, behind the fake processor's
// VMGEXIT, PVALIDATE and RMPADJUST. It knows the guest only by the GHCB MSR
// protocol: at each VMGEXIT it decodes the request in the GHCB MSR, answers
// from the tables a test scripts, and logs what it saw. It models the
// reverse map's page states, PVALIDATE's validated flag and an SVSM that
// validates pages below VMPL 0.
#pragma once

#include <stdint.h>

#include <array>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

// What a termination request asked for; thrown from VMGEXIT, which never
// returns to a guest that asked to be ended.
struct guest_terminated {
    uint32_t set;
    uint32_t code;
};

struct simulated_hypervisor {
    // --- scripted answers -------------------------------------------------
    // SEV information: the protocol versions offered.
    uint16_t version_lowest = 1;
    uint16_t version_highest = 2;
    // CPUID by leaf: the four registers the hypervisor reports.
    std::map<uint32_t, std::array<uint32_t, 4>> cpuid;
    // The hypervisor feature bitmap (answer 0x081).
    uint64_t features = 0x21;
    // GHCB registration: the frame number answered; none = the one asked.
    std::optional<uint64_t> register_answer_frame;
    // Page-state change: the error answered (0 = done).
    uint32_t page_state_error = 0;
    // Raw answers, one per VMGEXIT, that replace what the request (still
    // decoded and logged) would be answered.
    std::deque<uint64_t> raw_answers;
    // PVALIDATE: result and carry flag; RMPADJUST: result.
    uint32_t pvalidate_result = 0;
    bool pvalidate_carry = false;
    uint32_t rmpadjust_result = 0;
    // SVSM: results of successive calls (then 0); call_pending left set;
    // answer code and error of the run-at-VMPL request.
    std::deque<uint64_t> svsm_results;
    bool svsm_leaves_pending = false;
    uint64_t svsm_answer_code = 0x017;
    uint32_t svsm_answer_error = 0;

    // --- what it saw ------------------------------------------------------
    // The GHCB MSR at every VMGEXIT.
    std::vector<uint64_t> requests;
    // Events in order: "cpuid <leaf> <reg>", "psc <page> private|shared",
    // "pvalidate <page> <0|1>", "svsm pvalidate <entry>", "register <page>",
    // "features", "sev info", "rmpadjust <page> <attributes>".
    std::vector<std::string> events;
    // Reverse map: page -> "private"/"shared"; pages validated.
    std::map<uint64_t, std::string> page_state;
    std::map<uint64_t, bool> validated;
    // SVSM calls: the registers each was made with (rax, rcx) and whether
    // interrupts were enabled at the time.
    struct svsm_seen {
        uint64_t rax;
        uint64_t rcx;
        bool interrupts_enabled;
    };
    std::vector<svsm_seen> svsm_calls;
    // The termination asked for, if any.
    std::optional<guest_terminated> terminated;

    // --- exits over the GHCB page -----------------------------------------
    // A VMGEXIT whose GHCB MSR holds a page address (bits 11:0 clear) is an
    // exit described in that page; simulated_ghcb_double.cpp serves it.
    // CPUID by (leaf, subleaf): RAX, RBX, RCX, RDX answered; a pair missing
    // here answers from `cpuid` by leaf, else zeros.
    std::map<std::pair<uint32_t, uint32_t>, std::array<uint64_t, 4>> ghcb_cpuid;
    // RDTSC(P): the time-stamp counter and TSC_AUX.
    uint64_t tsc = 0;
    uint32_t tsc_aux = 0;
    // Port input: values per port, one per element read (then all ones).
    std::map<uint16_t, std::deque<uint32_t>> port_input;
    // Every port element moved, in order.
    struct port_access {
        uint16_t port;
        uint32_t bytes;
        uint32_t value;
        bool input;
        bool operator==(const port_access &) const = default;
    };
    std::vector<port_access> port_log;
    // Replaces the answer's sw_exit_info_1 and sw_exit_info_2 (0 and the
    // request's info 2 otherwise).
    std::optional<std::pair<uint64_t, uint64_t>> ghcb_result;
    // Valid bits left out of the answer although the field is written.
    std::vector<uint32_t> ghcb_withheld_bits;
    // Each exit as the guest sent it.
    struct ghcb_exit_seen {
        uint64_t exit_code, info1, info2;
        uint64_t rax, rcx, xcr0, scratch;
        uint16_t protocol_version;
        uint32_t usage;
        std::array<uint8_t, 16> valid;
        // Whether the field at this save-area offset was marked valid.
        bool has(uint32_t offset) const { return (valid[offset / 64] >> (offset / 8 % 8)) & 1; }
    };
    std::vector<ghcb_exit_seen> ghcb_exits;
    // sw_exit_info_2 of a termination requested over the page.
    std::optional<uint64_t> termination_info2;
};

// Serves the exit described in the GHCB page at `page` (defined in
// simulated_ghcb_double.cpp); throws guest_terminated for a termination.
void simulated_ghcb_exit(simulated_hypervisor &hv, uint64_t page);

// Installs the hypervisor behind the fake processor (reset first with
// fake_cpu_reset()); the object must outlive the test's use of it.
void simulated_hypervisor_install(simulated_hypervisor &hv);
