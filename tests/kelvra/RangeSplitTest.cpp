// Splitting a running request once nothing is left to schedule: the body of
// the request being cut ends at its new end (also when the cut comes before
// the body began, and never before bytes a read already asked for), and the
// scheduler gives the back part of the unreceived bytes of the request that
// would end last to a free source that fetches it sooner, with the
// bookkeeping in step, so that a slow source's long piece is shared out.

#include "EventTestSupport.h"
#include "SchedulerTestSupport.h"
#include "io/FileRaf.h"
#include "kelvra/KelvraContext.h"
#include "kelvra/KelvraDispatch.h"
#include "kelvra/RangeDownloader.h"
#include "kelvra/RangeSnarfer.h"
#include "kelvra/StreamingScheduler.h"
#include "kelvra/event/SnarfEvent.h"
#include "kelvra/event/SnarfListener.h"
#include "kelvra/verifier/HeaderVerifier.h"
#include "net/EndToEndHeaders.h"
#include "net/FilterHttpURLConnection.h"
#include "platform/HttpURLConnection.h"
#include "platform/InputStream.h"
#include "platform/URL.h"
#include "platform/URLStreamHandler.h"
#include "support/TempDir.h"
#include "support/TestOrigin.h"
#include "util/Range.h"
#include "util/RangeSet.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using kelvra::RangeDownloader;
using kelvra::RangeSnarfer;
using kelvra::StreamingScheduler;
constexpr int64_t PROBE = kelvra::AbstractRangeScheduler::PROBE_SIZE;
using kelvra::event::SnarfEvent;
using sourcetest::bytesEvent;
using sourcetest::connectedEvent;
using sourcetest::headers;
using sourcetest::snarfEvent;
using util::Range;
using util::RangeSet;
using namespace std::chrono_literals;

std::string pattern(size_t n) {
    std::string s(n, ' ');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return s;
}

// A body that hands out as many bytes as each read asks for; before read
// number `at` (counted from 1) it runs the hook.
class HookStream : public platform::InputStream {
public:
    explicit HookStream(std::string body) : body_(std::move(body)) {}
    using platform::InputStream::read;
    int32_t read(uint8_t* buf, int32_t off, int32_t len) override {
        if (++reads == at && hook) hook();
        if (pos_ >= body_.size()) return -1;
        const auto n = static_cast<int32_t>(
            std::min({static_cast<size_t>(len), body_.size() - pos_, static_cast<size_t>(maxPerRead)}));
        std::memcpy(buf + off, body_.data() + pos_, static_cast<size_t>(n));
        pos_ += static_cast<size_t>(n);
        return n;
    }
    void close() override {}

    int reads = 0;
    int at = -1;
    // At most this many bytes per read, as a source that answers in parts.
    int32_t maxPerRead = INT32_MAX;
    std::function<void()> hook;

private:
    std::string body_;
    size_t pos_ = 0;
};

// Bytes written, as one image.
class MemoryRaf : public io::BlackHoleRaf {
public:
    MemoryRaf() : io::BlackHoleRaf("rw") {}
    void seekAndWrite(int64_t pos, const uint8_t* b, int32_t off, int32_t len) override {
        std::lock_guard l(m_);
        if (image_.size() < static_cast<size_t>(pos + len)) image_.resize(static_cast<size_t>(pos + len), '.');
        std::memcpy(image_.data() + pos, b + off, static_cast<size_t>(len));
    }
    std::string image() {
        std::lock_guard l(m_);
        return image_;
    }

private:
    std::mutex m_;
    std::string image_;
};

// The ranges and content ranges of the body events, and the terminal event.
class BodyEvents : public eventtest::Recorder {
public:
    void bytesSnarfed(const SnarfEvent& e) override {
        std::lock_guard l(m_);
        ranges.push_back(e.getRange()->toString() + " of " + e.getContentRange()->toString());
        cv.notify_all();
    }
    void snarfCompleted(const SnarfEvent&) override { end("snarfCompleted"); }
    void snarfFailed(const SnarfEvent&) override { end("snarfFailed"); }
    void snarfCanceled(const SnarfEvent&) override { end("snarfCanceled"); }

    std::string terminal() {
        std::unique_lock l(m_);
        cv_.wait_for(l, 10s, [&] { return !terminal_.empty(); });
        return terminal_;
    }

