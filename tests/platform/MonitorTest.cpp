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
