// The single-source delegate: one ranged request of the authority per
// scheduled range, written into the shared cache file, against the test
// origin. Completion once the file is covered, and header waits that end
// with every end of the requests.

#include "durovoveziz/RangeDownloaderClient.h"

#include "durovoveziz/DurovoVezizContext.h"
#include "durovoveziz/RafManagerImpl.h"
#include "durovoveziz/SimpleKelvraClientFactory.h"
#include "kelvra/ClientTestSupport.h"
#include "kelvra/KelvraDispatch.h"
#include "kelvra/RangeDownloader.h"
#include "kelvra/event/SnarfEvent.h"
#include "kelvra/verifier/SimpleHeaderVerifier.h"
#include "net/HttpHeaders.h"
#include "platform/InputStream.h"
#include "platform/Thread.h"
#include "store/SimpleFileEntryFactory.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/TestOrigin.h"
#include "support/TestText.h"
#include "util/TimerTask.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace durovoveziz {
namespace {

using clienttest::Bounded;
using clienttest::EndRecorder;
using testsupport::eventually;

// Bounds each wait, so that a lost wake-up shows as a failed check and not as a test run that
// hangs.
constexpr auto LIMIT = std::chrono::seconds(20);
constexpr int64_t SIZE = 1000;

// Gives each test its own origin, cache directory and file manager. Delegates made by newDelegate
// hand their header time-outs to a list instead of a timer, so a time-out happens just when a test
// runs the task itself.
class RangeDownloaderClientTest : public ::testing::Test {
protected:
    RangeDownloaderClientTest() {
        context->setBaseDir(dir.path());
        context->setFileStoreBaseDir(dir / "cache");
        context->setRafManager(manager);
        context->setKelvraClientFactory(std::make_shared<SimpleKelvraClientFactory>(context->getTimer()));
        origin.putContent("/file", content);
    }
    // Closes the delegates before their downloaders, and both before the manager and the origin,
    // so that requests are told to stop before the files they write and the server they talk to go
    // away. Each downloader's close is given a limit, since it might wait for a transfer.
    ~RangeDownloaderClientTest() override {
        for (auto& d : delegates) d->close();
        for (auto& d : delegates)
            for (auto& rd : d->getDownloaders()) EXPECT_EQ(Bounded::run([rd] { rd->close(); }, LIMIT), "ok");
        manager->shutdown();
        origin.stop();
    }

    // Makes a delegate for a path of the origin, with the cache file named after it: /file becomes
    // d/file.dat. The size passed to the verifier is -1, for unknown. The delegate is also added
    // to the list that the destructor closes.
    std::shared_ptr<RangeDownloaderClient> newDelegate(const std::string& path) {
        const platform::URL url(origin.url(path));
        auto d = std::dynamic_pointer_cast<RangeDownloaderClient>(RangeDownloaderClient::createRangeDownloaderClient(
            url, "d/" + path.substr(1) + ".dat", std::make_shared<kelvra::verifier::SimpleHeaderVerifier>(url, -1),
            context));
        // The delay is ignored and the task just kept. Waiting threads call this while the test
        // thread counts, hence the lock.
        d->setTimeoutScheduler([this](const std::shared_ptr<util::TimerTask>& task, int64_t) {
            std::lock_guard<std::mutex> guard(lock);
            timeouts.push_back(task);
        });
        d->addDownloadListener(ends);
        delegates.push_back(d);
        return d;
    }
    size_t timeoutCount() {
        std::lock_guard<std::mutex> guard(lock);
        return timeouts.size();
    }
    std::vector<std::string> endNames() {
        std::vector<std::string> names;
        for (const auto& e : ends->ends()) names.push_back(e.operation);
        return names;
    }
    // Reads until a read gives zero or less. The buffer size does not divide the content: 1000
    // bytes are four full reads of 211 and one of 156, and a read can run across the border
    // between two ranges.
    static std::string readAll(const std::shared_ptr<platform::InputStream>& in) {
        std::string out;
        uint8_t buf[211];
        for (int32_t n; (n = in->read(buf, 0, sizeof buf)) > 0;) out.append(reinterpret_cast<char*>(buf), n);
        return out;
    }
    // Waits for headers on another thread and turns each outcome into text: the response code,
    // none when there are no headers, or the message of the exception. The future comes from
    // std::async, so its destructor blocks until the wait has ended. A waiter that is not released
    // would hang the test there.
    static auto waiter(const std::shared_ptr<RangeDownloaderClient>& d) {
        return std::async(std::launch::async, [d] {
            std::string outcome;
            const std::string failure = testsupport::messageOf([&] {
                auto h = d->waitForHeaders();
                outcome = h ? std::to_string(h->getResponseCode()) : "none";
            });
            return failure == "<no failure>" ? outcome : failure;
        });
    }

