// The download client against real sources and test origins: a file served
// by three origins arrives byte-exact through a reader that takes the bytes
// while the download runs; close() in the middle cancels and fails blocked
// readers; a download whose every source answers 404 fails; and the state
// rules and refusals of the client.

#include "ClientTestSupport.h"
#include "io/PrivilegedReaderCommittableRaf.h"
#include "kelvra/DefaultKelvraDownloader.h"
#include "kelvra/DownloadEngine.h"
#include "kelvra/KelvraClient.h"
#include "kelvra/KelvraContext.h"
#include "kelvra/KelvraDispatch.h"
#include "kelvra/event/ConnectEvent.h"
#include "kelvra/event/DownloadEvent.h"
#include "kelvra/verifier/NopVerifier.h"
#include "kelvra/verifier/SimpleHeaderVerifier.h"
#include "net/EndToEndHeaders.h"
#include "platform/Monitor.h"
#include "platform/Exception.h"
#include "platform/InputStream.h"
#include "platform/URL.h"
#include "support/TestOrigin.h"
#include "util/NameableTimer.h"
#include "util/Range.h"
#include "util/RangeSet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using kelvra::KelvraClient;
using kelvra::KelvraContext;
using clienttest::Bounded;
using clienttest::EndRecorder;
using clienttest::messageOf;

namespace {

constexpr auto LIMIT = std::chrono::seconds(20);

// Reads a stream to its end on a thread of its own, noting how many reads
// returned while the client had not completed yet.
class Reader {
public:
    Reader(std::shared_ptr<platform::InputStream> in, std::shared_ptr<KelvraClient> client)
        : in_(std::move(in)), client_(std::move(client)) {
        thread_ = std::thread([this] { run(); });
    }
    ~Reader() {
        if (thread_.joinable()) thread_.join();
    }
    void join() { thread_.join(); }
    std::string bytes() {
        std::lock_guard l(mutex_);
        return bytes_;
    }
    size_t size() {
        std::lock_guard l(mutex_);
        return bytes_.size();
    }
    std::string error() {
        std::lock_guard l(mutex_);
        return error_;
    }
    int readsWhileRunning() const { return readsWhileRunning_.load(); }

private:
    void run() {
        std::vector<uint8_t> buffer(16384);
        try {
            for (;;) {
                const int32_t n = in_->read(buffer.data(), 0, static_cast<int32_t>(buffer.size()));
                if (n < 0) break;
                if (client_->getState() == KelvraClient::STARTED) ++readsWhileRunning_;
                std::lock_guard l(mutex_);
                bytes_.append(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(n));
            }
            in_->close();
        } catch (const std::exception& e) {
            {
                std::lock_guard l(mutex_);
                error_ = e.what();
            }
            try {
                in_->close();
            } catch (const std::exception&) {
                // The reader's error is the one that counts.
            }
        }
    }
    std::shared_ptr<platform::InputStream> in_;
    std::shared_ptr<KelvraClient> client_;
    std::mutex mutex_;
    std::string bytes_;
    std::string error_;
    std::atomic<int> readsWhileRunning_{0};
    std::thread thread_;
};

class KelvraClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        content_.resize(1200000);
        for (size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>((i * 131 + i / 7919) % 253);
        for (auto& o : origins_) {
            o->putContent("/file", content_);
            o->setConnectionRate(1500000);
        }
        client_ = KelvraClient::getInstance();
        client_->addDownloadListener(ends_);
    }
    void TearDown() override {
        if (!client_->isClosed()) {
            EXPECT_EQ(Bounded::run([&] { client_->close(); }, LIMIT), "ok");
        }
        for (auto& o : origins_) o->stop();
    }
    std::vector<std::string> urls(const std::string& path) {
        std::vector<std::string> out;
        for (auto& o : origins_) out.push_back(o->url(path));
        return out;
    }

