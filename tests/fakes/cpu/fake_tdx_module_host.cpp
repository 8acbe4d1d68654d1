/*
 * Stands in for the TDX module and the host behind it, so that guest code can run in an ordinary
 * test program. The three wrapper entry points at the end funnel into run, which logs the call and
 * dispatches on the leaf to page acceptance or to a port access made through TDVMCALL. One shared
 * state object carries the hooks and forced statuses a test sets as well as the records it reads
 * afterwards. Accepted memory is held there twice, as a list in order of acceptance and as a map
 * by start address for lookups.
 */
#include <iterator>

#include "tests/fakes/cpu/fake_cpu.h"
#include "tests/fakes/fake_tdx_module.h"

namespace {

fake_tdx_state state;

constexpr uint64_t leaf_tdvmcall = 0;
constexpr uint64_t leaf_page_accept = 6;
constexpr uint64_t exposed_mask = 0xffcc;
constexpr uint64_t port_io = 30;

// Registers outside these six, such as r12 to r15, are logged as zero, so a test sees what a
// partial wrapper really passes on.
tdx_module_args loaded_six(const tdx_module_args &a) {
    tdx_module_args in = {};
    in.rcx = a.rcx;
    in.rdx = a.rdx;
    in.r8 = a.r8;
    in.r9 = a.r9;
    in.r10 = a.r10;
    in.r11 = a.r11;
    return in;
}

const std::map<uint64_t, uint64_t> &accepted_index() {
    // Equal sizes are taken to mean the map is current. Ranges pushed straight onto the list by a
    // test therefore appear in the map at the next lookup.
    if (state.accepted_index.size() != state.accepted_ranges.size()) {
        state.accepted_index.clear();
        for (const auto &r : state.accepted_ranges) {
            state.accepted_index[r.first] = r.second;
        }
    }
    return state.accepted_index;
}

// Ranges are half-open and disjoint, so the last one starting below end also reaches furthest.
// With [0x1000, 0x3000) accepted, a query for 0x2000 to 0x4000 overlaps, while one starting at
// 0x3000 does not.
bool overlaps_accepted(uint64_t start, uint64_t end) {
    const auto &index = accepted_index();
    auto it = index.lower_bound(end);  // first range starting at or after end
    return it != index.begin() && std::prev(it)->second > start;
}

uint64_t page_accept(const tdx_module_args &a) {
    const uint32_t level = static_cast<uint32_t>(a.rcx & 0x7);
    const uint64_t address = a.rcx & ~uint64_t{0xfff};
    uint64_t status = 0;
    if (level > 2 || (a.rcx & 0xff8) != 0) {
        status = fake_tdx_operand_invalid;
    } else {
        // Each level multiplies the size by 512: 0x1000 at level 0, 0x200000 at level 1 and
        // 0x40000000 at level 2.
        const uint64_t size = uint64_t{0x1000} << (9 * level);
        if ((address & (size - 1)) != 0) {
            status = fake_tdx_operand_invalid;
        } else if (overlaps_accepted(address, address + size)) {
            status = fake_tdx_page_already_accepted;
        } else if (state.refuse) {
            status = state.refuse(address, level);
        }
        if (status == 0) {
            (void)accepted_index();
            // Both containers grow together, which keeps the size comparison in accepted_index
            // true without a rebuild.
            state.accepted_ranges.emplace_back(address, address + size);
            state.accepted_index[address] = address + size;
        }
    }
    state.accepts.push_back({address, level, status == 0});
    return status;
}

// The host's side of one TDVMCALL; the record holds what it hands back.
void host_request(tdx_module_args &a) {
    if (a.r10 != 0 || a.r11 != port_io) {
        a.r10 = fake_tdx_operand_invalid;
        return;
    }
    const uint16_t port = static_cast<uint16_t>(a.r14);
    const uint32_t size = static_cast<uint32_t>(a.r12);
    const bool write = a.r13 == 1;
    if ((size != 1 && size != 2 && size != 4) || a.r13 > 1) {
        a.r10 = fake_tdx_operand_invalid;
        return;
    }
    // A missing hook means success. A nonzero status skips the read, which is then logged with
    // value 0.
    const uint64_t status = state.host_status ? state.host_status(port, size, write) : 0;
    uint64_t value = write ? a.r15 : 0;
    if (!write && status == 0) {
        value = state.host_read ? state.host_read(port, size) : 0xffffffff;
        // A one-byte read answering 0x12 has mask 0xff and leaves 0x5a5a5a5a5a5a5a12 in r11, so a
        // caller that forgets to truncate gets a wrong value.
        const uint64_t width_mask = (uint64_t{1} << (8 * size)) - 1;
        // Noise above the access size: only the low bytes are the answer.
        a.r11 = (value & width_mask) | (0x5a5a5a5a5a5a5a00ull & ~width_mask);
        value &= width_mask;
    }
    state.port_accesses.push_back({port, size, write, value});
    a.r10 = status;
}

uint64_t run(fake_tdcall_wrapper wrapper, uint64_t leaf, tdx_module_args *args) {
    state.calls.push_back(
        {wrapper, leaf, wrapper == fake_tdcall_wrapper::full ? *args : loaded_six(*args)});
    if (leaf == leaf_tdvmcall) {
        if (wrapper != fake_tdcall_wrapper::full) {
            state.violations.push_back("TDVMCALL through a wrapper that hides registers");
        }
        if (args->rcx != exposed_mask) {
            return fake_tdx_operand_invalid;
        }
        if (state.tdcall_status != 0) {
            return state.tdcall_status;
        }
        // The host works on a copy, because only the full wrapper hands registers back to the
        // caller.
        tdx_module_args answer = *args;
        host_request(answer);
        if (wrapper == fake_tdcall_wrapper::full) {
            *args = answer;
        }
        return 0;
    }
    if (leaf == leaf_page_accept) {
        if (wrapper != fake_tdcall_wrapper::plain) {
            state.violations.push_back("page accept through a wrapper that writes back");
        }
        return page_accept(*args);
    }
    state.violations.push_back("TDCALL leaf " + std::to_string(leaf) + " unknown to the fake");
    return fake_tdx_operand_invalid;
}

}  // namespace

