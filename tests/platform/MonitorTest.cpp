#include "platform/Monitor.h"

#include "platform/Exception.h"
#include "platform/Thread.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using platform::InterruptedException;
using platform::Monitor;
using platform::Synchronized;
using platform::Thread;

using testsupport::eventually;

TEST(MonitorTest, WaitReleasesEveryLevelOfReentryAndRestoresIt) {
    Monitor m;
    std::atomic<bool> waiting{false}, otherGotLock{false};
    int32_t holdAfterWait = -1;
    auto waiter = Thread::create([&] {
        Synchronized a(m);
        Synchronized b(m);
        Synchronized c(m);
        waiting = true;
        m.wait();
        holdAfterWait = m.getHoldCount();
    });
    waiter->start();
    ASSERT_TRUE(eventually([&] { return waiting.load(); }));
    // Would deadlock if the waiter still held any level.
    ASSERT_TRUE(eventually([&] {
        if (!m.try_lock()) return false;
        otherGotLock = true;
        m.notify();
        m.unlock();
        return true;
    }));
    ASSERT_TRUE(waiter->join(5000));
    EXPECT_TRUE(otherGotLock);
    EXPECT_EQ(holdAfterWait, 3);
    EXPECT_FALSE(m.isHeldByCurrentThread());
}

TEST(MonitorTest, TimedWaitRunsOutWithoutNotification) {
    Monitor m;
    Synchronized s(m);
    EXPECT_FALSE(m.wait(20));
    EXPECT_TRUE(m.isHeldByCurrentThread());
}

TEST(MonitorTest, NotifyWakesOneAndNotifyAllWakesTheRest) {
    Monitor m;
    std::atomic<int> inWait{0}, woken{0};
    std::vector<std::shared_ptr<Thread>> threads;
    for (int i = 0; i < 3; ++i) {
        threads.push_back(Thread::create([&] {
            Synchronized s(m);
            ++inWait;
            m.wait();
            ++woken;
        }));
        threads.back()->start();
    }
    ASSERT_TRUE(eventually([&] { return inWait.load() == 3 && m.getWaitQueueLength() == 3; }));
    {
        Synchronized s(m);
        m.notify();
        // The notification reached exactly one waiter; the others still wait.
        EXPECT_EQ(2, m.getWaitQueueLength());
    }
    ASSERT_TRUE(eventually([&] { return woken.load() == 1; }));
    EXPECT_EQ(2, m.getWaitQueueLength());
    {
        Synchronized s(m);
        m.notifyAll();
    }
    for (auto& t : threads) ASSERT_TRUE(t->join(5000));
    EXPECT_EQ(woken.load(), 3);
}

TEST(MonitorTest, InterruptWakesAWaitWhichFailsAndClearsTheFlag) {
    Monitor m;
    std::atomic<bool> waiting{false}, interrupted{false}, flagAfter{true};
    int32_t holdAfter = -1;
    auto t = Thread::create([&] {
        Synchronized a(m);
        Synchronized b(m);
        waiting = true;
        try {
            m.wait();
        } catch (const InterruptedException&) {
            interrupted = true;
            holdAfter = m.getHoldCount();
            flagAfter = Thread::currentThread()->isInterrupted();
        }
    });
    t->start();
    ASSERT_TRUE(eventually([&] { return waiting.load(); }));
    // Make sure it is really inside the wait (the lock is free then).
    ASSERT_TRUE(eventually([&] {
        if (!m.try_lock()) return false;
        m.unlock();
        return true;
    }));
    t->interrupt();
    ASSERT_TRUE(t->join(5000));
    EXPECT_TRUE(interrupted);
    EXPECT_EQ(holdAfter, 2);
    EXPECT_FALSE(flagAfter);
}

TEST(MonitorTest, APendingInterruptFailsTheNextWaitAtOnce) {
    Monitor m;
    Synchronized s(m);
    Thread::currentThread()->interrupt();
    EXPECT_THROW(m.wait(), InterruptedException);
    EXPECT_FALSE(Thread::interrupted());
}

TEST(MonitorTest, WaitAndNotifyRequireOwnership) {
    Monitor m;
    EXPECT_THROW(m.wait(), platform::IllegalMonitorStateException);
    EXPECT_THROW(m.notify(), platform::IllegalMonitorStateException);
    EXPECT_THROW(m.notifyAll(), platform::IllegalMonitorStateException);
    EXPECT_THROW(m.unlock(), platform::IllegalMonitorStateException);
}

TEST(MonitorTest, ProducerConsumerLosesNoNotification) {
    Monitor m;
    int queued = 0, consumed = 0;
    constexpr int N = 2000;
    auto consumer = Thread::create([&] {
        Synchronized s(m);
        while (consumed < N) {
            while (queued == 0) m.wait();
            --queued;
            ++consumed;
            m.notifyAll();
        }
    });
    consumer->start();
    for (int i = 0; i < N; ++i) {
        Synchronized s(m);
        while (queued >= 4) m.wait();
        ++queued;
        m.notifyAll();
    }
    ASSERT_TRUE(consumer->join(10000));
    EXPECT_EQ(consumed, N);
}

