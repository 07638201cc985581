// Cutting ranges for sources: the probe, rate-sized pieces and their
// saturating arithmetic, the early authoritative request while the size is
// unknown, re-booking and cancelling range requests, and the
// X-Scheduled-Ranges request lines.

#include "kelvra/BulkScheduler.h"

#include "SchedulerTestSupport.h"
#include "net/HttpHeadersParser.h"
#include "platform/Exception.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

using kelvra::BulkScheduler;
using kelvra::RangeDownloader;
using sourcetest::AUTHORITY;
using sourcetest::bytesEvent;
using sourcetest::connectedEvent;
using sourcetest::failedEvent;
using sourcetest::headers;
using sourcetest::MIRROR;
using sourcetest::rangeHeader;
using sourcetest::snarfEvent;
using util::Range;
using util::RangeSet;

namespace {

// A bulk scheduler whose download rate the test poses.
class PosedBulkScheduler : public BulkScheduler {
public:
    using BulkScheduler::BulkScheduler;
    // Read on every call of aggregateRate(), so a test may change it between passes; scheduler()
    // sets it right after construction.
    double aggregate = 0;

protected:
    double aggregateRate() override { return aggregate; }
};

// Each call of scheduler() builds a new manager, verifier and scheduler, so table-driven tests can
// start afresh for every case. Flows are then added to the manager, and schedule() asks for a
// piece on behalf of one source.
class BulkSchedulerTest : public ::testing::Test, public sourcetest::SchedulerFixture {
protected:
    // A download of the given size (-1 unknown) whose goal is the whole file.
    std::shared_ptr<PosedBulkScheduler> scheduler(int64_t fileSize, double aggregate = 0) {
        // The goal is open-ended because the file size may be unknown. The tests add the flows to
        // be fetched separately.
        setUpManager(RangeSet(Range(int64_t{0}, true)));
        hv = std::make_shared<sourcetest::PosedVerifier>(AUTHORITY, fileSize);
        auto s = std::make_shared<PosedBulkScheduler>(context, dispatch, raf, hv, manager, hooks());
        s->aggregate = aggregate;
        return s;
    }
    std::shared_ptr<RangeDownloader> schedule(const std::shared_ptr<PosedBulkScheduler>& s,
                                              const std::shared_ptr<sourcetest::PosedSource>& src) {
        return run([&] { return s->scheduleRange(src); });
    }

