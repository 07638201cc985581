// The download engine once nothing is left to schedule: a free slot and a
// pool source make it ask the scheduler to split a running request for that
// source, and it starts what it gets like any request; a running request
// that answers makes it ask again. The scheduler and the sources are fakes;
// the requests block in connect until they are closed.

#include "EngineTestSupport.h"
#include "io/BlackHoleRaf.h"
#include "kelvra/DownloadEngine.h"
#include "kelvra/DownloadManager.h"
#include "kelvra/KelvraContext.h"
#include "kelvra/KelvraDispatch.h"
#include "kelvra/RangeDownloader.h"
#include "kelvra/RangeScheduler.h"
#include "kelvra/RangeSourceImpl.h"
#include "kelvra/event/ConnectEvent.h"
#include "kelvra/verifier/HeaderVerifier.h"
#include "net/EndToEndHeaders.h"
#include "platform/Exception.h"
#include "platform/HttpURLConnection.h"
#include "platform/Monitor.h"
#include "platform/URL.h"
#include "platform/URLStreamHandler.h"
#include "util/Range.h"
#include "util/RangeSet.h"
#include "util/TimerTask.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using enginetest::GateHandler;
using kelvra::DownloadEngine;
using kelvra::RangeDownloader;
using kelvra::RangeSource;
using util::Range;
using util::RangeSet;

// A source that has connected before at the given rate.
class Source : public kelvra::RangeSourceImpl {
public:
    Source(const std::string& url, double rate) : url_(url), rate_(rate) {}
    const platform::URL& getUrl() const override { return url_; }
    double getRate() const override { return rate_; }
    // Any value but -1 marks the source as tried before, so the engine ranks it by its rate
    // instead of probing it as a newcomer.
    int64_t getLastConnectTime() const override { return 10; }
    int64_t getLastScheduleTime() const override { return -1; }
    void setLastScheduleTime() override {}
    int32_t getFailCount() const override { return 0; }
    int32_t getStallCount() const override { return 0; }
    std::shared_ptr<const RangeSet> getAvailableRanges() const override { return available_; }
    bool shouldRefresh() override { return false; }
    // Requests have to come from Scheduler::request, which records them; a call that went past it
    // raises an error here.
    std::shared_ptr<RangeDownloader> createRangeDownloader(const std::optional<Range>&,
                                                           std::shared_ptr<io::Raf>) override {
        throw platform::UnsupportedOperationException("the fake scheduler makes the requests");
    }
    // The faster source sorts first: with rates 100 and 50 the first answers -1 and the second 1.
    // On equal rates the receiver puts itself first, so the tests give their sources different
    // rates.
    int32_t compareTo(const RangeSource& o) const override {
        if (&o == this) return 0;
        return getRate() >= o.getRate() ? -1 : 1;
    }
    void startClosing() override { setState(DONE); }
    void close() override {}

private:
    platform::URL url_;
    double rate_;
    // Open-ended from byte 0, so availability never rules a source out for the goal 0-999.
    std::shared_ptr<const RangeSet> available_ = std::make_shared<RangeSet>(Range(int64_t{0}, true));
};

// The first source asked takes every byte; later ones get nothing to
// schedule, and a split only while `splittable` is set.
class Scheduler : public kelvra::RangeScheduler {
public:
    Scheduler(std::shared_ptr<kelvra::KelvraDispatch> dispatch, std::shared_ptr<kelvra::KelvraContext> context,
              std::shared_ptr<kelvra::DownloadManager> manager)
        : dispatch_(std::move(dispatch)), context_(std::move(context)), manager_(std::move(manager)) {}