    std::string content_;
    std::vector<std::unique_ptr<testsupport::TestOrigin>> origins_ = [] {
        std::vector<std::unique_ptr<testsupport::TestOrigin>> v;
        for (const char* a : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
            testsupport::TestOrigin::Options options;
            options.address = a;
            v.push_back(std::make_unique<testsupport::TestOrigin>(options));
        }
        return v;
    }();
    std::shared_ptr<KelvraClient> client_;
    std::shared_ptr<EndRecorder> ends_ = std::make_shared<EndRecorder>();
};

TEST_F(KelvraClientTest, ThreeOriginsServeTheFileToAReaderWhileItDownloads) {
    const auto u = urls("/file");
    const int64_t size = static_cast<int64_t>(content_.size());
    // The size is handed over up front so that the mirrors are used from the
    // start; with a known size the content verifier has to be given too.
    client_->setHeaderVerifier(std::make_shared<kelvra::verifier::SimpleHeaderVerifier>(platform::URL(u[0]), size));
    client_->setContentVerifier(std::make_shared<kelvra::verifier::NopVerifier>(size));
    client_->setProperty(KelvraContext::SCHEDULE_NON_AUTHORITATIVE_SOURCES, "true");
    for (const auto& url : u) client_->addSource(platform::URL(url));

    Reader reader(client_->openStream(), client_);
    EXPECT_EQ(client_->getState(), KelvraClient::STARTED);
    util::RangeSet goal;
    ASSERT_EQ(Bounded::run([&] { goal = client_->finishDownload(); }, LIMIT), "ok");
    EXPECT_EQ(goal.toString(), util::RangeSet(util::Range(0, size - 1)).toString());
    reader.join();
    EXPECT_EQ(reader.error(), "");
    ASSERT_EQ(reader.size(), content_.size());
    EXPECT_TRUE(reader.bytes() == content_);
    EXPECT_GT(reader.readsWhileRunning(), 0);
    EXPECT_EQ(client_->getState(), KelvraClient::COMPLETED);
    ASSERT_EQ(ends_->ends().size(), 1u);
    EXPECT_EQ(ends_->ends()[0].operation, "downloadCompleted");

    for (size_t i = 0; i < origins_.size(); ++i) {
        SCOPED_TRACE(u[i]);
        int ranged = 0;
        for (const auto& r : origins_[i]->requests())
            if (r.method == "GET" && r.header("Range")) ++ranged;
        EXPECT_GT(ranged, 0);
    }
    ASSERT_EQ(Bounded::run([&] { client_->close(); }, LIMIT), "ok");
    EXPECT_EQ(client_->getState(), KelvraClient::CLOSED);
}

// A first visit: the size comes with the authority's answer to a request
// for the whole file. The other origins still get their share of it.
TEST_F(KelvraClientTest, OnAFirstVisitTheOtherOriginsShareTheFileOnceItsSizeIsKnown) {
    const auto u = urls("/file");
    client_->setHeaderVerifier(std::make_shared<kelvra::verifier::SimpleHeaderVerifier>(platform::URL(u[0])));
    client_->setProperty(KelvraContext::SCHEDULE_NON_AUTHORITATIVE_SOURCES, "true");
    for (const auto& url : u) client_->addSource(platform::URL(url));

    Reader reader(client_->openStream(), client_);
    util::RangeSet goal;
    ASSERT_EQ(Bounded::run([&] { goal = client_->finishDownload(); }, LIMIT), "ok");
    reader.join();
    EXPECT_EQ(reader.error(), "");
    ASSERT_EQ(reader.size(), content_.size());
    EXPECT_TRUE(reader.bytes() == content_);
    EXPECT_EQ(client_->getState(), KelvraClient::COMPLETED);

    // The authority's first request is for the whole file; the others ask
    // for ranges of it.
    ASSERT_FALSE(origins_[0]->requests().empty());
    EXPECT_FALSE(origins_[0]->requests()[0].header("Range"));
    for (size_t i = 1; i < origins_.size(); ++i) {
        SCOPED_TRACE(u[i]);
        int ranged = 0;
        for (const auto& r : origins_[i]->requests())
            if (r.method == "GET" && r.header("Range")) ++ranged;
        EXPECT_GT(ranged, 0);
    }
}

