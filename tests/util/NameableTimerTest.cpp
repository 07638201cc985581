#include "util/NameableTimer.h"

#include "ConcurrencyTestSupport.h"
#include "platform/Exception.h"
#include "platform/Thread.h"
#include "util/TimerTask.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using concurrencytest::waitUntil;
using platform::Thread;
using util::NameableTimer;
using util::TimerTask;

TEST(NameableTimerTest, TasksRunOnAThreadWithTheGivenName) {
    NameableTimer timer("TimedLruMap Scrubber");
    std::mutex m;
    std::string name;
    bool daemon = false;
    timer.schedule(TimerTask::create([&] {
                       std::lock_guard l(m);
                       name = Thread::currentThread()->getName();
                       daemon = Thread::currentThread()->isDaemon();
                   }),
                   0);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard l(m);
        return !name.empty();
    }));
    EXPECT_EQ("TimedLruMap Scrubber", name);
    EXPECT_TRUE(daemon);
    EXPECT_FALSE(NameableTimer("Foreground Timer", false).getThread()->isDaemon());
}

TEST(NameableTimerTest, ThrowingTaskLeavesTheTimerRunning) {
    NameableTimer timer("Throwing Timer");
    std::atomic<int> periodicRuns{0};
    std::atomic<bool> laterRan{false};
    timer.schedule(TimerTask::create([] { throw platform::IOException("one-shot fails on purpose"); }), 0);
    timer.schedule(TimerTask::create([&] {
                       ++periodicRuns;
                       throw std::runtime_error("periodic fails on purpose");
                   }),
                   0, 1);
    timer.schedule(TimerTask::create([&] { laterRan = true; }), 5);
    EXPECT_TRUE(waitUntil([&] { return laterRan.load(); }));
    // The failing repeating task keeps its schedule too.
    EXPECT_TRUE(waitUntil([&] { return periodicRuns.load() >= 3; }));
}

TEST(NameableTimerTest, TasksRunInTheOrderOfTheirDueTimes) {
    NameableTimer timer("Order Timer");
    std::mutex m;
    std::vector<std::string> order;
    auto record = [&](std::string what) {
        return TimerTask::create([&, what] {
            std::lock_guard l(m);
            order.push_back(what);
        });
    };
    // Absolute times, so that slow scheduling calls cannot change the order.
    const auto base = std::chrono::system_clock::now() + std::chrono::milliseconds(100);
    timer.schedule(record("30"), base + std::chrono::milliseconds(30));
    timer.schedule(record("10"), base + std::chrono::milliseconds(10));
    timer.schedule(record("20"), base + std::chrono::milliseconds(20));
    // Tasks due at the same time run in the order scheduled.
    for (const char* s : {"a", "b", "c", "d"}) timer.schedule(record(s), base + std::chrono::milliseconds(40));
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard l(m);
        return order.size() == 7;
    }));
    EXPECT_EQ((std::vector<std::string>{"10", "20", "30", "a", "b", "c", "d"}), order);
}

// Runs a witness task on the timer and, from it, a second one a few
// periods of 1 ms later, and checks that the count did not move between the
// two. (The timer outlives the witnesses; runs is the caller's.)
void runsBetweenWitnesses(NameableTimer& timer, const std::atomic<int>& runs) {
    struct Seen {
        std::atomic<int> atFirst{-1};
        std::atomic<int> atSecond{-1};
    };
    auto seen = std::make_shared<Seen>();
    timer.schedule(TimerTask::create([&timer, &runs, seen] {
                       seen->atFirst = runs.load();
                       timer.schedule(TimerTask::create([&runs, seen] { seen->atSecond = runs.load(); }), 5);
                   }),
                   0);
    ASSERT_TRUE(waitUntil([&] { return seen->atSecond.load() != -1; }));
    EXPECT_EQ(seen->atFirst.load(), seen->atSecond.load());
}

TEST(NameableTimerTest, RepeatingTasksRunUntilCancelled) {
    NameableTimer timer("Repeat Timer");
    for (bool fixedRate : {false, true}) {
        std::atomic<int> runs{0};
        auto task = TimerTask::create([&] { ++runs; });
        if (fixedRate) {
            timer.scheduleAtFixedRate(task, 0, 1);
        } else {
            timer.schedule(task, 0, 1);
        }
        ASSERT_TRUE(waitUntil([&] { return runs.load() >= 3; }));
        EXPECT_TRUE(task->cancel());
        EXPECT_FALSE(task->cancel());
        // Two witnesses on the same thread, the second due after the task's
        // next run would have been: the run in progress when cancel() came
        // may finish before the first, but nothing runs between the two.
        runsBetweenWitnesses(timer, runs);
    }
}