    std::shared_ptr<sourcetest::PosedVerifier> hv;
};

// A source without a known rate gets 16384 bytes from the end of its parent range. In the first
// case the parent is cut to 0-1000000, so the probe starts at 1000000 - 16383 = 983617. The other
// two flows hold 10000 bytes, less than a probe, and are handed out whole.
TEST_F(BulkSchedulerTest, ANeverConnectedSourceGetsAProbe) {
    struct Case {
        int64_t fileSize;
        Range flow;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {10000000, Range(0, 9999999), "bytes=983617-1000000"},
        {10000, Range(0, 9999), "bytes=0-9999"},
        {10000000, Range(5000000, 5009999), "bytes=5000000-5009999"},
    };
    for (const Case& c : cases) {
        auto s = scheduler(c.fileSize);
        manager->schedule(c.flow);
        auto src = source(MIRROR);
        auto rd = schedule(s, src);
        ASSERT_TRUE(rd) << c.expected;
        EXPECT_EQ(rangeHeader(rd->getRange()), c.expected);
        // What the scheduler books for the request and what the manager holds as pending must
        // agree, or bytes could be lost or fetched twice.
        EXPECT_EQ(s->getPendingRanges(*rd)->toString(), manager->getPending().toString());
        EXPECT_EQ(src->scheduled, 1);
    }
}

// The period is 10000 ms, so 6500 ms remain to the boundary, more than the 1200 needed. Taking off
// the 200 ms round trip leaves 6300 ms, which at 100 bytes/ms gives 630000 bytes, cut from the
// front of the parent.
TEST_F(BulkSchedulerTest, NormalPieceEndsNearTheNextPeriodBoundary) {
    // Rate 100 bytes/ms, rtt 200 ms, 3500 ms after the start: cap 10000000
    // clips the parent, needed 1200, time given 6300, 630000 bytes.
    auto s = scheduler(100000000, 100);
    const int64_t m = 1000000;
    manager->schedule(Range(m, m + 49999999));
    clock.advance(3500);
    auto rd = schedule(s, source(MIRROR, 200, 100));
    ASSERT_TRUE(rd);
    EXPECT_EQ(rangeHeader(rd->getRange()), "bytes=1000000-1629999");
    EXPECT_EQ(rd->getRange()->size(), 630000);
}

// The 19384 ms are the 3000 ms round trip plus 32768 bytes at 2 bytes/ms. Since 4000 and 14000 ms
// are both too short, the time grows by whole periods to 24000 ms; less the round trip that is
// 21000 ms, or 42000 bytes, and 1000000 - 42000 = 958000.
TEST_F(BulkSchedulerTest, SlowSourcesAreServedFromTheEndOfTheParent) {
    // Rate 2 bytes/ms, rtt 3000 ms, 4000 ms to the boundary: needed 19384,
    // time given 21000, 42000 bytes from the end.
    auto s = scheduler(1000000, 2);
    manager->schedule(Range(0, 999999));
    clock.advance(6000);
    auto rd = schedule(s, source(MIRROR, 3000, 2));
    ASSERT_TRUE(rd);
    EXPECT_EQ(rangeHeader(rd->getRange()), "bytes=958000-999999");
}

// The timing alone would allow 630000 bytes from the front, as in the test of the normal piece.
// Half of the parent is the upper limit, so 500000 remain, and the overlap with canceled bytes
// moves them to the end.
TEST_F(BulkSchedulerTest, AParentThatOverlapsCanceledBytesIsCutFromItsEnd) {
    auto s = scheduler(1000000, 100);
    manager->schedule(Range(0, 999999));
    clock.advance(3500);
    auto first = run([&] { return s->createRangeDownloader(source(AUTHORITY, 200, 100), Range(0, 999999), raf); });
    // Hands the booked bytes back to the flows while the request itself stays known to the
    // scheduler as canceled.
    run([&] { s->cancelPending(first); });
    EXPECT_TRUE(s->isCanceled(*first));
    auto rd = schedule(s, source(MIRROR, 200, 100));
    ASSERT_TRUE(rd);
    EXPECT_EQ(rangeHeader(rd->getRange()), "bytes=500000-999999");
}

// With a rate of zero, or one so small that 32768 bytes would take about 3e304 ms, the piece is
// still 32768 bytes: 1000000 - 32768 = 967232. A file of 10000 bytes is below that minimum and
// goes out whole.
TEST_F(BulkSchedulerTest, VeryLowRatesGiveTheMinimumPiece) {
    constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        int64_t fileSize;
        double sourceRate;
        double aggregate;
        int64_t rtt;
        std::string expected;
    };
    // The NaN rows show that the source's own rate sets the size. Unknown, it gives the minimum;
    // at 100 bytes/ms a full period less the round trip allows 980000 bytes, which the half-parent
    // limit reduces to 500000.
    const std::vector<Case> cases = {
        {1000000, 0, 0, 200, "bytes=967232-999999"},
        {1000000, 0, 0, 0, "bytes=967232-999999"},
        {1000000, 1e-300, 1e-300, 200, "bytes=967232-999999"},
        {10000, 0, 0, 200, "bytes=0-9999"},
        {1000000, NaN, 100, 200, "bytes=0-32767"},
        {1000000, 100, NaN, 200, "bytes=0-499999"},
    };
    for (const Case& c : cases) {
        auto s = scheduler(c.fileSize, c.aggregate);
        manager->schedule(Range(0, c.fileSize - 1));
        auto rd = schedule(s, source(MIRROR, c.rtt, c.sourceRate));
        ASSERT_TRUE(rd) << c.expected;
        EXPECT_EQ(rangeHeader(rd->getRange()), c.expected) << c.sourceRate << " " << c.aggregate;
    }
}