    std::mutex m_;
    std::condition_variable cv;  // a body event arrived
    std::vector<std::string> ranges;

private:
    void end(const std::string& op) {
        std::lock_guard l(m_);
        terminal_ = op;
        cv_.notify_all();
    }
    std::condition_variable cv_;
    std::string terminal_;
};

class RangeSplitBodyTest : public ::testing::Test {
protected:
    void SetUp() override { dispatch->addSnarfListener(*source, events); }
    void TearDown() override { dispatch->close(); }

    std::shared_ptr<kelvra::KelvraDispatch> dispatch = std::make_shared<kelvra::KelvraDispatch>();
    std::shared_ptr<kelvra::KelvraContext> context = std::make_shared<kelvra::KelvraContext>();
    std::shared_ptr<eventtest::AnySource> source = std::make_shared<eventtest::AnySource>("src");
    std::shared_ptr<BodyEvents> events = std::make_shared<BodyEvents>();
    std::shared_ptr<net::EndToEndHeaders> hh = std::make_shared<net::EndToEndHeaders>(206, "Partial Content", "GET");
    std::shared_ptr<MemoryRaf> raf = std::make_shared<MemoryRaf>();
};

TEST_F(RangeSplitBodyTest, ABodyCutWhileItIsReadEndsAtTheNewEnd) {
    // The first fill asks for 8192 bytes, every later one up to the next
    // 64 KiB boundary of the file: 8192-65535, then 65536 bytes at a time.
    struct Case {
        const char* name;
        int cutBeforeRead;
        int64_t newMax;
        int64_t end;  // where the body ends
    };
    const Case cases[] = {
        // Asked for bytes 8192-65535 when cut: the cut at 100000 stands.
        {"behind what was asked for", 2, 100000, 100000},
        // Asked for bytes 65536-131071 when cut: they are written all the same.
        {"inside what a read asked for", 3, 50000, 131071},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = pattern(200000);
        auto stream = std::make_shared<HookStream>(body);
        auto snarfer = std::make_shared<RangeSnarfer>(platform::URL("http://127.0.0.1:1/f"), hh, stream, raf,
                                                      Range(0, 199999), dispatch, source, context);
        std::optional<int64_t> agreed;
        stream->at = c.cutBeforeRead;
        stream->hook = [&] { agreed = snarfer->truncate(c.newMax, INT64_MAX); };
        const std::optional<Range> got = snarfer->snarf();

        ASSERT_TRUE(agreed);
        EXPECT_EQ(*agreed, c.end);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->toString(), Range(0, c.end).toString());
        EXPECT_EQ(events->terminal(), "snarfCompleted");
        EXPECT_EQ(raf->image(), body.substr(0, static_cast<size_t>(c.end + 1)));
        dispatch->invokeAndWait([] {});
        {
            std::lock_guard l(events->m_);
            ASSERT_FALSE(events->ranges.empty());
            // The last batch ends at the new end and names the shortened range.
            EXPECT_EQ(events->ranges.back().substr(events->ranges.back().find(" of ")),
                      " of " + Range(0, c.end).toString());
            events->ranges.clear();
        }
        // An ended body cannot be cut any more.
        EXPECT_FALSE(snarfer->truncate(10, INT64_MAX));
        raf = std::make_shared<MemoryRaf>();
        events = std::make_shared<BodyEvents>();
        dispatch->removeAllListeners(*source);
        dispatch->addSnarfListener(*source, events);
    }
}

// A source that answers in parts: once the first read of a fill has come
// back short, each further read asks for LATER_READ_SIZE bytes only, so a cut
// lands soon after the bytes that have arrived instead of at the fill's end.
TEST_F(RangeSplitBodyTest, ABodyThatComesInPartsIsCutSoonAfterWhatHasArrived) {
    const std::string body = pattern(200000);
    auto stream = std::make_shared<HookStream>(body);
    stream->maxPerRead = 4096;
    auto snarfer = std::make_shared<RangeSnarfer>(platform::URL("http://127.0.0.1:1/f"), hh, stream, raf,
                                                  Range(0, 199999), dispatch, source, context);
    // Reads 1 and 2 fill bytes 0-8191; read 3 is the first of the next fill
    // (asking for 8192-73727) and brings 8192-12287; read 4 asks for
    // 12288-28671 only.
    std::optional<int64_t> agreed;
    stream->at = 4;
    stream->hook = [&] { agreed = snarfer->truncate(10000, INT64_MAX); };
    const std::optional<Range> got = snarfer->snarf();
    ASSERT_TRUE(agreed);
    EXPECT_EQ(*agreed, 28671);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->toString(), Range(0, 28671).toString());
    EXPECT_EQ(events->terminal(), "snarfCompleted");
    EXPECT_EQ(raf->image(), body.substr(0, 28672));
}

