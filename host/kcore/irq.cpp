// Interrupt lines with a disable depth and replay, and port I/O routed to the
// device models attached to port ranges.
#include <velto/interrupt.h>
#include <velto/io.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "host/kcore/kcore_internal.h"
#include "host/kcore/kcore_net.h"

namespace {

// A line is served only with a handler set, depth 0, pending set and in_progress clear. Fields are
// read and written under irq_state::lock.
struct irq_line {
    irq_handler_t handler = nullptr;
    void *cookie = nullptr;
    uint32_t depth = 0;
    bool pending = false;
    bool in_progress = false;
    std::thread::id runner;
    uint64_t handled = 0;
};

struct irq_state {
    std::mutex lock;
    std::map<uint32_t, irq_line> lines;
    // Equals the number of lines whose pending flag is set. It changes together with that flag
    // under the lock, but is atomic so that kcore_irq_deliver_pending can test it without locking.
    std::atomic<uint32_t> pending_lines{0};
};

irq_state &irqs() {
    static irq_state s;
    return s;
}

// Runs the line's handler while it is pending, enabled and not running
// elsewhere; a raise during the run makes it run again.
void deliver(uint32_t number) {
    irq_state &s = irqs();
    std::unique_lock<std::mutex> guard(s.lock);
    for (;;) {
        auto found = s.lines.find(number);
        if (found == s.lines.end())
            return;
        irq_line &line = found->second;
        if (!line.pending || line.depth > 0 || line.in_progress || line.handler == nullptr)
            return;
        // Cleared before the handler runs, so a raise during the run sets it again and the next
        // pass of the loop serves it.
        line.pending = false;
        --s.pending_lines;
        // Keeps a second thread out of the same handler, and makes free_irq and disable_irq wait
        // until the run ends.
        line.in_progress = true;
        line.runner = std::this_thread::get_id();
        // Copied under the lock and called after it is released: the mutex is not recursive, and a
        // handler may itself raise or disable a line.
        irq_handler_t handler = line.handler;
        void *cookie = line.cookie;
        guard.unlock();
        (void)kcore_call(handler, static_cast<int>(number), cookie);
        guard.lock();
        irq_line &after = s.lines[number];
        after.in_progress = false;
        ++after.handled;
    }
}

void mark_pending(uint32_t number) {
    irq_state &s = irqs();
    std::lock_guard<std::mutex> guard(s.lock);
    irq_line &line = s.lines[number];
    // Raises merge: three raises of a line that cannot be served yet set the flag once, add 1 to
    // pending_lines and lead to one run.
    if (!line.pending) {
        line.pending = true;
        ++s.pending_lines;
    }
}

struct port_range {
    uint16_t first;
    uint16_t count;
    kcore_port_device device;
};

std::mutex &ports_lock() {
    static std::mutex m;
    return m;
}

std::vector<port_range> &ports() {
    static std::vector<port_range> r;
    return r;
}

// Returns a copy, so the device's callbacks run without ports_lock held.
port_range find_port(uint16_t port, const char *service) {
    std::lock_guard<std::mutex> guard(ports_lock());
    for (const port_range &r : ports()) {
        // The first test keeps the subtraction from going negative. A range at 0x300 with count 8
        // takes 0x307 (offset 7) and leaves out 0x308.
        if (port >= r.first && port - r.first < r.count)
            return r;
    }
    kcore_bug("%s of port %#x, where no device answers", service, port);
}

}  // namespace

// While the caller holds a lock the line just stays pending; releasing the last lock calls
// kcore_irq_deliver_pending, which serves it.
void kcore_irq_signal(uint32_t number) {
    mark_pending(number);
    if (kcore_locks_held() == 0)
        deliver(number);
}

void kcore_irq_raise(uint32_t number) {
    kcore_irq_signal(number);
    kcore_net_run_softirqs();
}

void kcore_irq_deliver_pending() {
    irq_state &s = irqs();
    if (s.pending_lines.load() == 0)
        return;
    // The numbers are collected first because deliver takes the lock itself. It also checks each
    // line again, so one that was served, disabled or freed meanwhile does no harm.
    std::vector<uint32_t> numbers;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        for (const auto &[number, line] : s.lines) {
            if (line.pending && line.depth == 0 && !line.in_progress)
                numbers.push_back(number);
        }
    }
    for (uint32_t number : numbers)
        deliver(number);
}

kcore_irq_state kcore_irq_state_of(uint32_t number) {
    std::lock_guard<std::mutex> guard(irqs().lock);
    // Uses find rather than indexing, so asking about an unknown line does not create it.
    auto found = irqs().lines.find(number);
    if (found == irqs().lines.end())
        return {false, 0, false, 0};
    const irq_line &l = found->second;
    return {l.handler != nullptr, l.depth, l.pending, l.handled};
}

