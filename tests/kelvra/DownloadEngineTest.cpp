// The download engine: the slot rule (ranking, pipelining, probes, the slot
// limit and zombie slots), completion, failure and its causes, fail-safe,
// non-authoritative sources, the schedule refresh and closing.
//
// The engine runs here against a fake scheduler and fake sources. The range
// requests are real RangeDownloaders whose URL opens a gated connection: the
// request blocks in connect until it is canceled, so it holds its slot for as
// long as the test wants, and the test drives it by firing the request's
// events on the dispatch itself. The refresh task is captured instead of
// being put on the timer, and run by the test.

#include "ClientTestSupport.h"
#include "EngineTestSupport.h"
#include "io/BlackHoleRaf.h"
#include "io/ConstrainedRaf.h"
#include "io/FileRaf.h"
#include "kelvra/DownloadEngine.h"
#include "kelvra/DownloadManager.h"
#include "kelvra/event/ConnectEvent.h"
#include "kelvra/event/ConnectListener.h"
#include "kelvra/event/DownloadEvent.h"
#include "kelvra/event/DownloadListener.h"
#include "kelvra/event/SnarfEvent.h"
#include "kelvra/HttpRangeSource.h"
#include "kelvra/KelvraContext.h"
#include "kelvra/KelvraDispatch.h"
#include "kelvra/RangeDownloader.h"
#include "kelvra/RangeScheduler.h"
#include "kelvra/RangeSourceImpl.h"
#include "kelvra/RepairRaf.h"
#include "kelvra/verifier/HeaderVerifier.h"
#include "kelvra/verifier/SimpleHeaderVerifier.h"
#include "net/EndToEndHeaders.h"
#include "platform/Exception.h"
#include "platform/HttpURLConnection.h"
#include "platform/Monitor.h"
#include "platform/Thread.h"
#include "platform/URL.h"
#include "platform/URLStreamHandler.h"
#include "support/TempDir.h"
#include "support/TestOrigin.h"
#include "support/TestText.h"
#include "util/ExceptionHandler.h"
#include "util/Range.h"
#include "util/RangeSet.h"
#include "util/TimerTask.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using kelvra::DownloadEngine;
using kelvra::DownloadManager;
using kelvra::KelvraContext;
using kelvra::KelvraDispatch;
using kelvra::RangeDownloader;
using kelvra::RangeScheduler;
using kelvra::RangeSource;
using util::Range;
using util::RangeSet;
namespace event = kelvra::event;

namespace {

using enginetest::GateHandler;
using testsupport::messageOf;

constexpr auto LIMIT = std::chrono::seconds(10);

// A source whose ranking data the test sets. compareTo follows the sources'
// rule (rates within 5% by connect time, else by rate, the receiver first on
// a tie), and answers 0 for the sources named equal to it.
class FakeSource : public kelvra::RangeSourceImpl {
public:
    FakeSource(const std::string& url, double rate, int64_t connectTime) : url_(url), rate_(rate), connectTime_(connectTime) {}

    const platform::URL& getUrl() const override { return url_; }
    double getRate() const override { return rate_.load(); }
    int64_t getLastConnectTime() const override { return connectTime_.load(); }
    int64_t getLastScheduleTime() const override { return -1; }
    void setLastScheduleTime() override {}
    int32_t getFailCount() const override { return failCount_.load(); }
    int32_t getStallCount() const override { return stallCount_.load(); }
    std::shared_ptr<const RangeSet> getAvailableRanges() const override { return available_; }
    bool shouldRefresh() override { return false; }
    std::shared_ptr<RangeDownloader> createRangeDownloader(const std::optional<Range>&,
                                                           std::shared_ptr<io::Raf>) override {
        throw platform::UnsupportedOperationException("the fake scheduler makes the requests");
    }
    int32_t compareTo(const RangeSource& o) const override {
        if (&o == this) return 0;
        auto* other = dynamic_cast<const FakeSource*>(&o);
        if (other && (equalTo.count(other) || other->equalTo.count(this))) return 0;
        const double r1 = getRate(), r2 = o.getRate();
        const int64_t c1 = getLastConnectTime(), c2 = o.getLastConnectTime();
        const double q = std::fabs(r1 - r2) / std::max(r1, r2);
        if (q < 0.05 && c1 != -1 && c2 != -1) return c1 < c2 ? -1 : 1;
        return r1 >= r2 ? -1 : 1;
    }
    void startClosing() override { setState(DONE); }
    void close() override {
        auto self = shared_from_this();
        getDispatch()->invokeAndWait([self] { self->startClosing(); });
    }

    void setRanking(double rate, int64_t connectTime) {
        rate_ = rate;
        connectTime_ = connectTime;
    }
    void setCounts(int32_t failCount, int32_t stallCount) {
        failCount_ = failCount;
        stallCount_ = stallCount;
    }

    // Set before the source is added; read on the dispatch thread.
    std::set<const FakeSource*> equalTo;

private:
    platform::URL url_;
    std::atomic<double> rate_;
    std::atomic<int64_t> connectTime_;
    std::atomic<int32_t> failCount_{0};
    std::atomic<int32_t> stallCount_{0};
    std::shared_ptr<const RangeSet> available_ = std::make_shared<RangeSet>(Range(int64_t{0}, true));
};

// Makes one gated request per source and call (a budget per source, one by
// default), and marks the source DOWNLOADING as a source does when it makes
// a request. Touched on the dispatch thread only.
class FakeScheduler : public RangeScheduler {
public:
    FakeScheduler(std::shared_ptr<KelvraDispatch> dispatch, std::shared_ptr<KelvraContext> context)
        : dispatch_(std::move(dispatch)), context_(std::move(context)) {}

