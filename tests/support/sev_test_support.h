// Shared set-up of the SEV tests: the SEV globals as the image file holds
// them, a fresh fake processor with the simulated hypervisor behind it, and
// a way to run guest code that may terminate or halt.
#pragma once

#include <stdint.h>
#include <string.h>

#include <functional>
#include <optional>

#include "boot/base/fake_phys.h"
#include "boot/common/boot_params.h"
#include "boot/machine/page_tables.h"
#include "boot/machine/sev.h"
#include "boot/machine/sev_guest.h"
#include "tests/fakes/cpu/fake_cpu.h"
#include "tests/fakes/hypervisor/simulated_hypervisor.h"

inline void reset_sev_state(simulated_hypervisor &hv) {
    fake_cpu_reset();
    fake_low_memory_reset();
    guest_encryption_status = 0;
    encryption_bit_mask = 0;
    ghcb_protocol_level = 0;
    encryption_check_scratch = 0;
    touch_after_validate = 0;
    guest_privilege_level = 0;
    svsm_area_address = 0;
    snp_seen = 0;
    snp_cpuid_mirror = {};
    cpuid_limit_std = cpuid_limit_hv = cpuid_limit_ext = 0;
    active_ghcb = 0;
    active_boot_params = 0;
    // No loader tables: a test that wants the GHCB page mapped builds them.
    top_table_address = 0;
    flat_map_info = {};
    table_page_pool = {};
    simulated_hypervisor_install(hv);
}

// How a piece of guest code ended.
struct guest_end {
    bool returned = false;
    std::optional<guest_terminated> terminated;
    bool halted = false;
};

inline guest_end run_guest(const std::function<void()> &code) {
    guest_end end;
    try {
        code();
        end.returned = true;
    } catch (const guest_terminated &t) {
        end.terminated = t;
    } catch (const fake_halt &) {
        end.halted = true;
    }
    return end;
}

inline bool terminated_with(const guest_end &end, uint32_t set, uint32_t code) {
    return end.terminated && end.terminated->set == set && end.terminated->code == code;
}
