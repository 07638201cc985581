// Broken and hostile sources at the level of a whole download: a good origin
// with one misbehaving mirror still gives the exact file, the misbehaving one
// alone fails with a message that says what it did, and closing the client in
// any phase makes the waiting finishDownload fail with "Download canceled".
// Every wait is bounded, so that a wedged download fails its case rather than
// hanging the run.

#include "ClientTestSupport.h"
#include "kelvra/KelvraClient.h"
#include "kelvra/KelvraContext.h"
#include "kelvra/event/ConnectAdapter.h"
#include "kelvra/event/ConnectEvent.h"
#include "kelvra/event/DownloadAdapter.h"
#include "kelvra/event/DownloadEvent.h"
#include "kelvra/verifier/NopVerifier.h"
#include "kelvra/verifier/SimpleHeaderVerifier.h"
#include "platform/HttpURLConnection.h"
#include "platform/InputStream.h"
#include "platform/Monitor.h"
#include "platform/URL.h"
#include "support/TestOrigin.h"
#include "util/Range.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using clienttest::Bounded;
using kelvra::KelvraClient;
using kelvra::KelvraContext;
using testsupport::Misbehaviour;
using testsupport::OriginResource;
using testsupport::TestOrigin;

namespace {

using Millis = std::chrono::milliseconds;

// The time-outs of these downloads: a source that stops answering is found
// out within them, so no case waits longer than a few of them.
constexpr int32_t READ_TIMEOUT_MS = 2000;
constexpr const char* STALL_TIME_MS = "2000";
// finishDownload, close: far beyond what any case needs with the time-outs above.
constexpr Millis LIMIT{20000};

std::string sha256(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
    std::string hex;
    char buf[3];
    for (unsigned int i = 0; i < len; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", digest[i]);
        hex += buf;
    }
    return hex;
}

// Reads a stream to its end on a thread of its own.
class Reader {
public:
    explicit Reader(std::shared_ptr<platform::InputStream> in) : in_(std::move(in)) {
        thread_ = std::thread([this] { run(); });
    }
    ~Reader() {
        if (thread_.joinable()) thread_.join();
    }
    // False when the reader has not ended within the limit (the client's
    // close ends it then).
    bool join(Millis limit) {
        std::unique_lock l(mutex_);
        if (!cv_.wait_for(l, limit, [this] { return ended_; })) return false;
        l.unlock();
        thread_.join();
        return true;
    }
    std::string bytes() {
        std::lock_guard l(mutex_);
        return bytes_;
    }
    std::string error() {
        std::lock_guard l(mutex_);
        return error_;
    }

private:
    void run() {
        std::vector<uint8_t> buffer(65536);
        std::string error;
        try {
            for (;;) {
                const int32_t n = in_->read(buffer.data(), 0, static_cast<int32_t>(buffer.size()));
                if (n < 0) break;
                std::lock_guard l(mutex_);
                bytes_.append(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(n));
            }
        } catch (const std::exception& e) {
            error = e.what();
        }
        try {
            in_->close();
        } catch (const std::exception&) {
            // The read's outcome is the one that counts.
        }
        std::lock_guard l(mutex_);
        error_ = error;
        ended_ = true;
        cv_.notify_all();
    }
    std::shared_ptr<platform::InputStream> in_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool ended_ = false;
    std::string bytes_;
    std::string error_;
    std::thread thread_;
};

// Counts the connection failures the client reports.
class ConnectFailures : public kelvra::event::ConnectAdapter {
public:
    void connectFailed(const kelvra::event::ConnectEvent&) override {
        std::lock_guard l(mutex_);
        ++count_;
        cv_.notify_all();
    }
    bool waitFor(int n, Millis limit) {
        std::unique_lock l(mutex_);
        return cv_.wait_for(l, limit, [&] { return count_ >= n; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int count_ = 0;
};

struct Result {
    std::string outcome;  // of finishDownload: "ok", "timeout" or its error
    std::string bytes;
    std::string readError;
    int64_t millis = 0;
};

class HostileSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedReadTimeout_ = platform::HttpURLConnection::getDefaultReadTimeout();
        platform::HttpURLConnection::setDefaultReadTimeout(READ_TIMEOUT_MS);
        content_.resize(4 * 1024 * 1024);
        uint32_t x = 2463534242u;
        for (char& c : content_) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<char>(x);
        }
        good_.putContent("/file", content_);
    }
    void TearDown() override {
        for (auto& c : clients_) {
            if (c->isClosed()) continue;
            EXPECT_EQ(Bounded::run([c] { c->close(); }, LIMIT), "ok");
        }
        good_.stop();
        bad_.stop();
        platform::HttpURLConnection::setDefaultReadTimeout(savedReadTimeout_);
    }

