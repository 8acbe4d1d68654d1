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
};

// Installs the hypervisor behind the fake processor (reset first with
// fake_cpu_reset()); the object must outlive the test's use of it.
void simulated_hypervisor_install(simulated_hypervisor &hv);