TEST_F(RangeSplitBodyTest, ACutIsRefusedWhenItWouldNotShortenOrWouldEndTooLate) {
    auto stream = std::make_shared<HookStream>(pattern(1000));
    auto snarfer = std::make_shared<RangeSnarfer>(platform::URL("http://127.0.0.1:1/f"), hh, stream, raf,
                                                  Range(0, 999), dispatch, source, context);
    EXPECT_FALSE(snarfer->truncate(999, INT64_MAX));  // not shorter
    EXPECT_FALSE(snarfer->truncate(500, 400));        // beyond the limit
    EXPECT_EQ(snarfer->truncate(600, 700), 600);
    EXPECT_FALSE(snarfer->truncate(700, INT64_MAX));  // no longer shorter
    auto open = std::make_shared<RangeSnarfer>(platform::URL("http://127.0.0.1:1/f"), hh, stream, raf,
                                               Range(int64_t{0}, true), dispatch, source, context);
    EXPECT_FALSE(open->truncate(10, INT64_MAX));  // open-ended bodies are not cut
    EXPECT_EQ(snarfer->snarf()->toString(), Range(0, 600).toString());
}

class AcceptAll : public kelvra::verifier::HeaderVerifier {
public:
    platform::URL getAuthority() const override { return platform::URL("http://127.0.0.1/"); }
    std::optional<std::string> getContentHashName() const override { return std::nullopt; }
    int64_t getFileSize() const override { return -1; }
    bool isAuthoritative(const platform::URL&) const override { return true; }
    bool verifyHeaders(const platform::URL&, const net::EndToEndHeaders&) override { return true; }
};

TEST(RangeSplitRequestTest, ARequestCutBeforeItsBodyBeganFetchesOnlyUpToTheNewEnd) {
    const std::string content = pattern(100000);
    testsupport::TestOrigin origin;
    origin.putContent("/file", content);
    testsupport::TempDir dir{"range-split"};
    auto raf = std::make_shared<io::FileRaf>(dir / "data", "rw");
    auto dispatch = std::make_shared<kelvra::KelvraDispatch>();
    auto context = std::make_shared<kelvra::KelvraContext>();
    auto events = std::make_shared<BodyEvents>();
    auto rd = std::make_shared<RangeDownloader>(platform::URL(origin.url("/file")), raf, Range(0, 99999), nullptr,
                                                dispatch, nullptr, context);
    dispatch->addSnarfListener(*rd, events);
    rd->setHeaderVerifier(std::make_shared<AcceptAll>());

    EXPECT_FALSE(rd->truncate(20000, 10000));  // beyond the limit: nothing cut
    EXPECT_FALSE(rd->getCutEnd());
    EXPECT_EQ(rd->truncate(39999, 60000), 39999);
    EXPECT_EQ(rd->getCutEnd(), 39999);
    rd->go();
    EXPECT_EQ(events->terminal(), "snarfCompleted");
    rd->close();
    // The request still asked for the whole range; only the cut part was read.
    ASSERT_EQ(origin.requests().size(), 1u);
    EXPECT_EQ(origin.requests()[0].header("Range").value_or(""), "bytes=0-99999");
    raf->close();
    std::ifstream in(dir / "data", std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, content.substr(0, 40000));
    {
        std::lock_guard l(events->m_);
        ASSERT_FALSE(events->ranges.empty());
        EXPECT_EQ(events->ranges.back().substr(events->ranges.back().find(" of ")), " of 0-39999");
    }
    // An ended request cannot be cut.
    EXPECT_FALSE(rd->truncate(100, INT64_MAX));
    origin.stop();
    dispatch->close();
}