TEST(NameableTimerTest, TaskCanCancelItselfAndReportsItsScheduledTime) {
    NameableTimer timer("Self Timer");
    const auto at = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() +
                                                                           std::chrono::milliseconds(10));
    struct Task : TimerTask {
        std::atomic<int> runs{0};
        std::atomic<int64_t> scheduled{0};
        std::atomic<bool> cancelResult{false};
        void run() override {
            scheduled = scheduledExecutionTime();
            cancelResult = cancel();
            ++runs;
        }
    };
    auto task = std::make_shared<Task>();
    timer.scheduleAtFixedRate(task, at, 1);  // fixed rate: the nominal time, not the actual start
    ASSERT_TRUE(waitUntil([&] { return task->runs.load() == 1; }));
    EXPECT_EQ(at.time_since_epoch().count(), task->scheduled.load());
    EXPECT_TRUE(task->cancelResult.load());
    runsBetweenWitnesses(timer, task->runs);
    EXPECT_EQ(1, task->runs.load());
}

TEST(NameableTimerTest, OneShotTaskCancelledAfterItRanReportsFalse) {
    NameableTimer timer("One-shot Timer");
    std::atomic<bool> ran{false};
    auto task = TimerTask::create([&] { ran = true; });
    timer.schedule(task, 0);
    ASSERT_TRUE(waitUntil([&] { return ran.load(); }));
    EXPECT_FALSE(task->cancel());

    // The thread drops a cancelled task itself once it comes first; behind a
    // live one it stays queued until purge().
    timer.schedule(TimerTask::create([] {}), 10000);
    auto never = TimerTask::create([&] { FAIL() << "a cancelled task ran"; });
    timer.schedule(never, 20000);
    EXPECT_TRUE(never->cancel());
    EXPECT_EQ(1, timer.purge());
}

// Time-outs scheduled far ahead and called off at once, as a long-running
// engine makes them by the thousand: the queue holds a bounded multiple of
// its live tasks, and the live ones still run in order.
TEST(NameableTimerTest, CancelledTasksDoNotPileUpInTheQueue) {
    NameableTimer timer("Time-out Timer");
    std::vector<std::shared_ptr<TimerTask>> live;
    for (int i = 0; i < 10; ++i) {
        live.push_back(TimerTask::create([] {}));
        timer.schedule(live.back(), 3600000 + i);
    }
    size_t most = 0;
    for (int i = 0; i < 20000; ++i) {
        auto timeout = TimerTask::create([] { FAIL() << "a cancelled task ran"; });
        timer.schedule(timeout, 3600000);
        EXPECT_TRUE(timeout->cancel());
        most = std::max(most, timer.getQueuedCount());
    }
    EXPECT_LE(most, NameableTimer::PURGE_MIN_ENTRIES);
    timer.purge();
    EXPECT_EQ(timer.getQueuedCount(), live.size());

    // A queue of live tasks is never cut: each one still runs.
    std::atomic<int> ran{0};
    for (int i = 0; i < 200; ++i) timer.schedule(TimerTask::create([&] { ++ran; }), 0);
    ASSERT_TRUE(waitUntil([&] { return ran.load() == 200; }));
    EXPECT_EQ(timer.getQueuedCount(), live.size());
}

