// The downloader: its preconditions, the relay of end events (only the first
// counts, and only the verifier's completion completes), errors of posted
// steps reaching the caller, and the replay of corrupted ranges once the size
// is known, on the internal dispatch thread without waiting on itself.

#include "ClientTestSupport.h"
#include "kelvra/DefaultKelvraDownloader.h"
#include "kelvra/DownloadEngine.h"
#include "kelvra/DownloadManager.h"
#include "kelvra/HttpRangeSource.h"
#include "kelvra/KelvraContext.h"
#include "kelvra/KelvraDispatch.h"
#include "kelvra/event/DownloadEvent.h"
#include "kelvra/event/EventSource.h"
#include "kelvra/event/VerificationEvent.h"
#include "kelvra/verifier/HeaderVerifier.h"
#include "kelvra/verifier/NopVerifier.h"
#include "kelvra/verifier/PrivilegedReaderRaf.h"
#include "io/FileRaf.h"
#include "net/EndToEndHeaders.h"
#include "platform/Exception.h"
#include "platform/Thread.h"
#include "platform/URL.h"
#include "support/TempDir.h"
#include "util/Range.h"
#include "util/RangeSet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using kelvra::DefaultKelvraDownloader;
using kelvra::KelvraContext;
using kelvra::KelvraDispatch;
using util::Range;
using util::RangeSet;
namespace event = kelvra::event;
using clienttest::EndRecorder;
using clienttest::messageOf;

namespace {

// Limit given to each Bounded::run call. The calls wrapped this way wait on a dispatch thread and
// could block for good if a step waited on its own thread.
constexpr auto LIMIT = std::chrono::seconds(10);

// One object plays all three event sources, so the same client can be the source that the listener
// is registered for and the source of the verification events.
class Client : public event::DownloadSource, public event::ConnectSource, public event::VerificationSource {
public:
    std::string toString() const override { return "Client"; }
};

// Accepts any URL and any headers, so the file size is the sole property a test can vary; -1
// stands for an unknown size.
class FakeHeaderVerifier : public kelvra::verifier::HeaderVerifier {
public:
    explicit FakeHeaderVerifier(int64_t size) : size_(size) {}
    platform::URL getAuthority() const override { return platform::URL("http://127.0.0.1:9/file"); }
    std::optional<std::string> getContentHashName() const override { return std::nullopt; }
    int64_t getFileSize() const override { return size_.load(); }
    bool isAuthoritative(const platform::URL&) const override { return true; }
    bool verifyHeaders(const platform::URL&, const net::EndToEndHeaders&) override { return true; }
    // Atomic because a test changes it while the downloader may read it on the dispatch thread.
    std::atomic<int64_t> size_;
};

// Records the requested repairs instead of fetching anything, along with the thread they arrive
// on.
class FakeRepairEngine : public DefaultKelvraDownloader::RepairEngine {
public:
    explicit FakeRepairEngine(std::shared_ptr<KelvraDispatch> d) : dispatch_(std::move(d)) {}
    void setHeaderVerifier(std::shared_ptr<kelvra::verifier::HeaderVerifier>) override {}
    void setRepairRaf(std::shared_ptr<kelvra::RepairRaf> raf) override { hadRaf = raf != nullptr; }
    void addRangeSource(std::shared_ptr<kelvra::RangeSource>) override { ++sources; }
    void repair(const Range& r) override {
        // repair runs on the dispatch thread while the test reads the list from its own thread;
        // both go through this mutex.
        std::lock_guard l(mutex);
        // Once false it stays false, so a single call from a wrong thread is not covered up by
        // later correct ones. It starts as true and therefore proves something only after at least
        // one repair.
        onDispatchThread = onDispatchThread && dispatch_->isDispatchThread();
        repairedRanges.push_back(r.toString());
    }
    void repaired(const Range&) override {}
    void close() override {}
    std::vector<std::string> repairs() {
        std::lock_guard l(mutex);
        return repairedRanges;
    }
    std::mutex mutex;
    std::vector<std::string> repairedRanges;
    bool onDispatchThread = true;
    bool hadRaf = false;
    std::atomic<int> sources{0};
    std::shared_ptr<KelvraDispatch> dispatch_;
};

// A source that claims another download's dispatch, so the engine refuses it.
class ForeignSource : public kelvra::HttpRangeSource {
public:
    ForeignSource(std::shared_ptr<KelvraContext> context, std::shared_ptr<KelvraDispatch> other)
        : kelvra::HttpRangeSource(platform::URL("http://127.0.0.1:9/x"), std::move(context), {}),
          other_(std::move(other)) {}
    std::shared_ptr<KelvraDispatch> getDispatch() const override { return other_; }
    void close() override {}

private:
    std::shared_ptr<KelvraDispatch> other_;
};

class DownloaderTest : public ::testing::Test {
public:
    void SetUp() override {
        // Two separate dispatches are passed: end events reach the client's listeners on the
        // first, while the downloader and its engine do their own steps on the second. The
        // recorder listens for events whose source is client_.
        downloader_ = DefaultKelvraDownloader::create(context_, clientDispatch_, client_, dispatch_);
        clientDispatch_->addDownloadListener(*client_, recorder_);
    }
    void TearDown() override {
        // The downloader is closed first, while both dispatches still run, as a closed dispatch
        // refuses work. The internal dispatch follows, and the one of the client goes last.
        EXPECT_EQ(clienttest::Bounded::run([&] { downloader_->close(); }, LIMIT), "ok");
        dispatch_->close();
        clientDispatch_->close();
    }
    // Opens the same file in the temporary directory anew on each call, so a second download
    // attempt does not depend on the object given to the first.
    std::shared_ptr<kelvra::verifier::PrivilegedReaderRaf> dataFile() {
        return std::make_shared<kelvra::verifier::PrivilegedReaderRaf>(
            std::make_shared<io::FileRaf>(dir_ / "data", "rw"));
    }
    std::shared_ptr<event::DownloadEvent> engineEvent(std::exception_ptr e = nullptr) {
        return std::make_shared<event::DownloadEvent>(downloader_->getEngine(), std::nullopt, nullptr, e);
    }