void kcore_irq_reset() {
    {
        std::lock_guard<std::mutex> guard(irqs().lock);
        irqs().lines.clear();
        // Goes to zero along with the lines, since the count must match their pending flags.
        irqs().pending_lines = 0;
    }
    std::lock_guard<std::mutex> guard(ports_lock());
    ports().clear();
}

void kcore_ports_attach(uint16_t first, uint16_t count, const kcore_port_device &device) {
    std::lock_guard<std::mutex> guard(ports_lock());
    for (const port_range &r : ports()) {
        // Half-open ranges: 0x300+8 and 0x308+8 touch without overlapping. The sums are computed
        // as int, so a range ending at 0xffff does not wrap.
        if (first < r.first + r.count && r.first < first + count)
            kcore_bug("ports %#x+%u overlap ports %#x+%u", first, count, r.first, r.count);
    }
    ports().push_back({first, count, device});
}

void kcore_ports_detach(uint16_t first) {
    std::lock_guard<std::mutex> guard(ports_lock());
    std::erase_if(ports(), [first](const port_range &r) { return r.first == first; });
}

// ---- Services ----

extern "C" int request_threaded_irq(u32 number, irq_handler_t handler, irq_handler_t thread_fn, u64,
                                    const char *, void *cookie) {
    if (handler == nullptr || thread_fn != nullptr)
        return -EINVAL;
    std::lock_guard<std::mutex> guard(irqs().lock);
    // The entry may exist already, made by an earlier raise or disable; its pending flag and depth
    // then carry over to the new handler.
    irq_line &line = irqs().lines[number];
    if (line.handler != nullptr)
        return -EBUSY;
    line.handler = handler;
    line.cookie = cookie;
    return 0;
}

extern "C" const void *free_irq(u32 number, void *cookie) {
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(irqs().lock);
            auto found = irqs().lines.find(number);
            if (found == irqs().lines.end() || found->second.cookie != cookie)
                kcore_bug("free_irq of line %u with a cookie it was not requested with", number);
            if (!found->second.in_progress) {
                // The erased line takes its pending flag with it, so the shared count has to drop
                // too.
                if (found->second.pending)
                    --irqs().pending_lines;
                irqs().lines.erase(found);
                return nullptr;
            }
        }
        std::this_thread::yield();
    }
}

// Does not wait for a running handler, so a handler can call it for its own line.
extern "C" void disable_irq_nosync(u32 number) {
    std::lock_guard<std::mutex> guard(irqs().lock);
    ++irqs().lines[number].depth;
}

extern "C" void disable_irq(u32 number) {
    kcore_might_sleep("disable_irq");
    // The depth goes up before the wait, so no new run can start once the current one is seen to
    // have ended.
    disable_irq_nosync(number);
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(irqs().lock);
            const irq_line &line = irqs().lines[number];
            if (!line.in_progress)
                return;
            if (line.runner == std::this_thread::get_id())
                kcore_bug("disable_irq of line %u from its own handler would wait forever", number);
        }
        std::this_thread::yield();
    }
}

// Calls nest: after two disables the first enable leaves depth 1 and deliver returns at once; the
// second reaches 0 and replays a pending interrupt.
extern "C" void enable_irq(u32 number) {
    {
        std::lock_guard<std::mutex> guard(irqs().lock);
        irq_line &line = irqs().lines[number];
        if (line.depth == 0)
            kcore_bug("unbalanced enable_irq of line %u", number);
        --line.depth;
    }
    if (kcore_locks_held() == 0)
        deliver(number);
}

extern "C" u8 port_in8(u16 port) {
    port_range r = find_port(port, "inb");
    // The device sees an offset into its range, not the absolute port.
    return r.device.in8(r.device.context, static_cast<uint16_t>(port - r.first));
}

extern "C" void port_out8(u8 value, u16 port) {
    port_range r = find_port(port, "outb");
    r.device.out8(r.device.context, static_cast<uint16_t>(port - r.first), value);
}

// A 16-bit access reaches a byte-wide device as two byte accesses to the port.
extern "C" u16 port_in16(u16 port) {
    // Reading the low byte in its own statement fixes the order, which the operands of | would
    // not. Bytes 0x34 then 0x12 give 0x1234.
    uint8_t low = port_in8(port);
    return static_cast<u16>(low | (port_in8(port) << 8));
}

extern "C" void port_out16(u16 value, u16 port) {
    // Low byte first, matching port_in16: 0x1234 goes out as 0x34, then 0x12.
    port_out8(static_cast<u8>(value), port);
    port_out8(static_cast<u8>(value >> 8), port);
}
