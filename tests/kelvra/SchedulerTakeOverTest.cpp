// A free source much faster than a running request takes over all the
// request still owes, also when the request's body reader has already asked
// for bytes that have not come: within one fill, and when they would come
// after the free source would have had everything, the running request is
// ended instead of being left to deliver them, so that nothing is still
// running on a slow source once the rest has arrived. The bookkeeping stays
// in step whether or not those bytes still come.

#include "SchedulerTestSupport.h"
#include "kelvra/RangeDownloader.h"
#include "kelvra/RangeSnarfer.h"
#include "kelvra/StreamingScheduler.h"
#include "util/Range.h"
#include "util/RangeSet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace {

using kelvra::RangeDownloader;
using kelvra::StreamingScheduler;
using sourcetest::bytesEvent;
using sourcetest::connectedEvent;
using sourcetest::headers;
using sourcetest::snarfEvent;
using util::Range;
using util::RangeSet;

constexpr int64_t FILE_SIZE = 10'000'000;
constexpr int64_t FILL = kelvra::RangeSnarfer::BUFFER_SIZE;
const char* SLOW = "http://127.0.0.2:1/file";
const char* FAST = "http://127.0.0.3:1/file";
const char* FREE = "http://127.0.0.4:1/file";

class SchedulerTakeOverTest : public ::testing::Test, public sourcetest::SchedulerFixture {
protected:
    void SetUp() override {
        asked.clear();
        setUpManager(RangeSet(Range(int64_t{0}, true)));
        auto hv = std::make_shared<sourcetest::PosedVerifier>(SLOW, FILE_SIZE);
        kelvra::AbstractRangeScheduler::Hooks h = hooks();
        // A body reader that has asked for bytes up to asked[rd]: like the
        // real one it cannot end before them, and refuses a cut when it has
        // asked for all the request owes.
        h.cut = [this](RangeDownloader& rd, int64_t newMax, int64_t limit) -> std::optional<int64_t> {
            auto it = asked.find(&rd);
            if (it == asked.end()) return rd.truncate(newMax, limit);
            const int64_t agreed = std::max(newMax, it->second);
            if (agreed > limit || agreed >= rd.getRange()->getMax()) return std::nullopt;
            return rd.truncate(agreed, limit);
        };
        scheduler = StreamingScheduler::create(context, dispatch, raf, hv, manager, h);
        manager->schedule(Range(0, FILE_SIZE - 1));
    }

    // A running request of the source for r, whose answer has arrived.
    std::shared_ptr<RangeDownloader> running(const std::shared_ptr<sourcetest::PosedSource>& s, Range r) {
        return answeredRequest(*scheduler, s, r, FILE_SIZE);
    }
    void deliver(const std::shared_ptr<RangeDownloader>& rd, Range r) {
        run([&] { scheduler->bytesSnarfed(*bytesEvent(rd, r, r)); });
    }
    std::shared_ptr<RangeDownloader> takeOver(const std::shared_ptr<sourcetest::PosedSource>& s) {
        return run([&] { return scheduler->takeOverRange(s); });
    }

    std::map<const RangeDownloader*, int64_t> asked;
    std::shared_ptr<StreamingScheduler> scheduler;
};

