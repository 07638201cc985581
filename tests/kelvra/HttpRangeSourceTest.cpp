// The range source of one URL: its state changes, the available ranges a
// server names, fail and stall counting with the give-up rule, retry delays,
// pipelining, the refresh rule, thread checks and closing.

#include "kelvra/HttpRangeSource.h"

#include "SourceTestSupport.h"
#include "kelvra/event/PropertyChangeListener.h"
#include "platform/Exception.h"

#include <gtest/gtest.h>

#include <any>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using kelvra::HttpRangeSource;
using kelvra::RangeDownloader;
using kelvra::RangeSource;
using sourcetest::bytesEvent;
using sourcetest::connectedEvent;
using sourcetest::connectEvent;
using sourcetest::failedEvent;
using sourcetest::headers;
using sourcetest::snarfEvent;
using util::Range;

namespace {

// Records the state changes a source fires, as "old>new".
class StateLog : public kelvra::event::PropertyChangeListener {
public:
    // Each entry also carries the property's name, so a change of state from 0 to 1 is logged as
    // "state:0>1". The casts take int32_t values alone: std::any_cast throws std::bad_any_cast for
    // a property of another type.
    void propertyChange(const kelvra::event::PropertyChangeEvent& e) override {
        std::lock_guard l(mutex_);
        changes_.push_back(e.getPropertyName() + ":" + std::to_string(std::any_cast<int32_t>(e.getOldValue())) + ">" +
                           std::to_string(std::any_cast<int32_t>(e.getNewValue())));
    }
    // Hands over the entries and leaves the log empty, so a later call returns just what was fired
    // since this one.
    std::vector<std::string> take() {
        std::lock_guard l(mutex_);
        return std::exchange(changes_, {});
    }

private:
    // Guards changes_, so that changes can be recorded on one thread while a test takes them on
    // another.
    std::mutex mutex_;
    std::vector<std::string> changes_;
};

// Drives real sources with hand-made events instead of server answers. Time is the fake clock,
// which stands still until a test advances it, and retry tasks land in the fake timer, from which
// a test takes and runs them itself. Calls bound to the dispatch thread go through run.
class HttpRangeSourceTest : public ::testing::Test, public sourcetest::DispatchFixture {
protected:
    // Gives the source its dispatch, which can be set once only, and then attaches the log. All
    // sources of a test share that log, so a test that reads changes() should work with one
    // source.
    std::shared_ptr<HttpRangeSource> newSource(const std::string& url = "http://127.0.0.1:1/file") {
        auto s = HttpRangeSource::create(platform::URL(url), context, {clock.fn(), timer.fn(), {}});
        s->setDispatch(dispatch);
        dispatch->addPropertyChangeListener(*s, log);
        return s;
    }
    // Starts a request even where the source would refuse one: createRangeDownloader fails unless
    // the source is available, so its state is first set to AVAILABLE. This is how a test gets two
    // requests running side by side. A source that is DONE is left as it is, because changing away
    // from DONE fails.
    std::shared_ptr<RangeDownloader> start(const std::shared_ptr<HttpRangeSource>& s,
                                           std::optional<Range> r = Range(0, 99)) {
        return run([&] {
            if (s->getState() != RangeSource::DONE && !s->isAvailable()) s->setState(RangeSource::AVAILABLE);
            return s->createRangeDownloader(r, raf);
        });
    }
    // getState fails outside the dispatch thread, so the tests read the state through this helper.
    int32_t state(const std::shared_ptr<HttpRangeSource>& s) {
        return run([&] { return s->getState(); });
    }
    // Drains the dispatch before taking the log, so that changes still on their way to the
    // listener are not missed.
    std::vector<std::string> changes() {
        drain();
        return log->take();
    }

