// Reading a range body: what is written where, which events report it and in
// what batches, the one terminal event for every way a body ends, cancels,
// and the stall watch (driven by hand with an injected clock).

#include "kelvra/RangeSnarfer.h"

#include "EventTestSupport.h"
#include "io/BlackHoleRaf.h"
#include "kelvra/KelvraContext.h"
#include "kelvra/KelvraDispatch.h"
#include "kelvra/SnarfArcher.h"
#include "kelvra/StallTimerTask.h"
#include "net/EndToEndHeaders.h"
#include "platform/Exception.h"
#include "platform/InputStream.h"
#include "support/Eventually.h"
#include "support/TestText.h"
#include "util/Range.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using testsupport::eventually;
using testsupport::pattern;

using eventtest::AnySource;
using eventtest::Recorder;
using kelvra::KelvraContext;
using kelvra::KelvraDispatch;
using kelvra::RangeSnarfer;
using kelvra::SnarfArcher;
using kelvra::event::SnarfEvent;
using util::Range;

const platform::URL url("http://127.0.0.1:8001/file");

// A file that keeps what is written in memory, or refuses every write.
class MemoryRaf : public io::BlackHoleRaf {
public:
    MemoryRaf() : io::BlackHoleRaf("rw") {}
    void seekAndWrite(int64_t pos, const uint8_t* b, int32_t off, int32_t len) override {
        std::lock_guard l(m_);
        if (failWrites) throw platform::IOException("disk full");
        writes_.push_back({pos, len});
        if (image_.size() < static_cast<size_t>(pos + len)) image_.resize(pos + len, '.');
        std::memcpy(image_.data() + pos, b + off, len);
    }
    std::string image() {
        std::lock_guard l(m_);
        return image_;
    }
    std::vector<std::pair<int64_t, int32_t>> writes() {
        std::lock_guard l(m_);
        return writes_;
    }
    bool failWrites = false;

private:
    std::mutex m_;
    std::string image_;
    std::vector<std::pair<int64_t, int32_t>> writes_;
};

// A body read from a script of steps. Each step hands out its bytes (as many
// as the reader asks for; the rest stays for the next read), or raises its
// error; an empty step is the end of the stream. Before a step is used the
// clock moves on by its advance and its hook runs.
class ScriptedStream : public platform::InputStream {
public:
    struct Step {
        std::string bytes;
        std::exception_ptr error;
        int64_t advance = 0;
        std::function<void()> hook;
    };

    ScriptedStream(std::deque<Step> steps, std::atomic<int64_t>& clock) : steps_(std::move(steps)), clock_(clock) {}

    using platform::InputStream::read;
    int32_t read(uint8_t* buf, int32_t off, int32_t len) override {
        asked.push_back(len);
        if (steps_.empty()) return -1;
        Step& s = steps_.front();
        clock_ += s.advance;
        s.advance = 0;
        if (s.hook) std::exchange(s.hook, nullptr)();
        if (s.error) {
            auto e = s.error;
            steps_.pop_front();
            std::rethrow_exception(e);
        }
        if (s.bytes.empty()) return -1;
        const auto n = static_cast<int32_t>(std::min<size_t>(len, s.bytes.size()));
        std::memcpy(buf + off, s.bytes.data(), n);
        s.bytes.erase(0, n);
        if (s.bytes.empty()) steps_.pop_front();
        return n;
    }
    void close() override { closed = true; }

    std::vector<int32_t> asked;
    bool closed = false;

private:
    std::deque<Step> steps_;
    std::atomic<int64_t>& clock_;
};

ScriptedStream::Step bytes(std::string b, int64_t advance = 0) { return {std::move(b), nullptr, advance, {}}; }
template <class E>
ScriptedStream::Step fails(const std::string& message) {
    return {{}, std::make_exception_ptr(E(message)), 0, {}};
}

class RangeSnarferTest : public ::testing::Test {
protected:
    void SetUp() override { dispatch->addSnarfListener(*source, recorder); }
    void TearDown() override { dispatch->close(); }

