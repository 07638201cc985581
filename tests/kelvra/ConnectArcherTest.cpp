// How the connect events of one attempt reach a dispatch thread that lingers
// for progress: a connect its engine need not act on at once waits like
// progress, everything else wakes the thread, and the order stays.

#include "kelvra/ConnectArcher.h"

#include "EventTestSupport.h"
#include "kelvra/KelvraContext.h"
#include "kelvra/KelvraDispatch.h"
#include "kelvra/event/ConnectEvent.h"
#include "kelvra/event/SnarfEvent.h"
#include "net/EndToEndHeaders.h"
#include "platform/URL.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using eventtest::AnySource;
using eventtest::Recorder;
using kelvra::ConnectArcher;
using kelvra::KelvraContext;
using kelvra::KelvraDispatch;
using kelvra::event::ConnectEvent;
using kelvra::event::SnarfEvent;
using testsupport::eventually;

class ConnectArcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A linger that only another event ends: a fire that wakes the thread
        // ends it before the fire returns.
        dispatch->setProgressDelay(3'600'000);
        dispatch->addConnectListener(*source, recorder);
        dispatch->addSnarfListener(*source, recorder);
    }
    void TearDown() override { dispatch->close(); }

    // Progress nobody hears, fired from another source: taken at once, and
    // the dispatch thread lingers after it.
    bool lingering() {
        dispatch->fireBytesSnarfedProgress(
            std::make_shared<SnarfEvent>(other, url, headers, util::Range(0, 0), std::nullopt));
        return eventually([&] { return dispatch->isLingering(); });
    }
    std::shared_ptr<ConnectEvent> connectEvent() { return std::make_shared<ConnectEvent>(source, url, headers, 5); }

    platform::URL url{"http://127.0.0.1:1/file"};
    std::shared_ptr<net::EndToEndHeaders> headers = std::make_shared<net::EndToEndHeaders>(206, "Partial Content", "GET");
    std::shared_ptr<KelvraDispatch> dispatch = std::make_shared<KelvraDispatch>();
    std::shared_ptr<KelvraContext> context = std::make_shared<KelvraContext>();
    std::shared_ptr<AnySource> source = std::make_shared<AnySource>("src");
    std::shared_ptr<AnySource> other = std::make_shared<AnySource>("other");
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

TEST_F(ConnectArcherTest, AConnectWaitsAsProgressOnlyWhenAskedAndNoStallWasReported) {
    struct Case {
        const char* name;
        bool atOnce;
        bool stalledFirst;  // connectStalled reported before the connect
        bool wakes;
    };
    const Case cases[] = {
        {"at once", true, false, true},
        {"may wait", false, false, false},
        // The engine gives a stalled request its slot back on its connect.
        {"may wait, but stalled", false, true, true},
        {"at once after a stall", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = recorder->operations().size();
        auto archer = ConnectArcher::create(url, source, dispatch, context);
        std::vector<std::string> expected;
        if (c.stalledFirst) {
            archer->fireConnectStalled(std::make_shared<ConnectEvent>(source, url));
            expected.push_back("connectStalled");
            ASSERT_TRUE(recorder->waitFor(before + 1));
        }
        ASSERT_TRUE(lingering());
        archer->fireConnected(connectEvent(), c.atOnce);
        EXPECT_TRUE(archer->isDone());
        expected.push_back("connected");
        // A connect that wakes the thread is shown by its delivery below,
        // within seconds of an hour's linger. The linger itself is no sign:
        // the woken thread may have lingered again by now, when the burst
        // it took held the progress fired above (queued, not taken, when
        // the thread still lingered from the case before).
        if (!c.wakes) {
            EXPECT_TRUE(dispatch->isLingering());
            // Still queued; the body's end that follows on the same worker
            // takes it along, ahead of itself.
            EXPECT_EQ(before + expected.size() - 1, recorder->operations().size());
            dispatch->fireSnarfCompleted(std::make_shared<SnarfEvent>(source, url, headers));
            expected.push_back("snarfCompleted");
        }
        ASSERT_TRUE(recorder->waitFor(before + expected.size()));
        const std::vector<std::string> all = recorder->operations();
        EXPECT_EQ(expected, std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()));
    }
}

}  // namespace
