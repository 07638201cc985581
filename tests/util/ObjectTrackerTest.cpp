#include "util/ObjectTracker.h"

#include "ConcurrencyTestSupport.h"
#include "platform/Exception.h"
#include "platform/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using concurrencytest::Gate;
using concurrencytest::waitUntil;
using platform::Thread;

// Exposes the watcher thread and the executor.
class Tracker : public util::ObjectTracker<std::string> {
public:
    explicit Tracker(int32_t maxSlots) : ObjectTracker(maxSlots) {}
    std::shared_ptr<platform::Thread> watcher() const { return refWatcher; }
    util::BoundedExecutor& getExecutor() { return executor; }
};

// An accessor that says when it ceased to exist.
struct Accessor {
    explicit Accessor(std::atomic<bool>& gone) : gone_(gone) {}
    ~Accessor() { gone_ = true; }
    std::atomic<bool>& gone_;
};

TEST(ObjectTrackerTest, UntrackedTargetRunsItsTaskAtOnceOnAPoolWorker) {
    Tracker tracker(20);
    std::mutex m;
    std::string ranOn;
    tracker.invokeWhenUnreachable("file", [&] {
        std::lock_guard l(m);
        ranOn = Thread::currentThread()->getName();
    });
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard l(m);
        return !ranOn.empty();
    }));
    EXPECT_EQ("Pooled Thread #", ranOn.substr(0, 15));
    EXPECT_FALSE(tracker.isReachable("file"));
}

TEST(ObjectTrackerTest, TaskWaitsForTheLastOfTwoAccessors) {
    Tracker tracker(20);
    std::atomic<bool> firstGone{false};
    std::atomic<bool> secondGone{false};
    auto first = tracker.track("file", std::make_shared<Accessor>(firstGone));
    auto second = tracker.track("file", std::make_shared<Accessor>(secondGone));
    EXPECT_TRUE(tracker.isReachable("file"));
    EXPECT_FALSE(tracker.isReachable("other file"));
    std::atomic<bool> ran{false};
    tracker.invokeWhenUnreachable("file", [&] { ran = true; });

    auto copy = first;
    first.reset();
    EXPECT_FALSE(firstGone.load());  // a copy of the handle still uses it
    copy.reset();
    EXPECT_TRUE(firstGone.load());
    // A witness: notices are handled in the order they come, so once the
    // task of a target whose accessor went after the first one has run, the
    // watcher has handled the first notice too.
    std::atomic<bool> witnessGone{false};
    auto witness = tracker.track("witness", std::make_shared<Accessor>(witnessGone));
    std::atomic<bool> witnessRan{false};
    tracker.invokeWhenUnreachable("witness", [&] { witnessRan = true; });
    witness.reset();
    ASSERT_TRUE(waitUntil([&] { return witnessRan.load(); }));
    EXPECT_FALSE(ran.load());
    EXPECT_TRUE(tracker.isReachable("file"));

    second.reset();
    EXPECT_TRUE(waitUntil([&] { return ran.load(); }));
    EXPECT_FALSE(tracker.isReachable("file"));
    // Unreachable now: new work runs at once.
    std::atomic<bool> later{false};
    tracker.invokeWhenUnreachable("file", [&] { later = true; });
    EXPECT_TRUE(waitUntil([&] { return later.load(); }));
}

// A handle finds its target's record again when it goes: records made for
// many other targets in between (the tables grow and rehash) and a target
// that lost every accessor and got new ones must still count right.
TEST(ObjectTrackerTest, AccessorsOfManyTargetsAndOfATargetTrackedAgainCountRight) {
    Tracker tracker(20);
    std::atomic<bool> gone{false};
    auto early = tracker.track("file", std::make_shared<Accessor>(gone));
    early.reset();
    EXPECT_FALSE(tracker.isReachable("file"));
    auto again = tracker.track("file", std::make_shared<Accessor>(gone));
    std::vector<std::shared_ptr<Accessor>> others;
    for (int i = 0; i < 1000; ++i)
        others.push_back(tracker.track("target " + std::to_string(i % 500), std::make_shared<Accessor>(gone)));
    std::atomic<int> ran{0};
    for (int i = 0; i < 500; ++i) tracker.invokeWhenUnreachable("target " + std::to_string(i), [&] { ++ran; });
    std::atomic<bool> fileRan{false};
    tracker.invokeWhenUnreachable("file", [&] { fileRan = true; });
    // The second accessor of each target first, from the last target down.
    for (int i = 999; i >= 500; --i) others[static_cast<size_t>(i)].reset();
    EXPECT_TRUE(tracker.isReachable("target 0"));
    EXPECT_TRUE(tracker.isReachable("target 499"));
    for (int i = 499; i >= 0; --i) others[static_cast<size_t>(i)].reset();
    EXPECT_TRUE(waitUntil([&] { return ran.load() == 500; }));
    EXPECT_FALSE(tracker.isReachable("target 0"));
    EXPECT_FALSE(fileRan.load());
    EXPECT_TRUE(tracker.isReachable("file"));
    again.reset();
    EXPECT_TRUE(waitUntil([&] { return fileRan.load(); }));
    EXPECT_FALSE(tracker.isReachable("file"));
}

