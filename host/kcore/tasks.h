// Tasks of the stand-in: host threads that take turns on its one processor.
// Only the task holding the processor runs; it gives the processor up where a
// real kernel could switch (a delay with interrupts on, a sleep, waiting for
// a lock or for file handlers to finish). Outside kcore_run_tasks the caller
// is the only task and nothing ever switches.
#pragma once

#include <functional>
#include <vector>

// Runs each body as a task of its own (ids 100, 101, ...) and returns once
// all have finished. Not nested.
void kcore_run_tasks(const std::vector<std::function<void()>> &bodies);

// ---- For services ----

// A switch point: another task may run before this returns.
void kcore_task_yield();

// Gives the processor to other tasks until `ready` holds. False when no
// other task could ever make it hold (the caller is alone, or every other
// task is waiting too).
[[nodiscard]] bool kcore_task_wait_until(const std::function<bool()> &ready);