// Holds the first disconnect of a connection until the test lets it go: the
// request's job is then between the end of its body and its own end.
class DisconnectGate {
public:
    void enter() {
        std::unique_lock l(m_);
        if (entered_) return;
        entered_ = true;
        cv_.notify_all();
        cv_.wait(l, [&] { return open_; });
    }
    bool waitEntered() {
        std::unique_lock l(m_);
        return cv_.wait_for(l, 10s, [&] { return entered_; });
    }
    void release() {
        std::lock_guard l(m_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool entered_ = false;
    bool open_ = false;
};

class HeldDisconnectConnection : public net::FilterHttpURLConnection {
public:
    HeldDisconnectConnection(std::shared_ptr<platform::HttpURLConnection> target, std::shared_ptr<DisconnectGate> gate)
        : net::FilterHttpURLConnection(std::move(target)), gate_(std::move(gate)) {}
    void disconnect() override {
        gate_->enter();
        net::FilterHttpURLConnection::disconnect();
    }

private:
    std::shared_ptr<DisconnectGate> gate_;
};

class HeldDisconnectHandler : public platform::URLStreamHandler {
public:
    explicit HeldDisconnectHandler(std::shared_ptr<DisconnectGate> gate) : gate_(std::move(gate)) {}
    std::shared_ptr<platform::URLConnection> openConnection(const platform::URL& u) override {
        auto plain = std::dynamic_pointer_cast<platform::HttpURLConnection>(
            platform::URL(u.toExternalForm()).openConnection());
        return std::make_shared<HeldDisconnectConnection>(plain, gate_);
    }

private:
    std::shared_ptr<DisconnectGate> gate_;
};

// The scheduler reads a request's progress from events that lag its body, so
// it may try to cut a request whose bytes have in fact all arrived. Once the
// body reader is done, that cut must be refused even while the job is still
// closing its connection: agreed, it would hand bytes already written to a
// second source, which fetches them again and finds them no longer pending.
TEST(RangeSplitRequestTest, ARequestWhoseBodyHasEndedCannotBeCutWhileItsConnectionCloses) {
    const std::string content = pattern(20000);
    testsupport::TestOrigin origin;
    origin.putContent("/file", content);
    testsupport::TempDir dir{"range-split"};
    auto raf = std::make_shared<io::FileRaf>(dir / "data", "rw");
    auto dispatch = std::make_shared<kelvra::KelvraDispatch>();
    auto context = std::make_shared<kelvra::KelvraContext>();
    auto events = std::make_shared<BodyEvents>();
    auto gate = std::make_shared<DisconnectGate>();
    const platform::URL url(origin.url("/file"), std::make_shared<HeldDisconnectHandler>(gate));
    auto rd = std::make_shared<RangeDownloader>(url, raf, Range(0, 19999), nullptr, dispatch, nullptr, context);
    dispatch->addSnarfListener(*rd, events);
    rd->setHeaderVerifier(std::make_shared<AcceptAll>());
    rd->go();
    const bool held = gate->waitEntered();
    // The whole body is written; the job waits in its disconnect.
    const std::optional<int64_t> agreed = held ? rd->truncate(9999, INT64_MAX) : std::nullopt;
    gate->release();
    ASSERT_TRUE(held);
    EXPECT_FALSE(agreed) << "cut at " << *agreed;
    EXPECT_FALSE(rd->getCutEnd());
    EXPECT_EQ(events->terminal(), "snarfCompleted");
    rd->close();
    raf->close();
    std::ifstream in(dir / "data", std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, content);
    origin.stop();
    dispatch->close();
}

// A first visit asks for the whole file without a Range header; the answer's
// length tells where the body ends, so it can be cut like a ranged one once
// its body has begun.
TEST(RangeSplitRequestTest, AWholeFileRequestCanBeCutOnceItsAnswerHasToldItsLength) {
    const std::string content = pattern(200000);
    testsupport::TestOrigin origin;
    origin.putContent("/file", content);
    origin.setConnectionRate(200000);
    testsupport::TempDir dir{"range-split"};
    auto raf = std::make_shared<io::FileRaf>(dir / "data", "rw");
    auto dispatch = std::make_shared<kelvra::KelvraDispatch>();
    auto context = std::make_shared<kelvra::KelvraContext>();
    auto events = std::make_shared<BodyEvents>();
    auto rd = std::make_shared<RangeDownloader>(platform::URL(origin.url("/file")), raf, Range(int64_t{0}, true),
                                                nullptr, dispatch, nullptr, context);
    dispatch->addSnarfListener(*rd, events);
    // Before the answer nothing says where an open request ends.
    EXPECT_FALSE(rd->truncate(99999, INT64_MAX));
    rd->setHeaderVerifier(std::make_shared<AcceptAll>());
    rd->go();
    {
        std::unique_lock l(events->m_);
        ASSERT_TRUE(events->cv.wait_for(l, 10s, [&] { return !events->ranges.empty(); }));
    }
    const std::optional<int64_t> agreed = rd->truncate(99999, 150000);
    ASSERT_TRUE(agreed);
    EXPECT_GE(*agreed, 99999);
    EXPECT_LE(*agreed, 150000);
    EXPECT_EQ(events->terminal(), "snarfCompleted");
    rd->close();
    ASSERT_EQ(origin.requests().size(), 1u);
    EXPECT_FALSE(origin.requests()[0].header("Range"));
    raf->close();
    std::ifstream in(dir / "data", std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, content.substr(0, static_cast<size_t>(*agreed + 1)));
    origin.stop();
    dispatch->close();
}

// ---------------------------------------------------------------------------
// The scheduler's split.

constexpr int64_t FILE_SIZE = 10'000'000;
const char* SLOW = "http://127.0.0.2:1/file";
const char* FAST = "http://127.0.0.3:1/file";
const char* FREE = "http://127.0.0.4:1/file";

class RangeSplitSchedulerTest : public ::testing::Test, public sourcetest::SchedulerFixture {
protected:
    void SetUp() override {
        setUpManager(RangeSet(Range(int64_t{0}, true)));
        auto hv = std::make_shared<sourcetest::PosedVerifier>(SLOW, FILE_SIZE);
        scheduler = StreamingScheduler::create(context, dispatch, raf, hv, manager, hooks());
        manager->schedule(Range(0, FILE_SIZE - 1));
    }

    // A running request of the source for r, whose answer has arrived.
    std::shared_ptr<RangeDownloader> running(const std::shared_ptr<sourcetest::PosedSource>& s, Range r) {
        return answeredRequest(*scheduler, s, r, FILE_SIZE);
    }
    std::shared_ptr<RangeDownloader> split(const std::shared_ptr<sourcetest::PosedSource>& s) {
        return run([&] { return scheduler->splitRange(s); });
    }
    void deliver(const std::shared_ptr<RangeDownloader>& rd, Range r) {
        run([&] { scheduler->bytesSnarfed(*bytesEvent(rd, r, r)); });
    }
    void complete(const std::shared_ptr<RangeDownloader>& rd) {
        run([&] { scheduler->snarfCompleted(*snarfEvent(rd)); });
    }

    std::shared_ptr<StreamingScheduler> scheduler;
};

TEST_F(RangeSplitSchedulerTest, TheRequestEndingLastGivesItsBackPartToAFasterFreeSource) {
    // A slow source (2 bytes/ms) holds a long piece; a fast one (100 bytes/ms)
    // holds the rest of the file; nothing is left to schedule.
    auto slow = source(SLOW, 10, 2);
    auto fast = source(FAST, 10, 100);
    auto slowRd = running(slow, Range(0, 999999));
    auto fastRd = running(fast, Range(1000000, FILE_SIZE - 1));
    ASSERT_EQ(flows(), "");

    // The slow piece ends last (500 s against 90 s). The free source, after
    // its 10 ms connect time, and the slow one end together when the slow
    // one keeps (10 * 100 + 1000000) * 2 / 102 = 19627 bytes.
    auto free = source(FREE, 10, 100);
    auto rd = split(free);
    ASSERT_TRUE(rd);
    EXPECT_EQ(rd->getRange()->toString(), Range(19627, 999999).toString());
    EXPECT_EQ(slowRd->getCutEnd(), 19626);
    EXPECT_FALSE(fastRd->getCutEnd());
    EXPECT_EQ(scheduler->getPendingRanges(*slowRd)->toString(), "0-19626");
    EXPECT_EQ(scheduler->getPendingRanges(*rd)->toString(), "19627-999999");
    EXPECT_EQ(scheduler->getSource(*rd), free);
    EXPECT_TRUE(scheduler->getBottleneckAvoider(*rd));
    EXPECT_EQ(free->scheduled, 1);
    // Every byte is still promised exactly once, and no flow is left over.
    EXPECT_EQ(manager->getPending().toString(), Range(0, FILE_SIZE - 1).toString());
    EXPECT_EQ(flows(), "");

    // The cut request ends at its new end: nothing is handed back.
    deliver(slowRd, Range(0, 19626));
    complete(slowRd);
    EXPECT_EQ(flows(), "");
    deliver(rd, Range(19627, 999999));
    complete(rd);
    deliver(fastRd, Range(1000000, FILE_SIZE - 1));
    complete(fastRd);
    EXPECT_TRUE(manager->isDownloadComplete());
    EXPECT_TRUE(manager->getPending().isEmpty());
}

TEST_F(RangeSplitSchedulerTest, EachFreeSourceSplitsWhatNowEndsLast) {
    auto slow = source(SLOW, 0, 2);
    auto slowRd = running(slow, Range(0, FILE_SIZE - 1));
    // Rate unknown so far: the running request is cut in half for a first
    // free source ...
    slow->rate = 0;
    auto fast = source(FAST, 0, 100);
    auto first = split(fast);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->getRange()->toString(), Range(5000000, FILE_SIZE - 1).toString());
    EXPECT_EQ(slowRd->getCutEnd(), 4999999);
    const std::string cr = "bytes 5000000-9999999/" + std::to_string(FILE_SIZE);
    run([&] { scheduler->connected(*connectedEvent(first, 0, headers(206, {{"Content-Range", cr}}))); });
    // ... and once rates are known the next free source takes the back of
    // what now ends last: the slow source's part (2500 s), not the fast
    // one's (50 s). The slow one keeps 5000000 * 2 / 102 = 98039 bytes.
    slow->rate = 2;
    auto second = split(source(FREE, 0, 100));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->getRange()->toString(), Range(98039, 4999999).toString());
    EXPECT_EQ(slowRd->getCutEnd(), 98038);
    EXPECT_FALSE(first->getCutEnd());
    EXPECT_EQ(manager->getPending().toString(), Range(0, FILE_SIZE - 1).toString());
    EXPECT_EQ(flows(), "");
}