    std::shared_ptr<RangeDownloader> scheduleRange(const std::shared_ptr<RangeSource>& source) override {
        calls.push_back(source.get());
        auto budget = budgets.find(source.get());
        const int32_t left = budget == budgets.end() ? 1 : budget->second;
        if (left <= 0) return nullptr;
        budgets[source.get()] = left - 1;
        // A request of another dispatch fires nothing the engine hears.
        auto rd = std::make_shared<RangeDownloader>(
            platform::URL(source->getUrl().toExternalForm(), std::make_shared<GateHandler>()), raf_,
            Range(0, 99), nullptr, endsLost ? nullptr : dispatch_, nullptr, context_);
        made.push_back(rd);
        requestsOf[source.get()].push_back(rd);
        source->setState(RangeSource::DOWNLOADING);
        return rd;
    }
    int64_t getScheduleDelay() const override { return 10000; }

    int32_t callsFor(const RangeSource* s) const {
        int32_t n = 0;
        for (auto* c : calls) n += c == s;
        return n;
    }

    std::vector<const RangeSource*> calls;
    std::map<const RangeSource*, int32_t> budgets;
    // The requests made from now on never reach the engine with their end.
    bool endsLost = false;
    std::vector<std::shared_ptr<RangeDownloader>> made;
    std::map<const RangeSource*, std::vector<std::shared_ptr<RangeDownloader>>> requestsOf;

private:
    std::shared_ptr<KelvraDispatch> dispatch_;
    std::shared_ptr<KelvraContext> context_;
    std::shared_ptr<io::Raf> raf_ = std::make_shared<io::BlackHoleRaf>("rw");
};

class TestEngine : public DownloadEngine {
public:
    struct Refresh {
        std::shared_ptr<util::TimerTask> task;
        int64_t delay;
    };

    TestEngine(std::shared_ptr<KelvraContext> context, std::shared_ptr<KelvraDispatch> dispatch,
               std::shared_ptr<FakeScheduler> scheduler)
        : DownloadEngine(std::move(context), std::move(dispatch)), scheduler_(std::move(scheduler)) {}

    std::vector<Refresh> refreshes() {
        std::lock_guard l(mutex_);
        return refreshes_;
    }

protected:
    std::shared_ptr<RangeScheduler> createScheduler(const std::shared_ptr<io::Raf>&,
                                                    const std::shared_ptr<DownloadManager>&) override {
        return scheduler_;
    }
    void scheduleRefreshTask(const std::shared_ptr<util::TimerTask>& task, int64_t delayMillis) override {
        std::lock_guard l(mutex_);
        refreshes_.push_back({task, delayMillis});
    }

private:
    std::shared_ptr<FakeScheduler> scheduler_;
    std::mutex mutex_;
    std::vector<Refresh> refreshes_;
};

// Trusts the loopback hosts (127.x) like the authority; 10.x hosts are mirrors.
class FakeVerifier : public kelvra::verifier::HeaderVerifier {
public:
    platform::URL getAuthority() const override { return platform::URL("http://127.0.0.1:1/file"); }
    std::optional<std::string> getContentHashName() const override { return std::nullopt; }
    int64_t getFileSize() const override { return -1; }
    bool isAuthoritative(const platform::URL& url) const override { return url.getHost().rfind("127.", 0) == 0; }
    bool verifyHeaders(const platform::URL&, const net::EndToEndHeaders&) override { return true; }
};

// What the engine fired, and the errors listeners raised on the dispatch.
class Recorder : public event::DownloadListener, public event::ConnectListener, public util::ExceptionHandler {
public:
    struct Seen {
        std::string operation;
        const void* source;
        std::exception_ptr error;
        int64_t connectTime = -1;
    };

    void bytesReceived(const event::DownloadEvent& e) override { add("bytesReceived", e); }
    void downloadCompleted(const event::DownloadEvent& e) override { add("downloadCompleted", e); }
    void downloadFailed(const event::DownloadEvent& e) override { add("downloadFailed", e); }
    void downloadCanceled(const event::DownloadEvent& e) override { add("downloadCanceled", e); }
    void downloadStalled(const event::DownloadEvent& e) override { add("downloadStalled", e); }
    void connected(const event::ConnectEvent& e) override { add("connected", e, e.getConnectTime()); }
    void connectFailed(const event::ConnectEvent& e) override { add("connectFailed", e); }
    void connectCanceled(const event::ConnectEvent& e) override { add("connectCanceled", e); }
    void connectStalled(const event::ConnectEvent& e) override { add("connectStalled", e); }
    void handleException(const util::ExceptionEvent& e) override {
        std::lock_guard l(mutex_);
        errors_.push_back(messageOf(e.getException()));
    }

    std::vector<Seen> seen() {
        std::lock_guard l(mutex_);
        return seen_;
    }
    std::vector<std::string> operations() {
        std::lock_guard l(mutex_);
        std::vector<std::string> ops;
        for (auto& s : seen_) ops.push_back(s.operation);
        return ops;
    }
    // The end events (completed, failed, canceled) seen so far.
    std::vector<Seen> ends() {
        std::lock_guard l(mutex_);
        std::vector<Seen> out;
        for (auto& s : seen_)
            if (s.operation == "downloadCompleted" || s.operation == "downloadFailed" ||
                s.operation == "downloadCanceled")
                out.push_back(s);
        return out;
    }
    std::vector<std::string> takeErrors() {
        std::lock_guard l(mutex_);
        return std::exchange(errors_, {});
    }
    // Waits (bounded) until n end events have been seen: they are delivered
    // on the dispatch thread, after the step that caused them.
    bool waitForEnds(size_t n) {
        std::unique_lock l(mutex_);
        return cv_.wait_for(l, LIMIT, [&] {
            size_t ends = 0;
            for (auto& s : seen_)
                ends += s.operation == "downloadCompleted" || s.operation == "downloadFailed" ||
                        s.operation == "downloadCanceled";
            return ends >= n;
        });
    }

private:
    template <typename E>
    void add(const std::string& op, const E& e, int64_t connectTime = -1) {
        std::lock_guard l(mutex_);
        seen_.push_back({op, e.getSource()->identity(), e.getException(), connectTime});
        cv_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Seen> seen_;
    std::vector<std::string> errors_;
};

class DownloadEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        recorder_ = std::make_shared<Recorder>();
        dispatch_->setExceptionHandler(recorder_);
        scheduler_ = std::make_shared<FakeScheduler>(dispatch_, context_);
        engine_ = std::make_shared<TestEngine>(context_, dispatch_, scheduler_);
        dispatch_->addDownloadListener(*engine_, recorder_);
        dispatch_->addConnectListener(*engine_, recorder_);
        manager_ = DownloadManager::create(dispatch_);
    }