    // Declared first and so destroyed last, after the manager and the delegates whose files lie in
    // it.
    testsupport::TempDir dir{"range-delegate-test"};
    std::shared_ptr<DurovoVezizContext> context = std::make_shared<DurovoVezizContext>();
    std::shared_ptr<RafManagerImpl> manager =
        std::make_shared<RafManagerImpl>(50, std::make_shared<store::SimpleFileEntryFactory>());
    testsupport::TestOrigin origin;
    const std::string content = testsupport::pattern(SIZE, 9);
    std::shared_ptr<EndRecorder> ends = std::make_shared<EndRecorder>();
    std::vector<std::shared_ptr<RangeDownloaderClient>> delegates;
    std::mutex lock;
    std::vector<std::shared_ptr<util::TimerTask>> timeouts;
};

TEST_F(RangeDownloaderClientTest, TwoHalvesGiveTheReaderEveryByteAndCompleteOnce) {
    auto d = newDelegate("/file");
    std::shared_ptr<platform::InputStream> in;
    {
        // The lock is held over the start, both schedules and the opening of the stream, so no
        // other thread that takes it can come in between.
        platform::Synchronized sync(d->getLock());
        d->download();
        d->schedule(util::Range(int64_t{0}, int64_t{499}));
        d->schedule(util::Range(int64_t{500}, int64_t{999}));
        in = d->openStream();
    }
    auto headers = d->waitForHeaders();
    ASSERT_NE(headers, nullptr);
    // The delegate asks for ranges, so the origin answers with partial content and not with 200.
    EXPECT_EQ(headers->getResponseCode(), 206);
    EXPECT_EQ(d->getFileSize(), SIZE);
    EXPECT_TRUE(readAll(in) == content);
    in->close();
    ASSERT_TRUE(ends->waitForEnds(1, LIMIT));
    EXPECT_TRUE(d->isComplete());
    EXPECT_EQ(d->getAvailableBytes().toString(), "0-999");
    // One downloader for each scheduled range, both still listed after completion.
    EXPECT_EQ(d->getDownloaders().size(), 2u);
    // finish fires one more completion, queued behind any the transfers
    // fired: when it arrives, the transfers' count is final.
    d->finish(std::nullopt);
    ASSERT_TRUE(ends->waitForEnds(2, LIMIT));
    EXPECT_EQ(endNames(), (std::vector<std::string>{"downloadCompleted", "downloadCompleted"}));
    EXPECT_FALSE(d->hasOpenStreams());
}

TEST_F(RangeDownloaderClientTest, MissingResourceReleasesBothWaiters) {
    auto d = newDelegate("/missing");
    auto first = waiter(d);
    auto second = waiter(d);
    // Both threads must be waiting, each with its own time-out, before the request goes out.
    // Otherwise the answer could arrive first and a late waiter would not test the release.
    ASSERT_TRUE(eventually([&] { return d->getHeaderWaiterCount() == 2 && timeoutCount() == 2; }));
    d->schedule(util::Range(int64_t{0}, SIZE - 1));
    ASSERT_EQ(first.wait_for(LIMIT), std::future_status::ready);
    ASSERT_EQ(second.wait_for(LIMIT), std::future_status::ready);
    const std::string a = first.get();
    EXPECT_EQ(a, second.get());
    // Either result is accepted, depending on whether the waiters saw the 404 headers or just the
    // failure. The line above requires that both saw the same.
    EXPECT_TRUE(a == "404" || a == "none") << a;
    ASSERT_TRUE(ends->waitForEnds(1, LIMIT));
    EXPECT_EQ(endNames().front(), "downloadFailed");
    EXPECT_TRUE(d->isFailed());
    // The body of the error answer must not count as content of the file.
    EXPECT_FALSE(d->getAvailableBytes().contains(int64_t{0}));
}

TEST_F(RangeDownloaderClientTest, RefusedConnectionReleasesBothWaiters) {
    // Requests to a port where nothing listens.
    testsupport::TestOrigin gone;
    const platform::URL url(gone.url("/file"));
    // Starting and stopping an origin yields an address that was valid a moment ago and now
    // refuses connections.
    gone.stop();
    auto refused = std::dynamic_pointer_cast<RangeDownloaderClient>(RangeDownloaderClient::createRangeDownloaderClient(
        url, "d/refused.dat", std::make_shared<kelvra::verifier::SimpleHeaderVerifier>(url, -1), context));
    refused->addDownloadListener(ends);
    // Built without newDelegate, so it has to be listed here for the destructor to close it.
    delegates.push_back(refused);
    auto first = waiter(refused);
    auto second = waiter(refused);
    ASSERT_TRUE(eventually([&] { return refused->getHeaderWaiterCount() == 2; }));
    refused->schedule(util::Range(int64_t{0}, SIZE - 1));
    ASSERT_EQ(first.wait_for(LIMIT), std::future_status::ready);
    ASSERT_EQ(second.wait_for(LIMIT), std::future_status::ready);
    // No answer came at all, so there is no response code to report and the wait ends without
    // headers.
    EXPECT_EQ(first.get(), "none");
    EXPECT_EQ(second.get(), "none");
    EXPECT_TRUE(refused->isFailed());
    ASSERT_TRUE(ends->waitForEnds(1, LIMIT));
    EXPECT_EQ(endNames().front(), "downloadFailed");
}

TEST_F(RangeDownloaderClientTest, ClosedStaysClosedWhenTheCanceledRequestsReport) {
    testsupport::OriginResource slow = testsupport::OriginResource::of(content);
    // With an hour's delay the request is still without an answer when it is canceled.
    slow.faults.delayBeforeHeaders = std::chrono::hours(1);
    origin.put("/slow", slow);
    auto d = newDelegate("/slow");
    d->schedule(util::Range(int64_t{0}, SIZE - 1));
    // The request must have reached the origin, so that the close has a live request to end.
    ASSERT_TRUE(origin.waitForRequests(1, LIMIT));
    // A foreign cancel on the request's dispatch is only logged.
    testsupport::LogCapture log("com.ravazivadazizod.durovoveziz.RangeDownloaderClient");
    auto rd = d->getDownloaders().front();
    // The event names the right downloader but a different URL, and the delegate has to tell the
    // two apart.
    rd->getDispatch()->fireSnarfCanceled(std::make_shared<kelvra::event::SnarfEvent>(
        rd, platform::URL(origin.url("/elsewhere")), nullptr));
    // The cancel's own state may already be overwritten by the canceled
    // request's report; the close's is not.
    d->cancel();
    d->close();
    EXPECT_TRUE(d->isClosed());
    // The request's own end arrives after the close.
    ASSERT_TRUE(ends->waitForEnds(1, LIMIT));
    // Checked again after the late report, which must not replace the closed state with a canceled
    // or failed one.
    EXPECT_TRUE(d->isClosed());
    const auto lines = log.lines();
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.find("another URL") != std::string::npos; }),
              lines.end());
    // A closed delegate's wait returns at once.
    EXPECT_EQ(waiter(d).get(), "none");
}