    // Marking 0-999 as pending uses up the single flow that start() sets up, though the request
    // made covers only 0-99. The next source asked therefore finds no available flow and gets
    // null, which is the state these tests need.
    std::shared_ptr<RangeDownloader> scheduleRange(const std::shared_ptr<RangeSource>& source) override {
        if (!manager_->hasAvailableFlows()) return nullptr;
        manager_->pending(RangeSet(Range(0, 999)));
        return request(source);
    }
    int64_t getScheduleDelay() const override { return 10000; }
    // The ask is recorded before the flag is looked at, so refused asks count as well. A granted
    // split clears the flag: setting it once yields at most one extra request.
    std::shared_ptr<RangeDownloader> splitRange(const std::shared_ptr<RangeSource>& source) override {
        splitAsked.push_back(source.get());
        if (!splittable) return nullptr;
        splittable = false;
        return request(source);
    }

    // Shared by first requests and splits. The gate handler keeps the request blocked in connect,
    // so it holds its slot until closed, and the source turns DOWNLOADING as it would after making
    // a request itself.
    std::shared_ptr<RangeDownloader> request(const std::shared_ptr<RangeSource>& source) {
        auto rd = std::make_shared<RangeDownloader>(
            platform::URL(source->getUrl().toExternalForm(), std::make_shared<GateHandler>()), raf_, Range(0, 99),
            nullptr, dispatch_, nullptr, context_);
        made.push_back(rd);
        madeFor.push_back(source.get());
        source->setState(RangeSource::DOWNLOADING);
        return rd;
    }

    // The tests reach this field and the lists below through on(), on the same thread the engine
    // calls the scheduler from, so there is no lock.
    bool splittable = false;
    // Raw pointers, compared for identity only; the tests keep the sources alive through their own
    // shared pointers.
    std::vector<const RangeSource*> splitAsked;
    std::vector<std::shared_ptr<RangeDownloader>> made;
    std::vector<const RangeSource*> madeFor;

private:
    std::shared_ptr<kelvra::KelvraDispatch> dispatch_;
    std::shared_ptr<kelvra::KelvraContext> context_;
    std::shared_ptr<kelvra::DownloadManager> manager_;
    std::shared_ptr<io::Raf> raf_ = std::make_shared<io::BlackHoleRaf>("rw");
};

class Engine : public DownloadEngine {
public:
    Engine(std::shared_ptr<kelvra::KelvraContext> context, std::shared_ptr<kelvra::KelvraDispatch> dispatch,
           std::shared_ptr<Scheduler> scheduler)
        : DownloadEngine(std::move(context), std::move(dispatch)), scheduler_(std::move(scheduler)) {}

protected:
    // The arguments are ignored: the fake already holds a manager, which has to be the one the
    // engine is started with, or its view of the flows would differ from the engine's.
    std::shared_ptr<kelvra::RangeScheduler> createScheduler(const std::shared_ptr<io::Raf>&,
                                                            const std::shared_ptr<kelvra::DownloadManager>&) override {
        return scheduler_;
    }
    // Dropping the task means no timed retry happens, so a further ask for a split can only come
    // from an event.
    void scheduleRefreshTask(const std::shared_ptr<util::TimerTask>&, int64_t) override {}

private:
    std::shared_ptr<Scheduler> scheduler_;
};

// Every URL is authoritative and the size is known, so no source is held back waiting for an
// authority's headers. The 1000 bytes match the goal 0-999.
class Verifier : public kelvra::verifier::HeaderVerifier {
public:
    platform::URL getAuthority() const override { return platform::URL("http://127.0.0.1:1/file"); }
    std::optional<std::string> getContentHashName() const override { return std::nullopt; }
    int64_t getFileSize() const override { return 1000; }
    bool isAuthoritative(const platform::URL&) const override { return true; }
    bool verifyHeaders(const platform::URL&, const net::EndToEndHeaders&) override { return true; }
};