fake_tdx_state &fake_tdx() {
    return state;
}

void fake_tdx_reset() {
    state = fake_tdx_state{};
}

bool fake_tdx_accepted(uint64_t start, uint64_t end) {
    const auto &index = accepted_index();
    while (start < end) {
        // Accepted ranges never overlap: the one holding start, if any, is
        // the last one starting at or below it.
        auto it = index.upper_bound(start);
        if (it == index.begin() || std::prev(it)->second <= start) {
            return false;
        }
        start = std::prev(it)->second;
    }
    return true;
}

// Joins only neighbours in order of acceptance: two adjacent pages accepted upwards give one run,
// accepted downwards they give two.
std::vector<std::pair<uint64_t, uint64_t>> fake_tdx_accepted_runs() {
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    for (const auto &r : state.accepted_ranges) {
        if (!runs.empty() && runs.back().second == r.first) {
            runs.back().second = r.second;
        } else {
            runs.push_back(r);
        }
    }
    return runs;
}

void fake_cpu_become_tdx_guest() {
    // "Inte" "lTDX" "    " in EBX, EDX, ECX.
    fake_cpu_set_cpuid(0x21, cpuid_regs{0, 0x65746e49, 0x20202020, 0x5844546c}, 0);
}

uint64_t tdcall_plain(uint64_t leaf, tdx_module_args *args) {
    return run(fake_tdcall_wrapper::plain, leaf, args);
}

uint64_t tdcall_with_output(uint64_t leaf, tdx_module_args *args) {
    return run(fake_tdcall_wrapper::with_output, leaf, args);
}

uint64_t tdvmcall_full(uint64_t leaf, tdx_module_args *args) {
    return run(fake_tdcall_wrapper::full, leaf, args);
}