// The engine asks for the free sources one after another in one pass, in
// which the running requests are looked at once; a split within the pass
// still counts for the next source.
TEST_F(RangeSplitSchedulerTest, InOnePassEachFreeSourceSplitsWhatTheSplitBeforeLeftEndingLast) {
    auto slow = source(SLOW, 10, 2);
    auto fast = source(FAST, 10, 100);
    auto slowRd = running(slow, Range(0, 4999999));
    auto fastRd = running(fast, Range(5000000, FILE_SIZE - 1));
    std::shared_ptr<RangeDownloader> first;
    std::shared_ptr<RangeDownloader> second;
    run([&] {
        scheduler->beginSplitPass();
        // The slow piece ends last (2500 s against 50 s) and keeps
        // (10 * 100 + 5000000) * 2 / 102 = 98058 bytes ...
        first = scheduler->splitRange(source(FREE, 10, 100));
        // ... after which the fast piece ends last (50 s against 49 s): it
        // keeps (10 * 100 + 5000000) * 100 / 200 = 2500500 bytes.
        second = scheduler->splitRange(source("http://127.0.0.5:1/file", 10, 100));
        scheduler->endSplitPass();
    });
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_EQ(first->getRange()->toString(), Range(98058, 4999999).toString());
    EXPECT_EQ(slowRd->getCutEnd(), 98057);
    EXPECT_EQ(second->getRange()->toString(), Range(7500500, FILE_SIZE - 1).toString());
    EXPECT_EQ(fastRd->getCutEnd(), 7500499);
    EXPECT_EQ(manager->getPending().toString(), Range(0, FILE_SIZE - 1).toString());
    EXPECT_EQ(flows(), "");
}