// Exercises the two cutting functions and the time rule directly, without flows or a clock,
// including values at the top of the int64_t range.
TEST_F(BulkSchedulerTest, PieceArithmetic) {
    struct Cut {
        Range range;
        int64_t minimum;
        int64_t maximum;
        std::string suffix;
        std::string prefix;
    };
    // The maximum is first limited to half the range, so 900000 of a million becomes 500000. The
    // minimum outranks that limit, but the range itself is never exceeded, as the 10000-byte row
    // shows. Zero for both still gives one byte, and an open-ended range gives the minimum, 100
    // bytes, although 1000 are allowed.
    const std::vector<Cut> cuts = {
        {Range(0, 1000000), 16384, 16384, "983617-1000000", "0-16383"},
        {Range(0, 9999), 16384, 16384, "0-9999", "0-9999"},
        {Range(0, 999999), 32768, 42000, "958000-999999", "0-41999"},
        {Range(0, 999999), 32768, 900000, "500000-999999", "0-499999"},
        {Range(0, 999999), 0, 0, "999999", "0"},
        {Range(INT64_MAX - 9, INT64_MAX), 4, 4, "9223372036854775804-9223372036854775807",
         "9223372036854775798-9223372036854775801"},
        {Range(int64_t{10}, true), 100, 1000, "9223372036854775708-9223372036854775807", "10-109"},
    };
    for (const Cut& c : cuts) {
        EXPECT_EQ(BulkScheduler::calculateSuffixRange(c.range, c.minimum, c.maximum).toString(), c.suffix);
        EXPECT_EQ(BulkScheduler::calculatePrefixRange(c.range, c.minimum, c.maximum).toString(), c.prefix);
    }
    struct Time {
        int64_t toBoundary;
        int64_t needed;
        int64_t given;
    };
    // Whole periods of 10000 ms are added until the time exceeds what is needed. An exact match is
    // not enough: 4000 against 4000 becomes 14000. Needs close to INT64_MAX stop at INT64_MAX,
    // where adding another period would overflow.
    const std::vector<Time> times = {
        {6500, 1200, 6500},  {4000, 19384, 24000},       {4000, 4000, 14000},
        {1, 10000, 10001},   {10000, INT64_MAX, INT64_MAX}, {5000, INT64_MAX - 3, INT64_MAX},
    };
    for (const Time& t : times)
        EXPECT_EQ(BulkScheduler::calculateTimeGiven(t.toBoundary, t.needed), t.given) << t.toBoundary << " " << t.needed;
}

TEST_F(BulkSchedulerTest, NoPieceThenARefreshWhenTheSourceWantsOne) {
    auto s = scheduler(1000000);
    manager->schedule(Range(0, 999));
    auto src = source(MIRROR, 200, 10);
    // The source offers bytes from 5000 on while the flow ends at 999, so there is nothing it
    // could be asked for.
    src->available = std::make_shared<const RangeSet>(Range(int64_t{5000}, true));
    EXPECT_FALSE(schedule(s, src));
    EXPECT_EQ(src->scheduled, 1) << "the schedule time is recorded";
    src->refresh = true;
    auto rd = schedule(s, src);
    ASSERT_TRUE(rd);
    // A refresh request carries no range. It is registered all the same, with an empty pending
    // set, which differs from the null returned for a request the scheduler does not know.
    EXPECT_FALSE(rd->getRange());
    EXPECT_TRUE(s->getPendingRanges(*rd)->isEmpty());
    EXPECT_EQ(src->scheduled, 2);
    // An empty set means the source has nothing at all, and without a wish for a refresh no
    // request is made.
    src->available = std::make_shared<const RangeSet>();
    src->refresh = false;
    EXPECT_FALSE(schedule(s, src));
}