    // Declared first and so destroyed last, after the downloader and whatever it still holds open
    // in this directory.
    testsupport::TempDir dir_{"downloader"};
    std::shared_ptr<KelvraContext> context_ = std::make_shared<KelvraContext>();
    std::shared_ptr<KelvraDispatch> clientDispatch_ = std::make_shared<KelvraDispatch>();
    std::shared_ptr<KelvraDispatch> dispatch_ = std::make_shared<KelvraDispatch>();
    std::shared_ptr<Client> client_ = std::make_shared<Client>();
    std::shared_ptr<EndRecorder> recorder_ = std::make_shared<EndRecorder>();
    std::shared_ptr<DefaultKelvraDownloader> downloader_;
};

TEST_F(DownloaderTest, DownloadRefusesMissingVerifiersAndStartsNothing) {
    EXPECT_THROW(
        {
            try {
                downloader_->download(dataFile());
            } catch (const platform::IllegalStateException& e) {
                // Checks the message and then throws again, since EXPECT_THROW around it has to
                // see the exception to check its type.
                EXPECT_STREQ(e.what(), "HeaderVerifier isn't set");
                throw;
            }
        },
        platform::IllegalStateException);
    // A known size of 1000 gets past the first check and runs into the second, as a known size
    // requires a content verifier. With -1 a start without one is accepted, which later tests rely
    // on.
    downloader_->setHeaderVerifier(std::make_shared<FakeHeaderVerifier>(1000));
    try {
        downloader_->download(dataFile());
        ADD_FAILURE() << "no error";
    } catch (const platform::IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "ContentVerifier must be set when HeaderVerifier has known file size.");
    }
    // The checks run before the first step is posted, so neither the downloader nor the engine has
    // left its initial state and the caller may still set what was missing.
    EXPECT_EQ(downloader_->getState(), DefaultKelvraDownloader::VIRGIN);
    EXPECT_EQ(downloader_->getEngine()->getState(), kelvra::DownloadEngine::VIRGIN);
}

TEST_F(DownloaderTest, AFailedStepFailsTheCallerInsteadOfBeingLost) {
    // A source the engine refuses: the refusal reaches addSource's caller.
    auto other = std::make_shared<KelvraDispatch>();
    auto foreign = std::make_shared<ForeignSource>(context_, other);
    // Bounded::run returns the message of the exception, or "ok". Comparing with the engine's
    // message thus shows that an error raised in a posted step crosses over to the calling thread.
    EXPECT_EQ(clienttest::Bounded::run([&] { downloader_->addSource(foreign); }, LIMIT),
              "Incompatible RangeSource, uses different dispatch.");
    other->close();

    // Without a goal the engine cannot start: the GoStep fails on the
    // dispatch thread and the start fails with it, rather than returning as
    // if the download ran.
    downloader_->setHeaderVerifier(std::make_shared<FakeHeaderVerifier>(-1));
    // The size is unknown, so the missing content verifier is no obstacle here. What fails is the
    // missing goal, and "goal" is the whole message of that exception.
    EXPECT_EQ(clienttest::Bounded::run([&] { downloader_->download(dataFile()); }, LIMIT), "goal");
    EXPECT_EQ(downloader_->getEngine()->getState(), kelvra::DownloadEngine::VIRGIN);
}