    std::shared_ptr<KelvraClient> newClient(const std::string& authority) {
        auto client = KelvraClient::getInstance();
        clients_.push_back(client);
        client->setProperty(KelvraContext::DOWNLOAD_STALL_TIME, STALL_TIME_MS);
        client->setProperty(KelvraContext::CONNECT_STALL_TIME, STALL_TIME_MS);
        const auto size = static_cast<int64_t>(content_.size());
        client->setHeaderVerifier(
            std::make_shared<kelvra::verifier::SimpleHeaderVerifier>(platform::URL(authority), size));
        client->setContentVerifier(std::make_shared<kelvra::verifier::NopVerifier>(size));
        client->setProperty(KelvraContext::SCHEDULE_NON_AUTHORITATIVE_SOURCES, "true");
        return client;
    }

    // Downloads the whole file from the sources; the first is the authority.
    Result download(const std::vector<std::string>& urls) {
        auto client = newClient(urls.front());
        for (const auto& u : urls) client->addSource(platform::URL(u));
        const auto start = std::chrono::steady_clock::now();
        Reader reader(client->openStream());
        Result r;
        r.outcome = Bounded::run([client] { client->finishDownload(); }, LIMIT);
        r.millis =
            std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - start).count();
        if (!reader.join(r.outcome == "timeout" ? Millis(0) : LIMIT)) {
            // A wedged download: the close ends the reader, so the case
            // fails rather than hangs.
            ADD_FAILURE() << "the reader did not end";
            EXPECT_EQ(Bounded::run([client] { client->close(); }, LIMIT), "ok");
            if (!reader.join(LIMIT)) std::abort();
        }
        r.bytes = reader.bytes();
        r.readError = reader.error();
        return r;
    }

    void misbehave(Misbehaviour m) {
        OriginResource res = OriginResource::of(content_);
        res.misbehaviour = m;
        bad_.put("/file", res);
    }

    int rangedGets(const TestOrigin& origin) {
        int n = 0;
        for (const auto& r : origin.requests())
            if (r.method == "GET" && r.header("Range")) {
                ++n;
            }
        return n;
    }

    int32_t savedReadTimeout_ = 0;
    std::string content_;
    TestOrigin good_{[] {
        TestOrigin::Options o;
        o.address = "127.0.0.1";
        return o;
    }()};
    TestOrigin bad_{[] {
        TestOrigin::Options o;
        o.address = "127.0.0.2";
        return o;
    }()};
    std::vector<std::shared_ptr<KelvraClient>> clients_;
};

struct BadMirror {
    const char* name;
    Misbehaviour mode;
    const char* alone;  // a part of the failure when it is the only source
};

const std::vector<BadMirror> BAD_MIRRORS = {
    {"IgnoresRangeChunked", Misbehaviour::IgnoreRangeChunked, "without a length"},
    {"IgnoresRangeUntilClose", Misbehaviour::IgnoreRangeUntilClose, "without a length"},
    {"WrongLength", Misbehaviour::WrongLength, "200 with a Content-Length of 4198400 for a file of 4194304 bytes"},
    {"HugeChunk", Misbehaviour::HugeChunk, "without a length"},
    {"EncodedRange", Misbehaviour::EncodedRange, "encoded (Content-Encoding: gzip)"},
};

void PrintTo(const BadMirror& c, std::ostream* os) { *os << c.name; }

class WithABadMirror : public HostileSourceTest, public ::testing::WithParamInterface<BadMirror> {};

