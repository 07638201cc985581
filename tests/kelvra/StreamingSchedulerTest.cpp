// The bottleneck avoider of the streaming scheduler: every 2000 ms a range
// request that made no progress while nothing else is left to fetch hands its
// bytes back, one that has run for more than 20000 ms is given up, and the
// chain of checks ends with the request or with the dispatch.

#include "kelvra/StreamingScheduler.h"

#include "SchedulerTestSupport.h"
#include "kelvra/BottleneckAvoider.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using kelvra::RangeDownloader;
using kelvra::StreamingScheduler;
using sourcetest::AUTHORITY;
using sourcetest::bytesEvent;
using sourcetest::MIRROR;
using sourcetest::rangeHeader;
using sourcetest::snarfEvent;
using util::Range;
using util::RangeSet;

namespace {

class StreamingSchedulerTest : public ::testing::Test, public sourcetest::SchedulerFixture {
protected:
    // A download of the given size whose one flow is the whole file.
    std::shared_ptr<StreamingScheduler> scheduler(int64_t fileSize) {
        setUpManager(RangeSet(Range(int64_t{0}, true)));
        auto hv = std::make_shared<sourcetest::PosedVerifier>(AUTHORITY, fileSize);
        auto s = StreamingScheduler::create(context, dispatch, raf, hv, manager, hooks());
        manager->schedule(fileSize == -1 ? Range(int64_t{0}, true) : Range(0, fileSize - 1));
        return s;
    }
    // Runs the one avoider on the timer as the timer thread would, then
    // waits for the check it posted.
    void runAvoider() {
        auto tasks = timer.take();
        ASSERT_EQ(tasks.size(), 1u);
        EXPECT_EQ(tasks[0].delay, StreamingScheduler::CHECK_INTERVAL);
        tasks[0].task->run();
        drain();
    }
};

TEST_F(StreamingSchedulerTest, EveryRequestButTheEarlyOneIsWatched) {
    auto s = scheduler(-1);
    auto early = run([&] { return s->scheduleRange(source(AUTHORITY)); });
    ASSERT_TRUE(early);
    EXPECT_EQ(timer.size(), 0u);
    EXPECT_FALSE(s->getBottleneckAvoider(*early));

    auto t = scheduler(16384);
    auto rd = run([&] { return t->scheduleRange(source(MIRROR)); });
    ASSERT_TRUE(rd);
    auto avoider = t->getBottleneckAvoider(*rd);
    ASSERT_TRUE(avoider);
    EXPECT_EQ(avoider->getPending().toString(), "0-16383");
    EXPECT_EQ(timer.size(), 1u);
}

TEST_F(StreamingSchedulerTest, ChecksHandBackOrGiveUpRequests) {
    struct Case {
        const char* name;
        int64_t fileSize;     // 16384: the probe takes every byte, no flow left
        bool progress;        // bytes arrive before the check
        int64_t startedAgo;   // -1: the job has not started
        bool handedBack;
        bool canceled;
    };
    const std::vector<Case> cases = {
        {"no progress, no flow left", 16384, false, 1000, true, false},
        {"progress", 16384, true, 1000, false, false},
        {"flows left", 1000000, false, 1000, false, false},
        {"running too long", 1000000, false, 20001, true, true},
        {"exactly the limit", 1000000, false, 20000, false, false},
        {"not started", 1000000, false, -1, true, true},
    };
    for (const Case& c : cases) {
        auto s = scheduler(c.fileSize);
        auto rd = run([&] { return s->scheduleRange(source(MIRROR)); });
        ASSERT_TRUE(rd) << c.name;
        const auto first = s->getBottleneckAvoider(*rd);
        if (c.progress)
            run([&] { s->bytesSnarfed(*bytesEvent(rd, Range(rd->getRange()->getMin(), rd->getRange()->getMin() + 99), rd->getRange())); });
        startTime = c.startedAgo == -1 ? -1 : clock.now() - c.startedAgo;
        runAvoider();
        EXPECT_EQ(s->isCanceled(*rd), c.handedBack) << c.name;
        EXPECT_EQ(rd->isCanceled(), c.canceled) << c.name;
        // The check re-arms itself with what is owed now.
        const auto next = s->getBottleneckAvoider(*rd);
        ASSERT_TRUE(next) << c.name;
        EXPECT_NE(next, first) << c.name;
        EXPECT_EQ(next->getPending(), *s->getPendingRanges(*rd)) << c.name;
        EXPECT_EQ(timer.size(), 1u) << c.name;
        timer.take();
    }
}

TEST_F(StreamingSchedulerTest, BytesAreHandedBackOnlyOnce) {
    auto s = scheduler(16384);
    auto rd = run([&] { return s->scheduleRange(source(MIRROR)); });
    startTime = clock.now();
    runAvoider();
    EXPECT_TRUE(s->isCanceled(*rd));
    EXPECT_EQ(flowBytes(), "0-16383");
    runAvoider();
    EXPECT_EQ(flowBytes(), "0-16383");
    EXPECT_TRUE(s->isCanceled(*rd));
}

TEST_F(StreamingSchedulerTest, TheChainEndsWithTheRequest) {
    auto s = scheduler(16384);
    auto rd = run([&] { return s->scheduleRange(source(MIRROR)); });
    auto tasks = timer.take();
    ASSERT_EQ(tasks.size(), 1u);
    run([&] { s->snarfCompleted(*snarfEvent(rd)); });
    EXPECT_FALSE(s->getBottleneckAvoider(*rd));
    // A check that still runs finds nothing owed and stops.
    tasks[0].task->run();
    drain();
    EXPECT_EQ(timer.size(), 0u);
}

TEST_F(StreamingSchedulerTest, NothingOwedStopsTheChecks) {
    auto s = scheduler(16384);
    auto rd = run([&] { return s->scheduleRange(source(MIRROR)); });
    run([&] { s->bytesSnarfed(*bytesEvent(rd, Range(0, 16383), Range(0, 16383))); });
    EXPECT_TRUE(rd->isCanceled()) << "everything it owed has arrived";
    runAvoider();
    EXPECT_EQ(timer.size(), 0u);
}

TEST_F(StreamingSchedulerTest, TheChainEndsWithTheDispatch) {
    auto s = scheduler(16384);
    auto rd = run([&] { return s->scheduleRange(source(MIRROR)); });
    auto tasks = timer.take();
    ASSERT_EQ(tasks.size(), 1u);
    dispatch->close();
    EXPECT_NO_THROW(tasks[0].task->run());
    EXPECT_FALSE(s->isCanceled(*rd));
    EXPECT_EQ(timer.size(), 0u);
}

TEST_F(StreamingSchedulerTest, ProbesAreCutAsTheBulkSchedulerDoes) {
    auto s = scheduler(10000000);
    auto rd = run([&] { return s->scheduleRange(source(MIRROR)); });
    ASSERT_TRUE(rd);
    EXPECT_EQ(rangeHeader(rd->getRange()), "bytes=983617-1000000");
}

}  // namespace