    std::shared_ptr<RangeSnarfer> snarfer(std::deque<ScriptedStream::Step> steps, std::optional<Range> r) {
        stream = std::make_shared<ScriptedStream>(std::move(steps), now);
        return std::make_shared<RangeSnarfer>(url, headers, stream, raf, r, dispatch, source, context,
                                              [this] { return now.load(); });
    }

    // Everything queued so far has been delivered.
    std::vector<std::string> delivered() {
        dispatch->invokeAndWait([] {});
        return recorder->operations();
    }

    // Read by the context's timer thread too, through the archers' clocks.
    std::atomic<int64_t> now{1'000'000};
    std::shared_ptr<KelvraDispatch> dispatch = std::make_shared<KelvraDispatch>();
    std::shared_ptr<KelvraContext> context = std::make_shared<KelvraContext>();
    std::shared_ptr<AnySource> source = std::make_shared<AnySource>("src");
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<net::EndToEndHeaders> headers = std::make_shared<net::EndToEndHeaders>(206, "Partial Content", "GET");
    std::shared_ptr<MemoryRaf> raf = std::make_shared<MemoryRaf>();
    std::shared_ptr<ScriptedStream> stream;
};

// Records the range and error of every event it hears.
class Details : public eventtest::Recorder {
public:
    void bytesSnarfed(const SnarfEvent& e) override {
        std::lock_guard l(m_);
        ranges.push_back(e.getRange()->toString());
        contentRanges.push_back(e.getContentRange() ? e.getContentRange()->toString() : "none");
    }
    void snarfFailed(const SnarfEvent& e) override { keep("snarfFailed", e); }
    void snarfCanceled(const SnarfEvent& e) override { keep("snarfCanceled", e); }
    void snarfCompleted(const SnarfEvent& e) override { keep("snarfCompleted", e); }
    void snarfStalled(const SnarfEvent& e) override {
        {
            std::lock_guard l(m_);
            stallHadHeaders = e.getHeaders() != nullptr;
            stallHadRange = e.getRange().has_value();
        }
        keep("snarfStalled", e);
    }

    void keep(const std::string& op, const SnarfEvent& e) {
        std::lock_guard l(m_);
        terminal.push_back(op);
        fatal = e.isFatal();
        error = e.getException();
    }

    std::mutex m_;
    std::vector<std::string> ranges, contentRanges, terminal;
    bool fatal = false;
    bool stallHadHeaders = true;
    bool stallHadRange = true;
    std::exception_ptr error;
};

class RangeSnarferDetailTest : public RangeSnarferTest {
protected:
    void SetUp() override { dispatch->addSnarfListener(*source, details); }
    std::shared_ptr<Details> details = std::make_shared<Details>();
    void settle() { dispatch->invokeAndWait([] {}); }
};

TEST_F(RangeSnarferDetailTest, ABoundedBodyIsWrittenFromTheFirstRequestedByte) {
    const std::string body = pattern(100);
    auto s = snarfer({bytes(body)}, Range(500, 599));
    EXPECT_EQ(s->snarf(), Range(500, 599));
    settle();
    // The first buffer is no larger than the range.
    ASSERT_FALSE(stream->asked.empty());
    EXPECT_EQ(stream->asked.front(), 100);
    EXPECT_EQ(raf->image().substr(500), body);
    EXPECT_EQ(details->ranges, std::vector<std::string>{"500-599"});
    EXPECT_EQ(details->contentRanges, std::vector<std::string>{"500-599"});
    EXPECT_EQ(details->terminal, std::vector<std::string>{"snarfCompleted"});
    s->close();
    EXPECT_TRUE(stream->closed);
}

TEST_F(RangeSnarferDetailTest, WithoutRangeTheBodyCompletesAtOnceAndNothingIsWritten) {
    auto s = snarfer({bytes("ignored")}, std::nullopt);
    EXPECT_EQ(s->snarf(), std::nullopt);
    settle();
    EXPECT_TRUE(stream->asked.empty());
    EXPECT_TRUE(raf->writes().empty());
    EXPECT_EQ(details->terminal, std::vector<std::string>{"snarfCompleted"});
}