class DownloadEngineSplitTest : public ::testing::Test {
protected:
    void SetUp() override {
        manager = kelvra::DownloadManager::create(dispatch);
        scheduler = std::make_shared<Scheduler>(dispatch, context, manager);
        engine = std::make_shared<Engine>(context, dispatch, scheduler);
    }
    // The engine closes first, from the test thread, because close() is refused on the dispatch
    // thread. The list is copied there, but the requests are closed outside it. The dispatch goes
    // last, since on() still needs it.
    void TearDown() override {
        engine->close();
        std::vector<std::shared_ptr<RangeDownloader>> made;
        on([&] { made = scheduler->made; });
        for (auto& rd : made) rd->close();
        dispatch->close();
    }

    void on(const std::function<void()>& body) { enginetest::onDispatch(*dispatch, body); }
    // Until the events queued so far, and what they queued, are delivered.
    void settle() {
        // The empty call is itself one delivery. With the count at 40 and two events queued it
        // ends at 43, not 41, so the loop goes round again; 43 to 44 then shows that nothing else
        // was delivered. The cap stops events that keep causing new ones from hanging the test.
        for (int i = 0; i < 100; ++i) {
            const int64_t before = dispatch->getDeliveryCount();
            on([] {});
            if (dispatch->getDeliveryCount() == before + 1) return;
        }
        ADD_FAILURE() << "the dispatch did not settle";
    }
    std::shared_ptr<Source> source(const std::string& host, double rate) {
        auto s = std::make_shared<Source>("http://" + host + ":1/file", rate);
        // The engine refuses a source that uses another dispatch than its own.
        s->setDispatch(dispatch);
        return s;
    }
    // Goal and flow are both 0-999. After settling, the first round of scheduling and splitting is
    // over and its results can be checked.
    void start(const std::vector<std::shared_ptr<Source>>& sources) {
        enginetest::startDownload(*dispatch, *engine, manager, {sources.begin(), sources.end()},
                                  std::make_shared<Verifier>(), raf, RangeSet(Range(0, 999)));
        settle();
    }
    size_t slots() {
        size_t n = 0;
        on([&] { n = engine->getSlotCount(); });
        return n;
    }
    size_t splitsAskedFor(const RangeSource* s) {
        size_t n = 0;
        on([&] {
            // Each match adds 1, refused asks included.
            for (auto* asked : scheduler->splitAsked) n += asked == s;
        });
        return n;
    }

    std::shared_ptr<kelvra::KelvraDispatch> dispatch = std::make_shared<kelvra::KelvraDispatch>();
    std::shared_ptr<kelvra::KelvraContext> context = std::make_shared<kelvra::KelvraContext>();
    std::shared_ptr<io::Raf> raf = std::make_shared<io::BlackHoleRaf>("rw");
    std::shared_ptr<kelvra::DownloadManager> manager;
    std::shared_ptr<Scheduler> scheduler;
    std::shared_ptr<Engine> engine;
};

TEST_F(DownloadEngineSplitTest, AFreeSourceGetsASplitOnceNothingIsLeftToSchedule) {
    auto first = source("127.0.0.1", 100);
    auto free = source("127.0.0.2", 50);
    // Set before the start, because the engine asks for the split while starting.
    on([&] { scheduler->splittable = true; });
    start({first, free});
    // The first source took every byte; the free one got the split part.
    EXPECT_EQ(slots(), 2u);
    on([&] {
        // A failed assertion leaves only this lambda, which is enough to keep the two index reads
        // below from running past the end.
        ASSERT_EQ(scheduler->madeFor.size(), 2u);
        EXPECT_EQ(scheduler->madeFor[0], first.get());
        EXPECT_EQ(scheduler->madeFor[1], free.get());
        EXPECT_EQ(engine->getPoolSize(), 0u);
    });
    // A lower bound, since the number of asks depends on how many events make the engine look
    // again.
    EXPECT_GE(splitsAskedFor(free.get()), 1u);
}