TEST(NameableTimerTest, RefusesBadSchedules) {
    NameableTimer timer("Refusing Timer");
    struct Case {
        std::function<void()> call;
        std::string message;
    };
    auto task = TimerTask::create([] {});
    timer.schedule(task, 10000);
    const std::vector<Case> illegalArguments{
        {[&] { timer.schedule(TimerTask::create([] {}), -1); }, "Negative delay."},
        {[&] { timer.schedule(TimerTask::create([] {}), 0, 0); }, "Non-positive period."},
        {[&] { timer.scheduleAtFixedRate(TimerTask::create([] {}), 0, -5); }, "Non-positive period."},
        {[&] { timer.schedule(TimerTask::create([] {}), std::chrono::system_clock::time_point(std::chrono::milliseconds(-1))); },
         "Illegal execution time."},
        // A first run beyond the clock's range is refused, not clamped into
        // a task that never runs.
        {[&] { timer.schedule(TimerTask::create([] {}), std::numeric_limits<int64_t>::max()); },
         "Illegal execution time."},
        {[&] {
             timer.scheduleAtFixedRate(TimerTask::create([] {}), std::numeric_limits<int64_t>::max(),
                                       std::numeric_limits<int64_t>::max());
         },
         "Illegal execution time."},
        {[&] { timer.schedule(TimerTask::create([] {}), std::numeric_limits<int64_t>::max() - 1000, 5); },
         "Illegal execution time."},
    };
    for (const auto& c : illegalArguments) {
        try {
            c.call();
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const platform::IllegalArgumentException& e) {
            EXPECT_EQ(c.message, e.what());
        }
    }
    try {
        timer.schedule(task, 0);
        FAIL() << "scheduled twice";
    } catch (const platform::IllegalStateException& e) {
        EXPECT_STREQ("Task already scheduled or cancelled", e.what());
    }
    EXPECT_THROW(timer.schedule(nullptr, 0), platform::NullPointerException);
}

// CPU time the calling thread has used, in nanoseconds.
int64_t threadCpuNanos(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

TEST(NameableTimerTest, TaskDueFarAheadLeavesTheThreadAsleep) {
    NameableTimer timer("Far Timer");
    std::atomic<bool> haveClock{false};
    clockid_t clock{};
    timer.schedule(TimerTask::create([&] {
                       pthread_getcpuclockid(pthread_self(), &clock);
                       haveClock = true;
                   }),
                   0);
    ASSERT_TRUE(waitUntil([&] { return haveClock.load(); }));
    std::atomic<bool> ran{false};
    timer.schedule(TimerTask::create([&] { ran = true; }), 10'000'000'000'000);  // 10^13 ms
    // A wrapped-around deadline makes the thread wake at once, again and
    // again: over this window it would burn most of a core. Asleep, it uses
    // next to nothing. The bound leaves ample room for a loaded machine.
    const int64_t cpuBefore = threadCpuNanos(clock);
    const auto wallBefore = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int64_t cpuUsed = threadCpuNanos(clock) - cpuBefore;
    const int64_t wallNanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - wallBefore).count();
    EXPECT_LT(cpuUsed, wallNanos / 20) << "timer thread used " << cpuUsed << " ns of CPU in " << wallNanos << " ns";
    EXPECT_FALSE(ran.load());
    timer.cancel();
    EXPECT_TRUE(timer.getThread()->join(10000));
}

TEST(NameableTimerTest, CancelledTimerEndsItsThreadAndRefusesTasks) {
    NameableTimer timer("Cancelled Timer");
    std::atomic<bool> ran{false};
    timer.schedule(TimerTask::create([&] { ran = true; }), 10000);
    timer.cancel();
    EXPECT_TRUE(timer.getThread()->join(10000));
    EXPECT_FALSE(ran.load());
    try {
        timer.schedule(TimerTask::create([] {}), 0);
        FAIL() << "a cancelled timer accepted a task";
    } catch (const platform::IllegalStateException& e) {
        EXPECT_STREQ("Timer already cancelled.", e.what());
    }
    timer.cancel();
}

TEST(NameableTimerTest, TimerDestroyedByItsOwnTask) {
    auto timer = std::make_shared<NameableTimer>("Self-destroying Timer");
    auto thread = timer->getThread();
    std::atomic<bool> done{false};
    std::shared_ptr<NameableTimer> held = timer;
    timer->schedule(TimerTask::create([&] {
                        held.reset();  // the last owner: the destructor runs on the timer's thread
                        done = true;
                    }),
                    0);
    timer.reset();
    ASSERT_TRUE(waitUntil([&] { return done.load(); }));
    EXPECT_TRUE(thread->join(10000));
}

TEST(NameableTimerTest, InterruptingTheThreadDoesNotStopTheTimer) {
    NameableTimer timer("Interrupted Timer");
    std::atomic<bool> ran{false};
    timer.schedule(TimerTask::create([&] { ran = true; }), 30);
    timer.getThread()->interrupt();
    EXPECT_TRUE(waitUntil([&] { return ran.load(); }));
}

}  // namespace