// Many threads taking the monitor at several depths, with try_lock among
// them: a lock that let two owners in loses increments of the plain counter,
// and a hold count that leaks across owners shows in the depths each sees.
TEST(MonitorTest, ReentryUnderContentionKeepsOneOwnerAndItsDepth) {
    Monitor m;
    int64_t counter = 0;  // guarded by m alone
    std::atomic<int> wrongDepth{0}, tryLocked{0};
    constexpr int THREADS = 6;
    constexpr int ROUNDS = 4000;
    std::vector<std::shared_ptr<Thread>> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.push_back(Thread::create([&, t] {
            for (int i = 0; i < ROUNDS; ++i) {
                const int depth = 1 + (i + t) % 3;
                for (int d = 1; d <= depth; ++d) {
                    m.lock();
                    if (m.getHoldCount() != d) ++wrongDepth;
                }
                ++counter;
                for (int d = depth; d >= 1; --d) {
                    if (m.getHoldCount() != d) ++wrongDepth;
                    m.unlock();
                }
                if (m.isHeldByCurrentThread() || m.getHoldCount() != 0) ++wrongDepth;
                if (m.try_lock()) {
                    ++tryLocked;
                    ++counter;
                    m.unlock();
                }
            }
        }));
        threads.back()->start();
    }
    for (auto& t : threads) ASSERT_TRUE(t->join(60000));
    EXPECT_EQ(wrongDepth.load(), 0);
    Synchronized s(m);
    EXPECT_EQ(counter, int64_t{THREADS} * ROUNDS + tryLocked.load());
}

// Two threads handing a turn back and forth with single notify() calls, one
// of them waiting while it holds the monitor at depth two, the other with
// timed waits: one lost wake-up leaves both waiting and the join runs out.
TEST(MonitorTest, PingPongWithSingleNotifyLosesNoWakeUp) {
    Monitor m;
    int turn = 0;  // even: ping's turn, odd: pong's; guarded by m
    constexpr int N = 20000;
    std::atomic<bool> badDepth{false};
    auto pong = Thread::create([&] {
        Synchronized s(m);
        for (int i = 0; i < N; ++i) {
            // Timed waits that never run out in practice; a time-out only
            // loops back to the check.
            while (turn % 2 == 0) m.wait(60000);
            ++turn;
            m.notify();
        }
    });
    pong->start();
    {
        Synchronized a(m);
        Synchronized b(m);
        for (int i = 0; i < N; ++i) {
            while (turn % 2 == 1) m.wait();
            if (m.getHoldCount() != 2) badDepth = true;
            ++turn;
            m.notify();
        }
        while (turn < 2 * N) m.wait();
    }
    ASSERT_TRUE(pong->join(60000));
    EXPECT_FALSE(badDepth.load());
    EXPECT_EQ(turn, 2 * N);
}

// Consumers waiting for items that producers announce one notify() each:
// every item is taken, so no notification went to nobody while a consumer
// waited.
TEST(MonitorTest, EachNotifyReachesAWaitingConsumer) {
    Monitor m;
    int64_t queued = 0, taken = 0;  // guarded by m
    constexpr int PRODUCERS = 3, CONSUMERS = 3, ITEMS = 5000;
    constexpr int64_t TOTAL = int64_t{PRODUCERS} * ITEMS;
    std::vector<std::shared_ptr<Thread>> threads;
    for (int c = 0; c < CONSUMERS; ++c) {
        threads.push_back(Thread::create([&] {
            Synchronized s(m);
            for (;;) {
                while (queued == 0 && taken < TOTAL) m.wait();
                if (taken == TOTAL) {
                    // The last item is taken: those still waiting end too.
                    m.notifyAll();
                    return;
                }
                --queued;
                ++taken;
            }
        }));
    }
    for (int p = 0; p < PRODUCERS; ++p) {
        threads.push_back(Thread::create([&] {
            for (int i = 0; i < ITEMS; ++i) {
                Synchronized s(m);
                ++queued;
                m.notify();
            }
        }));
    }
    for (auto& t : threads) t->start();
    for (auto& t : threads) ASSERT_TRUE(t->join(60000));
    EXPECT_EQ(taken, TOTAL);
    EXPECT_EQ(queued, 0);
}

// Interrupts racing with notifications: a waiter that a notify() took off
// the wait list returns normally even when an interrupt comes at the same
// time, so each notification is matched by one normal return; the others
// fail with InterruptedException. The interrupt is also sent by the
// monitor's owner, which must not deadlock.
TEST(MonitorTest, ANotificationRacingAnInterruptIsNeverLost) {
    Monitor m;
    // notify() calls that reached a waiter; guarded by m. Read from notify()
    // itself: a waiter woken by an interrupt leaves the wait list without
    // taking the monitor, so a queue length read first may be stale.
    int64_t delivered = 0;
    std::atomic<int64_t> returned{0}, interrupted{0};
    std::atomic<bool> stop{false};
    constexpr int WAITERS = 3;
    constexpr int ROUNDS = 3000;
    std::vector<std::shared_ptr<Thread>> waiters;
    for (int w = 0; w < WAITERS; ++w) {
        waiters.push_back(Thread::create([&] {
            Synchronized s(m);
            while (!stop.load()) {
                try {
                    m.wait();
                    ++returned;
                } catch (const InterruptedException&) {
                    ++interrupted;
                }
            }
        }));
        waiters.back()->start();
    }
    for (int i = 0; i < ROUNDS; ++i) {
        auto& target = waiters[static_cast<size_t>(i) % WAITERS];
        if (i % 2 == 0) {
            Synchronized s(m);
            if (m.notify()) ++delivered;
            target->interrupt();
        } else {
            target->interrupt();
            Synchronized s(m);
            if (m.notify()) ++delivered;
        }
    }
    // Once every waiter is back in wait() (each pending interrupt spent),
    // every delivered notification has had its normal return.
    ASSERT_TRUE(eventually([&] {
        Synchronized s(m);
        return m.getWaitQueueLength() == WAITERS;
    }));
    {
        Synchronized s(m);
        EXPECT_EQ(returned.load(), delivered);
        stop = true;
        m.notifyAll();
    }
    for (auto& t : waiters) ASSERT_TRUE(t->join(60000));
    EXPECT_GT(interrupted.load(), 0);
}