TEST_F(RangeSnarferDetailTest, ABodyThatEndsEarlyFailsNonFatallyAfterReportingWhatCame) {
    auto s = snarfer({bytes(pattern(40))}, Range(0, 99));
    EXPECT_EQ(s->snarf(), Range(0, 39));
    settle();
    EXPECT_EQ(raf->image(), pattern(40));
    EXPECT_EQ(details->ranges, std::vector<std::string>{"0-39"});
    EXPECT_EQ(details->terminal, std::vector<std::string>{"snarfFailed"});
    EXPECT_FALSE(details->fatal);
    const std::string error = platform::describe(details->error, "none");
    EXPECT_NE(error.find("EOFException"), std::string::npos) << error;
    // What the source did, not how the limiting stream counts.
    EXPECT_NE(error.find("The source's body ended after 40 of the 100 bytes asked for (0-99)"), std::string::npos)
        << error;
}

TEST_F(RangeSnarferDetailTest, AnOpenRangeReadsToTheEndWithAGrowingBuffer) {
    const std::string body = pattern(100000);
    auto s = snarfer({bytes(body)}, Range(10, true));
    EXPECT_EQ(s->snarf(), Range(10, 100009));
    settle();
    ASSERT_GE(stream->asked.size(), 3u);
    EXPECT_EQ(stream->asked[0], 8192);
    // The grown buffer's first fill ends on the file's 64 KiB boundary.
    EXPECT_EQ(stream->asked[1], 65536 - (10 + 8192));
    EXPECT_EQ(stream->asked[2], 65536);
    EXPECT_EQ(raf->image().substr(10), body);
    EXPECT_EQ(details->terminal, std::vector<std::string>{"snarfCompleted"});
}

TEST_F(RangeSnarferDetailTest, FullFillsAreWrittenInWholeAlignedBlocksOfTheFile) {
    // Where the range starts decides only the first small fill and the one
    // that reaches the next boundary; every write after those covers one
    // whole 64 KiB block of the file, up to the body's end.
    struct Case {
        int64_t first;
        bool bounded;
    };
    const Case cases[] = {{0, true}, {10, false}, {57344, true}, {65536, false}, {65535, true}, {200000, true}};
    const std::string body = pattern(300000);
    for (const auto& c : cases) {
        SCOPED_TRACE("range from " + std::to_string(c.first) + (c.bounded ? " bounded" : " open"));
        raf = std::make_shared<MemoryRaf>();
        const int64_t last = c.first + static_cast<int64_t>(body.size()) - 1;
        auto s = snarfer({bytes(body)}, c.bounded ? Range(c.first, last) : Range(c.first, true));
        EXPECT_EQ(s->snarf(), Range(c.first, last));
        EXPECT_EQ(raf->image().substr(static_cast<size_t>(c.first)), body);
        const auto writes = raf->writes();
        ASSERT_GE(writes.size(), 3u);
        int64_t at = c.first;
        for (size_t i = 0; i < writes.size(); ++i) {
            const auto [pos, len] = writes[i];
            EXPECT_EQ(pos, at) << "write " << i;
            at = pos + len;
            if (i == 0) {
                EXPECT_EQ(len, 8192);
            } else if (i == 1) {
                EXPECT_EQ(at % 65536, 0) << "the fill after the first ends on a boundary";
            } else if (i + 1 < writes.size()) {
                EXPECT_EQ(pos % 65536, 0) << "write " << i;
                EXPECT_EQ(len, 65536) << "write " << i;
            } else {
                EXPECT_EQ(pos % 65536, 0) << "the last write";
                EXPECT_EQ(at, last + 1);
            }
        }
        s->close();
    }
}

TEST_F(RangeSnarferDetailTest, WritesAreReportedInBatchesOfFiftyMilliseconds) {
    // Each read takes 30 ms, so each fill holds one read; the first write is
    // reported at once, later ones once more than 50 ms have passed.
    auto s = snarfer({bytes(pattern(10), 30), bytes(pattern(10), 30), bytes(pattern(10), 30),
                      bytes(pattern(10), 30), bytes(pattern(10), 30), bytes(pattern(5), 10)},
                     Range(0, true));
    EXPECT_EQ(s->snarf(), Range(0, 54));
    settle();
    EXPECT_EQ(details->ranges, (std::vector<std::string>{"0-9", "10-29", "30-49", "50-54"}));
    EXPECT_EQ(details->terminal, std::vector<std::string>{"snarfCompleted"});
}