    sourcetest::FakeClock clock;
    sourcetest::FakeTimer timer;
    std::shared_ptr<StateLog> log = std::make_shared<StateLog>();
};

TEST_F(HttpRangeSourceTest, NewSourceIsAvailableWithoutHistory) {
    auto s = newSource();
    EXPECT_EQ(state(s), RangeSource::AVAILABLE);
    EXPECT_EQ(s->getRate(), 0.0);
    // For both times -1 means that it has not happened yet; the connect time appears in toString
    // as rtt=-1.
    EXPECT_EQ(s->getLastConnectTime(), -1);
    EXPECT_EQ(s->getLastScheduleTime(), -1);
    EXPECT_EQ(s->getFailCount(), 0);
    EXPECT_EQ(s->getStallCount(), 0);
    // "0-)" is the open-ended range from byte 0: until a server names its ranges, the whole file
    // counts as available.
    EXPECT_EQ(s->getAvailableRanges()->toString(), "0-)");
    EXPECT_FALSE(s->shouldRefresh());
    EXPECT_EQ(s->toString(),
              "HttpRangeSource[super=RangeSource[url=http://127.0.0.1:1/file,kb/s=0,rtt=-1,state=AVAILABLE],"
              "failCount=0,stallCount=0,avail=0-)]");
}

TEST_F(HttpRangeSourceTest, CreatingARequestListensToItAndFiresDownloading) {
    auto s = newSource();
    auto rd = start(s);
    // From AVAILABLE (0) to DOWNLOADING (1); the log holds the numeric values of the states.
    EXPECT_EQ(changes(), std::vector<std::string>{"state:0>1"});
    EXPECT_EQ(s->getDownloaderCount(), 1u);
    // The source is registered on the dispatch: a second registration is refused.
    EXPECT_EQ(failureOf([&] { dispatch->addConnectListener(*rd, std::static_pointer_cast<kelvra::event::ConnectListener>(s)); }),
              "Listener already added");
    // Downloading: no second request until the source is available again.
    EXPECT_EQ(failureOf([&] { run([&] { s->createRangeDownloader(Range(0, 1), raf); }); }),
              "RangeSource not available.");
}

TEST_F(HttpRangeSourceTest, MisuseFailsWithTheSourcesMessages) {
    auto s = newSource();
    // Called straight from the test's thread, without run, to provoke the thread check.
    EXPECT_NE(failureOf([&] { s->getState(); }).find("Invocations only allowed on dispatch thread."),
              std::string::npos);
    EXPECT_EQ(failureOf([&] { s->setDispatch(dispatch); }), "Dispatch already set");
    // The opposite rule to getState: close() is refused on the dispatch thread and has to be
    // called from another one.
    EXPECT_NE(failureOf([&] { run([&] { s->close(); }); }).find("close() not allowed on dispatch thread."),
              std::string::npos);
    auto rd = start(s);
    // Events of a request the source does not hold.
    auto stranger = std::make_shared<RangeDownloader>(s->getUrl(), raf, Range(0, 9), nullptr, dispatch, nullptr,
                                                      context);
    // The stranger has the source's own URL but was not created by it, so the check goes by the
    // requests the source holds and not by their address.
    EXPECT_NE(failureOf([&] { run([&] { s->connected(*connectedEvent(stranger, 10)); }); })
                  .find("Downloaders !contains :RangeDownloader[url="),
              std::string::npos);
    // Unlike close(), startClosing() may run on the dispatch thread. It makes the source DONE,
    // which is final, and cancels the request still held.
    run([&] { s->startClosing(); });
    EXPECT_EQ(failureOf([&] { run([&] { s->setState(RangeSource::AVAILABLE); }); }),
              "Tried to change from DONE to non-DONE state");
    EXPECT_TRUE(rd->isCanceled());
}

// An X-Available-Ranges value that can't be read leaves the ranges as they were: open-ended on a
// new source, or those of the last readable value.
TEST_F(HttpRangeSourceTest, AvailableRangesAreReplacedOnlyByAReadableValue) {
    struct Case {
        std::vector<std::string> values;
        std::string expected;
    };
    // A value needs the "bytes " prefix and no space after a comma. A readable value replaces the
    // earlier one rather than adding to it, so "bytes 5-9" leaves 5-9 alone, and overlapping parts
    // are merged: 0-99 and 50-149 become 0-149.
    const std::vector<Case> cases = {
        {{"bytes 0-999,2000-2999"}, "0-999,2000-2999"},
        {{"bytes 0-65535,131072-196607"}, "0-65535,131072-196607"},
        {{"0-999"}, "0-)"},
        {{"bytes 0-999, 2000-2999"}, "0-)"},
        {{"bytes 0-999,2000-2999", "0-999"}, "0-999,2000-2999"},
        {{"bytes 0-999,2000-2999", "bytes x-1"}, "0-999,2000-2999"},
        {{"bytes 0-999,2000-2999", "bytes 5-9"}, "5-9"},
        {{"bytes 0-99,50-149"}, "0-149"},
    };
    for (const Case& c : cases) {
        auto s = newSource();
        auto rd = start(s);
        // The values arrive one after another on the same request, so the last entry of a case
        // meets the ranges left by those before it.
        for (const std::string& value : c.values)
            run([&] { s->connected(*connectedEvent(rd, 50, headers(206, {{"X-Available-Ranges", value}}))); });
        EXPECT_EQ(s->getAvailableRanges()->toString(), c.expected) << c.values.back();
        EXPECT_EQ(s->getLastConnectTime(), 50);
        // Stays at 1 even in the cases that report two connects, since both belong to the same
        // request.
        EXPECT_EQ(s->getConnectedCount(), 1u);
    }
}

// The status decides three things separately: whether the failure counts, whether the source
// retries, is free at once or is given up, and whether it asks for a refresh.
TEST_F(HttpRangeSourceTest, FailuresCountRetryOrGiveUpByTheirStatus) {
    enum How { CONNECT_FAILED, CONNECT_CANCELED, SNARF_FAILED };
    struct Case {
        const char* name;
        How how;
        int32_t code;  // 0: no headers
        const char* retryAfter;
        bool fatal;
        bool failSafe;
        int32_t failCount;
        int32_t state;
        int64_t retryDelay;  // -1: no retry scheduled
        bool refresh;
    };
    // A Retry-After in seconds replaces the default delay of 10000 ms, so "120" gives 120000. A
    // 503 that carries it is not counted as a failure, while a 500 is. A 416 is not counted either
    // and frees the source at once. A fatal failure ends in DONE, except in fail-safe mode, where
    // it is retried like any other.
    const std::vector<Case> cases = {
        {"connect failed", CONNECT_FAILED, 0, nullptr, false, false, 1, RangeSource::RETRYING, 10000, false},
        // Canceled by the engine itself: the source is free at once and not
        // held to blame.
        {"connect canceled", CONNECT_CANCELED, 0, nullptr, false, false, 0, RangeSource::AVAILABLE, -1, false},
        {"404", SNARF_FAILED, 404, nullptr, true, false, 1, RangeSource::DONE, -1, true},
        {"404 fail-safe", SNARF_FAILED, 404, nullptr, true, true, 1, RangeSource::RETRYING, 10000, false},
        {"fatal without headers", SNARF_FAILED, 0, nullptr, true, false, 1, RangeSource::DONE, -1, true},
        {"503 Retry-After", SNARF_FAILED, 503, "120", false, false, 0, RangeSource::RETRYING, 120000, true},
        {"503", SNARF_FAILED, 503, nullptr, false, false, 1, RangeSource::RETRYING, 10000, false},
        {"500 Retry-After", SNARF_FAILED, 500, "5", false, true, 1, RangeSource::RETRYING, 5000, true},
        {"416", SNARF_FAILED, 416, nullptr, false, false, 0, RangeSource::AVAILABLE, -1, true},
        {"connect failed 416", CONNECT_FAILED, 416, nullptr, false, false, 0, RangeSource::AVAILABLE, -1, true},
    };
    for (const Case& c : cases) {
        // Set for each case in both directions, because the context is shared by the whole table
        // and would otherwise keep the previous case's mode.
        context->setProperty(kelvra::KelvraContext::FAIL_SAFE, c.failSafe ? "true" : "false");
        auto s = newSource();
        auto rd = start(s);
        std::shared_ptr<const net::EndToEndHeaders> hh;
        if (c.code != 0) {
            std::vector<std::pair<std::string, std::string>> lines;
            if (c.retryAfter) lines.emplace_back("Retry-After", c.retryAfter);
            hh = headers(c.code, lines);
        }
        run([&] {
            switch (c.how) {
                case CONNECT_FAILED: s->connectFailed(*connectEvent(rd, hh)); break;
                case CONNECT_CANCELED: s->connectCanceled(*connectEvent(rd, hh)); break;
                case SNARF_FAILED: s->snarfFailed(*failedEvent(rd, hh, c.fatal)); break;
            }
        });
        EXPECT_EQ(s->getFailCount(), c.failCount) << c.name;
        EXPECT_EQ(state(s), c.state) << c.name;
        EXPECT_EQ(s->needsImmediateRefresh(), c.refresh) << c.name;
        EXPECT_EQ(s->getDownloaderCount(), 0u) << c.name;
        // Taking the tasks also empties the timer, so each case sees only the retry it scheduled
        // itself.
        auto scheduled = timer.take();
        if (c.retryDelay == -1) {
            EXPECT_TRUE(scheduled.empty()) << c.name;
        } else {
            // Has to stop the test on a mismatch, since the next check reads the first element.
            ASSERT_EQ(scheduled.size(), 1u) << c.name;
            EXPECT_EQ(scheduled[0].delay, c.retryDelay) << c.name;
        }
        // The source stopped listening to the finished request.
        EXPECT_EQ(failureOf([&] {
                      dispatch->removeSnarfListener(*rd, std::static_pointer_cast<kelvra::event::SnarfListener>(s));
                  }),
                  "Listener not registered.")
            << c.name;
    }
}

TEST_F(HttpRangeSourceTest, A416AsTheRequestReportsItCountsAStallAndAsksForARefresh) {
    auto s = newSource();
    auto rd = start(s);
    // Gives the source bounded ranges, which the immediate refresh at the end of this test depends
    // on.
    run([&] { s->connected(*connectedEvent(rd, 40, headers(206, {{"X-Available-Ranges", "bytes 0-999"}}))); });
    auto hh = headers(416);
    // Here the 416 arrives as a stall followed by a cancel, not as a failure, so it adds to the
    // stall count and leaves the fail count at 0.
    run([&] {
        s->snarfStalled(*snarfEvent(rd, hh));
        s->snarfCanceled(*snarfEvent(rd, hh));
    });
    EXPECT_EQ(s->getStallCount(), 1);
    EXPECT_EQ(s->getFailCount(), 0);
    EXPECT_EQ(state(s), RangeSource::AVAILABLE);
    // The request starts (0>1), its stall moves the source to STALLED_AVAILABLE (3), and the
    // cancel makes it AVAILABLE again.
    EXPECT_EQ(changes(), (std::vector<std::string>{"state:0>1", "state:1>3", "state:3>0"}));

    // A 416 failure makes a bounded source due for a refresh at once.
    auto rd2 = start(s);
    run([&] { s->snarfFailed(*failedEvent(rd2, hh, false)); });
    EXPECT_TRUE(s->shouldRefresh());
    // Scheduling uses up the request for an immediate refresh: the clock has not moved, yet the
    // source is no longer due.
    s->setLastScheduleTime();
    EXPECT_FALSE(s->shouldRefresh());
}

// A source is given up once its failures plus the whole number of stalls divided by the stalls per
// retry exceed the retries, which are 3 here.
TEST_F(HttpRangeSourceTest, GivesUpWhenFailuresAndStallsExceedTheRetries) {
    struct Case {
        int32_t failures;
        int32_t stalls;
        const char* maxStallsPerRetry;  // nullptr: default 5
        bool failSafe;
        bool done;
    };
    // With 5 stalls per retry, 3 failures and 5 stalls make 3 + 1 = 4, which is over 3, but 4
    // stalls add nothing and the source goes on. With 1 per retry, 2 failures and 2 stalls also
    // make 4. A setting of 0 or below keeps stalls out of the sum, and fail-safe mode never gives
    // up.
    const std::vector<Case> cases = {
        {3, 0, nullptr, false, false}, {4, 0, nullptr, false, true},   {3, 5, nullptr, false, true},
        {3, 4, nullptr, false, false}, {0, 20, nullptr, false, true},  {10, 30, nullptr, true, false},
        {3, 50, "0", false, false},    {3, 50, "-2", false, false},    {2, 2, "1", false, true},
    };
    for (const Case& c : cases) {
        context->setProperty(kelvra::KelvraContext::FAIL_SAFE, c.failSafe ? "true" : "false");
        context->setProperty(kelvra::KelvraContext::MAX_STALLS_PER_RETRY, c.maxStallsPerRetry ? c.maxStallsPerRetry : "5");
        auto s = newSource();
        const std::string name = std::to_string(c.failures) + " failures, " + std::to_string(c.stalls) + " stalls";
        auto stalling = start(s);
        for (int32_t i = 0; i < c.stalls; ++i) {
            run([&] {
                s->snarfStalled(*snarfEvent(stalling));
                // Progress in between, so that each stall is a new one.
                s->bytesSnarfed(*bytesEvent(stalling, Range(i, i), Range(0, 99)));
            });
        }
        // Stops as soon as the source is DONE, because start can't create another request on it.
        for (int32_t i = 0; i < c.failures && state(s) != RangeSource::DONE; ++i) {
            auto rd = start(s);
            run([&] { s->connectFailed(*connectEvent(rd)); });
        }
        EXPECT_EQ(state(s) == RangeSource::DONE, c.done) << name;
        // Failures short of giving up leave retry tasks behind; they are dropped so that the timer
        // is empty for the next case.
        timer.take();
    }
    context->setProperty(kelvra::KelvraContext::FAIL_SAFE, "false");
    context->setProperty(kelvra::KelvraContext::MAX_STALLS_PER_RETRY, "5");
}

TEST_F(HttpRangeSourceTest, RetryMakesTheSourceAvailableOrDownloadingAgain) {
    auto s = newSource();
    auto other = start(s);
    auto rd = start(s);
    // The failure of one request puts the whole source into RETRYING, although the other one is
    // still running.
    run([&] { s->snarfFailed(*failedEvent(rd, headers(503, {{"Retry-After", "120"}}), false)); });
    EXPECT_EQ(state(s), RangeSource::RETRYING);
    auto tasks = timer.take();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].delay, 120000);

    // Another request still runs unstalled: back to DOWNLOADING.
    tasks[0].task->run();
    EXPECT_EQ(state(s), RangeSource::DOWNLOADING);
    // A retry that finds the source no longer RETRYING does nothing.
    tasks[0].task->run();
    EXPECT_EQ(state(s), RangeSource::DOWNLOADING);

    // With every remaining request stalled, a retry makes it AVAILABLE.
    run([&] { s->snarfStalled(*snarfEvent(other)); });
    // This request fails and leaves, so the stalled one is all that remains when the retry runs.
    auto rd2 = start(s);
    run([&] { s->connectFailed(*connectEvent(rd2)); });
    EXPECT_EQ(state(s), RangeSource::RETRYING);
    tasks = timer.take();
    ASSERT_EQ(tasks.size(), 1u);
    tasks[0].task->run();
    EXPECT_EQ(state(s), RangeSource::AVAILABLE);
}