// With the size unknown a mirror gets no request, so the pass changes no flow and its effect on
// the header lines can be seen alone.
TEST_F(BulkSchedulerTest, ScheduledRangesGoOutOneLinePerFlowInFlowOrder) {
    auto s = scheduler(-1);
    manager->schedule(Range(0, 99));
    manager->schedule(RangeSet::parse("500-599,700-)"));
    // Collects every value of the header, as a repeated line would be missed by looking at the
    // first one only.
    auto lines = [&] {
        std::vector<std::string> values;
        net::HttpHeadersImpl h = context->getRequestHeaders();
        for (auto it = h.headers("X-Scheduled-Ranges"); it->hasNext();) values.push_back(it->next());
        return values;
    };
    EXPECT_FALSE(schedule(s, source(MIRROR)));
    EXPECT_EQ(lines(), (std::vector<std::string>{"bytes=0-99", "bytes=500-599,700-"}));
    // Rewritten, not added to, on every pass.
    EXPECT_FALSE(schedule(s, source(MIRROR)));
    EXPECT_EQ(lines(), (std::vector<std::string>{"bytes=0-99", "bytes=500-599,700-"}));
    // A request made afterwards carries them.
    auto rd = schedule(s, source(AUTHORITY));
    ASSERT_TRUE(rd);
    EXPECT_NE(rd->toString().find("X-Scheduled-Ranges: bytes=500-599,700-"), std::string::npos) << rd->toString();
}

TEST_F(BulkSchedulerTest, ScheduledRangesOfAGoalOfManyPiecesStayWithinWhatServersTake) {
    // Every other 500 bytes of 4 MB: written whole, one line would take some
    // 60 KB, more than servers accept in a request's header block.
    auto s = scheduler(-1);
    RangeSet sparse;
    // The 500-byte gaps keep the ranges from merging, which leaves 4000 separate ranges in one
    // flow.
    for (int64_t at = 0; at < 4000000; at += 1000) sparse.add(Range(at, at + 499));
    manager->schedule(sparse);
    manager->schedule(Range(9000000, 9000099));
    EXPECT_FALSE(schedule(s, source(MIRROR)));

    std::vector<std::string> values;
    net::HttpHeadersImpl h = context->getRequestHeaders();
    for (auto it = h.headers("X-Scheduled-Ranges"); it->hasNext();) values.push_back(it->next());
    const std::vector<RangeSet> flows = manager->scheduledSnapshot();
    ASSERT_FALSE(values.empty());
    // There may be fewer lines than flows, because a large early flow can use up the room for
    // later ones.
    ASSERT_LE(values.size(), flows.size());
    size_t total = 0;
    for (size_t i = 0; i < values.size(); ++i) {
        // Counts the header name, the separator and the line end along with the value, since the
        // limit applies to the bytes sent.
        total += std::string("X-Scheduled-Ranges: \r\n").size() + values[i].size();
        // Each line is its flow's field, or the front of it up to a range's
        // end: the most urgent ranges stay.
        const std::string whole = net::HttpHeadersParser::toScheduledRangesField(flows[i]);
        ASSERT_EQ(whole.compare(0, values[i].size(), values[i]), 0) << values[i];
        if (values[i].size() < whole.size()) {
            // The next character left out must be a comma; a cut inside a number would announce a
            // different range.
            EXPECT_EQ(whole[values[i].size()], ',') << values[i];
        }
    }
    EXPECT_LE(total, kelvra::AbstractRangeScheduler::MAX_SCHEDULED_RANGES_BYTES);
    // Most of what fits is used.
    EXPECT_GT(total, kelvra::AbstractRangeScheduler::MAX_SCHEDULED_RANGES_BYTES - 64);
}