TEST_P(WithABadMirror, TheGoodOriginStillGivesTheExactFile) {
    const BadMirror& c = GetParam();
    misbehave(c.mode);
    // Held to a rate so that the two times compare a real transfer, not
    // the set-up of a few loopback requests.
    good_.setConnectionRate(8 * 1024 * 1024);
    const Result alone = download({good_.url("/file")});
    ASSERT_EQ(alone.outcome, "ok");
    const Result r = download({good_.url("/file"), bad_.url("/file")});
    std::printf("[ timing   ] good origin alone %lld ms, with the %s mirror %lld ms\n",
                static_cast<long long>(alone.millis), c.name, static_cast<long long>(r.millis));
    ASSERT_EQ(r.outcome, "ok");
    EXPECT_EQ(r.readError, "");
    ASSERT_EQ(r.bytes.size(), content_.size());
    EXPECT_EQ(sha256(r.bytes), sha256(content_));
    // The time bound by construction: the bad answer gives the mirror up at
    // its headers, so it costs one request whose bytes go back to the good
    // origin, and nothing waits for a time-out.
    EXPECT_EQ(rangedGets(bad_), 1);
}

TEST_P(WithABadMirror, AloneItFailsAndSaysWhatItDid) {
    const BadMirror& c = GetParam();
    misbehave(c.mode);
    const Result r = download({bad_.url("/file")});
    ASSERT_NE(r.outcome, "timeout");
    EXPECT_NE(r.outcome, "ok");
    EXPECT_NE(r.outcome.find("All sources failed. Possible causes : "), std::string::npos) << r.outcome;
    EXPECT_NE(r.outcome.find(c.alone), std::string::npos) << r.outcome;
    EXPECT_EQ(r.readError, r.outcome);
    // Given up at its first answer, not after retries or a time-out.
    EXPECT_EQ(rangedGets(bad_), 1);
}

INSTANTIATE_TEST_SUITE_P(HostileSourceTest, WithABadMirror, ::testing::ValuesIn(BAD_MIRRORS),
                         [](const ::testing::TestParamInfo<BadMirror>& info) { return info.param.name; });

// A body that ends before its Content-Length (the source closes the
// connection early) fails the request, not fatally: the source is retried
// and given up after its retries, with a failure that says the body was cut
// short.
TEST_F(HostileSourceTest, ABodyCutShortIsRetriedAndNamed) {
    OriginResource res = OriginResource::of(content_);
    res.faults.closeAfterBytes = 1000;
    bad_.put("/file", res);
    auto client = newClient(bad_.url("/file"));
    client->setProperty(KelvraContext::RETRY_INTERVAL, "50");
    client->addSource(platform::URL(bad_.url("/file")));
    Reader reader(client->openStream());
    const std::string outcome = Bounded::run([client] { client->finishDownload(); }, LIMIT);
    ASSERT_NE(outcome, "timeout");
    EXPECT_NE(outcome.find("All sources failed. Possible causes : "), std::string::npos) << outcome;
    EXPECT_NE(outcome.find("transfer closed with"), std::string::npos) << outcome;
    EXPECT_EQ(outcome.find("unsolicited"), std::string::npos) << outcome;
    ASSERT_TRUE(reader.join(LIMIT));
    // Given up after its retries (four counted failures with the defaults).
    EXPECT_EQ(rangedGets(bad_), KelvraContext::DEFAULT_MAX_RETRIES + 1);
}

// Closing the client while finishDownload waits: in every phase of a
// source's request the waiter fails with "Download canceled", never returns
// as if the download had completed.
enum class Phase { Connecting, RetryWait, MidBody };

struct ClosePhase {
    const char* name;
    Phase phase;
    int runs;
};