TEST_F(HttpRangeSourceTest, RetryTaskPostsNothingOnceTheDispatchIsClosed) {
    auto s = newSource();
    auto rd = start(s);
    run([&] { s->connectFailed(*connectEvent(rd)); });
    auto tasks = timer.take();
    ASSERT_EQ(tasks.size(), 1u);
    dispatch->close();
    // The timer can still hold a task when the dispatch closes, so running it late must do nothing
    // rather than throw.
    EXPECT_NO_THROW(tasks[0].task->run());
}

TEST_F(HttpRangeSourceTest, EndOfARequestWhileAnotherRunsKeepsTheState) {
    auto s = newSource();
    auto first = start(s);
    auto second = start(s);
    EXPECT_EQ(state(s), RangeSource::DOWNLOADING);
    run([&] { s->snarfCompleted(*snarfEvent(first)); });
    // The state follows the requests that remain: the source becomes AVAILABLE only when the last
    // one ends.
    EXPECT_EQ(state(s), RangeSource::DOWNLOADING);
    run([&] { s->snarfCompleted(*snarfEvent(second)); });
    EXPECT_EQ(state(s), RangeSource::AVAILABLE);
}

TEST_F(HttpRangeSourceTest, LateEventsAfterDoneOnlyCount) {
    auto s = newSource();
    auto rd = start(s);
    run([&] { s->startClosing(); });
    EXPECT_TRUE(rd->isCanceled());
    // A canceled request may still report its end, and the source has to accept that event after
    // it is DONE. The failure is counted, but no retry is scheduled and the state does not move.
    EXPECT_NO_THROW(run([&] { s->connectFailed(*connectEvent(rd)); }));
    EXPECT_EQ(s->getFailCount(), 1);
    EXPECT_EQ(state(s), RangeSource::DONE);
    EXPECT_TRUE(timer.take().empty());
    EXPECT_EQ(changes(), (std::vector<std::string>{"state:0>1", "state:1>5"}));
}