// The lines are kept from pass to pass and only brought in step with the
// flows: after every change of the flows (requests taking a flow's front or
// bytes from its middle, failed requests handing bytes back as flows of
// their own) they are what writing them anew gives.
TEST_F(BulkSchedulerTest, ScheduledRangesKeptFromPassToPassFollowEveryChangeOfTheFlows) {
    auto s = scheduler(-1);
    RangeSet sparse;
    for (int64_t at = 0; at < 3000000; at += 1000) sparse.add(Range(at, at + 499));
    manager->schedule(sparse);
    const size_t lineCost = std::string("X-Scheduled-Ranges: \r\n").size();
    const size_t budget = kelvra::AbstractRangeScheduler::MAX_SCHEDULED_RANGES_BYTES;
    // A plain reference version that writes all lines from scratch out of the current flows. The
    // scheduler's lines, which are carried over between passes, are compared with it after each
    // step.
    auto expected = [&] {
        std::vector<std::string> lines;
        size_t used = 0;
        for (const RangeSet& flow : manager->scheduledSnapshot()) {
            // No room is left even for an empty line, so this flow and the less urgent ones are
            // dropped.
            if (used + lineCost >= budget) break;
            std::string line = "bytes=";
            size_t ranges = 0;
            for (const Range& r : flow) {
                std::string next = line + (ranges ? "," : "");
                net::HttpHeadersParser::toRawRangeField(r, next);
                // The very first range of the first line is written even if it exceeds the limit,
                // so there is a line whenever there is a flow. Any later range that does not fit
                // ends its line.
                if (used + lineCost + next.size() > budget && (ranges || !lines.empty())) break;
                line = std::move(next);
                ++ranges;
            }
            // A line without ranges would be a malformed field, so writing stops here.
            if (!ranges) break;
            used += lineCost + line.size();
            lines.push_back(line);
        }
        return lines;
    };
    auto written = [&] {
        std::vector<std::string> values;
        net::HttpHeadersImpl h = context->getRequestHeaders();
        for (auto it = h.headers("X-Scheduled-Ranges"); it->hasNext();) values.push_back(it->next());
        return values;
    };
    // A fixed seed makes the sequence of steps the same on every run, so a failing step number can
    // be reproduced.
    std::mt19937 rng(99);
    // The bytes currently out on request; an entry leaves the list when its request fails and
    // gives them back.
    std::vector<RangeSet> taken;
    for (int step = 0; step < 400; ++step) {
        const std::vector<RangeSet> flows = manager->scheduledSnapshot();
        // Out of ten draws, six take the front of the first flow, two take bytes from a random
        // range and two fail an earlier request, so the flows shrink overall but are also added
        // to.
        const int what = static_cast<int>(rng() % 10);
        if (what < 6 && !flows.empty()) {
            // A request for the front of the most urgent flow.
            taken.emplace_back(flows.front().getFirst());
        } else if (what < 8 && !flows.empty()) {
            // Bytes from somewhere in a flow.
            const RangeSet& flow = flows[rng() % flows.size()];
            // The range is copied, since it is used to build the entry in taken and must not
            // depend on the iterator.
            const Range r = *std::next(flow.begin(), static_cast<std::ptrdiff_t>(rng() % flow.getRangeCount()));
            // Leaves the first byte of a longer range behind: 5000-5499 is taken as 5001-5499, so
            // 5000 stays in the flow as a range of one byte. A one-byte range is taken whole.
            taken.emplace_back(Range(r.getMin() + (r.size() > 1 ? 1 : 0), r.getMax()));
        } else if (!taken.empty()) {
            const size_t i = rng() % taken.size();
            manager->failed(taken[i]);
            taken.erase(taken.begin() + static_cast<std::ptrdiff_t>(i));
        }
        // The condition matches the two branches that added an entry, so back() is the one from
        // this step. After a failed request nothing new may be booked.
        if (what < 8 && !flows.empty()) manager->pending(taken.back());
        if (manager->scheduledSnapshot().empty()) break;
        // The mirror is refused because the size is unknown, but the pass still brings the header
        // lines up to date.
        EXPECT_FALSE(schedule(s, source(MIRROR)));
        ASSERT_EQ(written(), expected()) << "step " << step;
    }
}

// Until the size is known, the first answer has to come from the authority, and a second request
// to it is refused while the first is running.
TEST_F(BulkSchedulerTest, WithTheSizeUnknownOnlyTheAuthorityGetsOneRequest) {
    auto s = scheduler(-1);
    manager->schedule(Range(int64_t{0}, true));
    auto authority = source(AUTHORITY);
    EXPECT_FALSE(schedule(s, source(MIRROR)));
    auto rd = schedule(s, authority);
    ASSERT_TRUE(rd);
    EXPECT_EQ(rangeHeader(rd->getRange()), "bytes=0-");
    EXPECT_EQ(s->getEarlyAuthoritativeDownloader(), rd);
    EXPECT_EQ(authority->scheduled, 0) << "the schedule time is not touched";
    EXPECT_FALSE(schedule(s, authority));

    // The answer names the size and nothing else is left to fetch: an
    // ordinary request for the whole file.
    run([&] { s->connected(*connectedEvent(rd, 100, headers(200, {{"Content-Length", "5000000"}}))); });
    // Taken from the Content-Length of the full 200 answer.
    EXPECT_EQ(manager->getFileSize(), 5000000);
    // The request loses its early status and carries on as a normal one; its open-ended booking
    // shrinks to the real end, 0-4999999.
    EXPECT_FALSE(s->getEarlyAuthoritativeDownloader());
    EXPECT_FALSE(s->isCanceled(*rd));
    EXPECT_EQ(s->getPendingRanges(*rd)->toString(), "0-4999999");
    EXPECT_EQ(manager->getPending().toString(), "0-4999999");
}

