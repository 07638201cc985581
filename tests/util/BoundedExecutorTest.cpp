/*
 * Checks that an executor in front of a thread pool lets only a set number of tasks run at once,
 * makes further callers wait, and gets its slots back however a task ends. Gates hold tasks in
 * place so that slots stay taken as long as a test needs, and Concurrency records how many ran
 * together. Counts that change on other threads are polled with waitUntil. Running tasks use the
 * test's locals by reference, so gates are opened and the work awaited before a test returns.
 */
#include "util/BoundedExecutor.h"

#include "ConcurrencyTestSupport.h"
#include "platform/Exception.h"
#include "platform/Thread.h"
#include "util/ThreadPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

namespace {

using concurrencytest::Gate;
using concurrencytest::waitUntil;
using platform::Thread;
using util::BoundedExecutor;
using util::ThreadPool;

// Counts the tasks running at once and the most seen.
struct Concurrency {
    std::atomic<int> running{0};
    std::atomic<int> peak{0};
    std::atomic<int> done{0};
    void enter() {
        const int now = ++running;
        int seen = peak.load();
        // A failed exchange reloads seen, so the loop ends once this count is stored or another
        // thread has stored one as high. If now is 2 and another thread has just stored 3, seen
        // becomes 3 and the 2 is dropped.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
    }
    void leave() {
        // running falls before done rises, so once done has reached the number of tasks, running
        // is back at 0.
        --running;
        ++done;
    }
};

TEST(BoundedExecutorTest, NeverRunsMoreThanItsBound) {
    auto pool = std::make_shared<ThreadPool>(0, 60000);
    BoundedExecutor executor(pool, 3);
    Concurrency c;
    const int tasks = 30;
    for (int i = 0; i < tasks; ++i) {
        executor.execute([&] {
            c.enter();
            // Gives tasks time to overlap, so that a missing bound would show as a peak above 3.
            Thread::sleep(1);
            c.leave();
        });
    }
    ASSERT_TRUE(waitUntil([&] { return c.done.load() == tasks; }));
    EXPECT_LE(c.peak.load(), 3);
    EXPECT_GE(c.peak.load(), 1);
    // A slot is given back only after the task's body has ended, so this needs a wait of its own.
    ASSERT_TRUE(waitUntil([&] { return executor.getUsedSlots() == 0; }));
}

TEST(BoundedExecutorTest, ThirdCallerWaitsUntilASlotFreesAlsoWhenTheTaskThrows) {
    auto pool = std::make_shared<ThreadPool>(0, 60000);
    BoundedExecutor executor(pool, 2);
    Gate first;
    Gate second;
    executor.execute([&] {
        first.wait();
        throw platform::IOException("failing on purpose");
    });
    executor.execute([&] { second.wait(); });
    // Needs no polling: a slot is taken by the time execute returns, whether or not its task has
    // started.
    EXPECT_EQ(2, executor.getUsedSlots());

    std::atomic<bool> thirdHandedOver{false};
    std::atomic<bool> thirdRan{false};
    auto caller = Thread::create([&] {
        executor.execute([&] { thirdRan = true; });
        thirdHandedOver = true;
    });
    caller->start();
    // The third caller has reached the wait for a slot and stays there.
    ASSERT_TRUE(waitUntil([&] { return executor.getWaitingCount() == 1; }));
    EXPECT_FALSE(thirdHandedOver.load());

    first.open();  // ends by throwing, which still gives the slot back
    ASSERT_TRUE(caller->join(10000));
    EXPECT_EQ(0, executor.getWaitingCount());
    EXPECT_TRUE(thirdHandedOver.load());
    // execute returns once the task is handed over, which may be before it runs.
    EXPECT_TRUE(waitUntil([&] { return thirdRan.load(); }));
    second.open();
    EXPECT_TRUE(waitUntil([&] { return executor.getUsedSlots() == 0; }));
}

TEST(BoundedExecutorTest, UnboundedExecutorNeverBlocks) {
    auto pool = std::make_shared<ThreadPool>(0, 60000);
    BoundedExecutor executor(pool, -1);
    Gate gate;
    Concurrency c;
    const int tasks = 8;
    for (int i = 0; i < tasks; ++i) {
        executor.execute([&] {
            c.enter();
            gate.wait();
            c.leave();
        });
    }
    // All eight tasks stand at the gate together, so no call to execute waited for another task to
    // end.
    EXPECT_TRUE(waitUntil([&] { return c.running.load() == tasks; }));
    gate.open();
    EXPECT_TRUE(waitUntil([&] { return c.done.load() == tasks; }));
}

TEST(BoundedExecutorTest, RefusedTaskGivesItsSlotBack) {
    auto pool = std::make_shared<ThreadPool>(0, 60000);
    pool->close();
    BoundedExecutor executor(pool, 1);
    for (int i = 0; i < 2; ++i) {  // the second call would block if the slot were kept
        try {
            executor.execute([] {});
            FAIL() << "closed pool accepted a task";
        } catch (const platform::IllegalStateException& e) {
            EXPECT_STREQ("closed", e.what());
        }
        EXPECT_EQ(0, executor.getUsedSlots());
    }
}

TEST(BoundedExecutorTest, RefusesBoundsThatWouldBlockForEver) {
    auto pool = std::make_shared<ThreadPool>(0, 60000);
    // -1 is not in the list because it stands for no bound.
    for (int32_t bad : {0, -2, -100}) EXPECT_THROW(BoundedExecutor(pool, bad), platform::IllegalArgumentException);
    EXPECT_THROW(BoundedExecutor(nullptr, 1), platform::NullPointerException);
}

TEST(BoundedExecutorTest, WaitingCallerIsInterruptible) {
    auto pool = std::make_shared<ThreadPool>(0, 60000);
    BoundedExecutor executor(pool, 1);
    Gate gate;
    // Holds the only slot until the gate opens, so the next caller has to wait.
    executor.execute([&] { gate.wait(); });
    std::atomic<bool> interrupted{false};
    auto caller = Thread::create([&] {
        try {
            executor.execute([] {});
        } catch (const platform::InterruptedException&) {
            interrupted = true;
        }
    });
    caller->start();
    ASSERT_TRUE(waitUntil([&] { return executor.getWaitingCount() == 1; }));  // waiting, not yet interrupted
    caller->interrupt();
    ASSERT_TRUE(caller->join(10000));
    EXPECT_TRUE(interrupted.load());
    EXPECT_EQ(0, executor.getWaitingCount());
    EXPECT_EQ(1, executor.getUsedSlots());  // the interrupted caller took no slot
    gate.open();
    EXPECT_TRUE(waitUntil([&] { return executor.getUsedSlots() == 0; }));
}

}  // namespace
