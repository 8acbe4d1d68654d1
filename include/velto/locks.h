// Locks and local interrupt control. The kernel core is fully preemptible, so
// a spinlock is a sleeping real-time lock and a mutex a real-time mutex; both
// are 32-byte records.
#pragma once

#include <velto/types.h>

struct rt_mutex_base {
    uintptr_t owner;  // the holding task, 0 when free
    uint32_t magic;   // set by rt_mutex_base_init
    uint32_t reserved0;
    uint64_t reserved1;
    uint64_t reserved2;
};
static_assert(sizeof(rt_mutex_base) == 32);

struct spinlock_t {
    rt_mutex_base lock;
};
static_assert(sizeof(spinlock_t) == 32);

struct mutex {
    rt_mutex_base rtmutex;
};
static_assert(sizeof(mutex) == 32);

extern "C" void rt_mutex_base_init(rt_mutex_base *lock);
extern "C" void __mutex_rt_init(mutex *lock, const char *name, void *key);
extern "C" void rt_spin_lock(spinlock_t *lock);
extern "C" void rt_spin_unlock(spinlock_t *lock);
extern "C" void mutex_lock(mutex *lock);
extern "C" void mutex_unlock(mutex *lock);

inline void spin_lock_init(spinlock_t *lock) {
    rt_mutex_base_init(&lock->lock);
}

inline void mutex_init(mutex *lock, const char *name) {
    rt_mutex_base_init(&lock->rtmutex);
    __mutex_rt_init(lock, name, nullptr);
}

// Interrupts of the current processor. Disabling them is a service of the
// kernel core, never an instruction in module code.
extern "C" uint64_t arch_local_irq_save();
extern "C" void arch_local_irq_restore(uint64_t flags);
extern "C" void arch_local_irq_disable();
extern "C" void arch_local_irq_enable();
