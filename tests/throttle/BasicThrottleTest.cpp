#include "throttle/BasicThrottle.h"

#include "platform/Exception.h"
#include "platform/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

using throttle::BasicThrottle;

namespace {

// A clock that only moves when told, and a waiter that moves it by the wait.
struct FakeTime {
    int64_t now = 1000000;
    std::vector<int64_t> waits;

    BasicThrottle make(double rate) {
        return BasicThrottle(
            rate, [this] { return now; },
            [this](platform::Monitor&, int64_t ms) {
                waits.push_back(ms);
                now += ms;
            });
    }
};

}  // namespace

TEST(BasicThrottleTest, StartsEmptyAndFillsUpToTwoSeconds) {
    FakeTime t;
    auto th = t.make(1.0);
    EXPECT_EQ(th.getCapacity(), 2000);
    EXPECT_EQ(th.getTokens(1), 1);
    EXPECT_EQ(t.waits, std::vector<int64_t>{100});  // the first refill only starts the clock
    t.now += 3000;
    EXPECT_EQ(th.getTokens(5000), 2000);  // never more than the bucket holds
    t.waits.clear();
    EXPECT_EQ(th.getTokens(0), 0);
    EXPECT_TRUE(t.waits.empty());
}

TEST(BasicThrottleTest, WaitsForOneTokenButNeverLessThan100ms) {
    struct Case {
        double rate;
        int64_t capacity;
        int64_t wait;
    };
    const Case cases[] = {{0.0001, 1, 10000}, {0.5, 1000, 100}, {0.001, 2, 1000}, {100.0, 200000, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        FakeTime t;
        auto th = t.make(c.rate);
        EXPECT_EQ(th.getCapacity(), c.capacity);
        EXPECT_EQ(th.getTokens(1), 1);
        ASSERT_FALSE(t.waits.empty());
        EXPECT_EQ(t.waits.back(), c.wait);
    }
}

TEST(BasicThrottleTest, FractionsOfATokenAccumulate) {
    FakeTime t;
    auto th = t.make(0.25);
    th.getTokens(1);  // starts the clock and waits until a token is there
    t.now += 2;       // half a token
    t.waits.clear();
    t.now += 2;  // and the other half
    EXPECT_EQ(th.getTokens(1), 1);
    EXPECT_TRUE(t.waits.empty());
}

TEST(BasicThrottleTest, PutTokensNeverOverfillsTheBucket) {
    FakeTime t;
    auto th = t.make(1.0);
    th.putTokens(100000);
    EXPECT_EQ(th.getAvailableTokens(), 2000);
    EXPECT_EQ(th.getTokens(3000), 2000);
}

TEST(BasicThrottleTest, RefusesNegativeRequestsAndNonPositiveRates) {
    FakeTime t;
    auto th = t.make(2.0);
    for (double bad : {0.0, -1.0, std::nan("")}) {
        try {
            th.setMaxRate(bad);
            FAIL() << bad;
        } catch (const platform::IllegalArgumentException& e) {
            EXPECT_STREQ(e.what(), "No non-positive rates allowed");
        }
    }
    EXPECT_EQ(th.getMaxRate(), 2.0);
    try {
        th.getTokens(-1);
        FAIL();
    } catch (const platform::IllegalArgumentException& e) {
        EXPECT_STREQ(e.what(), "Negative desired un cool");
    }
    EXPECT_THROW(t.make(0.0), platform::IllegalArgumentException);
}

TEST(BasicThrottleTest, LoweringTheRateCutsTheTokensAtOnce) {
    FakeTime t;
    auto th = t.make(1.0);
    th.putTokens(2000);
    th.setMaxRate(0.1);
    EXPECT_EQ(th.getCapacity(), 200);
    EXPECT_EQ(th.getAvailableTokens(), 200);
}

TEST(BasicThrottleTest, TheTimeBeforeARateChangeIsPaidAtTheOldRate) {
    FakeTime t;
    auto th = t.make(1.0);
    th.getAvailableTokens();  // starts the clock
    t.now += 500;
    th.setMaxRate(2.0);
    EXPECT_EQ(th.getAvailableTokens(), 500);
}

TEST(BasicThrottleTest, PutTokensWakesAWaitingThread) {
    // A real monitor wait on a clock that never moves: only putTokens can help.
    int64_t frozen = 5;
    BasicThrottle th(0.0001, [&frozen] { return frozen; },
                     [](platform::Monitor& m, int64_t ms) { m.wait(ms); });
    std::atomic<int64_t> got{-1};
    std::thread waiter([&] { got = th.getTokens(1); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(got.load(), -1);
    th.putTokens(1);
    waiter.join();
    EXPECT_EQ(got.load(), 1);
}

TEST(BasicThrottleTest, AnInterruptedWaitGoesOnAndTheFlagIsKept) {
    int calls = 0;
    int64_t now = 0;
    BasicThrottle th(1.0, [&now] { return now; },
                     [&](platform::Monitor&, int64_t ms) {
                         now += ms;
                         if (++calls == 1) throw platform::InterruptedException("woken");
                     });
    EXPECT_EQ(th.getTokens(1), 1);  // the interrupted wait did not end the call
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(platform::Thread::interrupted());
}

TEST(BasicThrottleTest, ManyThreadsNeverGetMoreThanTheBucketAllows) {
    // Real time, short: 20 threads at 50 tokens/ms over ~100 ms may take at
    // most the tokens accrued (the bucket starts empty). A slow machine only
    // raises the allowance, so this cannot fail for lack of speed. The
    // throttle counts whole milliseconds: its first and last readings may
    // each be a part of a millisecond off ours, so two more are allowed.
    auto start = std::chrono::steady_clock::now();
    BasicThrottle th(50.0);
    std::atomic<int64_t> total{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 20; ++i) {
        threads.emplace_back([&] {
            while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(100)) total += th.getTokens(500);
        });
    }
    for (auto& t : threads) t.join();
    auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LE(total.load(), static_cast<int64_t>(50.0 * static_cast<double>(elapsed + 2)));
    EXPECT_GT(total.load(), 0);
}