TEST(ObjectTrackerTest, TasksOfOneTargetRunInTheOrderQueued) {
    Tracker tracker(1);
    std::atomic<bool> gone{false};
    auto accessor = tracker.track("file", std::make_shared<Accessor>(gone));
    std::mutex m;
    std::vector<int> order;
    for (int i = 0; i < 5; ++i) {
        tracker.invokeWhenUnreachable("file", [&, i] {
            std::lock_guard l(m);
            order.push_back(i);
        });
    }
    accessor.reset();
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard l(m);
        return order.size() == 5;
    }));
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), order);
}

TEST(ObjectTrackerTest, NoMoreThanTheSlotCountRunAtOnce) {
    Tracker tracker(20);
    std::vector<std::shared_ptr<Accessor>> accessors;
    std::atomic<bool> gone{false};
    for (int i = 0; i < 25; ++i)
        accessors.push_back(tracker.track("file" + std::to_string(i), std::make_shared<Accessor>(gone)));
    Gate gate;
    std::atomic<int> running{0};
    std::atomic<int> peak{0};
    std::atomic<int> done{0};
    for (int i = 0; i < 25; ++i) {
        tracker.invokeWhenUnreachable("file" + std::to_string(i), [&] {
            const int now = ++running;
            int seen = peak.load();
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            gate.wait();
            --running;
            ++done;
        });
    }
    accessors.clear();
    // Twenty run and the watcher waits for a slot for the next one.
    ASSERT_TRUE(waitUntil([&] { return running.load() == 20 && tracker.getExecutor().getWaitingCount() == 1; }));
    EXPECT_EQ(20, running.load());
    gate.open();
    ASSERT_TRUE(waitUntil([&] { return done.load() == 25; }));
    EXPECT_EQ(20, peak.load());
}

TEST(ObjectTrackerTest, CloseRunsOrDropsPendingTasksAndEndsTheWatcher) {
    for (bool runPending : {true, false}) {
        Tracker tracker(1);  // one slot: the witness below runs after whatever close() handed over
        std::atomic<bool> gone{false};
        auto accessor = tracker.track("file", std::make_shared<Accessor>(gone));
        std::atomic<int> ran{0};
        tracker.invokeWhenUnreachable("file", [&] { ++ran; });
        tracker.invokeWhenUnreachable("file", [&] { ++ran; });
        tracker.close(runPending);
        EXPECT_TRUE(tracker.watcher()->join(10000));
        if (runPending) {
            EXPECT_TRUE(waitUntil([&] { return ran.load() == 2; }));
        }
        accessor.reset();  // a notice after close is ignored
        // A witness through the same executor, behind anything close() handed over.
        std::atomic<bool> witnessRan{false};
        tracker.getExecutor().execute([&] { witnessRan = true; });
        ASSERT_TRUE(waitUntil([&] { return witnessRan.load() && tracker.getExecutor().getUsedSlots() == 0; }));
        EXPECT_EQ(runPending ? 2 : 0, ran.load());
        EXPECT_FALSE(tracker.isReachable("file"));
        for (auto call : std::vector<std::function<void()>>{
                 [&] { tracker.track("file", std::make_shared<Accessor>(gone)); },
                 [&] { tracker.invokeWhenUnreachable("file", [] {}); }}) {
            try {
                call();
                ADD_FAILURE() << "closed tracker accepted a call";
            } catch (const platform::IllegalStateException& e) {
                EXPECT_STREQ("closed", e.what());
            }
        }
    }
}

TEST(ObjectTrackerTest, PendingTaskMayUseTheTrackerWhileCloseHandsTasksOver) {
    Tracker tracker(1);
    std::atomic<bool> gone{false};
    auto accessor = tracker.track("file", std::make_shared<Accessor>(gone));
    std::atomic<int> ran{0};
    tracker.invokeWhenUnreachable("file", [&] {
        // Holds the only slot until close() waits for it.
        EXPECT_TRUE(waitUntil([&] { return tracker.getExecutor().getWaitingCount() == 1; }));
        (void)tracker.isReachable("file");
        ++ran;
    });
    tracker.invokeWhenUnreachable("file", [&] { ++ran; });
    tracker.close(true);
    EXPECT_TRUE(waitUntil([&] { return ran.load() == 2; }));
}

TEST(ObjectTrackerTest, WatcherThreadIsANamedDaemon) {
    Tracker tracker(20);
    EXPECT_EQ("ObjectTracker Reference Watcher", tracker.watcher()->getName());
    EXPECT_TRUE(tracker.watcher()->isDaemon());
}

TEST(ObjectTrackerTest, HandleOutlivingTheTrackerIsHarmless) {
    std::atomic<bool> gone{false};
    std::shared_ptr<Accessor> accessor;
    {
        Tracker tracker(20);
        accessor = tracker.track("file", std::make_shared<Accessor>(gone));
        tracker.invokeWhenUnreachable("file", [] { FAIL() << "dropped with the tracker"; });
    }
    accessor.reset();
    EXPECT_TRUE(gone.load());
}

}  // namespace
