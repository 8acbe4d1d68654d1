// Tasks, local interrupts, locks that abort on misuse, and the virtual clock
// that delays advance.
#include <velto/delay.h>
#include <velto/locks.h>

#include <atomic>
#include <thread>

#include "host/kcore/kcore_internal.h"
#include "host/kcore/tasks.h"

namespace {

constexpr uint32_t lock_magic = 0x4c4f434b;   // set by rt_mutex_base_init
constexpr uint64_t irq_flag_enabled = 0x200;  // the interrupt flag in a saved flags word

// Per processor: each host thread that runs stand-in code is one processor
// (kcore_run_on_processors), the thread that starts is processor 0.
struct cpu_state {
    uintptr_t current_task = 1;
    bool interrupts_enabled = true;
    uint32_t locks_held = 0;
};

cpu_state &cpu() {
    static thread_local cpu_state s;
    return s;
}

std::atomic<uint64_t> &clock_ns() {
    static std::atomic<uint64_t> ns{0};
    return ns;
}

void check_initialised(const rt_mutex_base *lock, const char *service) {
    if (lock->magic != lock_magic)
        kcore_bug("%s on an uninitialised lock %p", service, static_cast<const void *>(lock));
}

void lock_base(rt_mutex_base *lock, const char *service) {
    check_initialised(lock, service);
    kcore_might_sleep(service);
    if (lock->owner == cpu().current_task)
        kcore_bug("recursive locking in %s of %p", service, static_cast<void *>(lock));
    // With one processor a lock held by another task is released only if
    // that task gets its turn (kcore_run_tasks); with several, its holder
    // runs on another thread.
    uintptr_t free_owner = 0;
    while (!__atomic_compare_exchange_n(&lock->owner, &free_owner, cpu().current_task, false,
                                        __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
        const uintptr_t holder = free_owner;
        free_owner = 0;
        if (kcore_processors_running()) {
            std::this_thread::yield();
            continue;
        }
        if (!kcore_task_wait_until(
                [lock] { return __atomic_load_n(&lock->owner, __ATOMIC_ACQUIRE) == 0; }))
            kcore_bug("%s of %p held by task %zu would block forever", service,
                      static_cast<void *>(lock), holder);
    }
    ++cpu().locks_held;
}

void unlock_base(rt_mutex_base *lock, const char *service) {
    check_initialised(lock, service);
    if (lock->owner != cpu().current_task) {
        kcore_bug("%s of %p by task %zu, which does not hold it (owner %zu)", service,
                  static_cast<void *>(lock), cpu().current_task, lock->owner);
    }
    __atomic_store_n(&lock->owner, 0, __ATOMIC_RELEASE);
    if (--cpu().locks_held == 0)
        kcore_irq_deliver_pending();
    // A task waiting for the lock gets its turn now.
    if (cpu().interrupts_enabled)
        kcore_task_yield();
}

}  // namespace

void kcore_might_sleep(const char *service) {
    if (!cpu().interrupts_enabled)
        kcore_bug("sleeping function called with interrupts off: %s", service);
}

void kcore_set_current_task(uintptr_t task) {
    cpu().current_task = task;
}

bool kcore_interrupts_enabled() {
    return cpu().interrupts_enabled;
}

uint64_t kcore_clock_ns() {
    return clock_ns().load();
}

uintptr_t kcore_current_task() {
    return cpu().current_task;
}

uint32_t kcore_locks_held() {
    return cpu().locks_held;
}

void kcore_cpu_reset() {
    cpu() = cpu_state{};
    clock_ns() = 0;
}

// ---- Services ----

extern "C" void rt_mutex_base_init(rt_mutex_base *lock) {
    *lock = rt_mutex_base{0, lock_magic, 0, 0, 0};
}

extern "C" void __mutex_rt_init(mutex *lock, const char *, void *) {
    check_initialised(&lock->rtmutex, "__mutex_rt_init");
}

extern "C" void rt_spin_lock(spinlock_t *lock) {
    lock_base(&lock->lock, "rt_spin_lock");
}

extern "C" void rt_spin_unlock(spinlock_t *lock) {
    unlock_base(&lock->lock, "rt_spin_unlock");
}

extern "C" void mutex_lock(mutex *lock) {
    lock_base(&lock->rtmutex, "mutex_lock");
}

extern "C" void mutex_unlock(mutex *lock) {
    unlock_base(&lock->rtmutex, "mutex_unlock");
}

extern "C" uint64_t arch_local_irq_save() {
    uint64_t flags = cpu().interrupts_enabled ? irq_flag_enabled : 0;
    cpu().interrupts_enabled = false;
    return flags;
}

extern "C" void arch_local_irq_restore(uint64_t flags) {
    cpu().interrupts_enabled = (flags & irq_flag_enabled) != 0;
}

extern "C" void arch_local_irq_disable() {
    cpu().interrupts_enabled = false;
}

extern "C" void arch_local_irq_enable() {
    cpu().interrupts_enabled = true;
}

extern "C" void __const_udelay(uint64_t loops) {
    // Whole microseconds, rounded up as the busy-wait would be.
    uint64_t microseconds = (loops + udelay_multiplier - 1) / udelay_multiplier;
    clock_ns() += microseconds * 1000;
    // With interrupts on, a tick may switch to another task.
    if (cpu().interrupts_enabled)
        kcore_task_tick();
}

extern "C" void msleep(uint32_t milliseconds) {
    kcore_might_sleep("msleep");
    clock_ns() += static_cast<uint64_t>(milliseconds) * 1000000;
    kcore_task_yield();
}