TEST_F(RangeSnarferDetailTest, AnErrorAfterSomeBytesOfAFillIsReportedByTheNextRead) {
    auto s = snarfer({bytes(pattern(10)), fails<platform::IOException>("reset"),
                      fails<platform::IOException>("reset again")},
                     Range(0, 99));
    EXPECT_EQ(s->snarf(), Range(0, 9));
    settle();
    EXPECT_EQ(details->ranges, std::vector<std::string>{"0-9"});
    EXPECT_EQ(details->terminal, std::vector<std::string>{"snarfFailed"});
    EXPECT_EQ(platform::describe(details->error, "none"), "IOException: reset again");
}

TEST_F(RangeSnarferDetailTest, EveryWayABodyEndsGivesOneTerminalEvent) {
    struct Case {
        const char* name;
        ScriptedStream::Step second;  // after 10 good bytes
        bool failWrites;
        const char* terminal;
        bool fatal;
        const char* error;
        std::optional<Range> result;
    };
    const std::vector<Case> cases = {
        {"read fails", fails<platform::IOException>("broken"), false, "snarfFailed", false, "IOException: broken",
         Range(0, 9)},
        {"read times out", fails<platform::SocketTimeoutException>("Read timed out"), false, "snarfFailed", false,
         "SocketTimeoutException: Read timed out", Range(0, 9)},
        {"read interrupted", fails<platform::InterruptedIOException>("Read interrupted"), false, "snarfCanceled",
         false, "InterruptedIOException: Read interrupted", Range(0, 9)},
        {"write fails", bytes(pattern(5)), true, "snarfFailed", true, "IOException: disk full", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = std::make_shared<Details>();
        auto src = std::make_shared<AnySource>(c.name);
        dispatch->addSnarfListener(*src, d);
        raf = std::make_shared<MemoryRaf>();
        raf->failWrites = c.failWrites;
        // The first step is read in a fill of its own (30 ms), so the second
        // step's failure comes at the first read of the next fill.
        auto st = std::make_shared<ScriptedStream>(std::deque<ScriptedStream::Step>{bytes(pattern(10), 30), c.second},
                                                   now);
        RangeSnarfer s(url, headers, st, raf, Range(0, 99), dispatch, src, context, [this] { return now.load(); });
        EXPECT_EQ(s.snarf(), c.result);
        settle();
        EXPECT_EQ(d->terminal, std::vector<std::string>{c.terminal});
        EXPECT_EQ(d->fatal, c.fatal);
        EXPECT_EQ(platform::describe(d->error, "none"), c.error);
        if (c.result) {
            EXPECT_EQ(d->ranges, std::vector<std::string>{"0-9"});
        }
    }
}

TEST_F(RangeSnarferDetailTest, ACancelBetweenFillsEndsTheBodyAfterReportingTheBytesWritten) {
    std::shared_ptr<RangeSnarfer> s;
    ScriptedStream::Step second = bytes(pattern(10), 30);
    second.hook = [&] { s->cancel(); };
    s = snarfer({bytes(pattern(10), 30), second, bytes(pattern(10), 30)}, Range(0, 99));
    EXPECT_EQ(s->snarf(), Range(0, 19));
    settle();
    EXPECT_EQ(details->terminal, std::vector<std::string>{"snarfCanceled"});
    EXPECT_EQ(details->ranges, (std::vector<std::string>{"0-9", "10-19"}));
    EXPECT_EQ(details->error, nullptr);
}

TEST_F(RangeSnarferDetailTest, ACancelBeforeTheBodyStartsReadsAndWritesNothing) {
    auto s = snarfer({bytes(pattern(10))}, Range(0, 99));
    s->cancel();
    EXPECT_EQ(s->snarf(), std::nullopt);
    settle();
    EXPECT_TRUE(stream->asked.empty());
    EXPECT_TRUE(raf->writes().empty());
    EXPECT_EQ(details->terminal, std::vector<std::string>{"snarfCanceled"});
}

TEST_F(RangeSnarferTest, RefusesNegativeRangesAndMissingParts) {
    auto st = std::make_shared<ScriptedStream>(std::deque<ScriptedStream::Step>{}, now);
    try {
        RangeSnarfer(url, headers, st, raf, Range(-10, -1), dispatch, source, context);
        FAIL() << "a suffix range was taken";
    } catch (const platform::IllegalArgumentException& e) {
        EXPECT_STREQ(e.what(), "Range must be positive or null (empty).");
    }
    EXPECT_THROW(RangeSnarfer(url, nullptr, st, raf, Range(0, 9), dispatch, source, context),
                 platform::NullPointerException);
    EXPECT_THROW(RangeSnarfer(url, headers, nullptr, raf, Range(0, 9), dispatch, source, context),
                 platform::NullPointerException);
    EXPECT_THROW(RangeSnarfer(url, headers, st, nullptr, Range(0, 9), dispatch, source, context),
                 platform::NullPointerException);
    // Without an event source the snarfer names itself.
    auto own = std::make_shared<RangeSnarfer>(url, headers, st, raf, std::nullopt, dispatch, nullptr, context);
    auto rec = std::make_shared<Recorder>();
    dispatch->addSnarfListener(*own, rec);
    own->snarf();
    EXPECT_EQ(delivered(), std::vector<std::string>{});  // the fixture's recorder heard nothing
    dispatch->invokeAndWait([] {});
    EXPECT_EQ(rec->operations(), std::vector<std::string>{"snarfCompleted"});
}

// The stall watch, run by hand with the archer's clock.
class SnarfArcherStallTest : public RangeSnarferDetailTest {
protected:
    std::shared_ptr<SnarfArcher> archer() {
        return SnarfArcher::create(url, headers, Range(0, 999), dispatch, source, context, [this] { return now.load(); });
    }
    void check(const std::shared_ptr<SnarfArcher>& a) { a->getStallTimer()->run(); }
    // Progress nobody hears, fired from another source: taken at once, and
    // the dispatch thread lingers after it (for as long as its delay says).
    bool lingering() {
        dispatch->fireBytesSnarfedProgress(
            std::make_shared<SnarfEvent>(other, url, headers, Range(0, 0), std::nullopt));
        return eventually([&] { return dispatch->isLingering(); });
    }
    int64_t stallTime = KelvraContext::DEFAULT_DOWNLOAD_STALL_TIME;
    const std::shared_ptr<AnySource> other = std::make_shared<AnySource>("other");
};

TEST_F(SnarfArcherStallTest, OneStallPerQuietPeriodAndProgressEndsIt) {
    auto a = archer();
    a->fireSnarfed(10);  // reported at once
    now += stallTime;
    check(a);  // exactly the stall time: not yet
    settle();
    EXPECT_TRUE(details->terminal.empty());

    now += 1;
    check(a);
    now += stallTime * 3;
    check(a);  // still stalled: no second report
    settle();
    EXPECT_EQ(details->terminal, std::vector<std::string>{"snarfStalled"});
    EXPECT_FALSE(details->stallHadHeaders);
    EXPECT_FALSE(details->stallHadRange);
    EXPECT_TRUE(a->isStalled());

    a->fireSnarfed(5);  // progress is reported and clears the stall
    EXPECT_FALSE(a->isStalled());
    now += stallTime / 2;
    check(a);
    settle();
    EXPECT_EQ(details->terminal, std::vector<std::string>{"snarfStalled"});
    now += stallTime;
    check(a);  // another full quiet period
    settle();
    EXPECT_EQ(details->terminal, (std::vector<std::string>{"snarfStalled", "snarfStalled"}));
    EXPECT_EQ(details->ranges, (std::vector<std::string>{"0-9", "10-14"}));
    a->fireCompleted(std::make_shared<SnarfEvent>(source, url, headers));
}

TEST_F(SnarfArcherStallTest, UnreportedBytesGoOutBeforeTheStallAndNothingFollowsTheEnd) {
    auto a = archer();
    a->fireSnarfed(10);
    now += 10;
    a->fireSnarfed(7);  // within 50 ms: held back
    settle();
    EXPECT_EQ(details->ranges, std::vector<std::string>{"0-9"});
    now += stallTime + 1;
    check(a);
    settle();
    EXPECT_EQ(details->ranges, (std::vector<std::string>{"0-9", "10-16"}));
    EXPECT_EQ(details->terminal, std::vector<std::string>{"snarfStalled"});

    now += 100;
    a->fireSnarfed(3);
    now += 10;
    a->fireSnarfed(2);
    a->fireCanceled(std::make_shared<SnarfEvent>(source, url, headers));
    auto last = a->getStallTimer();
    now += stallTime * 2;
    last->run();  // a check after the end reports nothing
    settle();
    EXPECT_TRUE(a->isDone());
    EXPECT_EQ(details->ranges, (std::vector<std::string>{"0-9", "10-16", "17-19", "20-21"}));
    EXPECT_EQ(details->terminal, (std::vector<std::string>{"snarfStalled", "snarfCanceled"}));
}

// Only the first bytes of a body wake a dispatch thread that lingers for
// progress (they may change the schedule); later batches wait as progress,
// and the body's end takes them along.
TEST_F(SnarfArcherStallTest, TheFirstBytesOfABodyGoAtOnceAndLaterBatchesAsProgress) {
    dispatch->setProgressDelay(3'600'000);  // a linger that only another event ends
    auto ranges = [&] {
        std::lock_guard l(details->m_);
        return details->ranges;
    };
    auto a = archer();
    ASSERT_TRUE(lingering());
    a->fireSnarfed(10);
    EXPECT_FALSE(dispatch->isLingering());  // woken by the fire itself
    ASSERT_TRUE(eventually([&] { return ranges().size() == 1; }));

    ASSERT_TRUE(lingering());
    now += SnarfArcher::FLUSH_INTERVAL + 1;
    a->fireSnarfed(5);
    EXPECT_TRUE(dispatch->isLingering());  // not woken
    EXPECT_EQ(ranges(), std::vector<std::string>{"0-9"});
    a->fireCompleted(std::make_shared<SnarfEvent>(source, url, headers));
    settle();
    EXPECT_EQ(ranges(), (std::vector<std::string>{"0-9", "10-14"}));
    EXPECT_EQ(details->terminal, std::vector<std::string>{"snarfCompleted"});
}

// A body whose end is known changes no schedule with its first bytes: told
// so, the archer reports them as progress too, and they wait for a
// lingering dispatch thread like any later batch; the body's end and a
// stall still wake it, and take the waiting report along ahead of them.
TEST_F(SnarfArcherStallTest, FirstBytesOfABoundedBodyWaitAsProgressAndGoAheadOfItsEnd) {
    dispatch->setProgressDelay(3'600'000);  // a linger that only another event ends
    auto seen = [&] {
        std::lock_guard l(details->m_);
        return std::make_pair(details->ranges, details->terminal);
    };
    struct Case {
        const char* name;
        bool stall;  // the event after the report: a stall, else the body's end
    };
    for (const Case& c : {Case{"end", false}, Case{"stall", true}}) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard l(details->m_);
            details->ranges.clear();
            details->terminal.clear();
        }
        auto a = archer();
        a->setFirstReportAtOnce(false);
        ASSERT_TRUE(lingering());
        a->fireSnarfed(10);
        EXPECT_TRUE(dispatch->isLingering());  // not woken
        EXPECT_TRUE(seen().first.empty());
        if (c.stall) {
            now += stallTime + 1;
            check(a);
            ASSERT_TRUE(eventually([&] { return seen().second.size() == 1; }));
            EXPECT_EQ(seen(), std::make_pair(std::vector<std::string>{"0-9"}, std::vector<std::string>{"snarfStalled"}));
            a->fireCanceled(std::make_shared<SnarfEvent>(source, url, headers));
            settle();
        } else {
            a->fireCompleted(std::make_shared<SnarfEvent>(source, url, headers));
            ASSERT_TRUE(eventually([&] { return seen().second.size() == 1; }));
            EXPECT_EQ(seen(),
                      std::make_pair(std::vector<std::string>{"0-9"}, std::vector<std::string>{"snarfCompleted"}));
        }
    }
}

}  // namespace