TEST_F(RangeDownloaderClientTest, HeaderTimeOutEndsTheWaitAndClosesTheDelegate) {
    testsupport::OriginResource slow = testsupport::OriginResource::of(content);
    // Interim answers without end: the origin sees the client leave.
    slow.faults.interimResponses = -1;
    // An interim answer every 20 ms keeps the connection busy without giving the waiter its final
    // headers.
    slow.faults.interimInterval = std::chrono::milliseconds(20);
    origin.put("/slow", slow);
    auto d = newDelegate("/slow");
    d->schedule(util::Range(int64_t{0}, SIZE - 1));
    auto w = waiter(d);
    ASSERT_TRUE(eventually([&] { return timeoutCount() == 1; }));
    // The time-out should hit a request that is really under way. Otherwise the last check, that
    // no connection is left, would prove little.
    ASSERT_TRUE(origin.waitForRequests(1, LIMIT));
    // Runs the time-out on the test's own thread, so nobody waits the 60000 ms that the message
    // speaks of.
    timeouts.front()->run();
    ASSERT_EQ(w.wait_for(LIMIT), std::future_status::ready);
    EXPECT_EQ(w.get(), "No response headers within 60000 ms: " + origin.url("/slow"));
    EXPECT_TRUE(d->isClosed());
    // Closing the delegate has to cancel its request as well, or the endless answers would keep
    // the connection open.
    EXPECT_TRUE(d->getDownloaders().front()->isCanceled());
    EXPECT_TRUE(eventually([&] { return origin.openConnectionCount() == 0; }));
}

