// The wire services, each forwarding to the model of its port.
#include "tests/c2target/c2_bench.h"

#include <array>

#include "host/kcore/kcore.h"
#include "host/kcore/kcore_class.h"
#include "tests/c2target/c2_wires.h"

namespace c2_bench {

namespace {

// Routes wire-level calls to one simulated C2 target per port. The extern "C" functions at the end
// go through port_target, which checks the port, counts port switches and logs the call, and then
// hand the model it returns to c2_target. They share the one state object that bench() creates on
// first use. reset reinitialises its models and clears its counters and logs, while install only
// publishes the entry points by name.
struct bench_state {
    std::array<c2_target::model, c2_bench_ports> targets;
    std::array<std::vector<std::string>, c2_bench_ports> calls;
    bool tracing = false;
    int last_port = -1;
    uint64_t port_changes = 0;
};

bench_state &bench() {
    // The lambda initialises the models on first use, so they have flash and a clock even if reset
    // is never called.
    static bench_state s = [] {
        bench_state fresh;
        c2_target::config cfg;
        cfg.now_ns = kcore_clock_ns;
        for (c2_target::model &m : fresh.targets)
            c2_target::init(&m, cfg);
        return fresh;
    }();
    return s;
}

c2_target::model *port_target(int port, const char *call, int argument) {
    if (port < 0 || port >= c2_bench_ports)
        return nullptr;
    if (port != bench().last_port) {
        // The first call after a reset has no predecessor and does not count: ports 0, 0, 1, 0
        // give 2 changes.
        bench().port_changes += bench().last_port >= 0;
        bench().last_port = port;
    }
    // A negative argument stays out of the log. The read wire passes -1 for this, so reading C2D
    // leaves no entries but still counts towards port changes.
    if (bench().tracing && argument >= 0)
        bench().calls[port].push_back(std::string(call) + "(" + std::to_string(argument) + ")");
    return &bench().targets[port];
}

}  // namespace

void install() {
    kcore_add_service("c2_bench_access", reinterpret_cast<const void *>(c2_bench_access));
    kcore_add_service("c2_bench_c2d_dir", reinterpret_cast<const void *>(c2_bench_c2d_dir));
    kcore_add_service("c2_bench_c2d_get", reinterpret_cast<const void *>(c2_bench_c2d_get));
    kcore_add_service("c2_bench_c2d_set", reinterpret_cast<const void *>(c2_bench_c2d_set));
    kcore_add_service("c2_bench_c2ck_set", reinterpret_cast<const void *>(c2_bench_c2ck_set));
}

void reset(const c2_target::config &cfg) {
    c2_target::config timed = cfg;
    timed.now_ns = kcore_clock_ns;
    for (c2_target::model &m : bench().targets)
        c2_target::init(&m, timed);
    for (auto &c : bench().calls)
        c.clear();
    bench().tracing = false;
    bench().last_port = -1;
    bench().port_changes = 0;
}

c2_target::model &target(int port) {
    // A negative port becomes a huge index, so at() throws std::out_of_range. The reference
    // survives reset, which reinitialises the models in place.
    return bench().targets.at(static_cast<size_t>(port));
}

void trace(bool on) {
    bench().tracing = on;
}

uint64_t port_changes() {
    return bench().port_changes;
}

std::vector<std::string> &calls(int port) {
    return bench().calls.at(static_cast<size_t>(port));
}

}  // namespace c2_bench

extern "C" void c2_bench_access(int port, int status) {
    if (c2_target::model *m = c2_bench::port_target(port, "access", status))
        c2_target::set_access(m, status);
}

extern "C" void c2_bench_c2d_dir(int port, int dir) {
    if (c2_target::model *m = c2_bench::port_target(port, "c2d_dir", dir))
        c2_target::set_data_direction(m, dir);
}

extern "C" int c2_bench_c2d_get(int port) {
    c2_target::model *m = c2_bench::port_target(port, "c2d_get", -1);
    // A port out of range reads as low, while the setters ignore it.
    return m != nullptr ? c2_target::get_data(m) : 0;
}

extern "C" void c2_bench_c2d_set(int port, int level) {
    if (c2_target::model *m = c2_bench::port_target(port, "c2d_set", level))
        c2_target::set_data(m, level);
}

extern "C" void c2_bench_c2ck_set(int port, int level) {
    if (c2_target::model *m = c2_bench::port_target(port, "c2ck_set", level))
        c2_target::set_clock(m, level);
}
