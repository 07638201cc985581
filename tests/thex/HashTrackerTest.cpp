#include "thex/HashTracker.h"

#include "thex/HashIndexSet.h"
#include "thex/ThexConstants.h"

#include "platform/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>

using thex::HashTracker;

namespace {

// Long enough that a waiter released within the test was woken, not timed out.
constexpr std::chrono::milliseconds NEVER{std::chrono::hours(1)};
constexpr int64_t JOIN_MS = 10000;

class Waiter {
public:
    Waiter(HashTracker& tracker, int64_t index)
        : thread_(platform::Thread::create([this, &tracker, index] {
              tracker.waitUntilWritten(index, thex::ThexConstants::MODE_READ_WRITE);
              done_ = true;
          },
                                           "tracker-waiter")) {
        thread_->start();
    }
    ~Waiter() {
        if (!thread_->join(JOIN_MS)) std::terminate();
    }
    bool join() { return thread_->join(JOIN_MS); }
    bool done() const { return done_; }
    void interrupt() { thread_->interrupt(); }

private:
    std::atomic<bool> done_{false};
    std::shared_ptr<platform::Thread> thread_;
};

// Waits (bounded) until a reader has registered its node: registration and
// the wait happen under one hold of the monitor, so it is then waiting.
bool awaitRegistered(HashTracker& tracker, int64_t index) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(JOIN_MS);
    while (!tracker.getWriteNotifyIndexes().contains(index)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(HashTrackerTest, StatesAndText) {
    HashTracker t;
    for (int64_t i : {0, 1, 2, 3, 6}) t.setWritten(i);
    t.setDiscarded(3);
    EXPECT_EQ(t.toString(), "written=[0-3,6],discarded=[3]");
    EXPECT_FALSE(t.isReadable(3));
    EXPECT_TRUE(t.isReadable(2));
    // A recomputed node is in memory again.
    t.setWritten(3);
    EXPECT_FALSE(t.isDiscarded(3));
    EXPECT_TRUE(t.isWrittenThrough(0, 3));
    EXPECT_FALSE(t.isWrittenThrough(0, 6));
    t.setVerified(6);
    t.untrack(6);
    EXPECT_FALSE(t.isWritten(6));
    EXPECT_FALSE(t.isVerified(6));
    // Already written: returns at once.
    t.waitUntilWritten(2, thex::ThexConstants::MODE_READ_WRITE);
}

TEST(HashTrackerTest, WritingANodeWakesItsReaders) {
    HashTracker t(NEVER);
    Waiter a(t, 7);
    ASSERT_TRUE(awaitRegistered(t, 7));
    Waiter b(t, 7);
    ASSERT_TRUE(awaitRegistered(t, 7));
    t.setWritten(7);
    EXPECT_TRUE(a.join());
    EXPECT_TRUE(b.join());
}

TEST(HashTrackerTest, AnotherNodeWakesAReaderThatGoesOnWaiting) {
    HashTracker t(NEVER);
    Waiter seven(t, 7);
    ASSERT_TRUE(awaitRegistered(t, 7));
    Waiter eight(t, 8);
    ASSERT_TRUE(awaitRegistered(t, 8));
    t.setWritten(8);
    EXPECT_TRUE(eight.join());
    // The reader of 7 was woken too, tested again and still waits.
    EXPECT_FALSE(seven.done());
    t.setWritten(7);
    EXPECT_TRUE(seven.join());
}

TEST(HashTrackerTest, InterruptAndCloseEndWaits) {
    HashTracker t(NEVER);
    {
        Waiter w(t, 3);
        ASSERT_TRUE(awaitRegistered(t, 3));
        w.interrupt();
        EXPECT_TRUE(w.join());
        EXPECT_TRUE(w.done());
    }
    EXPECT_FALSE(t.isWritten(3));
    Waiter w(t, 4);
    ASSERT_TRUE(awaitRegistered(t, 4));
    t.close();
    EXPECT_TRUE(w.join());
    // After close a wait returns at once.
    t.waitUntilVerified(5, thex::ThexConstants::MODE_READ_ONLY);
}

}  // namespace

namespace {

TEST(HashIndexSetTest, AgreesWithARangeSetUnderRandomChanges) {
    std::mt19937 rng(17);
    thex::HashIndexSet set;
    util::RangeSet reference;
    for (int op = 0; op < 200000; ++op) {
        // Dense around chunk edges, sometimes far out.
        const int64_t index = rng() % 8 == 0 ? static_cast<int64_t>(rng() % 100000) : 4000 + rng() % 300;
        if (rng() % 3 == 0) {
            set.remove(index);
            reference.remove(index);
        } else {
            set.add(index);
            reference.add(index);
        }
        if (op % 997 == 0) {
            const int64_t from = 3990 + rng() % 50, to = from + rng() % 200;
            ASSERT_EQ(set.containsAll(from, to), reference.contains(from, to)) << from << "-" << to;
            ASSERT_EQ(set.contains(index), reference.contains(index));
        }
    }
    EXPECT_EQ(set.toRangeSet(), reference);
    // A whole chunk and more, filled in order, then emptied.
    thex::HashIndexSet filled;
    for (int64_t i = 0; i < 10000; ++i) filled.add(i);
    EXPECT_TRUE(filled.containsAll(0, 9999));
    EXPECT_FALSE(filled.containsAll(0, 10000));
    filled.remove(4096);
    EXPECT_FALSE(filled.containsAll(0, 9999));
    EXPECT_TRUE(filled.containsAll(4097, 9999));
    EXPECT_EQ(filled.toRangeSet().toString(), "0-4095,4097-9999");
    for (int64_t i = 0; i < 10000; ++i) filled.remove(i);
    EXPECT_TRUE(filled.isEmpty());
    EXPECT_FALSE(filled.contains(-1));
}

}  // namespace
