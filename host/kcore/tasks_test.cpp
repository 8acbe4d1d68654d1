// Tasks of the stand-in: a lock held by another task is waited for, a wait
// no task can end is reported, and nothing preempts a task with interrupts
// off.
#include "host/kcore/tasks.h"

#include <gtest/gtest.h>
#include <velto/delay.h>
#include <velto/locks.h>

#include <string>
#include <vector>

#include "host/kcore/kcore.h"

namespace {

class tasks : public ::testing::Test {
protected:
    void SetUp() override { kcore_reset(); }
    void TearDown() override { kcore_reset(); }
};

TEST_F(tasks, LockHeldByAnotherTaskIsWaitedFor) {
    mutex lock;
    mutex_init(&lock, "lock");
    std::vector<std::string> events;
    bool second_waiting = false;
    kcore_run_tasks({
        [&] {
            mutex_lock(&lock);
            events.push_back("first holds");
            udelay(500);  // several time slices: the other task runs meanwhile
            events.push_back(second_waiting ? "first done, second waiting" : "first done alone");
            mutex_unlock(&lock);
        },
        [&] {
            second_waiting = true;
            mutex_lock(&lock);
            events.push_back("second holds");
            mutex_unlock(&lock);
        },
    });
    EXPECT_EQ(events, (std::vector<std::string>{"first holds", "first done, second waiting",
                                                "second holds"}));
}

TEST_F(tasks, NothingPreemptsATaskWithInterruptsOff) {
    std::vector<int> events;
    kcore_run_tasks({
        [&] {
            uint64_t flags = arch_local_irq_save();
            udelay(1000);
            events.push_back(0);
            arch_local_irq_restore(flags);
            udelay(1000);
            events.push_back(2);
        },
        [&] { events.push_back(1); },
    });
    EXPECT_EQ(events, (std::vector<int>{0, 1, 2}));
}

TEST_F(tasks, AWaitNoTaskCanEndIsABug) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            mutex lock;
            mutex_init(&lock, "lock");
            kcore_run_tasks({
                [&] { mutex_lock(&lock); },  // ends holding the lock
                [&] {
                    udelay(1);
                    mutex_lock(&lock);
                },
            });
        },
        "would block forever");
}

}  // namespace
