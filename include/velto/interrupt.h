// Interrupt lines. A handler runs in a thread of its own (the kernel core is
// fully preemptible), so it may take sleeping real-time locks. Disabling a
// line nests: it is served again only when every disable has been undone, and
// an interrupt raised meanwhile is replayed then.
#pragma once

#include <velto/types.h>

enum irqreturn_t : int {
    IRQ_NONE = 0,
    IRQ_HANDLED = 1,
};

using irq_handler_t = irqreturn_t (*)(int irq, void *cookie);

extern "C" int request_threaded_irq(u32 irq, irq_handler_t handler, irq_handler_t thread_fn,
                                    u64 flags, const char *name, void *cookie);
extern "C" const void *free_irq(u32 irq, void *cookie);
// Waits until a handler running on another processor has finished.
extern "C" void disable_irq(u32 irq);
extern "C" void disable_irq_nosync(u32 irq);
extern "C" void enable_irq(u32 irq);

[[nodiscard]] inline int request_irq(u32 irq, irq_handler_t handler, u64 flags, const char *name,
                                     void *cookie) {
    return request_threaded_irq(irq, handler, nullptr, flags, name, cookie);
}