// Once the size is known, an early request for a large file with other flows waiting gives its
// bytes back so any source may fetch them. At 100000 bytes that does not happen, and it continues
// as an ordinary request.
TEST_F(BulkSchedulerTest, ALargeFileWithFlowsLeftSendsTheEarlyBytesBackToAllSources) {
    struct Case {
        const char* contentRange;
        bool handedBack;
    };
    for (const Case& c : {Case{"bytes 0-99/5000000", true}, Case{"bytes 0-99/100000", false}}) {
        auto s = scheduler(-1);
        manager->schedule(Range(0, 99));
        manager->schedule(Range(int64_t{1000}, true));
        auto early = schedule(s, source(AUTHORITY));
        ASSERT_TRUE(early);
        // Only the most urgent flow is asked for; the open-ended one stays scheduled, which is the
        // "flows left" part of the condition.
        EXPECT_EQ(rangeHeader(early->getRange()), "bytes=0-99");
        run([&] { s->connected(*connectedEvent(early, 100, headers(206, {{"Content-Range", c.contentRange}}))); });
        // This is the scheduler's record that the bytes were handed back. The transfer itself runs
        // on and remains the early request until another one delivers.
        EXPECT_EQ(s->isCanceled(*early), c.handedBack) << c.contentRange;
        EXPECT_EQ(s->getEarlyAuthoritativeDownloader() == early, c.handedBack) << c.contentRange;
        if (!c.handedBack) continue;
        // The first bytes of another request stop the early one.
        auto other = schedule(s, source(MIRROR));
        ASSERT_TRUE(other);
        run([&] { s->bytesSnarfed(*bytesEvent(other, Range(0, 9), Range(0, 99))); });
        // Now the downloader itself is stopped, in contrast to the scheduler's mark checked above.
        EXPECT_TRUE(early->isCanceled());
        EXPECT_FALSE(s->getEarlyAuthoritativeDownloader());
    }
}

// The answer has no length at all, so the size follows from where the data ended: bytes 0-999
// arrived and the transfer completed, which makes 1000.
TEST_F(BulkSchedulerTest, AnOpenEndedEarlyRequestThatCompletesTellsTheSize) {
    auto s = scheduler(-1);
    manager->schedule(Range(int64_t{0}, true));
    auto rd = schedule(s, source(AUTHORITY));
    ASSERT_TRUE(rd);
    run([&] {
        s->connected(*connectedEvent(rd, 100, headers(200)));
        s->bytesSnarfed(*bytesEvent(rd, Range(0, 999), std::nullopt));
        s->snarfCompleted(*snarfEvent(rd));
    });
    EXPECT_EQ(manager->getFileSize(), 1000);
    EXPECT_TRUE(manager->isDownloadComplete());
    EXPECT_EQ(s->getDownloaderCount(), 0u);
    EXPECT_FALSE(s->getEarlyAuthoritativeDownloader());
}

// A canceled request still counts as owing its bytes until they have arrived from anywhere. The
// first one gets 0-99, then gives 100-999 back; 500-999 comes from the second, and its own 100-499
// settles the rest.
TEST_F(BulkSchedulerTest, ARequestIsCanceledOnceWhatItOwesHasArrived) {
    auto s = scheduler(1000);
    manager->schedule(Range(0, 999));
    auto first = run([&] { return s->createRangeDownloader(source(AUTHORITY), Range(0, 999), raf); });
    run([&] { s->bytesSnarfed(*bytesEvent(first, Range(0, 99), Range(0, 999))); });
    EXPECT_FALSE(first->isCanceled());
    // Gives the bytes back without stopping the transfer, which is why the first request can still
    // deliver 100-499 further down.
    run([&] { s->cancelPending(first); });
    auto second = run([&] { return s->createRangeDownloader(source(MIRROR), Range(500, 999), raf); });
    // Its last bytes cancel the second request, ...
    run([&] { s->bytesSnarfed(*bytesEvent(second, Range(500, 999), Range(500, 999))); });
    EXPECT_TRUE(second->isCanceled());
    // ... and the first once the rest it owes came from the second.
    run([&] { s->bytesSnarfed(*bytesEvent(first, Range(100, 499), Range(0, 999))); });
    EXPECT_TRUE(first->isCanceled());
    EXPECT_TRUE(manager->isDownloadComplete());
}