TEST_F(HttpRangeSourceTest, StallsMoveADownloadingSourceToStalledAvailable) {
    auto s = newSource();
    auto rd = start(s);
    run([&] { s->connectStalled(*connectEvent(rd)); });
    EXPECT_EQ(state(s), RangeSource::STALLED_AVAILABLE);
    // getStalledCount is the number of requests stalled at the moment, whereas getStallCount adds
    // up all stalls so far. After two stalls of this one request and then some progress they are 0
    // and 2.
    EXPECT_EQ(s->getStalledCount(), 1u);
    // The second stall in a row is counted too (and warned about).
    run([&] { s->snarfStalled(*snarfEvent(rd)); });
    EXPECT_EQ(s->getStallCount(), 2);
    // Progress clears the stall mark but not the state.
    run([&] { s->bytesSnarfed(*bytesEvent(rd, Range(0, 9), Range(0, 99))); });
    EXPECT_EQ(s->getStalledCount(), 0u);
    EXPECT_EQ(state(s), RangeSource::STALLED_AVAILABLE);
}

TEST_F(HttpRangeSourceTest, PipeliningOnceTheRestOfTheResponseIsShorterThanAConnect) {
    auto s = newSource();
    auto first = start(s, Range(0, 29999));
    run([&] {
        s->connected(*connectedEvent(first, 500));
        s->bytesSnarfed(*bytesEvent(first, Range(0, 29999), Range(0, 29999)));
    });
    // The first request receives 30000 bytes in 300 ms, which gives the source a rate before the
    // second one begins.
    clock.advance(300);
    run([&] { s->snarfCompleted(*snarfEvent(first)); });
    EXPECT_EQ(state(s), RangeSource::AVAILABLE);

    auto second = start(s, Range(30000, 1029999));
    run([&] {
        s->connected(*connectedEvent(second, 500));
        s->bytesSnarfed(*bytesEvent(second, Range(30000, 59999), Range(30000, 1029999)));
    });
    EXPECT_GT(s->getRate(), 0.0);
    // 970000 bytes are left. To fetch them within the 500 ms of a connect would take 1940 bytes
    // per ms, and the source has received 60000 bytes in 300 ms, or 200 per ms.
    EXPECT_EQ(state(s), RangeSource::DOWNLOADING) << s->getRate();
    run([&] { s->bytesSnarfed(*bytesEvent(second, Range(60000, 1028999), Range(30000, 1029999))); });
    // Only 1000 bytes are left now, which take less than 500 ms at any rate above 2 bytes per ms,
    // so the source may take its next request before this one ends.
    EXPECT_EQ(state(s), RangeSource::PIPELINE_AVAILABLE) << s->getRate();
}