// The flag stays false through the start, so the free source is asked for and refused; only the
// later connect event can lead to its split.
TEST_F(DownloadEngineSplitTest, NoSplitLeavesTheSourceInThePoolAndAnAnswerAsksAgain) {
    auto first = source("127.0.0.1", 100);
    auto free = source("127.0.0.2", 50);
    start({first, free});
    EXPECT_EQ(slots(), 1u);
    // Taken before the answer, so that the asks made while starting are not mistaken for the one
    // the connect event causes.
    const size_t asked = splitsAskedFor(free.get());
    EXPECT_GE(asked, 1u);
    on([&] { EXPECT_EQ(engine->getPoolSize(), 1u); });

    // The running request answers: now it may be split.
    on([&] { scheduler->splittable = true; });
    std::shared_ptr<RangeDownloader> running;
    on([&] { running = scheduler->made.at(0); });
    // Only the event is fired; the request itself stays blocked in connect and keeps its slot.
    // With it as the event's source, the engine takes this as its running request answering.
    dispatch->fireConnected(std::make_shared<kelvra::event::ConnectEvent>(running, running->getUrl(), nullptr, 10));
    settle();
    EXPECT_GT(splitsAskedFor(free.get()), asked);
    EXPECT_EQ(slots(), 2u);
    on([&] { EXPECT_EQ(scheduler->madeFor.back(), free.get()); });
}

// With nothing left to schedule, a running request's connect wakes the
// dispatch thread only while a split could follow it: a source waiting in
// the pool with a slot free for it. Otherwise it waits like progress.
struct HintCase {
    const char* name;
    bool splittable;  // the free source gets a split and leaves the pool
    // Left empty, the context's default limit applies, which has room for both sources.
    std::optional<int> maxSlots;
    bool atOnce;
};

class DownloadEngineConnectHintTest : public DownloadEngineSplitTest,
                                      public ::testing::WithParamInterface<HintCase> {};

TEST_P(DownloadEngineConnectHintTest, ConnectsWakeTheThreadOnlyWhileASourceWaitsWithASlotFree) {
    const HintCase& c = GetParam();
    // Set before the start, so that the limit already holds when the first slots are given out.
    if (c.maxSlots) context->setProperty(kelvra::KelvraContext::MAX_SLOTS, std::to_string(*c.maxSlots));
    auto first = source("127.0.0.1", 100);
    auto free = source("127.0.0.2", 50);
    on([&] { scheduler->splittable = c.splittable; });
    start({first, free});
    std::shared_ptr<RangeDownloader> running;
    on([&] { running = scheduler->made.at(0); });
    EXPECT_EQ(running->isConnectedAtOnce(), c.atOnce);
}

// In the first case the free source is refused a split and waits with slots to spare, so the hint
// is true. With a limit of 1 the first source holds the only slot, and in the last case the split
// has emptied the pool; both give false.
INSTANTIATE_TEST_SUITE_P(Cases, DownloadEngineConnectHintTest,
                         ::testing::Values(HintCase{"SourceWaitsWithASlotFree", false, std::nullopt, true},
                                           HintCase{"WaitingSourceHasNoSlot", false, 1, false},
                                           HintCase{"NoSourceWaits", true, std::nullopt, false}),
                         [](const ::testing::TestParamInfo<HintCase>& info) { return std::string(info.param.name); });

// The source sits in the pool with slots free, so only the lack of a running request can keep the
// engine from asking for a split.
TEST_F(DownloadEngineSplitTest, NothingRunningNothingToSplit) {
    auto only = source("127.0.0.1", 100);
    // Done by hand because start() would also add a flow. The verifier has to be set before go,
    // which raises an error without one.
    on([&] {
        engine->addRangeSource(only);
        manager->setGoal(RangeSet(Range(0, 999)));
        engine->setHeaderVerifier(std::make_shared<Verifier>());
        engine->go(raf, manager);  // no flow: nothing is scheduled
    });
    // Gives a wrongly made ask the time to show before the counts are checked.
    settle();
    EXPECT_EQ(splitsAskedFor(only.get()), 0u);
    EXPECT_EQ(slots(), 0u);
}

}  // namespace