// Of 0-999 the first half has arrived, so only 500-999 returns to the flows; giving back the full
// booking would fetch 0-499 again.
TEST_F(BulkSchedulerTest, AFailedRequestGivesBackWhatItStillOwed) {
    auto s = scheduler(1000);
    manager->schedule(Range(0, 999));
    auto rd = run([&] { return s->createRangeDownloader(source(AUTHORITY), Range(0, 999), raf); });
    run([&] {
        s->bytesSnarfed(*bytesEvent(rd, Range(0, 499), Range(0, 999)));
        s->snarfFailed(*failedEvent(rd, nullptr, false));
    });
    EXPECT_TRUE(manager->getPending().isEmpty());
    EXPECT_EQ(flows(), "500-999");
    EXPECT_EQ(s->getDownloaderCount(), 0u);
    EXPECT_FALSE(s->getPendingRanges(*rd));
    // The scheduler must already have removed itself as listener when the request failed, so a
    // second removal is refused.
    EXPECT_EQ(failureOf([&] {
                  dispatch->removeSnarfListener(*rd, std::static_pointer_cast<kelvra::event::SnarfListener>(s));
              }),
              "Listener not registered.");
}

// Each request asks for 0-999 and is answered with 0-499. The mirror's request is canceled and the
// whole of 0-999 is open to others again, while the authority's request is kept and just the
// missing 500-999 goes back.
TEST_F(BulkSchedulerTest, AnswersForOtherBytesAreRebooked) {
    struct Case {
        const char* url;
        bool canceled;
    };
    for (const Case& c : {Case{MIRROR, true}, Case{AUTHORITY, false}}) {
        auto s = scheduler(1000);
        manager->schedule(Range(0, 999));
        auto rd = run([&] { return s->createRangeDownloader(source(c.url), Range(0, 999), raf); });
        run([&] { s->connected(*connectedEvent(rd, 100, headers(206, {{"Content-Range", "bytes 0-499/1000"}}))); });
        // The booking follows the answer in both cases; being canceled does not empty it.
        EXPECT_EQ(s->getPendingRanges(*rd)->toString(), "0-499") << c.url;
        EXPECT_EQ(s->isCanceled(*rd), c.canceled) << c.url;
        EXPECT_EQ(flowBytes(), c.canceled ? "0-999" : "500-999") << c.url;
    }
}

TEST_F(BulkSchedulerTest, ConstructionChecksItsArguments) {
    setUpManager(RangeSet(Range(0, 9)));
    // One below -1, the lowest size accepted, which stands for unknown.
    auto bad = std::make_shared<sourcetest::PosedVerifier>(AUTHORITY, -2);
    EXPECT_EQ(failureOf([&] { BulkScheduler::create(context, dispatch, raf, bad, manager); }),
              "fileSize must be >= -1");
    auto good = std::make_shared<sourcetest::PosedVerifier>(AUTHORITY, 10);
    EXPECT_THROW(BulkScheduler::create(context, dispatch, nullptr, good, manager), platform::NullPointerException);
    EXPECT_THROW(BulkScheduler::create(nullptr, dispatch, raf, good, manager), platform::NullPointerException);
    auto s = BulkScheduler::create(context, dispatch, raf, good, manager);
    // The size known to the verifier reaches the manager during construction, before any request
    // is made.
    EXPECT_EQ(manager->getFileSize(), 10);
    // This is the 10000 ms period on which the piece sizes in the tests above are based.
    EXPECT_EQ(s->getScheduleDelay(), 10000);
}

}  // namespace
