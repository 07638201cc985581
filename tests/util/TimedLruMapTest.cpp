/*
 * Checks a size-bounded map, ordered from least to most recently used, that ages idle entries by
 * inserting markers among them. Each scrub adds a marker; markers count towards the size, so they
 * push out entries nobody uses, and once only markers remain the map empties and stops its task.
 * The fixture tests call scrub() by hand while holding the map's mutex, which makes each step
 * predictable. The timer tests use periods of a few milliseconds and poll, letting go of the mutex
 * between looks so that the scrubbing thread can get in.
 */
#include "util/TimedLruMap.h"

#include "util/NameableTimer.h"

#include "platform/Exception.h"
#include "platform/Monitor.h"
#include "platform/Thread.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using Map = util::TimedLruMap<std::string, int>;

namespace {

// A period far beyond the test: the timer never runs the task, and the test
// ages the map by hand with scrub(), which is exactly what the task does.
constexpr int64_t NEVER = 3'600'000;

struct TimedLruMapTest : ::testing::Test {
    std::shared_ptr<util::NameableTimer> timer = std::make_shared<util::NameableTimer>("TimedLruMapTest");
    std::shared_ptr<platform::Monitor> mutex = std::make_shared<platform::Monitor>();

    // Sets the mutex at once, since an insertion without one throws. Callers must still lock it
    // before they use the map.
    std::unique_ptr<Map> make(int32_t maxSize) {
        auto map = std::make_unique<Map>(timer, maxSize, NEVER);
        map->setMutex(mutex);
        return map;
    }
};

using testsupport::eventually;

}  // namespace

TEST_F(TimedLruMapTest, MutexMustBeSetOnceBeforeInsertions) {
    Map map(timer, 3, NEVER);
    try {
        map.put("a", 1);
        FAIL();
    } catch (const platform::IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "Must set mutex first");
    }
    EXPECT_TRUE(map.containsKey("a"));  // stored before the rule ran

    map.setMutex(mutex);
    try {
        // A refused second mutex leaves the first in place, as getMutex() confirms below.
        map.setMutex(std::make_shared<platform::Monitor>());
        FAIL();
    } catch (const platform::IllegalStateException& e) {
        EXPECT_EQ(std::string(e.what()), "Mutex already set: " + Map::mutexText(*mutex));
        EXPECT_NE(Map::mutexText(*mutex), Map::mutexText(platform::Monitor()));
    }
    EXPECT_EQ(map.getMutex(), mutex);
    // Once a mutex is set, access requires holding it, and this thread does not.
    EXPECT_THROW(map.get("a"), platform::IllegalMonitorStateException);
}

TEST_F(TimedLruMapTest, IdleEntryLeavesWithTheThirdMarkerAndTheFourthClearsAll) {
    auto map = make(3);
    platform::Synchronized sync(*mutex);
    EXPECT_FALSE(map->isScrubbing());
    map->put("idle", 1);
    EXPECT_TRUE(map->isScrubbing());
    map->scrub();
    map->scrub();
    EXPECT_TRUE(map->containsKey("idle"));
    // Markers are included in size(): one entry and two markers fill the limit of 3.
    EXPECT_EQ(map->size(), 3u);
    // A third marker would make four elements, so the eldest goes, and that is "idle". Three
    // markers remain.
    map->scrub();
    EXPECT_FALSE(map->containsKey("idle"));
    EXPECT_EQ(map->getMarkerCount(), 3u);
    EXPECT_TRUE(map->isScrubbing());
    // Nothing but markers is left by now, so this run clears the map and ends the task instead of
    // adding another.
    map->scrub();
    EXPECT_TRUE(map->isEmpty());
    EXPECT_FALSE(map->isScrubbing());
    // The next real insertion schedules a new task.
    map->put("b", 2);
    EXPECT_TRUE(map->isScrubbing());
}