TEST_F(HttpRangeSourceTest, NoPipeliningOnceTheKeepAliveTimeHasPassed) {
    // The clock steps below are built on this value, so a different one stops the test here
    // instead of giving a misleading result.
    ASSERT_EQ(HttpRangeSource::getKeepAliveTime(), 5000);
    auto s = newSource();
    auto first = start(s, Range(0, 29999));
    run([&] {
        s->connected(*connectedEvent(first, 500));
        s->bytesSnarfed(*bytesEvent(first, Range(0, 29999), Range(0, 29999)));
    });
    clock.advance(300);
    run([&] { s->snarfCompleted(*snarfEvent(first)); });
    // The second request starts exactly 5000 ms after the first ended, which is already too late.
    // It too comes down to its last 1000 bytes, so the pause is what keeps the source from
    // pipelining.
    clock.advance(5000);
    auto second = start(s, Range(30000, 1029999));
    run([&] {
        s->connected(*connectedEvent(second, 500));
        s->bytesSnarfed(*bytesEvent(second, Range(30000, 1028999), Range(30000, 1029999)));
    });
    EXPECT_EQ(state(s), RangeSource::DOWNLOADING);
}

TEST_F(HttpRangeSourceTest, RateIsReadAtMostOnceASecond) {
    auto s = newSource();
    auto rd = start(s, Range(0, 999999));
    run([&] {
        s->connected(*connectedEvent(rd, 100));
        s->bytesSnarfed(*bytesEvent(rd, Range(0, 29999), Range(0, 999999)));
    });
    const double first = s->getRate();
    EXPECT_GT(first, 0.0);
    clock.advance(300);
    run([&] { s->bytesSnarfed(*bytesEvent(rd, Range(30000, 39999), Range(0, 999999))); });
    EXPECT_EQ(s->getRate(), first) << "the cached value";
    // Together with the 300 ms before, this makes exactly 1000 ms since the first read, at which
    // point the rate is worked out anew.
    clock.advance(700);
    EXPECT_NE(s->getRate(), first);
}