TEST_F(DownloaderTest, OnlyTheFirstEndIsRelayedAndOnlyTheVerifierCompletes) {
    struct Case {
        const char* name;
        // Takes the fixture as an argument because the downloader is replaced for each row;
        // t.downloader_ is looked up when the function runs, not when the table is built.
        std::function<void(DownloaderTest&)> fire;
        std::string expected;  // relayed operation, empty for none
        std::string error;
    };
    auto verifierError = std::make_exception_ptr(platform::IOException("verifier gave up"));
    auto engineError = std::make_exception_ptr(platform::IOException("engine gave up"));
    // A canceled verification is relayed as downloadFailed, not as downloadCanceled, whereas a
    // canceled engine keeps its own operation. The completion of the engine alone means that the
    // bytes are there, not that they are verified, so it relays nothing.
    const std::vector<Case> cases = {
        {"engine completion alone", [](DownloaderTest& t) { t.downloader_->downloadCompleted(*t.engineEvent()); }, "", ""},
        {"verifier canceled", [&](DownloaderTest& t) {
             t.downloader_->verificationCanceled(event::VerificationEvent(t.client_, verifierError));
         }, "downloadFailed", "verifier gave up"},
        {"engine failed", [&](DownloaderTest& t) { t.downloader_->downloadFailed(*t.engineEvent(engineError)); },
         "downloadFailed", "engine gave up"},
        {"engine canceled", [&](DownloaderTest& t) { t.downloader_->downloadCanceled(*t.engineEvent(engineError)); },
         "downloadCanceled", "engine gave up"},
        {"verifier completed", [](DownloaderTest& t) {
             t.downloader_->verificationCompleted(event::VerificationEvent(t.client_));
         }, "downloadCompleted", "<none>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Closes the objects of the previous row, or those of the initial SetUp. New dispatches
        // have to be in place before SetUp runs, as it hands them to the new downloader. The
        // framework's own TearDown then closes the objects of the last row.
        TearDown();
        clientDispatch_ = std::make_shared<KelvraDispatch>();
        dispatch_ = std::make_shared<KelvraDispatch>();
        recorder_ = std::make_shared<EndRecorder>();
        SetUp();
        c.fire(*this);
        // A later end of any kind changes nothing.
        downloader_->verificationCompleted(event::VerificationEvent(client_));
        // For the first row the completion just above is the one that counts, and this failure is
        // the late end. In the other rows both arrive after the end and must leave no trace.
        downloader_->downloadFailed(*engineEvent(engineError));
        // Drain the client dispatch.
        clientDispatch_->invokeAndWait([] {});
        const auto ends = recorder_->ends();
        if (c.expected.empty()) {
            // The engine's own completion left the state open: the verifier's
            // completion that followed is the one end.
            ASSERT_EQ(ends.size(), 1u);
            EXPECT_EQ(ends[0].operation, "downloadCompleted");
        } else {
            ASSERT_EQ(ends.size(), 1u);
            EXPECT_EQ(ends[0].operation, c.expected);
            EXPECT_EQ(messageOf(ends[0].error), c.error);
        }
        // Holds for the first row too, but there it is the verifier's completion after fire that
        // closed the download.
        EXPECT_EQ(downloader_->getState(), DefaultKelvraDownloader::DONE);
    }
}

TEST_F(DownloaderTest, CorruptedRangesWaitForTheSizeAndAreRepairedOnTheDispatchThread) {
    auto hv = std::make_shared<FakeHeaderVerifier>(-1);
    downloader_->setHeaderVerifier(hv);
    downloader_->setContentVerifier(std::make_shared<kelvra::verifier::NopVerifier>());
    std::shared_ptr<FakeRepairEngine> repair;
    // The factory is merely stored here. It runs when the first repair is due, which is why repair
    // is still null after the ranges have been reported.
    downloader_->setRepairEngineFactory([&](const std::shared_ptr<KelvraContext>&,
                                            const std::shared_ptr<KelvraDispatch>& d) {
        repair = std::make_shared<FakeRepairEngine>(d);
        return repair;
    });
    {
        platform::Synchronized sync(downloader_->getDownloadManager()->getLock());
        downloader_->getDownloadManager()->setGoal(RangeSet(Range(int64_t{0}, true)));
    }
    ASSERT_EQ(clienttest::Bounded::run([&] { downloader_->download(dataFile()); }, LIMIT), "ok");
    // While the size is unknown the ranges are only recorded.
    downloader_->bytesCorrupted(event::VerificationEvent(client_, Range(20, 29)));
    downloader_->bytesCorrupted(event::VerificationEvent(client_, Range(0, 9)));
    // The ranges were reported as 20-29 and then 0-9. They are kept as a set, so the replay below
    // goes by position and not by order of arrival.
    EXPECT_EQ(downloader_->getCorrupted().toString(), RangeSet(Range(0, 9)).union_(RangeSet(Range(20, 29))).toString());
    EXPECT_EQ(repair, nullptr);

    // The manager learns the size on the internal dispatch thread; the replay
    // runs there at once rather than waiting for itself.
    hv->size_ = 100;
    ASSERT_EQ(clienttest::Bounded::run([&] {
                  // Runs on the internal dispatch thread on purpose. If the replay posted a step
                  // to this same thread and waited for it, the thread would wait for itself, and
                  // the limit turns that into a failure.
                  dispatch_->invokeAndWait([&] { downloader_->getDownloadManager()->setFileSize(100); });
                  // An empty step behind the first one, so that work which setFileSize may have
                  // queued is finished before the checks.
                  dispatch_->invokeAndWait([] {});
              }, LIMIT),
              "ok");
    ASSERT_NE(repair, nullptr);
    EXPECT_EQ(repair->repairs(), (std::vector<std::string>{Range(0, 9).toString(), Range(20, 29).toString()}));
    EXPECT_TRUE(repair->onDispatchThread);
    EXPECT_TRUE(repair->hadRaf);
    // Replayed ranges leave the record; otherwise they would be repaired a second time.
    EXPECT_TRUE(downloader_->getCorrupted().isEmpty());

    // From now on a corrupted range goes straight to the repair engine.
    ASSERT_EQ(clienttest::Bounded::run([&] {
                  // No wait follows before the count is read, so bytesCorrupted must not return
                  // until the repair engine has been given the range.
                  downloader_->bytesCorrupted(event::VerificationEvent(client_, Range(40, 49)));
              }, LIMIT),
              "ok");
    EXPECT_EQ(repair->repairs().size(), 3u);
}

// A start whose wait for its first step is interrupted fails, and the step
// never runs: the engine has not taken the verifier, so the start can be
// made again.
TEST_F(DownloaderTest, AnInterruptedStartFailsAndItsStepNeverRuns) {
    downloader_->setHeaderVerifier(std::make_shared<FakeHeaderVerifier>(-1));
    {
        platform::Synchronized sync(downloader_->getDownloadManager()->getLock());
        downloader_->getDownloadManager()->setGoal(RangeSet(Range(int64_t{0}, true)));
    }
    // The internal dispatch is busy until the wait has been interrupted, so
    // the step cannot have begun by then.
    auto gate = std::make_shared<std::promise<void>>();
    // A shared future can be copied, and so can the step that captures it.
    auto gated = gate->get_future().share();
    dispatch_->invokeLater([gated] { gated.wait(); });
    const std::string outcome = clienttest::Bounded::run(
        [&] {
            // Has to run inside the lambda, since it marks the current thread and download must
            // wait on that same thread. The mark is set before the wait starts, so the wait ends
            // as interrupted even though the step is still queued behind the blocked one.
            platform::ThreadState::current()->interrupt();
            downloader_->download(dataFile());
        },
        LIMIT);
    // Released before the first check, so the dispatch thread is free again whatever the outcome
    // was; TearDown needs it.
    gate->set_value();
    EXPECT_EQ(outcome, "setVerifier() interrupted");
    // By the time this empty step has run, a start step left in the queue would have run as well.
    // Without the wait, the two state checks could pass too early.
    dispatch_->invokeAndWait([] {});
    EXPECT_EQ(downloader_->getState(), DefaultKelvraDownloader::VIRGIN);
    EXPECT_EQ(downloader_->getEngine()->getState(), kelvra::DownloadEngine::VIRGIN);

    // The same downloader and the same header verifier are used again, which works because the
    // failed start left both states as they were.
    EXPECT_EQ(clienttest::Bounded::run([&] { downloader_->download(dataFile()); }, LIMIT), "ok");
    // At least STARTED, not exactly: the engine may already have moved on when its state is read.
    EXPECT_GE(downloader_->getEngine()->getState(), kelvra::DownloadEngine::STARTED);
}

}  // namespace