TEST_F(RangeSplitSchedulerTest, NoSplitWhereItWouldNotHelpOrCannotBeDone) {
    struct Case {
        const char* name;
        double freeRate;
        int64_t freeConnectTime;
        Range running;
        bool connected;
        bool handedBack;  // the running request's bytes were canceled before
        bool sameSource;
    };
    const Case cases[] = {
        {"free source's share below the minimum piece", 0.01, 10, Range(0, 999999), true, false, false},
        {"free source's connect time outlasts the request", 100, 600000, Range(0, 999999), true, false, false},
        {"free source's rate not known", 0, 10, Range(0, 999999), true, false, false},
        {"free source never connected", 100, -1, Range(0, 999999), true, false, false},
        {"too little left to share", 100, 10, Range(0, 65534), true, false, false},
        {"answer not arrived yet", 100, 10, Range(0, 999999), false, false, false},
        {"bytes already handed back", 100, 10, Range(0, 999999), true, true, false},
        {"the source's own request", 100, 10, Range(0, 999999), true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        auto slow = source(SLOW, 10, 2);
        std::shared_ptr<RangeDownloader> rd;
        if (c.connected) {
            rd = running(slow, c.running);
        } else {
            rd = run([&] { return scheduler->createRangeDownloader(slow, c.running, raf); });
        }
        // Whatever the slow request does not cover is being fetched too.
        auto rest = running(source(FAST, 10, 1e9), Range(c.running.getMax() + 1, FILE_SIZE - 1));
        if (c.handedBack) run([&] { scheduler->cancelPending(rd); });
        const std::string flowsBefore = flows();
        auto freeSource = c.sameSource ? slow : source(FREE, c.freeConnectTime, c.freeRate);
        if (c.sameSource) freeSource->rate = 100;
        EXPECT_FALSE(split(freeSource));
        EXPECT_FALSE(rd->getCutEnd());
        EXPECT_EQ(scheduler->getPendingRanges(*rd)->toString(), c.running.toString());
        EXPECT_EQ(flows(), flowsBefore);
    }
}

// A slow source's last piece too short to split: a free source that has it
// in at most half the time takes over all of it the running request has not
// yet asked for, and the running request ends there, so that nothing is left
// running on the slow source once the rest has arrived.
TEST_F(RangeSplitSchedulerTest, ASlowRequestTooShortToSplitIsTakenOverByAMuchFasterFreeSource) {
    auto slow = source(SLOW, 10, 2);
    auto slowRd = running(slow, Range(0, 65534));
    auto rest = running(source(FAST, 10, 1e9), Range(65535, FILE_SIZE - 1));
    deliver(slowRd, Range(0, 999));
    auto free = source(FREE, 10, 100);
    // Too little for a split (32267 s left against 655 ms) ...
    ASSERT_FALSE(split(free));
    // ... but the free source takes all that is still owed.
    auto rd = run([&] { return scheduler->takeOverRange(free); });
    ASSERT_TRUE(rd);
    EXPECT_EQ(rd->getRange()->toString(), Range(1000, 65534).toString());
    EXPECT_EQ(slowRd->getCutEnd(), 999);
    EXPECT_FALSE(slowRd->isCanceled());
    EXPECT_EQ(scheduler->getSource(*rd), free);
    EXPECT_TRUE(scheduler->getBottleneckAvoider(*rd));
    EXPECT_EQ(free->scheduled, 1);
    EXPECT_FALSE(rest->getCutEnd());
    EXPECT_EQ(flows(), "");
    EXPECT_EQ(manager->getPending().toString(), Range(1000, FILE_SIZE - 1).toString());

    complete(slowRd);
    EXPECT_EQ(flows(), "");
    deliver(rd, Range(1000, 65534));
    complete(rd);
    deliver(rest, Range(65535, FILE_SIZE - 1));
    complete(rest);
    EXPECT_TRUE(manager->isDownloadComplete());
    EXPECT_TRUE(manager->getPending().isEmpty());
    EXPECT_EQ(flows(), "");
}

// A request whose bytes were handed back and booked again for another one:
// what the first still delivers arrives in the second's place, and those
// bytes are in no flow, so the second is neither split nor taken over.
TEST_F(RangeSplitSchedulerTest, ARequestOwingBytesThatCameFromElsewhereIsLeftAlone) {
    auto slow = source(SLOW, 10, 2);
    auto first = running(slow, Range(0, 999999));
    auto rest = running(source(FAST, 10, 1e9), Range(1000000, FILE_SIZE - 1));
    run([&] { scheduler->cancelPending(first); });
    ASSERT_EQ(flows(), "0-999999");
    auto second = running(source(FREE, 10, 3), Range(0, 999999));
    deliver(first, Range(0, 99999));
    auto fastest = source("http://127.0.0.5:1/file", 10, 1e6);
    EXPECT_FALSE(split(fastest));
    EXPECT_FALSE(run([&] { return scheduler->takeOverRange(fastest); }));
    EXPECT_FALSE(second->getCutEnd());
    EXPECT_EQ(scheduler->getPendingRanges(*second)->toString(), Range(0, 999999).toString());
    EXPECT_EQ(flows(), "");
}

TEST_F(RangeSplitSchedulerTest, NoTakeOverWithoutAClearGain) {
    struct Case {
        const char* name;
        double runningRate;
        double freeRate;
        int64_t freeConnectTime;
        bool handedBack;
    };
    const Case cases[] = {
        // 2 * (10 + 65535 / 3) = 43710 ms is more than the 32767 ms left.
        {"free source not twice as fast", 2, 3, 10, false},
        {"free source's connect time too long", 2, 100, 20000, false},
        {"running request's rate not known yet", 0, 100, 10, false},
        {"free source's rate not known", 2, 0, 10, false},
        {"bytes already handed back", 2, 100, 10, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        auto slow = source(SLOW, 10, 2);
        auto rd = running(slow, Range(0, 65534));
        slow->rate = c.runningRate;
        auto rest = running(source(FAST, 10, 1e9), Range(65535, FILE_SIZE - 1));
        if (c.handedBack) run([&] { scheduler->cancelPending(rd); });
        const std::string flowsBefore = flows();
        EXPECT_FALSE(run([&] { return scheduler->takeOverRange(source(FREE, c.freeConnectTime, c.freeRate)); }));
        EXPECT_FALSE(rd->isCanceled());
        EXPECT_EQ(scheduler->getPendingRanges(*rd)->toString(), Range(0, 65534).toString());
        EXPECT_EQ(flows(), flowsBefore);
    }
}

// A first visit: the size comes with the one early request's answer, which
// covers all that is wanted. A source that has never connected gets its
// probe from that request's end, the request now ending before it; a
// measured source gets none this way, and the bookkeeping stays in step.
TEST_F(RangeSplitSchedulerTest, ASourceNeverConnectedGetsItsProbeFromTheEndOfTheRequestEndingLast) {
    setUpManager(RangeSet(Range(0, FILE_SIZE - 1)));
    scheduler = StreamingScheduler::create(context, dispatch, raf,
                                           std::make_shared<sourcetest::PosedVerifier>(SLOW, -1), manager, hooks());
    manager->schedule(Range(0, FILE_SIZE - 1));
    auto authority = source(SLOW, -1, 0);
    auto early = run([&] { return scheduler->scheduleRange(authority); });
    ASSERT_TRUE(early);
    ASSERT_EQ(early, scheduler->getEarlyAuthoritativeDownloader());
    auto mirror = source(FREE, -1, 0);
    EXPECT_FALSE(run([&] { return scheduler->probeRange(mirror); }));  // the size is not known yet

    const std::string cr = "bytes 0-" + std::to_string(FILE_SIZE - 1) + "/" + std::to_string(FILE_SIZE);
    run([&] { scheduler->connected(*connectedEvent(early, 10, headers(206, {{"Content-Range", cr}}))); });
    ASSERT_EQ(manager->getFileSize(), FILE_SIZE);
    ASSERT_FALSE(scheduler->getEarlyAuthoritativeDownloader());
    ASSERT_EQ(flows(), "");
    // Not measured: no split, but a probe.
    EXPECT_FALSE(split(mirror));
    EXPECT_FALSE(run([&] { return scheduler->probeRange(source(FAST, 10, 100)); }));
    auto probe = run([&] { return scheduler->probeRange(mirror); });
    ASSERT_TRUE(probe);
    const Range probed(FILE_SIZE - PROBE, FILE_SIZE - 1);
    EXPECT_EQ(probe->getRange()->toString(), probed.toString());
    EXPECT_EQ(early->getCutEnd(), FILE_SIZE - PROBE - 1);
    EXPECT_EQ(scheduler->getPendingRanges(*early)->toString(),
              Range(0, FILE_SIZE - PROBE - 1).toString());
    EXPECT_EQ(scheduler->getSource(*probe), mirror);
    EXPECT_TRUE(scheduler->getBottleneckAvoider(*probe));
    EXPECT_EQ(manager->getPending().toString(), Range(0, FILE_SIZE - 1).toString());
    EXPECT_EQ(flows(), "");
    // The next new source's probe comes from what now ends last; a probe
    // owes too little to give one.
    auto second = run([&] { return scheduler->probeRange(source("http://127.0.0.5:1/file", -1, 0)); });
    ASSERT_TRUE(second);
    EXPECT_EQ(second->getRange()->toString(), Range(FILE_SIZE - 2 * PROBE, FILE_SIZE - PROBE - 1).toString());
    EXPECT_FALSE(probe->getCutEnd());
    EXPECT_EQ(early->getCutEnd(), FILE_SIZE - 2 * PROBE - 1);

    deliver(early, Range(0, FILE_SIZE - 2 * PROBE - 1));
    complete(early);
    deliver(second, Range(FILE_SIZE - 2 * PROBE, FILE_SIZE - PROBE - 1));
    complete(second);
    deliver(probe, probed);
    complete(probe);
    EXPECT_TRUE(manager->isDownloadComplete());
    EXPECT_EQ(flows(), "");
}

}  // namespace