TEST_F(TimedLruMapTest, UsedEntryMovesBehindMarkersWhichThenGo) {
    auto map = make(3);
    platform::Synchronized sync(*mutex);
    map->put("a", 1);
    map->scrub();
    map->scrub();
    // The order changes from a, marker, marker to marker, marker, a. That fills the limit of 3, so
    // the next insertion finds a marker as the eldest.
    EXPECT_EQ(map->get("a"), 1);  // now newer than both markers
    map->put("b", 2);             // the eldest is a marker: all markers go
    EXPECT_EQ(map->getMarkerCount(), 0u);
    EXPECT_EQ(map->keys(), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(map->isScrubbing());
}

TEST_F(TimedLruMapTest, AgeingStartsOverAndUsedEntriesOutliveIdleOnes) {
    auto map = make(4);
    platform::Synchronized sync(*mutex);
    map->put("idle", 1);
    map->put("busy", 2);
    std::vector<std::string> seen;
    // "idle" goes in the third round: it, two older markers, "busy" and the new marker make five
    // against a limit of 4. "busy" survives because each get() moves it behind the older markers
    // before the next one is added.
    for (int period = 0; period < 6; ++period) {
        map->get("busy");
        map->scrub();
    }
    EXPECT_FALSE(map->containsKey("idle"));
    EXPECT_TRUE(map->containsKey("busy"));
    // The walk passes over markers and visits real entries only.
    map->forEach([&](const std::string& key, int&) { seen.push_back(key); });
    EXPECT_EQ(seen, (std::vector<std::string>{"busy"}));
    EXPECT_LE(map->size(), 4u);
}

TEST_F(TimedLruMapTest, OwnerEmptyingTheMapLetsTheNextRunCancelTheTask) {
    auto map = make(3);
    platform::Synchronized sync(*mutex);
    map->put("a", 1);
    EXPECT_EQ(map->remove("a"), 1);
    // Removing the last entry does not cancel the task; the next run finds the map without entries
    // and does so.
    EXPECT_TRUE(map->isScrubbing());
    map->scrub();
    EXPECT_TRUE(map->isEmpty());
    EXPECT_FALSE(map->isScrubbing());
    map->put("c", 3);
    EXPECT_TRUE(map->isScrubbing());
}

TEST_F(TimedLruMapTest, SizeBoundHoldsForRealEntries) {
    auto map = make(2);
    platform::Synchronized sync(*mutex);
    map->put("a", 1);
    map->put("b", 2);
    // Makes "b" the eldest, so inserting "c" drops "b" although "a" was inserted first.
    map->get("a");
    map->put("c", 3);
    EXPECT_EQ(map->keys(), (std::vector<std::string>{"a", "c"}));
    // Replacing a value returns the old one and counts as a use, so "a" moves to the end without
    // evicting anything.
    EXPECT_EQ(map->put("a", 10), 1);
    EXPECT_EQ(map->keys(), (std::vector<std::string>{"c", "a"}));
}

TEST_F(TimedLruMapTest, SchedulingFailureReachesTheCallerOnce) {
    struct Case {
        int64_t flushWait;
        const char* message;
    };
    // The wait serves as both first delay and period. -1 fails as a delay before the period is
    // looked at, 0 is a valid delay but not a valid period, and INT64_MAX overflows when added to
    // the current time.
    for (const Case& c : {Case{-1, "Negative delay."}, Case{0, "Non-positive period."},
                          Case{INT64_MAX, "Illegal execution time."}}) {
        Map map(timer, 3, c.flushWait);
        map.setMutex(mutex);
        platform::Synchronized sync(*mutex);
        try {
            map.put("a", 1);
            ADD_FAILURE() << c.flushWait;
        } catch (const platform::IllegalArgumentException& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        // The entry is stored before the task is scheduled, so it stays even though put() threw.
        EXPECT_TRUE(map.containsKey("a"));
        // The failed task stays recorded: later insertions do not retry.
        EXPECT_NO_THROW(map.put("b", 2));
    }
}

TEST(TimedLruMapTimerTest, IdleEntryIsDroppedByTheScrubberThread) {
    auto mutex = std::make_shared<platform::Monitor>();
    // Without a timer argument the map makes its own, whose thread carries the name checked below.
    Map map(3, 5);
    map.setMutex(mutex);
    EXPECT_EQ(map.getTimer()->getThread()->getName(), "TimedLruMap Scrubber");
    {
        platform::Synchronized sync(*mutex);
        map.put("idle", 1);
    }
    EXPECT_TRUE(eventually([&] {
        platform::Synchronized sync(*mutex);
        return !map.containsKey("idle");
    }));
    // With nothing left but markers, the scrubber stops.
    EXPECT_TRUE(eventually([&] {
        platform::Synchronized sync(*mutex);
        return !map.isScrubbing() && map.isEmpty();
    }));
}

TEST(TimedLruMapTimerTest, DestroyingWhileHoldingTheMutexDoesNotWaitForTheTask) {
    auto mutex = std::make_shared<platform::Monitor>();
    auto map = std::make_unique<Map>(3, 1);
    map->setMutex(mutex);
    // Fetched before the map is destroyed, so that the thread can still be joined afterwards.
    auto scrubber = map->getTimer()->getThread();
    // Locked before the insertion, so the task due after 1 ms cannot get through the mutex before
    // the map is destroyed.
    mutex->lock();
    map->put("a", 1);
    // The scrubbing task has run and now waits for the mutex we hold.
    ASSERT_TRUE(eventually([&] { return mutex->hasQueuedThreads(); }));
    map.reset();  // would never return if it waited for that task
    mutex->unlock();
    // The task finds the map gone and returns; the map's own timer, cancelled
    // by the map, then ends its thread.
    EXPECT_TRUE(scrubber->join(10000));
    EXPECT_FALSE(mutex->hasQueuedThreads());
}

TEST(TimedLruMapTimerTest, SharedTimerOutlivesItsMaps) {
    auto timer = std::make_shared<util::NameableTimer>("shared");
    auto mutex = std::make_shared<platform::Monitor>();
    for (int i = 0; i < 5; ++i) {
        // Declared before the lock, so each round releases the mutex first and then destroys the
        // map, possibly with its task due or already running.
        Map map(timer, 2, 1);
        map.setMutex(mutex);
        platform::Synchronized sync(*mutex);
        map.put("a", i);
    }
    std::atomic<bool> ran{false};
    // A new task still runs, so destroying the five maps neither cancelled the shared timer nor
    // left its thread stuck.
    timer->schedule(util::TimerTask::create([&] { ran = true; }), 1);
    EXPECT_TRUE(eventually([&] { return ran.load(); }));
}
