// Tasks as host threads passing one baton: the thread that holds it is the
// running task, every other task thread sleeps until the baton comes to it.
#include "host/kcore/tasks.h"

#include <velto/locks.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "host/kcore/kcore_internal.h"

namespace {

constexpr uintptr_t first_task_id = 100;
constexpr uint64_t time_slice_ns = 100000;

struct task_slot {
    uintptr_t id;
    bool done;
};

struct scheduler {
    std::mutex lock;
    std::condition_variable turn;
    std::vector<task_slot> slots;
    size_t running = 0;  // index of the slot holding the baton
    bool active = false;
    uint64_t progress = 0;  // bumped whenever a task runs code other than a wait
};

scheduler &sched() {
    static scheduler s;
    return s;
}

thread_local task_slot *this_task = nullptr;
thread_local uint64_t slice_start_ns = 0;

// Under the lock: hands the baton to the next unfinished task after the
// running one (the running one again when it is the only one left).
void pass_baton(scheduler &s) {
    size_t n = s.slots.size();
    for (size_t step = 1; step <= n; ++step) {
        size_t next = (s.running + step) % n;
        if (!s.slots[next].done) {
            s.running = next;
            break;
        }
    }
    s.turn.notify_all();
}

void wait_for_baton(scheduler &s, std::unique_lock<std::mutex> &held, size_t me) {
    s.turn.wait(held, [&] { return s.running == me; });
}

void switch_away(bool making_progress) {
    scheduler &s = sched();
    bool interrupts = kcore_interrupts_enabled();
    std::unique_lock<std::mutex> held(s.lock);
    if (making_progress)
        ++s.progress;
    size_t me = static_cast<size_t>(this_task - s.slots.data());
    pass_baton(s);
    wait_for_baton(s, held, me);
    held.unlock();
    slice_start_ns = kcore_clock_ns();
    kcore_set_current_task(this_task->id);
    if (interrupts)
        arch_local_irq_enable();
    else
        arch_local_irq_disable();
}

}  // namespace

void kcore_run_tasks(const std::vector<std::function<void()>> &bodies) {
    scheduler &s = sched();
    if (s.active || this_task != nullptr)
        kcore_bug("kcore_run_tasks called while tasks run");
    if (bodies.empty())
        return;
    bool interrupts = kcore_interrupts_enabled();
    {
        std::lock_guard<std::mutex> held(s.lock);
        s.slots.clear();
        for (size_t i = 0; i < bodies.size(); ++i)
            s.slots.push_back({first_task_id + i, false});
        s.running = bodies.size();  // nobody until all threads wait
        s.active = true;
    }
    std::vector<std::thread> threads;
    for (size_t i = 0; i < bodies.size(); ++i) {
        threads.emplace_back([&s, &bodies, i] {
            std::unique_lock<std::mutex> held(s.lock);
            wait_for_baton(s, held, i);
            this_task = &s.slots[i];
            held.unlock();
            slice_start_ns = kcore_clock_ns();
            kcore_set_current_task(this_task->id);
            arch_local_irq_enable();
            bodies[i]();
            held.lock();
            s.slots[i].done = true;
            ++s.progress;
            this_task = nullptr;
            pass_baton(s);
        });
    }
    {
        std::lock_guard<std::mutex> held(s.lock);
        s.running = 0;
        s.turn.notify_all();
    }
    for (std::thread &t : threads)
        t.join();
    std::lock_guard<std::mutex> held(s.lock);
    s.active = false;
    s.slots.clear();
    kcore_set_current_task(1);
    if (interrupts)
        arch_local_irq_enable();
}

void kcore_task_yield() {
    if (this_task != nullptr)
        switch_away(true);
}

void kcore_task_tick() {
    if (this_task != nullptr && kcore_clock_ns() - slice_start_ns >= time_slice_ns)
        switch_away(true);
}

bool kcore_task_wait_until(const std::function<bool()> &ready) {
    if (ready())
        return true;
    if (this_task == nullptr)
        return false;
    // Every other task gets its turns; when none of them has run anything
    // but waits for a couple of rounds, nothing will ever change.
    uint32_t idle_rounds = 0;
    while (!ready()) {
        uint64_t before;
        size_t tasks;
        {
            std::lock_guard<std::mutex> held(sched().lock);
            before = sched().progress;
            tasks = sched().slots.size();
        }
        switch_away(false);
        std::lock_guard<std::mutex> held(sched().lock);
        idle_rounds = sched().progress == before ? idle_rounds + 1 : 0;
        if (idle_rounds > 2 * tasks + 2)
            return ready();
    }
    return true;
}
