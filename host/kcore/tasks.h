// Tasks of the stand-in: host threads that take turns on its one processor.
// Only the task holding the processor runs; it gives the processor up where a
// real kernel could switch (a time slice used up in a delay with interrupts
// on, a sleep, releasing or waiting for a lock, waiting for file handlers). Outside kcore_run_tasks
// the caller is the only task and nothing ever switches.
#pragma once

#include <functional>
#include <vector>

// Runs each body as a task of its own (ids 100, 101, ...) and returns once
// all have finished. Not nested.
void kcore_run_tasks(const std::vector<std::function<void()>> &bodies);

// ---- For services ----

// A switch point: another task runs before this returns, if there is one.
void kcore_task_yield();

// A point where a timer tick could preempt: the task gives up the processor
// once it has run for a time slice (100 us of virtual time) since it got it.
void kcore_task_tick();

// Gives the processor to other tasks until `ready` holds. False when no
// other task could ever make it hold (the caller is alone, or every other
// task is waiting too).
[[nodiscard]] bool kcore_task_wait_until(const std::function<bool()> &ready);