TEST_F(HttpRangeSourceTest, AZeroRateReadBeforeTheFirstByteIsNotKept) {
    auto s = newSource();
    auto rd = start(s, Range(0, 999999));
    // Reads the rate before there is anything to measure. If this zero were cached like other
    // values, the bytes arriving 10 ms later would not show for the rest of the second.
    EXPECT_EQ(s->getRate(), 0.0);
    run([&] { s->connected(*connectedEvent(rd, 100)); });
    EXPECT_EQ(s->getRate(), 0.0) << "connected, but no byte yet";
    clock.advance(10);
    run([&] { s->bytesSnarfed(*bytesEvent(rd, Range(0, 29999), Range(0, 999999))); });
    // Within the same second, the first bytes give a rate at once ...
    const double rate = s->getRate();
    EXPECT_GT(rate, 0.0);
    // ... which is then kept for the second as before.
    clock.advance(100);
    run([&] { s->bytesSnarfed(*bytesEvent(rd, Range(30000, 39999), Range(0, 999999))); });
    EXPECT_EQ(s->getRate(), rate);
}

TEST_F(HttpRangeSourceTest, RefreshIsDueAfterTheRefreshInterval) {
    auto s = newSource();
    // A source that has never been scheduled has no interval running and is not due.
    EXPECT_FALSE(s->shouldRefresh());
    s->setLastScheduleTime();
    EXPECT_EQ(s->getLastScheduleTime(), clock.now());
    clock.advance(5000);
    EXPECT_FALSE(s->shouldRefresh());
    // The interval has to be exceeded: at 5000 ms the source is not due yet, at 5001 ms it is.
    clock.advance(1);
    EXPECT_TRUE(s->shouldRefresh());
    // An immediate refresh needs bounded available ranges.
    auto rd = start(s);
    run([&] { s->snarfFailed(*failedEvent(rd, headers(416), false)); });
    // Starts the interval again; without this the 5001 ms already passed would make the source due
    // by themselves.
    s->setLastScheduleTime();
    EXPECT_FALSE(s->shouldRefresh()) << "open-ended ranges wait for the interval";
}

TEST_F(HttpRangeSourceTest, CloseGivesUpAndWaitsForTheRequests) {
    auto s = newSource();
    auto rd = start(s);
    // Called directly, not through run, as close() is refused on the dispatch thread. By the time
    // it returns, the source is DONE and its request canceled.
    s->close();
    EXPECT_EQ(state(s), RangeSource::DONE);
    EXPECT_TRUE(rd->isCanceled());
    // A source that never had a dispatch closes too.
    auto lone = HttpRangeSource::create(platform::URL("http://127.0.0.1:1/x"), context);
    EXPECT_NO_THROW(lone->close());
}

}  // namespace