// A source named twice (a peer answers a discovery query on each socket it
// received it on) is one source; one that differs by its fragment is
// another. The download runs as before.
TEST_F(KelvraClientTest, AUrlAddedTwiceIsOneSource) {
    const auto u = urls("/file");
    client_->setHeaderVerifier(std::make_shared<kelvra::verifier::SimpleHeaderVerifier>(platform::URL(u[0])));
    const auto& engine = client_->getDownloader()->getEngine();
    struct Step {
        std::string url;
        size_t sources;  // after the step
    };
    const std::vector<Step> steps = {
        {u[0], 1}, {u[1], 2}, {u[1], 2}, {u[1] + "#2", 3}, {u[1] + "#2", 3}, {u[0], 3},
    };
    for (const Step& s : steps) {
        client_->addSource(platform::URL(s.url));
        EXPECT_EQ(engine->getRangeSourceCount(), s.sources) << s.url;
    }
    Reader reader(client_->openStream(), client_);
    ASSERT_EQ(Bounded::run([&] { client_->finishDownload(); }, LIMIT), "ok");
    reader.join();
    EXPECT_TRUE(reader.bytes() == content_);
}

TEST_F(KelvraClientTest, CloseMidWayCancelsAndFailsBlockedReaders) {
    for (auto& o : origins_) o->setConnectionRate(100000);
    const auto u = urls("/file");
    client_->setHeaderVerifier(std::make_shared<kelvra::verifier::SimpleHeaderVerifier>(platform::URL(u[0])));
    client_->addSource(platform::URL(u[0]));
    Reader reader(client_->openStream(), client_);
    const auto deadline = std::chrono::steady_clock::now() + LIMIT;
    while (reader.size() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GT(reader.size(), 0u);

    ASSERT_EQ(Bounded::run([&] { client_->close(); }, LIMIT), "ok");
    EXPECT_EQ(client_->getState(), KelvraClient::CLOSED);
    reader.join();
    EXPECT_EQ(reader.error(), "Download canceled");
    EXPECT_LT(reader.size(), content_.size());
    ASSERT_EQ(ends_->ends().size(), 1u);
    EXPECT_EQ(ends_->ends()[0].operation, "downloadCanceled");
}

// With the size unknown only the authority is asked until its headers bring
// the size; once its 404 gives it up, the mirrors could only wait for ever,
// so the download has to fail then as well, whether the mirrors may take part
// yet or not.
struct NotFoundCase {
    const char* name;
    int64_t size;
    const char* scheduleNonAuthoritative;
};

class EverySourceAnswering404 : public KelvraClientTest, public ::testing::WithParamInterface<NotFoundCase> {};

TEST_P(EverySourceAnswering404, FailsTheDownload) {
    const NotFoundCase& c = GetParam();
    const auto u = urls("/missing");
    client_->setHeaderVerifier(std::make_shared<kelvra::verifier::SimpleHeaderVerifier>(platform::URL(u[0]), c.size));
    // A known size needs its content verifier; an unknown one gets a default.
    if (c.size >= 0) client_->setContentVerifier(std::make_shared<kelvra::verifier::NopVerifier>(c.size));
    client_->setProperty(KelvraContext::SCHEDULE_NON_AUTHORITATIVE_SOURCES, c.scheduleNonAuthoritative);
    for (const auto& url : u) client_->addSource(platform::URL(url));
    client_->schedule(util::Range(int64_t{0}, true));
    client_->downloadOnDemand();
    // The call holds the client, so that a hang fails the case and leaves
    // nothing dangling behind.
    const std::string outcome =
        Bounded::run([client = client_] { client->finishDownload(); }, std::chrono::seconds(10));
    ASSERT_NE(outcome, "timeout");
    EXPECT_EQ(outcome.rfind("All sources failed. Possible causes : ", 0), 0u) << outcome;
    EXPECT_EQ(client_->getState(), KelvraClient::FAILED);
    ASSERT_EQ(ends_->ends().size(), 1u);
    EXPECT_EQ(ends_->ends()[0].operation, "downloadFailed");
}

INSTANTIATE_TEST_SUITE_P(KelvraClientTest, EverySourceAnswering404,
                         ::testing::Values(NotFoundCase{"SizeKnownMirrorsAskedAtOnce", 1000, "true"},
                                           NotFoundCase{"SizeUnknownMirrorsMayTakePart", -1, "true"},
                                           NotFoundCase{"SizeUnknownMirrorsWaitForTheAuthority", -1, "false"}),
                         [](const ::testing::TestParamInfo<NotFoundCase>& info) { return info.param.name; });

TEST_F(KelvraClientTest, RefusalsAndStateRules) {
    auto raised = [](const std::function<void()>& call) {
        try {
            call();
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string("ok");
    };
    EXPECT_EQ(raised([&] { client_->finishDownload(); }), "There is no download in progress");
    EXPECT_EQ(raised([&] { client_->downloadOnDemand(); }), "HeaderVerifier must be set.");
    EXPECT_EQ(client_->getState(), KelvraClient::NOT_STARTED);
    // On the client dispatch's thread close and finishDownload refuse at
    // once, close(true) included: its wait for readers could never end there.
    std::string onDispatch, finishOnDispatch;
    client_->getClientDispatch()->invokeAndWait([&] {
        onDispatch = raised([&] { client_->close(true); });
    });
    EXPECT_EQ(onDispatch, "close() cannot be from the event dispatch thread");
    // A never-started client closes without waiting.
    EXPECT_EQ(Bounded::run([&] { client_->close(); }, LIMIT), "ok");
    EXPECT_EQ(client_->getState(), KelvraClient::CLOSED);
    EXPECT_EQ(raised([&] { client_->close(); }), "Already closed");
    EXPECT_EQ(raised([&] { client_->finishDownload(); }), "There is no download in progress");
    (void)finishOnDispatch;
}

TEST_F(KelvraClientTest, OnDemandReadersFetchWhatTheyRead) {
    const auto u = urls("/file");
    const int64_t size = static_cast<int64_t>(content_.size());
    client_->setHeaderVerifier(std::make_shared<kelvra::verifier::SimpleHeaderVerifier>(platform::URL(u[0]), size));
    client_->setContentVerifier(std::make_shared<kelvra::verifier::NopVerifier>(size));
    client_->setProperty(KelvraContext::ON_DEMAND, "true");
    client_->addSource(platform::URL(u[0]));
    auto in = client_->openStream();
    EXPECT_EQ(client_->getState(), KelvraClient::STARTED);
    std::string head(5000, '\0');
    ASSERT_EQ(Bounded::run([&] {
                  int32_t got = 0;
                  while (got < 5000) {
                      const int32_t n = in->read(reinterpret_cast<uint8_t*>(head.data()), got, 5000 - got);
                      if (n < 0) throw platform::EOFException("end");
                      got += n;
                  }
              }, LIMIT),
              "ok");
    EXPECT_TRUE(head == content_.substr(0, 5000));
    // Only what was read was asked for: the download cannot complete.
    EXPECT_EQ(client_->getState(), KelvraClient::STARTED);

    // close(true) waits for the open stream; it ends once the reader closes it.
    std::atomic<bool> closed{false};
    std::string closeOutcome = "ok";
    std::thread closer([&] {
        try {
            client_->close(true);
        } catch (const std::exception& e) {
            closeOutcome = e.what();
        }
        closed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(closed.load());
    in->close();
    closer.join();
    EXPECT_EQ(closeOutcome, "ok");
    EXPECT_EQ(client_->getState(), KelvraClient::CLOSED);
    ASSERT_EQ(ends_->ends().size(), 1u);
    EXPECT_EQ(ends_->ends()[0].operation, "downloadCanceled");
}

TEST_F(KelvraClientTest, TheEndEventDecidesTheErrorOfWaitersAndReaders) {
    struct Case {
        const char* name;
        bool canceled;
        std::exception_ptr error;
        int32_t state;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"failed, no error", false, nullptr, KelvraClient::FAILED, "Download failed"},
        {"failed, not an I/O error", false, std::make_exception_ptr(std::runtime_error("odd")), KelvraClient::FAILED,
         "Download failed"},
        {"failed, I/O error", false, std::make_exception_ptr(platform::IOException("disk full")), KelvraClient::FAILED,
         "disk full"},
        {"canceled, no error", true, nullptr, KelvraClient::CANCELED, "Download canceled"},
    };
    for (auto& o : origins_) o->setConnectionRate(20000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = KelvraClient::getInstance();
        client->setHeaderVerifier(
            std::make_shared<kelvra::verifier::SimpleHeaderVerifier>(platform::URL(origins_[0]->url("/file"))));
        client->addSource(platform::URL(origins_[0]->url("/file")));
        Reader reader(client->openStream(), client);
        auto e = std::make_shared<kelvra::event::DownloadEvent>(client, std::nullopt, nullptr, c.error);
        if (c.canceled) {
            client->getClientDispatch()->fireDownloadCanceled(e);
        } else {
            client->getClientDispatch()->fireDownloadFailed(e);
        }
        EXPECT_EQ(Bounded::run([&] { client->finishDownload(); }, LIMIT), c.message);
        EXPECT_EQ(client->getState(), c.state);
        reader.join();
        EXPECT_EQ(reader.error(), c.message);
        EXPECT_EQ(Bounded::run([&] { client->close(); }, LIMIT), "ok");
        EXPECT_EQ(client->getState(), KelvraClient::CLOSED);
    }
}

TEST_F(KelvraClientTest, TheFirstAuthoritativeConnectionCommitsThePastTheEnd) {
    struct Case {
        const char* contentRange;
        bool committed;
    };
    const std::vector<Case> cases = {{"bytes 0-99/1000", true}, {"bytes 0-99/*", false}};
    // The real requests never get their headers, so only the test's events count.
    origins_[0]->setHook([](const testsupport::OriginRequest&) {
        auto reply = testsupport::OriginReply::withStatus(503);
        reply.faults.delayBeforeHeaders = std::chrono::milliseconds(60000);
        return std::optional<testsupport::OriginReply>(reply);
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contentRange);
        auto client = KelvraClient::getInstance();
        const platform::URL authority(origins_[0]->url("/file"));
        client->setHeaderVerifier(std::make_shared<kelvra::verifier::SimpleHeaderVerifier>(authority));
        client->addSource(authority);
        client->schedule(util::Range(int64_t{0}, true));
        client->downloadOnDemand();
        auto headers = std::make_shared<net::EndToEndHeaders>(206, std::nullopt, std::nullopt);
        headers->addHeader("Content-Range", c.contentRange);
        // A mirror's connection is not looked at; the authority's first one is.
        client->getClientDispatch()->fireConnected(std::make_shared<kelvra::event::ConnectEvent>(
            client, platform::URL(origins_[1]->url("/file")), headers, int64_t{5}));
        client->getClientDispatch()->fireConnected(
            std::make_shared<kelvra::event::ConnectEvent>(client, authority, headers, int64_t{5}));
        client->getClientDispatch()->invokeAndWait([] {});
        EXPECT_EQ(client->getDataFile()->isCommitted(util::Range(1000, 5000)), c.committed);
        EXPECT_FALSE(client->getDataFile()->isCommitted(util::Range(999, 999)));
        EXPECT_EQ(Bounded::run([&] { client->close(); }, LIMIT), "ok");
    }
    origins_[0]->stop();
}

// The client dispatch's thread never waits for the client's lock: close
// holds that lock while it ends the thread, and a caller may hold it for as
// long as it likes. The authority's first connection commits the end of the
// file while the lock is held elsewhere.
TEST_F(KelvraClientTest, TheClientDispatchThreadNeverWaitsForTheClientsLock) {
    origins_[0]->setHook([](const testsupport::OriginRequest&) {
        auto reply = testsupport::OriginReply::withStatus(503);
        reply.faults.delayBeforeHeaders = std::chrono::milliseconds(60000);
        return std::optional<testsupport::OriginReply>(reply);
    });
    const platform::URL authority(origins_[0]->url("/file"));
    client_->setHeaderVerifier(std::make_shared<kelvra::verifier::SimpleHeaderVerifier>(authority));
    client_->addSource(authority);
    client_->schedule(util::Range(int64_t{0}, true));
    client_->downloadOnDemand();
    auto headers = std::make_shared<net::EndToEndHeaders>(206, std::nullopt, std::nullopt);
    headers->addHeader("Content-Range", "bytes 0-99/1000");
    auto delivered = std::make_shared<std::promise<void>>();
    bool passed;
    {
        platform::Synchronized sync(client_->getLock());
        client_->getClientDispatch()->fireConnected(
            std::make_shared<kelvra::event::ConnectEvent>(client_, authority, headers, int64_t{5}));
        client_->getClientDispatch()->invokeLater([delivered] { delivered->set_value(); });
        passed = delivered->get_future().wait_for(LIMIT) == std::future_status::ready;
    }
    EXPECT_TRUE(passed);
    EXPECT_TRUE(client_->getDataFile()->isCommitted(util::Range(1000, 5000)));
    EXPECT_EQ(Bounded::run([&] { client_->close(); }, LIMIT), "ok");
    origins_[0]->stop();
}

// The client's internal listeners point back to it only weakly: a client
// that its owner drops without closing it is released, not kept alive by
// the listeners its dispatch still holds.
TEST_F(KelvraClientTest, AClientDroppedWithoutCloseIsReleased) {
    auto clientDispatch = std::make_shared<kelvra::KelvraDispatch>();
    auto internalDispatch = std::make_shared<kelvra::KelvraDispatch>();
    auto timer = std::make_shared<util::NameableTimer>("client test timer", true);
    std::weak_ptr<KelvraClient> weak;
    {
        auto client = KelvraClient::create(clientDispatch, internalDispatch, timer);
        weak = client;
        auto ends = std::make_shared<EndRecorder>();
        client->addDownloadListener(ends);
        client->setHeaderVerifier(
            std::make_shared<kelvra::verifier::SimpleHeaderVerifier>(platform::URL(origins_[0]->url("/missing"))));
        client->addSource(platform::URL(origins_[0]->url("/missing")));
        client->schedule(util::Range(int64_t{0}, true));
        client->downloadOnDemand();
        ASSERT_TRUE(ends->waitForEnds(1, LIMIT));
        EXPECT_EQ(ends->ends()[0].operation, "downloadFailed");
        ASSERT_EQ(Bounded::run([&] {
                      while (client->getState() != KelvraClient::FAILED)
                          std::this_thread::sleep_for(std::chrono::milliseconds(1));
                  }, LIMIT),
                  "ok");
        client->removeDownloadListener(ends);
    }
    // The pool task that moved the state may still hold it for a moment.
    EXPECT_EQ(Bounded::run([&] {
                  while (!weak.expired()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }, LIMIT),
              "ok");
    internalDispatch->close();
    clientDispatch->close();
    timer->cancel();
}

}  // namespace