    void TearDown() override {
        if (engine_->getState() != DownloadEngine::CLOSED) engine_->close();
        // Requests that the test ended by firing their events still block.
        std::vector<std::shared_ptr<RangeDownloader>> made;
        onDispatch([&] { made = scheduler_->made; });
        for (auto& rd : made) rd->close();
        settle();
        dispatch_->close();
        EXPECT_EQ(recorder_->takeErrors(), expectedErrors_);
    }

    // Runs the body on the dispatch thread and raises its failure here.
    void onDispatch(const std::function<void()>& body) { enginetest::onDispatch(*dispatch_, body); }
    std::string failureOnDispatch(const std::function<void()>& body) {
        try {
            onDispatch(body);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "<no failure>";
    }

    // Waits until the events queued so far, and those they caused, are delivered.
    void settle() {
        for (int i = 0; i < 100; ++i) {
            const int64_t before = dispatch_->getDeliveryCount();
            onDispatch([] {});
            if (dispatch_->getDeliveryCount() == before + 1) return;
        }
        ADD_FAILURE() << "the dispatch did not settle";
    }

    std::shared_ptr<FakeSource> source(const std::string& host, double rate = 0, int64_t connectTime = -1) {
        auto s = std::make_shared<FakeSource>("http://" + host + ":1/file", rate, connectTime);
        s->setDispatch(dispatch_);
        return s;
    }
    void add(const std::shared_ptr<RangeSource>& s) {
        onDispatch([&] { engine_->addRangeSource(s); });
        settle();
    }

    // A goal and one flow of 1000 bytes, then go. A download started without
    // a source fails at once, so tests add their first sources before.
    void start() {
        enginetest::startDownload(*dispatch_, *engine_, manager_, {}, verifier_, raf_, RangeSet(Range(0, 999)));
        settle();
    }

    std::shared_ptr<RangeDownloader> requestOf(const RangeSource& s, size_t i = 0) {
        std::shared_ptr<RangeDownloader> rd;
        onDispatch([&] {
            auto it = scheduler_->requestsOf.find(&s);
            if (it != scheduler_->requestsOf.end() && i < it->second.size()) rd = it->second[i];
        });
        if (!rd) ADD_FAILURE() << "no request " << i << " for " << s.getUrl().toString();
        return rd;
    }
    size_t requestCount(const RangeSource& s) {
        size_t n = 0;
        onDispatch([&] {
            auto it = scheduler_->requestsOf.find(&s);
            n = it == scheduler_->requestsOf.end() ? 0 : it->second.size();
        });
        return n;
    }
    size_t slots() {
        size_t n = 0;
        onDispatch([&] { n = engine_->getSlotCount(); });
        return n;
    }
    size_t zombies() {
        size_t n = 0;
        onDispatch([&] { n = engine_->getZombieSlotCount(); });
        return n;
    }
    int32_t stateOf(RangeSource& s) {
        int32_t state = -1;
        onDispatch([&] { state = s.getState(); });
        return state;
    }
    void setState(RangeSource& s, int32_t state) {
        onDispatch([&] { s.setState(state); });
        settle();
    }

    // Events of a request, fired as the request would fire them.
    void fireStalled(const std::shared_ptr<RangeDownloader>& rd) {
        dispatch_->fireConnectStalled(std::make_shared<event::ConnectEvent>(rd, rd->getUrl()));
        settle();
    }
    void fireConnected(const std::shared_ptr<RangeDownloader>& rd, int64_t connectTime = 42) {
        dispatch_->fireConnected(std::make_shared<event::ConnectEvent>(rd, rd->getUrl(), nullptr, connectTime));
        settle();
    }
    void fireBytes(const std::shared_ptr<RangeDownloader>& rd) {
        dispatch_->fireBytesSnarfed(
            std::make_shared<event::SnarfEvent>(rd, rd->getUrl(), nullptr, Range(0, 9), Range(0, 99)));
        settle();
    }
    void fireConnectFailed(const std::shared_ptr<RangeDownloader>& rd, const std::string& message) {
        dispatch_->fireConnectFailed(std::make_shared<event::ConnectEvent>(
            rd, rd->getUrl(), nullptr, std::make_exception_ptr(platform::IOException(message))));
        settle();
    }
    void fireSnarfFailed(const std::shared_ptr<RangeDownloader>& rd, const std::string& message) {
        dispatch_->fireSnarfFailed(std::make_shared<event::SnarfEvent>(
            rd, rd->getUrl(), nullptr, std::make_exception_ptr(platform::IOException(message)), true));
        settle();
    }
    void fireCompleted(const std::shared_ptr<RangeDownloader>& rd) {
        dispatch_->fireSnarfCompleted(std::make_shared<event::SnarfEvent>(rd, rd->getUrl(), nullptr));
        settle();
    }

    std::shared_ptr<KelvraDispatch> dispatch_ = std::make_shared<KelvraDispatch>();
    std::shared_ptr<KelvraContext> context_ = std::make_shared<KelvraContext>();
    std::shared_ptr<FakeVerifier> verifier_ = std::make_shared<FakeVerifier>();
    std::shared_ptr<io::Raf> raf_ = std::make_shared<io::BlackHoleRaf>("rw");
    std::shared_ptr<Recorder> recorder_;
    std::shared_ptr<FakeScheduler> scheduler_;
    std::shared_ptr<TestEngine> engine_;
    std::shared_ptr<DownloadManager> manager_;
    std::vector<std::string> expectedErrors_;
};

// ---------------------------------------------------------------------------
// The slot rule.

struct RankCase {
    const char* name;
    std::vector<double> holderRates;  // best first, each more than 5% apart
    std::vector<size_t> pipelined;    // holders that are PIPELINE_AVAILABLE
    double rate;                      // the candidate's
    bool connectedBefore;             // else a never-tried source: a probe
    int equalToHolder;                // -1: none
    bool getsSlot;
};

class DownloadEngineRankTest : public DownloadEngineTest, public ::testing::WithParamInterface<RankCase> {};

TEST_P(DownloadEngineRankTest, CandidateGetsASlotByRankPipeliningOrProbe) {
    const RankCase& c = GetParam();
    std::vector<std::shared_ptr<FakeSource>> holders;
    for (size_t i = 0; i < c.holderRates.size(); ++i) {
        // Never tried yet: each gets its request as a probe.
        auto h = source("127.0.0." + std::to_string(i + 1));
        add(h);
        holders.push_back(h);
    }
    start();
    ASSERT_EQ(slots(), holders.size());
    for (size_t i = 0; i < holders.size(); ++i) holders[i]->setRanking(c.holderRates[i], 100);
    for (size_t i : c.pipelined) setState(*holders[i], RangeSource::PIPELINE_AVAILABLE);

    auto q = source("127.0.1.1", c.rate, c.connectedBefore ? 100 : -1);
    if (c.equalToHolder >= 0) q->equalTo.insert(holders[static_cast<size_t>(c.equalToHolder)].get());
    add(q);
    EXPECT_EQ(requestCount(*q), c.getsSlot ? 1u : 0u);
    EXPECT_EQ(slots(), holders.size() + (c.getsSlot ? 1 : 0));
    // A source that did not get a slot stays in the pool.
    size_t pool = 0;
    onDispatch([&] { pool = engine_->getPoolSize(); });
    EXPECT_EQ(pool, c.pipelined.size() + (c.getsSlot ? 0 : 1));
}

INSTANTIATE_TEST_SUITE_P(
    Slots, DownloadEngineRankTest,
    ::testing::Values(
        RankCase{"BelowAllFour", {100, 80, 60, 40}, {}, 10, true, -1, false},
        RankCase{"AboveTheFourth", {100, 80, 60, 40}, {}, 50, true, -1, true},
        RankCase{"ProbeRanksLast", {100, 80, 60, 40}, {}, 10, false, -1, true},
        RankCase{"FifthWithTwoPipelined", {100, 80, 60, 40, 30, 20}, {0, 2}, 35, true, -1, true},
        RankCase{"SixthWithTwoPipelined", {100, 80, 60, 40, 30, 20}, {0, 2}, 25, true, -1, true},
        RankCase{"SeventhWithTwoPipelined", {100, 80, 60, 40, 30, 20}, {0, 2}, 10, true, -1, false},
        RankCase{"SeventhAsProbe", {100, 80, 60, 40, 30, 20}, {0, 2}, 10, false, -1, true},
        // Pipelined holders outside the best four do not widen the limit.
        RankCase{"PipelinedBelowTheBestFour", {100, 80, 60, 40, 30, 20}, {4, 5}, 35, true, -1, false},
        RankCase{"EqualToTheThird", {100, 80, 60, 40}, {}, 60, true, 2, true},
        RankCase{"EqualToTheFourth", {100, 80, 60, 40}, {}, 40, true, 3, false},
        RankCase{"EqualToTheFourthOnePipelined", {100, 80, 60, 40}, {1}, 40, true, 3, true}),
    [](const ::testing::TestParamInfo<RankCase>& info) { return std::string(info.param.name); });

TEST_F(DownloadEngineTest, SlotLimitAndZombieSlots) {
    std::vector<std::shared_ptr<FakeSource>> sources;
    for (int i = 0; i < 21; ++i) {
        sources.push_back(source("127.0.0." + std::to_string(i + 1)));
        add(sources.back());
    }
    start();
    // 20 slots by default: the 21st source waits in the pool.
    EXPECT_EQ(slots(), 20u);
    EXPECT_EQ(requestCount(*sources[20]), 0u);

    auto stalled = requestOf(*sources[0]);
    fireStalled(stalled);
    EXPECT_EQ(zombies(), 1u);
    EXPECT_EQ(requestCount(*sources[20]), 1u);
    EXPECT_EQ(slots(), 20u);

    // Progress takes the slot back, even above the limit.
    fireBytes(stalled);
    EXPECT_EQ(zombies(), 0u);
    EXPECT_EQ(slots(), 21u);

    // A stall while in a zombie slot: the request holds no slot to leave.
    fireStalled(stalled);
    fireStalled(stalled);
    expectedErrors_ = {"The RangeDownloader wasn't occupying a slot: " + stalled->toString()};
    // A connection answer of a zombie also takes the slot back.
    fireConnected(stalled, 7);
    EXPECT_EQ(slots(), 21u);
    EXPECT_EQ(zombies(), 0u);
}

TEST_F(DownloadEngineTest, RequestEventsAreRelayedWithTheEngineAsSource) {
    auto s = source("127.0.0.1");
    add(s);
    start();
    auto rd = requestOf(*s);
    fireConnected(rd, 42);
    fireBytes(rd);
    fireStalled(rd);
    dispatch_->fireSnarfStalled(std::make_shared<event::SnarfEvent>(rd, rd->getUrl(), nullptr));
    settle();
    expectedErrors_ = {"The RangeDownloader wasn't occupying a slot: " + rd->toString()};
    fireConnectFailed(rd, "refused");

    EXPECT_EQ(recorder_->operations(), (std::vector<std::string>{"connected", "bytesReceived", "connectStalled",
                                                                 "downloadStalled", "connectFailed"}));
    for (const auto& seen : recorder_->seen()) EXPECT_EQ(seen.source, engine_->identity()) << seen.operation;
    EXPECT_EQ(recorder_->seen()[0].connectTime, 42);
    EXPECT_EQ(messageOf(recorder_->seen()[4].error), "refused");
    size_t running = 1;
    onDispatch([&] { running = engine_->getRunningCount(); });
    EXPECT_EQ(running, 0u);
}

TEST_F(DownloadEngineTest, UnavailableSourceLeavesThePoolUntilItsStateBringsItBack) {
    auto other = source("127.0.0.2");
    add(other);
    auto s = source("127.0.0.1");
    onDispatch([&] {
        s->setState(RangeSource::RETRYING);
        engine_->addRangeSource(s);
    });
    start();
    EXPECT_EQ(requestCount(*other), 1u);
    size_t pool = 9;
    onDispatch([&] { pool = engine_->getPoolSize(); });
    EXPECT_EQ(pool, 0u);
    EXPECT_EQ(requestCount(*s), 0u);

    for (int32_t state : {RangeSource::UNAVAILABLE, RangeSource::DOWNLOADING}) {
        setState(*s, state);
        onDispatch([&] { pool = engine_->getPoolSize(); });
        EXPECT_EQ(pool, 0u) << state;
    }
    setState(*s, RangeSource::STALLED_AVAILABLE);
    EXPECT_EQ(requestCount(*s), 1u);
}

TEST_F(DownloadEngineTest, NoRequestFromTheSchedulerArmsTheRefresh) {
    auto s = source("127.0.0.1");
    onDispatch([&] { scheduler_->budgets[s.get()] = 0; });
    add(s);
    start();
    // Every pass (go, and the goal and flow events) asked for the source.
    int32_t calls = 0;
    onDispatch([&] { calls = scheduler_->callsFor(s.get()); });
    EXPECT_GE(calls, 1);
    size_t pool = 0;
    onDispatch([&] { pool = engine_->getPoolSize(); });
    EXPECT_EQ(pool, 1u);

    auto refreshes = engine_->refreshes();
    ASSERT_FALSE(refreshes.empty());
    EXPECT_EQ(refreshes.back().delay, 10000);

    onDispatch([&] { scheduler_->budgets[s.get()] = 1; });
    refreshes.back().task->run();  // as the timer would
    settle();
    int32_t after = 0;
    onDispatch([&] { after = scheduler_->callsFor(s.get()); });
    EXPECT_EQ(after, calls + 1);
    EXPECT_EQ(requestCount(*s), 1u);
    // A request runs now: no new refresh is armed.
    EXPECT_EQ(engine_->refreshes().size(), refreshes.size());
}

TEST_F(DownloadEngineTest, ManagerWithoutFlowsStartsNothingAndArmsNoRefresh) {
    auto s = source("127.0.0.1");
    add(s);
    onDispatch([&] {
        manager_->setGoal(RangeSet(Range(0, 999)));
        engine_->setHeaderVerifier(verifier_);
        engine_->go(raf_, manager_);
    });
    settle();
    int32_t calls = -1;
    onDispatch([&] { calls = scheduler_->callsFor(s.get()); });
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(engine_->refreshes().empty());
    EXPECT_EQ(engine_->getState(), DownloadEngine::STARTED);
}

// ---------------------------------------------------------------------------
// Completion, failure, fail-safe.

TEST_F(DownloadEngineTest, GoalMetCompletesOnce) {
    auto s = source("127.0.0.1");
    add(s);
    start();
    auto rd = requestOf(*s);
    onDispatch([&] {
        manager_->pending(RangeSet(Range(0, 999)));
        manager_->received(RangeSet(Range(0, 999)));
    });
    settle();
    EXPECT_EQ(engine_->getState(), DownloadEngine::DONE);
    fireCompleted(rd);
    setState(*s, RangeSource::AVAILABLE);
    ASSERT_TRUE(recorder_->waitForEnds(1));
    ASSERT_EQ(recorder_->ends().size(), 1u);
    EXPECT_EQ(recorder_->ends()[0].operation, "downloadCompleted");
    EXPECT_EQ(recorder_->ends()[0].error, nullptr);

    engine_->close();
    EXPECT_EQ(engine_->getState(), DownloadEngine::CLOSED);
    EXPECT_EQ(recorder_->ends().size(), 1u);
}

TEST_F(DownloadEngineTest, AllSourcesFailedNamesEveryCause) {
    auto a = source("127.0.0.1");
    auto b = source("127.0.0.2");
    add(a);
    add(b);
    start();
    fireConnectFailed(requestOf(*a), "e1");
    fireSnarfFailed(requestOf(*b), "e2");
    EXPECT_EQ(engine_->getState(), DownloadEngine::STARTED);
    setState(*a, RangeSource::DONE);
    EXPECT_EQ(engine_->getState(), DownloadEngine::STARTED);
    setState(*b, RangeSource::DONE);

    EXPECT_EQ(engine_->getState(), DownloadEngine::CLOSED);
    ASSERT_TRUE(recorder_->waitForEnds(1));
    ASSERT_EQ(recorder_->ends().size(), 1u);
    const auto failed = recorder_->ends()[0];
    EXPECT_EQ(failed.operation, "downloadFailed");
    const std::string message = messageOf(failed.error);
    EXPECT_TRUE(message == "All sources failed. Possible causes : IOException: e1, IOException: e2" ||
                message == "All sources failed. Possible causes : IOException: e2, IOException: e1")
        << message;
    EXPECT_THROW(std::rethrow_exception(failed.error), platform::IOException);
}

TEST_F(DownloadEngineTest, LaterErrorOfASourceReplacesItsEarlierOne) {
    auto a = source("127.0.0.1");
    onDispatch([&] { scheduler_->budgets[a.get()] = 2; });
    add(a);
    start();
    fireConnectFailed(requestOf(*a), "first");
    setState(*a, RangeSource::AVAILABLE);
    fireSnarfFailed(requestOf(*a, 1), "second");
    std::string text;
    onDispatch([&] { text = engine_->getExceptionString(); });
    EXPECT_EQ(text, "IOException: second");
    setState(*a, RangeSource::DONE);
    ASSERT_TRUE(recorder_->waitForEnds(1));
    ASSERT_EQ(recorder_->ends().size(), 1u);
    EXPECT_EQ(messageOf(recorder_->ends()[0].error), "All sources failed. Possible causes : IOException: second");
}

TEST_F(DownloadEngineTest, FailSafeWaitsForSources) {
    context_->setProperty(KelvraContext::FAIL_SAFE, "true");
    auto a = source("127.0.0.1");
    add(a);
    start();
    fireConnectFailed(requestOf(*a), "e1");
    setState(*a, RangeSource::DONE);
    EXPECT_EQ(engine_->getState(), DownloadEngine::STARTED);
    EXPECT_TRUE(recorder_->ends().empty());

    auto b = source("127.0.0.2");
    add(b);
    EXPECT_EQ(requestCount(*b), 1u);
}

// While the size is unknown the mirrors can only wait for the authority's
// headers: they keep the download alive as long as an authority may still
// answer, and not once the last authority is given up. With the size known
// they are sources like any other.
struct WaitingMirrorsCase {
    const char* name;
    int64_t fileSize;
    bool fails;
};

class DownloadEngineWaitingMirrorsTest : public DownloadEngineTest,
                                         public ::testing::WithParamInterface<WaitingMirrorsCase> {};

TEST_P(DownloadEngineWaitingMirrorsTest, AuthorityGivenUp) {
    const WaitingMirrorsCase& c = GetParam();
    auto authority = source("127.0.0.1");
    auto mirror = source("10.0.0.1");
    add(authority);
    add(mirror);
    start();
    if (c.fileSize != -1) onDispatch([&] { manager_->setFileSize(c.fileSize); });
    fireConnectFailed(requestOf(*authority), "404 Not Found");
    setState(*authority, RangeSource::RETRYING);
    EXPECT_EQ(engine_->getState(), DownloadEngine::STARTED);
    EXPECT_TRUE(recorder_->ends().empty());

    setState(*authority, RangeSource::DONE);
    if (!c.fails) {
        EXPECT_EQ(engine_->getState(), DownloadEngine::STARTED);
        EXPECT_TRUE(recorder_->ends().empty());
        return;
    }
    EXPECT_EQ(engine_->getState(), DownloadEngine::DONE);
    ASSERT_TRUE(recorder_->waitForEnds(1));
    ASSERT_EQ(recorder_->ends().size(), 1u);
    EXPECT_EQ(recorder_->ends()[0].operation, "downloadFailed");
    EXPECT_EQ(messageOf(recorder_->ends()[0].error),
              "All sources failed. Possible causes : IOException: 404 Not Found");
    // The mirror is still held until the engine is closed.
    engine_->close();
    EXPECT_EQ(engine_->getState(), DownloadEngine::CLOSED);
    EXPECT_EQ(recorder_->ends().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(DownloadEngineTest, DownloadEngineWaitingMirrorsTest,
                         ::testing::Values(WaitingMirrorsCase{"SizeUnknownFails", -1, true},
                                           WaitingMirrorsCase{"SizeKnownWaitsForTheMirror", 1000, false}),
                         [](const ::testing::TestParamInfo<WaitingMirrorsCase>& info) { return info.param.name; });

TEST_F(DownloadEngineTest, RemovingTheLastSourceBeforeGoDoesNotFail) {
    auto a = source("127.0.0.1");
    add(a);
    onDispatch([&] { engine_->removeRangeSource(a); });
    EXPECT_EQ(engine_->getState(), DownloadEngine::VIRGIN);
    EXPECT_TRUE(recorder_->ends().empty());
    add(source("127.0.0.2"));
    start();
    EXPECT_EQ(engine_->getState(), DownloadEngine::STARTED);
}

// ---------------------------------------------------------------------------
// Non-authoritative sources.

TEST_F(DownloadEngineTest, NonAuthoritativeSourcesWaitUntilAllowed) {
    auto authority = source("127.0.0.1");
    auto mirror = source("10.0.0.1");
    add(authority);
    add(mirror);
    start();
    EXPECT_EQ(stateOf(*mirror), RangeSource::UNAVAILABLE);
    EXPECT_EQ(requestCount(*mirror), 0u);
    EXPECT_EQ(requestCount(*authority), 1u);

    auto late = source("10.0.0.2");
    add(late);
    EXPECT_EQ(stateOf(*late), RangeSource::UNAVAILABLE);

    onDispatch([&] { engine_->scheduleNonAuthoritativeSources(); });
    settle();
    EXPECT_EQ(context_->getProperty(KelvraContext::SCHEDULE_NON_AUTHORITATIVE_SOURCES), "true");
    EXPECT_EQ(requestCount(*mirror), 1u);
    EXPECT_EQ(requestCount(*late), 1u);

    auto later = source("10.0.0.3");
    add(later);
    EXPECT_EQ(requestCount(*later), 1u);
}

// ---------------------------------------------------------------------------
// Arguments, threads, closing.

TEST_F(DownloadEngineTest, GoChecksItsArgumentsInOrder) {
    EXPECT_EQ(failureOnDispatch([&] { engine_->go(nullptr, nullptr); }), "raf is null");
    EXPECT_EQ(failureOnDispatch([&] { engine_->go(raf_, nullptr); }), "verifier isn't set");
    engine_->setHeaderVerifier(verifier_);
    EXPECT_EQ(failureOnDispatch([&] { engine_->go(raf_, nullptr); }), "null flow manager");
    EXPECT_THROW(engine_->setHeaderVerifier(verifier_), platform::IllegalStateException);
    add(source("127.0.0.1"));
    onDispatch([&] {
        manager_->setGoal(RangeSet(Range(0, 999)));
        engine_->go(raf_, manager_);
    });
    EXPECT_EQ(failureOnDispatch([&] { engine_->go(raf_, manager_); }), "state not VIRGIN");
}

TEST_F(DownloadEngineTest, SourcesOfAnotherDispatchAndCallsOffTheDispatchThreadAreRefused) {
    auto other = std::make_shared<KelvraDispatch>();
    auto foreign = std::make_shared<FakeSource>("http://127.0.0.9:1/file", 0, -1);
    foreign->setDispatch(other);
    EXPECT_EQ(failureOnDispatch([&] { engine_->addRangeSource(foreign); }),
              "Incompatible RangeSource, uses different dispatch.");
    other->close();

    auto mine = source("127.0.0.1");
    const auto endsWithThreadCheck = [](const std::string& message) {
        const std::string suffix = "Invocations only allowed on dispatch thread.";
        return message.size() >= suffix.size() && message.compare(message.size() - suffix.size(), suffix.size(),
                                                                  suffix) == 0;
    };
    for (const auto& call : std::vector<std::function<void()>>{[&] { engine_->addRangeSource(mine); },
                                                               [&] { engine_->startClosing(); }}) {
        try {
            call();
            ADD_FAILURE() << "no failure off the dispatch thread";
        } catch (const platform::IllegalStateException& e) {
            EXPECT_TRUE(endsWithThreadCheck(e.what())) << e.what();
        }
    }
    const std::string onDispatchThread = failureOnDispatch([&] { engine_->close(); });
    EXPECT_NE(onDispatchThread.find("close() not allowed on dispatch thread."), std::string::npos) << onDispatchThread;
}

TEST_F(DownloadEngineTest, CloseCancelsAndClosesRunningRequests) {
    auto a = source("127.0.0.1");
    auto b = source("127.0.0.2");
    add(a);
    add(b);
    start();
    auto stalled = requestOf(*b);
    fireStalled(stalled);  // a zombie is closed as well

    engine_->close();
    EXPECT_EQ(engine_->getState(), DownloadEngine::CLOSED);
    ASSERT_TRUE(recorder_->waitForEnds(1));
    ASSERT_EQ(recorder_->ends().size(), 1u);
    EXPECT_EQ(recorder_->ends()[0].operation, "downloadCanceled");
    // The requests ended on their own: their jobs left the gate.
    for (const auto& rd : {requestOf(*a), stalled}) EXPECT_TRUE(rd->isCanceled());
    size_t running = 9, sources = 9;
    onDispatch([&] {
        running = engine_->getRunningCount();
        sources = engine_->getRangeSourceCount();
    });
    EXPECT_EQ(running, 0u);
    EXPECT_EQ(sources, 0u);

    engine_->close();  // at once
    EXPECT_EQ(recorder_->ends().size(), 1u);
    // Nothing is held any more: a new source is ignored.
    auto late = source("127.0.0.3");
    add(late);
    onDispatch([&] { sources = engine_->getRangeSourceCount(); });
    EXPECT_EQ(sources, 0u);
}

TEST_F(DownloadEngineTest, CloseOfAnEngineThatNeverStarted) {
    auto a = source("127.0.0.1");
    add(a);
    engine_->close();
    EXPECT_EQ(engine_->getState(), DownloadEngine::CLOSED);
    ASSERT_TRUE(recorder_->waitForEnds(1));
    ASSERT_EQ(recorder_->ends().size(), 1u);
    EXPECT_EQ(recorder_->ends()[0].operation, "downloadCanceled");
    EXPECT_EQ(failureOnDispatch([&] { engine_->go(raf_, manager_); }), "state not VIRGIN");
}

TEST_F(DownloadEngineTest, CloseReleasesTheEngine) {
    auto a = source("127.0.0.1");
    add(a);
    start();
    engine_->close();
    std::weak_ptr<TestEngine> weak = engine_;
    // A fresh engine for TearDown; the test holds no other reference.
    engine_ = std::make_shared<TestEngine>(context_, dispatch_, scheduler_);
    settle();
    EXPECT_TRUE(weak.expired());
}

// A request whose end event never reaches the engine must not hold close for
// ever: close gives up after its time-out, the engine stays DONE.
TEST_F(DownloadEngineTest, CloseGivesUpOnARequestWhoseEndNeverComes) {
    auto a = source("127.0.0.1");
    add(a);
    onDispatch([&] { scheduler_->endsLost = true; });
    start();
    ASSERT_EQ(requestCount(*a), 1u);
    engine_->setCloseTimeout(200);
    EXPECT_EQ(clienttest::Bounded::run([&] { engine_->close(); }, LIMIT), "ok");
    EXPECT_EQ(engine_->getState(), DownloadEngine::DONE);
    ASSERT_TRUE(recorder_->waitForEnds(1));
    ASSERT_EQ(recorder_->ends().size(), 1u);
    EXPECT_EQ(recorder_->ends()[0].operation, "downloadCanceled");
    // The request itself was canceled and has ended.
    EXPECT_TRUE(requestOf(*a)->isCanceled());
    // Its registrations would hold the engine for as long as the dispatch.
    dispatch_->removeAllListeners(*requestOf(*a));
}

// An interrupt ends close's waits: the steps left are queued rather than
// waited for, and the caller finds its interrupt flag set again. The first
// step runs while close goes on, and hands nothing over then.
TEST_F(DownloadEngineTest, AnInterruptedCloseReturnsWithoutWaiting) {
    auto a = source("127.0.0.1");
    add(a);
    onDispatch([&] { scheduler_->endsLost = true; });
    start();
    bool flagged = false;
    EXPECT_EQ(clienttest::Bounded::run(
                  [&] {
                      platform::ThreadState::current()->interrupt();
                      engine_->close();
                      flagged = platform::ThreadState::current()->testAndClearInterrupt();
                  },
                  LIMIT),
              "ok");
    EXPECT_TRUE(flagged);
    settle();
    EXPECT_EQ(engine_->getState(), DownloadEngine::DONE);
    ASSERT_TRUE(recorder_->waitForEnds(1));
    ASSERT_EQ(recorder_->ends().size(), 1u);
    EXPECT_EQ(recorder_->ends()[0].operation, "downloadCanceled");
    EXPECT_TRUE(requestOf(*a)->isCanceled());
    dispatch_->removeAllListeners(*requestOf(*a));
    engine_->setCloseTimeout(0);
}

// The range bookkeeping's listener points back to the engine only weakly: an
// engine that nobody holds any more goes away with it, closed or not.
TEST_F(DownloadEngineTest, AnEngineNobodyHoldsIsReleasedWithoutClose) {
    auto engine = std::make_shared<TestEngine>(context_, dispatch_, scheduler_);
    dispatch_->addDownloadListener(*engine, recorder_);
    enginetest::startDownload(*dispatch_, *engine, manager_, {}, verifier_, raf_, RangeSet(Range(0, 999)));
    settle();
    // Without a source it has failed at once; nothing runs.
    EXPECT_GE(engine->getState(), DownloadEngine::DONE);
    std::weak_ptr<TestEngine> weak = engine;
    dispatch_->removeDownloadListener(*engine, recorder_);
    engine.reset();
    settle();
    EXPECT_TRUE(weak.expired());
    // The bookkeeping's events find nobody to call.
    onDispatch([&] { manager_->schedule(Range(0, 9)); });
    settle();
}

// ---------------------------------------------------------------------------
// Against the real sources, scheduler and requests, and the test origin: the
// data file chain of a download (constrained file over the repair file over
// the file on disk).

class DownloadEngineOriginTest : public ::testing::Test {
protected:
    void SetUp() override {
        content_.resize(1500000);
        for (size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>((i * 31 + i / 4096) % 251);
        origin_.putContent("/file", content_);
        origin_.putContent("/mirror", content_);
        // Slow enough that the download takes several requests.
        origin_.setConnectionRate(3000000);
        recorder_ = std::make_shared<Recorder>();
        dispatch_->setExceptionHandler(recorder_);
        context_->setProperty(KelvraContext::SCHEDULE_NON_AUTHORITATIVE_SOURCES, "true");
        engine_ = std::make_shared<DownloadEngine>(context_, dispatch_);
        dispatch_->addDownloadListener(*engine_, recorder_);
        manager_ = DownloadManager::create(dispatch_);
        file_ = std::make_shared<io::FileRaf>(dir_ / "data", "rw");
        repair_ = std::make_shared<kelvra::RepairRaf>(file_, nullptr, RangeSet(Range(int64_t{0}, true)));
    }

    void TearDown() override {
        engine_->close();
        for (auto& s : sources_) s->close();
        dispatch_->close();
        EXPECT_EQ(recorder_->takeErrors(), std::vector<std::string>{});
        origin_.stop();
    }

    void onDispatch(const std::function<void()>& body) { enginetest::onDispatch(*dispatch_, body); }

    // The download of the whole file from the sources, through the chain of
    // a download's data file: a constrained file over the repair file.
    void start(const std::shared_ptr<kelvra::verifier::HeaderVerifier>& verifier) {
        const RangeSet goal(Range(int64_t{0}, true));
        enginetest::startDownload(*dispatch_, *engine_, manager_, {sources_.begin(), sources_.end()}, verifier,
                                  std::make_shared<io::ConstrainedRaf>(repair_, nullptr, goal), goal);
    }

    bool waitForEnd() {
        const auto deadline = std::chrono::steady_clock::now() + LIMIT;
        while (recorder_->ends().empty()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    std::string content_;
    testsupport::TestOrigin origin_;
    testsupport::TempDir dir_{"download-engine"};
    std::shared_ptr<KelvraDispatch> dispatch_ = std::make_shared<KelvraDispatch>();
    std::shared_ptr<KelvraContext> context_ = std::make_shared<KelvraContext>();
    std::shared_ptr<Recorder> recorder_;
    std::shared_ptr<DownloadEngine> engine_;
    std::shared_ptr<DownloadManager> manager_;
    std::shared_ptr<io::FileRaf> file_;
    std::shared_ptr<kelvra::RepairRaf> repair_;
    std::vector<std::shared_ptr<kelvra::HttpRangeSource>> sources_;
};

TEST_F(DownloadEngineOriginTest, DownloadsTheFileFromTwoSourcesAndRecordsWhoWroteWhat) {
    const std::string authority = origin_.url("/file");
    const std::string mirror = origin_.url("/mirror");
    // With the size known from the start, both sources are probed at once
    // and then given pieces.
    auto verifier = std::make_shared<kelvra::verifier::SimpleHeaderVerifier>(
        platform::URL(authority), static_cast<int64_t>(content_.size()));
    for (const auto& url : {authority, mirror}) {
        auto s = kelvra::HttpRangeSource::create(platform::URL(url), context_);
        s->setDispatch(dispatch_);
        sources_.push_back(s);
    }
    start(verifier);
    ASSERT_TRUE(waitForEnd());
    ASSERT_TRUE(recorder_->waitForEnds(1));
    ASSERT_EQ(recorder_->ends().size(), 1u);
    EXPECT_EQ(recorder_->ends()[0].operation, "downloadCompleted") << messageOf(recorder_->ends()[0].error);
    EXPECT_EQ(engine_->getState(), DownloadEngine::DONE);

    const int64_t size = static_cast<int64_t>(content_.size());
    std::string written(content_.size(), '\0');
    file_->seekAndReadFully(0, reinterpret_cast<uint8_t*>(written.data()), 0, static_cast<int32_t>(size));
    EXPECT_TRUE(written == content_);
    // Every byte is recorded for the URL whose request wrote it, once.
    const RangeSet byAuthority = repair_->getRanges(platform::URL(authority).toExternalForm());
    const RangeSet byMirror = repair_->getRanges(platform::URL(mirror).toExternalForm());
    EXPECT_EQ(byAuthority.union_(byMirror).toString(), Range(0, size - 1).toString());
    EXPECT_TRUE(byAuthority.intersect(byMirror).isEmpty());
    EXPECT_FALSE(byAuthority.isEmpty());
    EXPECT_FALSE(byMirror.isEmpty());

    engine_->close();
    EXPECT_EQ(engine_->getState(), DownloadEngine::CLOSED);
}

TEST_F(DownloadEngineOriginTest, AuthorityThatAnswers404FailsTheDownload) {
    // While the size is unknown only the authority is asked; its 404 gives
    // it up, and no source is left.
    const std::string authority = origin_.url("/missing");
    auto verifier = std::make_shared<kelvra::verifier::SimpleHeaderVerifier>(platform::URL(authority));
    auto s = kelvra::HttpRangeSource::create(platform::URL(authority), context_);
    s->setDispatch(dispatch_);
    sources_.push_back(s);
    start(verifier);
    ASSERT_TRUE(waitForEnd());
    ASSERT_TRUE(recorder_->waitForEnds(1));
    ASSERT_EQ(recorder_->ends().size(), 1u);
    const auto failed = recorder_->ends()[0];
    EXPECT_EQ(failed.operation, "downloadFailed");
    EXPECT_EQ(messageOf(failed.error), "All sources failed. Possible causes : IOException: 404 Not Found");
    EXPECT_EQ(engine_->getState(), DownloadEngine::CLOSED);
}

}  // namespace