// The slow source runs at 2 bytes/ms, the free one at 100 bytes/ms after a
// 10 ms connect time; the slow request has delivered its first 1000 bytes
// unless said otherwise, and the rest of the file is being fetched fast.
TEST_F(SchedulerTakeOverTest, WhatTheSlowReaderHasAskedForIsLeftToItOnlyWhenItWouldComeInTime) {
    struct Case {
        const char* name;
        int64_t last;       // of the slow request, which starts at 0
        int64_t received;   // bytes it has delivered
        int64_t askedTo;    // last byte its reader has asked for
        bool ended;         // the slow request is ended, the free source takes all it owed
        int64_t takenFrom;  // else the free source's request starts here
    };
    const Case cases[] = {
        // 8192 asked-for bytes need 4096 ms at best, the free source has all
        // 64535 in 655 ms: they are not waited for.
        {"a fill's first read outlasts the free source", 65534, 1000, 9191, true, 1000},
        // A later read of a fill, the same.
        {"a later read of a fill outlasts the free source", 199999, 1000, 1000 + 16383, true, 1000},
        // Everything owed asked for, and the cut refused: ended all the same.
        {"all that is owed asked for", 65534, 60000, 65534, true, 60000},
        // A piece so long that the free source needs 9990 ms for it: the
        // 8192 asked-for bytes are in long before (4096 ms, doubled 8192 ms).
        {"the asked-for bytes come well before the free source is done", 999999, 1000, 9191, false, 9192},
        // More than a fill asked for beyond the booked bytes: the reader has
        // read them and only their events lag, so it keeps them.
        {"more than a fill ahead of the booked bytes", 299999, 1000, 1000 + FILL, false, 1001 + FILL},
        // Nothing asked for beyond the booked bytes: a plain take-over.
        {"nothing asked for yet", 65534, 1000, 999, false, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        auto slow = source(SLOW, 10, 2);
        auto slowRd = running(slow, Range(0, c.last));
        auto rest = running(source(FAST, 10, 1e9), Range(c.last + 1, FILE_SIZE - 1));
        deliver(slowRd, Range(0, c.received - 1));
        asked[slowRd.get()] = c.askedTo;
        auto free = source(FREE, 10, 100);

        auto rd = takeOver(free);
        ASSERT_TRUE(rd);
        EXPECT_EQ(rd->getRange()->toString(), Range(c.takenFrom, c.last).toString());
        EXPECT_EQ(scheduler->getSource(*rd), free);
        EXPECT_TRUE(scheduler->getBottleneckAvoider(*rd));
        EXPECT_EQ(free->scheduled, 1);
        EXPECT_EQ(slowRd->isCanceled(), c.ended);
        EXPECT_EQ(scheduler->isCanceled(*slowRd), c.ended);
        if (!c.ended) {
            EXPECT_EQ(slowRd->getCutEnd(), c.takenFrom - 1);
            EXPECT_EQ(scheduler->getPendingRanges(*slowRd)->toString(),
                      c.takenFrom > c.received ? Range(c.received, c.takenFrom - 1).toString() : "");
        }
        EXPECT_FALSE(rest->getCutEnd());
        // Every byte still owed is promised once, and no flow is left over
        // for another source.
        EXPECT_EQ(manager->getPending().toString(), Range(c.received, FILE_SIZE - 1).toString());
        EXPECT_EQ(flows(), "");
    }
}

// An ended request's asked-for bytes may still come before its end, ahead of
// the taking request's or after them, or not at all: the bookkeeping takes
// each way, nothing goes back to the flows, and the download completes once
// the taking request has delivered.
TEST_F(SchedulerTakeOverTest, AnEndedRequestsLateBytesAreBookedWhicheverWayTheyCome) {
    enum class Late { None, BeforeTheTakersBytes, AfterTheTakersBytes };
    struct Case {
        const char* name;
        Late late;
    };
    const Case cases[] = {
        {"its asked-for bytes never come", Late::None},
        {"they come before the taking request's", Late::BeforeTheTakersBytes},
        {"they come after the taking request's", Late::AfterTheTakersBytes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        auto slow = source(SLOW, 10, 2);
        auto slowRd = running(slow, Range(0, 65534));
        auto rest = running(source(FAST, 10, 1e9), Range(65535, FILE_SIZE - 1));
        deliver(slowRd, Range(0, 999));
        asked[slowRd.get()] = 9191;
        auto rd = takeOver(source(FREE, 10, 100));
        ASSERT_TRUE(rd);
        ASSERT_TRUE(slowRd->isCanceled());
        ASSERT_EQ(rd->getRange()->toString(), Range(1000, 65534).toString());

        // Its last fill was written before the cancel reached its reader.
        if (c.late == Late::BeforeTheTakersBytes) deliver(slowRd, Range(1000, 9191));
        if (c.late == Late::AfterTheTakersBytes) {
            deliver(rd, Range(1000, 65534));
            deliver(slowRd, Range(1000, 9191));
        }
        // The cancel ends the slow body.
        run([&] { scheduler->snarfCanceled(*snarfEvent(slowRd)); });
        EXPECT_FALSE(scheduler->getPendingRanges(*slowRd));
        EXPECT_EQ(flows(), "");
        if (c.late != Late::AfterTheTakersBytes) deliver(rd, Range(1000, 65534));
        run([&] { scheduler->snarfCompleted(*snarfEvent(rd)); });
        EXPECT_EQ(flows(), "");
        deliver(rest, Range(65535, FILE_SIZE - 1));
        run([&] { scheduler->snarfCompleted(*snarfEvent(rest)); });
        EXPECT_TRUE(manager->isDownloadComplete());
        EXPECT_TRUE(manager->getPending().isEmpty());
        EXPECT_EQ(flows(), "");
        EXPECT_EQ(scheduler->getDownloaderCount(), 0u);
    }
}

// Requests of sources about as fast as the free one are not ended: the
// take-over needs a clear gain on all that is owed first, and a split leaves
// the running request what its reader has asked for.
TEST_F(SchedulerTakeOverTest, ARequestOfAFastSourceIsNeverEnded) {
    auto fast = source(FAST, 10, 80);
    auto fastRd = running(fast, Range(0, 999999));
    auto rest = running(source(SLOW, 10, 1e9), Range(1000000, FILE_SIZE - 1));
    deliver(fastRd, Range(0, 999));
    asked[fastRd.get()] = 9191;
    auto free = source(FREE, 10, 100);
    EXPECT_FALSE(takeOver(free));
    auto rd = run([&] { return scheduler->splitRange(free); });
    ASSERT_TRUE(rd);
    EXPECT_FALSE(fastRd->isCanceled());
    EXPECT_FALSE(scheduler->isCanceled(*fastRd));
    EXPECT_GE(*fastRd->getCutEnd(), 9191);
    EXPECT_EQ(rd->getRange()->getMin(), *fastRd->getCutEnd() + 1);
    EXPECT_EQ(manager->getPending().toString(), Range(1000, FILE_SIZE - 1).toString());
    EXPECT_EQ(flows(), "");
}

// A free source at less than half a running request's pace does not split
// it: its share would be small and the likely last one in, or be taken over
// again by a faster source. At half the pace and more it does.
TEST_F(SchedulerTakeOverTest, ASourceUnderHalfARequestsPaceDoesNotSplitIt) {
    struct Case {
        double freeRate;
        bool splits;
    };
    const Case cases[] = {{49, false}, {50, true}, {100, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.freeRate);
        SetUp();
        auto fast = source(FAST, 10, 100);
        auto fastRd = running(fast, Range(0, 999999));
        auto rest = running(source(SLOW, 10, 1e9), Range(1000000, FILE_SIZE - 1));
        deliver(fastRd, Range(0, 999));
        // At 49 bytes/ms the free source would have its 328202 bytes in
        // 6708 ms, before the running request's 9990 ms: the pace alone
        // keeps it out.
        auto free = source(FREE, 10, c.freeRate);
        EXPECT_FALSE(takeOver(free));
        auto rd = run([&] { return scheduler->splitRange(free); });
        EXPECT_EQ(static_cast<bool>(rd), c.splits);
        EXPECT_EQ(fastRd->getCutEnd().has_value(), c.splits);
        EXPECT_FALSE(fastRd->isCanceled());
        EXPECT_EQ(flows(), "");
    }
}

}  // namespace