TEST_F(RangeDownloaderClientTest, InterruptedWaitFailsWithAnIoErrorAndLeavesTheDelegateRunning) {
    auto d = newDelegate("/file");
    std::string outcome;
    auto t = platform::Thread::create([&] { outcome = testsupport::messageOf([&] { d->waitForHeaders(); }); });
    t->start();
    // Nothing is scheduled, so no answer can end the wait. Once the waiter is counted, the
    // interrupt is its one way out.
    ASSERT_TRUE(eventually([&] { return d->getHeaderWaiterCount() == 1; }));
    t->interrupt();
    t->join();
    EXPECT_EQ(outcome, "Interupted while waiting for response.");
    // The interrupt ends one caller's wait and not the download, which others may share.
    EXPECT_TRUE(d->isStarted());
}

TEST_F(RangeDownloaderClientTest, WholeAnswerOfUnknownSizeCompletesWithTheFirstTransfer) {
    testsupport::OriginResource r = testsupport::OriginResource::of(content);
    // The origin ignores ranges and sends the whole content, so a single transfer covers the file.
    r.acceptRanges = false;
    r.faults.closeAfterReply = true;
    origin.put("/whole", r);
    // Without a length: the end of the connection ends the body.
    origin.setHandler("/whole", [&](const testsupport::OriginRequest& req) -> std::optional<testsupport::OriginReply> {
        testsupport::OriginReply reply = testsupport::TestOrigin::replyFor(req, r);
        // The close framing replaces the usual one, leaving the client no length to learn the size
        // from.
        reply.framing = testsupport::OriginReply::Framing::Close;
        return reply;
    });
    auto d = newDelegate("/whole");
    auto in = d->openStream();
    // Open-ended from 0, because the size is not known when the request is made.
    d->schedule(util::Range(int64_t{0}, true));
    ASSERT_TRUE(ends->waitForEnds(1, LIMIT));
    EXPECT_EQ(endNames().front(), "downloadCompleted");
    // Completion does not fill in the size. It stays -1, and the delegate is complete because the
    // transfer ended.
    EXPECT_EQ(d->getFileSize(), -1);
    EXPECT_TRUE(d->isComplete());
    // The stream was opened before the first byte came and has to find the end without a known
    // size.
    EXPECT_TRUE(readAll(in) == content);
    in->close();
}

}  // namespace
}  // namespace durovoveziz