// Counts the bytes the client reports as received.
class Progress : public kelvra::event::DownloadAdapter {
public:
    void bytesReceived(const kelvra::event::DownloadEvent&) override {
        std::lock_guard l(mutex_);
        ++count_;
        cv_.notify_all();
    }
    bool waitForAny(Millis limit) {
        std::unique_lock l(mutex_);
        return cv_.wait_for(l, limit, [&] { return count_ > 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int count_ = 0;
};

// A loopback port that refuses connections: bound, never listening.
class RefusingPort {
public:
    RefusingPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        socklen_t len = sizeof a;
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) port_ = ntohs(a.sin_port);
    }
    ~RefusingPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

void PrintTo(const ClosePhase& c, std::ostream* os) { *os << c.name; }

class ClosingInEveryPhase : public HostileSourceTest, public ::testing::WithParamInterface<ClosePhase> {};

TEST_P(ClosingInEveryPhase, FinishDownloadFailsWithDownloadCanceled) {
    const ClosePhase& c = GetParam();
    RefusingPort refusing;
    ASSERT_NE(refusing.port(), 0);
    OriginResource res = OriginResource::of(content_);
    if (c.phase == Phase::Connecting) res.faults.delayBeforeHeaders = Millis(60000);
    if (c.phase == Phase::MidBody) res.faults.stallAfterBytes = 100000;
    good_.put("/slow", res);
    const std::string url = c.phase == Phase::RetryWait
                                ? "http://127.0.0.1:" + std::to_string(refusing.port()) + "/file"
                                : good_.url("/slow");
    std::map<std::string, int> outcomes;
    for (int run = 0; run < c.runs; ++run) {
        auto client = newClient(url);
        // The retry wait lasts far beyond the run; the close has to end it.
        client->setProperty(KelvraContext::RETRY_INTERVAL, "600000");
        auto failures = std::make_shared<ConnectFailures>();
        auto progress = std::make_shared<Progress>();
        client->addConnectListener(failures);
        client->addDownloadListener(progress);
        good_.clearLog();
        client->addSource(platform::URL(url));
        client->schedule(util::Range(int64_t{0}, true));
        client->downloadOnDemand();

        // The waiter holds the client's lock until its wait gives it up, so
        // the close, which needs that lock, comes only once it waits. Its
        // state is shared, as the bounded call may outlive this run.
        struct WaiterState {
            std::mutex m;
            std::condition_variable cv;
            bool locked = false;
            std::string outcome;
        };
        auto state = std::make_shared<WaiterState>();
        std::thread waiter([client, state] {
            std::string o = Bounded::run(
                [client, state] {
                    platform::Synchronized sync(client->getLock());
                    {
                        std::lock_guard l(state->m);
                        state->locked = true;
                    }
                    state->cv.notify_all();
                    client->finishDownload();
                },
                LIMIT);
            std::lock_guard l(state->m);
            state->outcome = o;
        });
        // A failed assertion leaves the run early: the close ends the wait
        // (the call is bounded in any case), and the waiter is joined rather
        // than left to abort the program.
        struct JoinWaiter {
            std::thread& waiter;
            std::shared_ptr<KelvraClient> client;
            ~JoinWaiter() {
                if (!waiter.joinable()) return;
                if (!client->isClosed()) {
                    EXPECT_EQ(Bounded::run([c = client] { c->close(); }, LIMIT), "ok");
                }
                waiter.join();
            }
        } joinWaiter{waiter, client};
        {
            std::unique_lock l(state->m);
            ASSERT_TRUE(state->cv.wait_for(l, LIMIT, [&] { return state->locked; }));
        }
        switch (c.phase) {
            case Phase::Connecting:
                ASSERT_TRUE(good_.waitForRequests(1, LIMIT));
                break;
            case Phase::RetryWait:
                // The source has heard of its failure before the client does.
                ASSERT_TRUE(failures->waitFor(1, LIMIT));
                break;
            case Phase::MidBody:
                ASSERT_TRUE(progress->waitForAny(LIMIT));
                break;
        }
        EXPECT_EQ(Bounded::run([client] { client->close(); }, LIMIT), "ok");
        waiter.join();
        std::string outcome;
        {
            std::lock_guard l(state->m);
            outcome = state->outcome;
        }
        ++outcomes[outcome];
        EXPECT_EQ(outcome, "Download canceled") << "run " << run;
        if (outcome != "Download canceled") break;
    }
    for (const auto& [o, n] : outcomes) std::printf("[ outcome  ] %s: %d of %d runs\n", o.c_str(), n, c.runs);
}

INSTANTIATE_TEST_SUITE_P(HostileSourceTest, ClosingInEveryPhase,
                         ::testing::Values(ClosePhase{"Connecting", Phase::Connecting, 20},
                                           ClosePhase{"DuringARetryWait", Phase::RetryWait, 100},
                                           ClosePhase{"MidBody", Phase::MidBody, 20}),
                         [](const ::testing::TestParamInfo<ClosePhase>& info) { return info.param.name; });

}  // namespace
