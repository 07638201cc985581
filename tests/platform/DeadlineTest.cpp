/*
 * Checks that deadline arithmetic clamps at the ends of its range, and that waits, sleeps and
 * joins given a huge time-out really block. The first two tests call the static functions with
 * boundary values. The other three start a thread that blocks, wait for a flag it sets, then end
 * the block by a notification, an interrupt or the target's exit. Their bounded joins on that
 * thread turn a hang into a failed assertion.
 */
#include "platform/Deadline.h"

#include "platform/Exception.h"
#include "platform/Monitor.h"
#include "platform/Thread.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>

using platform::Deadline;
using platform::InterruptedException;
using platform::Monitor;
using platform::Synchronized;
using platform::Thread;

namespace {

// Fits in int64_t as milliseconds but not as nanoseconds: 10^13 ms is 10^19 ns, above the limit of
// about 9.22 * 10^18.
constexpr int64_t FAR = 10'000'000'000'000;  // 10^13 ms, about 317 years
constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
constexpr int64_t MIN = std::numeric_limits<int64_t>::min();

using testsupport::eventually;

}  // namespace

TEST(DeadlineTest, MillisecondSumsSaturate) {
    struct Case {
        int64_t base, millis, sum;
        bool overflows;
    };
    // MAX - 1 plus 1 and MAX - 1 plus 5 both give MAX, but only the second overflows, so the sum
    // alone cannot tell an exact result from a clamped one.
    for (const Case& c : {Case{1, 2, 3, false}, Case{MAX - 1, 1, MAX, false}, Case{MAX - 1, 5, MAX, true},
                          Case{MAX, MAX, MAX, true}, Case{MIN + 1, -5, MIN, true}, Case{5, -10, -5, false},
                          Case{1'800'000'000'000, FAR, 11'800'000'000'000, false}}) {
        EXPECT_EQ(c.sum, Deadline::addMillis(c.base, c.millis)) << c.base << " + " << c.millis;
        EXPECT_EQ(c.overflows, Deadline::overflows(c.base, c.millis)) << c.base << " + " << c.millis;
    }
}

TEST(DeadlineTest, FarDeadlinesSaturateInsteadOfWrapping) {
    using namespace std::chrono;
    using Clock = steady_clock;
    EXPECT_EQ(nanoseconds::max(), Deadline::saturatingCast<nanoseconds>(milliseconds(FAR)));
    EXPECT_EQ(nanoseconds::min(), Deadline::saturatingCast<nanoseconds>(milliseconds(-FAR)));
    EXPECT_EQ(nanoseconds(5'000'000), Deadline::saturatingCast<nanoseconds>(milliseconds(5)));
    EXPECT_EQ(Clock::time_point::max(), Deadline::after(MAX));
    EXPECT_EQ(Clock::time_point::max(), Deadline::after(FAR));
    EXPECT_EQ(Clock::time_point::max(), Deadline::after(nanoseconds::max()));
    // Starting one nanosecond below the epoch makes adding the minimum pass the lower end, so this
    // covers clamping downwards.
    EXPECT_EQ(Clock::time_point::min(), Deadline::add(Clock::time_point(nanoseconds(-1)), nanoseconds::min()));
    const auto before = Clock::now();
    const auto soon = Deadline::after(int64_t{1000});
    // The clock is read before and after the call, which bounds the result without assuming how
    // long the call took.
    EXPECT_GE(soon, before + seconds(1));
    EXPECT_LE(soon, Clock::now() + seconds(1));
    EXPECT_LT(Deadline::after(int64_t{-5}), Clock::now());
    EXPECT_EQ(Clock::time_point(milliseconds(123)), Deadline::atMillis(123));
    EXPECT_EQ(Clock::time_point::max(), Deadline::atMillis(MAX));
}

// A far time-out must sleep until woken, not wrap into the past and return
// (or spin) at once.
TEST(DeadlineTest, FarTimedMonitorWaitSleepsUntilNotified) {
    Monitor m;
    bool waiting = false;
    bool released = false;
    int timeouts = 0;
    auto waiter = Thread::create([&] {
        Synchronized sync(m);
        waiting = true;
        while (!released) {
            // A far time-out that wrapped into the past would make wait() return false, and the
            // count would show it even though the loop goes on.
            if (!m.wait(FAR)) ++timeouts;
        }
    });
    waiter->start();
    ASSERT_TRUE(eventually([&] {
        Synchronized sync(m);
        return waiting;  // holding the monitor: the waiter is inside wait()
    }));
    {
        Synchronized sync(m);
        released = true;
        m.notifyAll();
    }
    ASSERT_TRUE(waiter->join(10000));
    EXPECT_EQ(0, timeouts);
}

TEST(DeadlineTest, FarSleepEndsOnlyWhenInterrupted) {
    std::atomic<bool> sleeping{false};
    std::atomic<int> outcome{0};  // 1: returned, 2: interrupted
    auto sleeper = Thread::create([&] {
        // Set before the sleep begins, so the interrupt may arrive first. Outcome 2 is expected
        // either way, which needs a pending interrupt to end the sleep too.
        sleeping = true;
        try {
            Thread::sleep(FAR);
            outcome = 1;
        } catch (const InterruptedException&) {
            outcome = 2;
        }
    });
    sleeper->start();
    ASSERT_TRUE(eventually([&] { return sleeping.load(); }));
    sleeper->interrupt();
    ASSERT_TRUE(sleeper->join(10000));
    EXPECT_EQ(2, outcome.load());
}

TEST(DeadlineTest, FarTimedJoinWaitsForTheThreadsEnd) {
    Monitor m;
    bool released = false;
    auto target = Thread::create([&] {
        Synchronized sync(m);
        while (!released) m.wait();
    });
    target->start();
    std::atomic<bool> joining{false};
    // Stays at -1 until join() returns, which keeps an unfinished join apart from a timed-out one,
    // stored as 0.
    std::atomic<int> joinResult{-1};
    auto joiner = Thread::create([&] {
        joining = true;
        joinResult = target->join(FAR) ? 1 : 0;
    });
    joiner->start();
    ASSERT_TRUE(eventually([&] { return joining.load(); }));
    {
        Synchronized sync(m);
        released = true;
        m.notifyAll();
    }
    ASSERT_TRUE(joiner->join(10000));
    EXPECT_EQ(1, joinResult.load());
}
