// One range request against the local origin: the request it sends, the
// events it reports for each kind of answer, where a body is written (and
// when it is refused), stalls of the connection and of the body, and the
// ways a request is stopped: cancel before it started, while it connects,
// while it waits for the verifier, and close during a blocked read.

#include "kelvra/RangeDownloader.h"

#include "EventTestSupport.h"
#include "io/FileRaf.h"
#include "kelvra/event/ConnectListener.h"
#include "kelvra/event/SnarfListener.h"
#include "kelvra/KelvraContext.h"
#include "kelvra/KelvraDispatch.h"
#include "kelvra/RangeConnector.h"
#include "kelvra/verifier/HeaderVerifier.h"
#include "net/HttpHeadersImpl.h"
#include "net/HttpHeadersParser.h"
#include "platform/Exception.h"
#include "support/TempDir.h"
#include "support/TestOrigin.h"
#include "support/TestText.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::messageOf;
using testsupport::pattern;

using kelvra::KelvraContext;
using kelvra::KelvraDispatch;
using kelvra::RangeDownloader;
using kelvra::event::ConnectEvent;
using kelvra::event::SnarfEvent;
using testsupport::OriginReply;
using testsupport::OriginRequest;
using testsupport::OriginResource;
using testsupport::TestOrigin;
using util::Range;
using namespace std::chrono_literals;

// Stands in for the check of the response headers with an answer fixed in advance. A file size of
// -1 gives the downloader no length to compare: a 200 answer with 1000 bytes to a request from 0
// then completes, while a size of 1200 makes it fail.
class Verifier : public kelvra::verifier::HeaderVerifier {
public:
    explicit Verifier(bool accept, int64_t fileSize = -1) : accept_(accept), fileSize_(fileSize) {}
    platform::URL getAuthority() const override { return platform::URL("http://127.0.0.1/"); }
    std::optional<std::string> getContentHashName() const override { return std::nullopt; }
    int64_t getFileSize() const override { return fileSize_; }
    bool isAuthoritative(const platform::URL&) const override { return true; }
    bool verifyHeaders(const platform::URL&, const net::EndToEndHeaders&) override { return accept_; }

private:
    bool accept_;
    int64_t fileSize_;
};

// Everything one request reports, in order.
class Events : public kelvra::event::ConnectListener, public kelvra::event::SnarfListener {
public:
    struct Seen {
        std::string op;
        std::optional<Range> range;
        std::shared_ptr<const net::EndToEndHeaders> headers;
        std::string error;
        bool fatal = false;
        int64_t connectTime = -1;
    };

    void connected(const ConnectEvent& e) override { add(e, "connected"); }
    void connectFailed(const ConnectEvent& e) override { add(e, "connectFailed"); }
    void connectCanceled(const ConnectEvent& e) override { add(e, "connectCanceled"); }
    void connectStalled(const ConnectEvent& e) override { add(e, "connectStalled"); }
    void bytesSnarfed(const SnarfEvent& e) override { add(e, "bytesSnarfed"); }
    void snarfCompleted(const SnarfEvent& e) override { add(e, "snarfCompleted"); }
    void snarfFailed(const SnarfEvent& e) override { add(e, "snarfFailed"); }
    void snarfCanceled(const SnarfEvent& e) override { add(e, "snarfCanceled"); }
    void snarfStalled(const SnarfEvent& e) override { add(e, "snarfStalled"); }

    // Waits (bounded) for an event of that name.
    bool waitFor(const std::string& op) {
        // The predicate scans everything recorded so far, so an event that came before the call
        // counts too and the caller cannot be too late.
        std::unique_lock l(m_);
        return cv_.wait_for(l, 10s, [&] {
            for (auto& s : seen_) {
                if (s.op == op) return true;
            }
            return false;
        });
    }
    // Waits (bounded) for the request's terminal event and returns it.
    Seen terminal() {
        // Stalls, connected and bytesSnarfed are left out because a request goes on after them.
        static const std::set<std::string> ends{"connectFailed", "connectCanceled", "snarfCompleted", "snarfFailed",
                                                "snarfCanceled"};
        std::unique_lock l(m_);
        const bool ok = cv_.wait_for(l, 10s, [&] {
            for (auto& s : seen_) {
                if (ends.count(s.op)) return true;
            }
            return false;
        });
        // On a timeout the test is marked failed and an empty Seen comes back, whose op matches no
        // expected name, so the caller's checks fail instead of hanging.
        EXPECT_TRUE(ok) << "no terminal event";
        for (auto& s : seen_) {
            if (ends.count(s.op)) return s;
        }
        return {};
    }
    // Returns a copy made under the lock, as the dispatch thread may append while the test looks
    // at the list.
    std::vector<Seen> seen() {
        std::lock_guard l(m_);
        return seen_;
    }
    // The operations, runs of bytesSnarfed folded into one.
    std::vector<std::string> ops() {
        std::lock_guard l(m_);
        std::vector<std::string> out;
        for (auto& s : seen_) {
            // How many reads a body takes varies from run to run, so only neighbours are folded.
            // bytesSnarfed before and after a stall stays two entries, which keeps the place of
            // the stall visible.
            if (s.op == "bytesSnarfed" && !out.empty() && out.back() == "bytesSnarfed") continue;
            out.push_back(s.op);
        }
        return out;
    }
    // The bytes the bytesSnarfed events cover, in order and without gaps.
    std::optional<Range> snarfed() {
        std::lock_guard l(m_);
        std::optional<Range> all;
        for (auto& s : seen_) {
            if (s.op != "bytesSnarfed") continue;
            if (!all) {
                all = s.range;
            } else {
                // Each range must begin right after the last one: 0-49 followed by 50-199 gives
                // 0-199, while 60-199 would be reported as a failure. The result is empty if no
                // bytes were reported.
                EXPECT_EQ(s.range->getMin(), all->getMax() + 1);
                all = Range(all->getMin(), s.range->getMax());
            }
        }
        return all;
    }

private:
    void add(const ConnectEvent& e, const std::string& op) {
        Seen s{op, std::nullopt, e.getHeaders(), messageOf(e.getException()), false, e.getConnectTime()};
        push(std::move(s));
    }
    void add(const SnarfEvent& e, const std::string& op) {
        Seen s{op, e.getRange(), e.getHeaders(), messageOf(e.getException()), e.isFatal(), -1};
        push(std::move(s));
    }
    // Runs on the dispatch thread while a test thread may be waiting. The waiters look for
    // different things, so all of them are woken to test their own condition.
    void push(Seen s) {
        std::lock_guard l(m_);
        seen_.push_back(std::move(s));
        cv_.notify_all();
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Seen> seen_;
};

class RangeDownloaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        origin.putContent("/file", content);
        raf = std::make_shared<io::FileRaf>(dir / "data", "rw");
    }
    void TearDown() override {
        // The order matters: downloaders use the origin, the dispatch and the file, so they end
        // first, and the dispatch closes before the file. Closing a downloader again does no harm,
        // which lets tests close their own; KelvraDispatch would throw on a second close.
        for (auto& rd : made) rd->close();
        origin.stop();
        dispatch->close();
        raf->close();
    }

    // Gives a request that is ready for go(), with its listeners registered beforehand so that no
    // event is missed. With withVerifier false it stops after connected until a verifier is set.
    // Tests that change a property of the context do so before calling this.
    std::shared_ptr<RangeDownloader> downloader(std::optional<Range> r, const std::string& path = "/file",
                                                bool withVerifier = true, int64_t fileSize = -1) {
        // The null before the context names no separate event source, so the events carry the
        // downloader itself and the listeners are registered on it.
        auto rd = std::make_shared<RangeDownloader>(platform::URL(origin.url(path)), raf, r, nullptr, dispatch,
                                                    nullptr, context);
        dispatch->addConnectListener(*rd, events);
        dispatch->addSnarfListener(*rd, events);
        if (withVerifier) rd->setHeaderVerifier(std::make_shared<Verifier>(true, fileSize));
        // Kept so that TearDown() can end the request even when a failed assertion leaves the test
        // early.
        made.push_back(rd);
        return rd;
    }

    // Reads the whole file through a stream of its own. Call it after close(), when the job can no
    // longer be writing.
    std::string file() {
        std::ifstream in(dir / "data", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Replaces the stored content of "/file" with a function that makes the answer for each
    // request. It runs while the request is in progress, so whatever it captures by reference has
    // to live until the downloader is closed.
    void reply(std::function<std::optional<OriginReply>(const OriginRequest&)> handler) {
        origin.setHandler("/file", std::move(handler));
    }

    // The length fixes the numbers in the tests: the last position is 999 and a Content-Range ends
    // in "/1000" unless a test says otherwise.
    const std::string content = pattern(1000);
    TestOrigin origin;
    testsupport::TempDir dir{"range-downloader"};
    std::shared_ptr<io::FileRaf> raf;
    std::shared_ptr<KelvraDispatch> dispatch = std::make_shared<KelvraDispatch>();
    std::shared_ptr<KelvraContext> context = std::make_shared<KelvraContext>();
    std::shared_ptr<Events> events = std::make_shared<Events>();
    std::vector<std::shared_ptr<RangeDownloader>> made;
};

TEST_F(RangeDownloaderTest, FetchesOneRangeIntoTheFile) {
    auto rd = downloader(Range(100, 199));
    rd->go();
    auto end = events->terminal();
    EXPECT_EQ(end.op, "snarfCompleted");
    // The terminal event is reported by a job that may still be finishing; after close() it has
    // ended, so the events and the file can be read without a race.
    rd->close();

    EXPECT_EQ(events->ops(), (std::vector<std::string>{"connected", "bytesSnarfed", "snarfCompleted"}));
    EXPECT_EQ(events->snarfed(), Range(100, 199));
    auto first = events->seen().front();
    ASSERT_TRUE(first.headers);
    EXPECT_EQ(first.headers->getResponseCode(), 206);
    EXPECT_GE(first.connectTime, 0);
    EXPECT_NE(rd->getStartTime(), -1);

    const std::string data = file();
    // The file was empty and the first byte was written at 100, so its size is 100 skipped bytes
    // plus 100 received ones.
    ASSERT_EQ(data.size(), 200u);
    EXPECT_EQ(data.substr(100), content.substr(100, 100));

    auto req = origin.lastRequest();
    ASSERT_TRUE(req);
    EXPECT_EQ(req->method, "GET");
    EXPECT_EQ(req->header("Range"), std::optional<std::string>("bytes=100-199"));
    ASSERT_TRUE(req->header("User-Agent"));
    EXPECT_EQ(req->header("User-Agent")->rfind(KelvraContext::USER_AGENT_PREFIX, 0), 0u);
    // The file holds the bytes themselves, never an encoded form of them.
    EXPECT_EQ(req->header("Accept-Encoding"), std::optional<std::string>("identity"));
}

TEST_F(RangeDownloaderTest, TheRequestLineFollowsTheRange) {
    struct Case {
        // No range at all asks for the headers alone, by HEAD. An open range from 0 is the whole
        // file and goes out as a plain GET, so it has no Range header either.
        std::optional<Range> r;
        const char* method;
        std::optional<std::string> rangeHeader;
        // The file is not emptied between the cases: it grows to 1000 bytes with the second and
        // keeps that size, although the last case writes only ten bytes.
        size_t fileSize;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "HEAD", std::nullopt, 0},
        {Range(0, true), "GET", std::nullopt, 1000},
        {Range(900, true), "GET", "bytes=900-", 1000},
        {Range(0, 9), "GET", "bytes=0-9", 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + std::string(" ") + c.rangeHeader.value_or("-"));
        // Each case needs a fresh recorder, because terminal() returns the first end it finds and
        // would otherwise give back the one of the case before.
        events = std::make_shared<Events>();
        auto rd = downloader(c.r);
        rd->go();
        EXPECT_EQ(events->terminal().op, "snarfCompleted");
        rd->close();
        auto req = origin.lastRequest();
        ASSERT_TRUE(req);
        EXPECT_EQ(req->method, c.method);
        EXPECT_EQ(req->header("Range"), c.rangeHeader);
        EXPECT_EQ(file().size(), c.fileSize);
        if (c.r) {
            // An open range is resolved against the content: Range(900, true) must have been
            // reported as 900-999. A closed one is expected as it was asked for.
            EXPECT_EQ(events->snarfed(), Range(c.r->getMin(), c.r->isMaxPosInf() ? 999 : c.r->getMax()));
        } else {
            EXPECT_EQ(events->ops(), (std::vector<std::string>{"connected", "snarfCompleted"}));
        }
    }
    // Later cases wrote over parts of the file, each at its own position, so the content must
    // still be whole.
    EXPECT_EQ(file(), content);
}

TEST_F(RangeDownloaderTest, StatusAnswersEndTheRequestAsTheSourceExpects) {
    struct Case {
        int status;
        std::vector<std::string> ops;
        std::string error;
        // 503 may pass and is not fatal, while 404 and 500 are. 416 is no failure at all: the
        // request reports a stall and then a cancel, without an error.
        bool fatal;
        // In milliseconds: the "120" seconds of the Retry-After header below become 120000.
        // Without the header the parser gives -1.
        int64_t retryAfter;
    };
    const std::vector<Case> cases = {
        {416, {"connected", "snarfStalled", "snarfCanceled"}, "<none>", false, -1},
        {503, {"connected", "snarfFailed"}, "503 Service Unavailable", false, 120000},
        {404, {"connected", "snarfFailed"}, "404 Not Found", true, -1},
        {500, {"connected", "snarfFailed"}, "500 Internal Server Error", true, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        events = std::make_shared<Events>();
        // The handler refers to the loop's case, which is valid because the downloader is closed
        // before the next case begins.
        reply([&](const OriginRequest&) -> std::optional<OriginReply> {
            auto r = OriginReply::withStatus(c.status);
            if (c.status == 503) r.header("Retry-After", "120");
            if (c.status == 416) r.header("Content-Range", "bytes */1000");
            return r;
        });
        auto rd = downloader(Range(100, 199));
        rd->go();
        auto end = events->terminal();
        rd->close();
        EXPECT_EQ(events->ops(), c.ops);
        EXPECT_EQ(end.error, c.error);
        EXPECT_EQ(end.fatal, c.fatal);
        ASSERT_TRUE(end.headers);
        EXPECT_EQ(end.headers->getResponseCode(), c.status);
        EXPECT_EQ(net::HttpHeadersParser(end.headers).getRetryAfter(), c.retryAfter);
    }
    // The file is shared by the four cases, so one check at the end shows that no error body was
    // ever written to it.
    EXPECT_EQ(file().size(), 0u);
}

TEST_F(RangeDownloaderTest, ABodyIsWrittenWhereItBelongsOrRefused) {
    struct Case {
        const char* name;
        Range asked;
        int status;
        std::optional<Range> sent;  // the part of the content sent, as Content-Range says (206)
        std::string terminal;
        // Both the bytes reported and the part of the file filled. It may be smaller than what was
        // sent: for 100-199 answered by 100-299, only the first 100 of the 200 bytes are used.
        std::optional<Range> written;
        std::string error = "Received unsolicited content range";  // when refused
    };
    const std::vector<Case> cases = {
        {"later start inside the request", Range(100, 199), 206, Range(150, 199), "snarfCompleted", Range(150, 199)},
        {"longer with the same start", Range(100, 199), 206, Range(100, 299), "snarfCompleted", Range(100, 199)},
        {"earlier start", Range(100, 199), 206, Range(50, 99), "snarfFailed", std::nullopt},
        {"past the request", Range(100, 199), 206, Range(300, 349), "snarfFailed", std::nullopt},
        {"longer and elsewhere", Range(100, 199), 206, Range(0, 999), "snarfFailed", std::nullopt},
        {"open request answered elsewhere", Range(100, true), 206, Range(0, 999), "snarfFailed", std::nullopt},
        {"whole file for a later range", Range(100, 199), 200, std::nullopt, "snarfFailed", std::nullopt,
         "The source ignored the range and sent the whole file as 200 for bytes=100-199"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events = std::make_shared<Events>();
        // The cases share one file and the size is checked after each, so it starts empty. The
        // previous downloader is closed by then and does not write to it.
        std::filesystem::resize_file(dir / "data", 0);
        reply([&](const OriginRequest&) -> std::optional<OriginReply> {
            OriginReply r;
            r.status = c.status;
            auto data = std::make_shared<const std::string>(content);
            if (c.sent) {
                r.header("Content-Range", "bytes " + c.sent->toString() + "/1000");
                // The body is a slice given as data, offset and length, so 150-199 becomes offset
                // 150 and length 50. That keeps the bytes in agreement with the Content-Range
                // header, and only their position is in question.
                r.body = {{data, static_cast<size_t>(c.sent->getMin()), static_cast<size_t>(c.sent->size())}};
            } else {
                r.body = {{data, 0, content.size()}};
            }
            return r;
        });
        auto rd = downloader(c.asked);
        rd->go();
        auto end = events->terminal();
        rd->close();
        EXPECT_EQ(end.op, c.terminal);
        EXPECT_EQ(events->snarfed(), c.written);
        const std::string data = file();
        if (c.written) {
            // A range counts both its ends, so a body up to position 199 leaves a file of 200
            // bytes, wherever it began.
            ASSERT_EQ(data.size(), static_cast<size_t>(c.written->getMax() + 1));
            EXPECT_EQ(data.substr(c.written->getMin()), content.substr(c.written->getMin(), c.written->size()));
            // Nothing before the body's own start was touched.
            EXPECT_EQ(data.substr(0, c.written->getMin()).find_first_not_of('\0'), std::string::npos);
        } else {
            // An empty file shows that the answer was refused before its first byte was written,
            // not cut off later.
            EXPECT_EQ(data.size(), 0u);
            EXPECT_EQ(end.error, c.error);
            EXPECT_TRUE(end.fatal);
        }
    }
}

// Answers a source must not give to a range request: each is refused at its
// headers, fatally (it would come again), with a message that says what the
// source did, and nothing is written.
TEST_F(RangeDownloaderTest, AnswersThatCannotBeUsedAreRefusedAndNamed) {
    using Framing = OriginReply::Framing;
    struct Case {
        const char* name;
        Range asked;
        int64_t fileSize;  // as the verifier knows it
        std::function<void(OriginReply&)> make;
        std::string error;
    };
    // Makes a reply function for one framing, so that three cases differ in nothing but how the
    // end of the body is marked. The framing is captured by value because the inner function
    // outlives this call.
    const auto whole = [this](Framing framing) {
        return [this, framing](OriginReply& r) {
            r.status = 200;
            r.body = {{std::make_shared<const std::string>(content), 0, content.size()}};
            r.framing = framing;
        };
    };
    const std::vector<Case> cases = {
        {"whole file chunked", Range(0, 99), 1000, whole(Framing::Chunked),
         "The source ignored the range and sent the whole file as 200 without a length (chunked or until it "
         "closed the connection) for bytes=0-99"},
        {"whole file until the close", Range(0, 99), -1, whole(Framing::Close),
         "The source ignored the range and sent the whole file as 200 without a length (chunked or until it "
         "closed the connection) for bytes=0-99"},
        {"whole file of another length", Range(0, 99), 1200, whole(Framing::Length),
         "The source sent 200 with a Content-Length of 1000 for a file of 1200 bytes"},
        {"encoded range", Range(100, 199), 1000,
         [this](OriginReply& r) {
             // The status, the range and the length are all as asked for, which leaves the
             // encoding as the only ground for refusing.
             r.status = 206;
             r.header("Content-Range", "bytes 100-199/1000");
             r.header("Content-Encoding", "gzip");
             r.text(content.substr(100, 100));
         },
         "The source sent the range encoded (Content-Encoding: gzip) although identity was asked for"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events = std::make_shared<Events>();
        reply([&](const OriginRequest&) -> std::optional<OriginReply> {
            OriginReply r;
            c.make(r);
            return r;
        });
        // The size reaches the downloader through the verifier. The answer that ends with the
        // connection is refused even with -1, whereas the wrong length can be noticed only against
        // a known size of 1200.
        auto rd = downloader(c.asked, "/file", true, c.fileSize);
        rd->go();
        auto end = events->terminal();
        rd->close();
        // connected comes first because the headers did arrive; no bytesSnarfed may stand between
        // it and the failure.
        EXPECT_EQ(events->ops(), (std::vector<std::string>{"connected", "snarfFailed"}));
        EXPECT_EQ(end.error, c.error);
        EXPECT_TRUE(end.fatal);
    }
    EXPECT_EQ(file().size(), 0u);

    // Identity named as such is no encoding.
    events = std::make_shared<Events>();
    reply([&](const OriginRequest&) -> std::optional<OriginReply> {
        OriginReply r;
        r.status = 206;
        r.header("Content-Range", "bytes 100-199/1000");
        // The leading space and the capital letter are deliberate input: the value must be
        // recognised whatever its case and with the space around it.
        r.header("Content-Encoding", " Identity");
        r.text(content.substr(100, 100));
        return r;
    });
    auto rd = downloader(Range(100, 199), "/file", true, 1000);
    rd->go();
    EXPECT_EQ(events->terminal().op, "snarfCompleted");
    rd->close();
    EXPECT_EQ(file().substr(100), content.substr(100, 100));
}

// A body whose framing runs on past its content range (one chunk that claims
// far more than comes) is read for an open request only as far as the
// content range goes: nothing lands past it and the request ends at once.
TEST_F(RangeDownloaderTest, AnOpenRequestEndsWhereTheContentRangeEnds) {
    reply([&](const OriginRequest&) -> std::optional<OriginReply> {
        OriginReply r;
        r.status = 206;
        // The total of 200 makes 199 the last byte of the file, so the open request from 100 is
        // complete after 100 bytes.
        r.header("Content-Range", "bytes 100-199/200");
        r.text(content.substr(100, 100));
        r.framing = OriginReply::Framing::Chunked;
        r.faults.hugeChunkSize = true;
        return r;
    });
    // A read that waited for the rest of the chunk would fail on this.
    context->setProperty(KelvraContext::DOWNLOAD_STALL_TIME, "60000");
    auto rd = downloader(Range(100, true));
    rd->go();
    auto end = events->terminal();
    rd->close();
    EXPECT_EQ(end.op, "snarfCompleted");
    EXPECT_EQ(events->snarfed(), Range(100, 199));
    const std::string data = file();
    ASSERT_EQ(data.size(), 200u);
    EXPECT_EQ(data.substr(100), content.substr(100, 100));
}

TEST_F(RangeDownloaderTest, ARejectedResponseWritesNothing) {
    // Built without the helper and so not in the fixture's list; the close() in this test is the
    // one that ends it.
    auto rd = std::make_shared<RangeDownloader>(platform::URL(origin.url("/file")), raf, Range(0, 99), nullptr,
                                                dispatch, nullptr, context);
    dispatch->addConnectListener(*rd, events);
    dispatch->addSnarfListener(*rd, events);
    // The range, the status and the length of this answer are all good, so the verifier's refusal
    // alone has to keep the body out of the file.
    rd->setHeaderVerifier(std::make_shared<Verifier>(false));
    rd->go();
    auto end = events->terminal();
    rd->close();
    EXPECT_EQ(end.op, "snarfFailed");
    EXPECT_EQ(end.error, "Header verification failed");
    EXPECT_TRUE(end.fatal);
    EXPECT_EQ(file().size(), 0u);
}

TEST_F(RangeDownloaderTest, ABodyThatPausesLongerThanTheStallTimeStallsOnceAndRecovers) {
    context->setProperty(KelvraContext::DOWNLOAD_STALL_TIME, "100");
    OriginResource res = OriginResource::of(content);
    res.faults.pauseAfterBytes = 50;
    // The pause is eight times the stall time set above, so a stall reported once per period would
    // show up several times. Just one is expected, and the download then goes on by itself.
    res.faults.pauseFor = 800ms;
    origin.put("/file", res);
    auto rd = downloader(Range(0, 199));
    rd->go();
    auto end = events->terminal();
    rd->close();
    EXPECT_EQ(end.op, "snarfCompleted");
    // Usually the first 50 bytes wait in the fill that the pause holds up;
    // on a slow machine they may be reported before the stall.
    auto ops = events->ops();
    // Five entries with bytesSnarfed in second place mean that the first 50 bytes were reported
    // before the stall. Dropping that entry brings both courses to the same four; other
    // differences still fail.
    if (ops.size() == 5 && ops[1] == "bytesSnarfed") ops.erase(ops.begin() + 1);
    EXPECT_EQ(ops, (std::vector<std::string>{"connected", "snarfStalled", "bytesSnarfed", "snarfCompleted"}));
    // Whichever way the bytes were split around the pause, the ranges must join without a gap or a
    // repeat.
    EXPECT_EQ(events->snarfed(), Range(0, 199));
    EXPECT_EQ(file(), content.substr(0, 200));
}

TEST_F(RangeDownloaderTest, ASlowAnswerStallsTheConnectionOnceAndTheRequestGoesOn) {
    context->setProperty(KelvraContext::CONNECT_STALL_TIME, "50");
    OriginResource res = OriginResource::of(content);
    // Ten times the connect stall time, yet connectStalled may come only once, and connected must
    // still follow when the headers arrive.
    res.faults.delayBeforeHeaders = 500ms;
    origin.put("/file", res);
    auto rd = downloader(Range(0, 99));
    rd->go();
    EXPECT_EQ(events->terminal().op, "snarfCompleted");
    rd->close();
    EXPECT_EQ(events->ops(),
              (std::vector<std::string>{"connectStalled", "connected", "bytesSnarfed", "snarfCompleted"}));
}

TEST_F(RangeDownloaderTest, AConnectionThatCannotBeMadeFailsTheConnect) {
    // Starting an origin and stopping it again yields an address on this machine at which nobody
    // is listening any more.
    TestOrigin gone;
    const std::string url = gone.url("/file");
    gone.stop();
    auto rd = std::make_shared<RangeDownloader>(platform::URL(url), raf, Range(0, 99), nullptr, dispatch, nullptr,
                                                context);
    dispatch->addConnectListener(*rd, events);
    dispatch->addSnarfListener(*rd, events);
    rd->setHeaderVerifier(std::make_shared<Verifier>(true));
    rd->go();
    auto end = events->terminal();
    rd->close();
    EXPECT_EQ(end.op, "connectFailed");
    // The text comes from the system's network code and varies, so only its presence is checked.
    EXPECT_NE(end.error, "<none>");
    // Without a connection the end belongs to the connect events, and no snarf event may follow
    // it.
    EXPECT_EQ(events->ops(), std::vector<std::string>{"connectFailed"});
}

// Whatever stops a request, also a failure no path of the request expects,
// its listeners hear exactly one end, so that nobody waits for it for ever.
TEST_F(RangeDownloaderTest, WhateverStopsARequestItEndsWithExactlyOneEndEvent) {
    // Throws an int, which no handler for std::exception can catch, so only a catch-all can still
    // turn it into an end event.
    class Throwing : public Verifier {
    public:
        Throwing() : Verifier(true) {}
        bool verifyHeaders(const platform::URL&, const net::EndToEndHeaders&) override { throw 42; }
    };
    struct Case {
        const char* name;
        Range range;
        std::shared_ptr<kelvra::verifier::HeaderVerifier> verifier;
        std::vector<std::string> ops;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"a range that cannot be asked for", Range(-5, 3), std::make_shared<Verifier>(true), {"snarfFailed"},
         "Negative ranges must end at position -1"},
        {"a verifier that throws what nobody catches", Range(0, 99), std::make_shared<Throwing>(),
         {"connected", "snarfFailed"}, "Range request failed with an exception of unknown type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events = std::make_shared<Events>();
        // No verifier is installed by the helper, so that the one of the case is the first and
        // only one the request sees.
        auto rd = downloader(c.range, "/file", false);
        rd->setHeaderVerifier(c.verifier);
        rd->go();
        auto end = events->terminal();
        rd->close();
        // Lets everything queued be delivered first; a second end event that came late would
        // otherwise escape the comparison below.
        dispatch->invokeAndWait([] {});
        EXPECT_EQ(end.op, "snarfFailed");
        EXPECT_EQ(end.error, c.error);
        // Failures of this sort are not marked fatal, unlike the answers refused at their headers.
        // The negative range fails before a connection is made, so its list has no connected.
        EXPECT_FALSE(end.fatal);
        EXPECT_EQ(events->ops(), c.ops);
    }
}

TEST_F(RangeDownloaderTest, CloseDuringABlockedReadReturnsAndEndsTheRequest) {
    OriginResource res = OriginResource::of(content);
    // The origin sends 50 bytes and then nothing more, without closing, so the read would not
    // return by itself.
    res.faults.stallAfterBytes = 50;
    origin.put("/file", res);
    auto rd = downloader(Range(0, 999));
    rd->go();
    ASSERT_TRUE(events->waitFor("connected"));
    std::this_thread::sleep_for(50ms);  // let the read block on the stalled body
    // close() runs on a thread of its own so that the test can limit how long it waits for it.
    auto closing = std::async(std::launch::async, [&] { rd->close(); });
    ASSERT_EQ(closing.wait_for(10s), std::future_status::ready);
    auto end = events->terminal();
    EXPECT_EQ(end.op, "snarfCanceled");
    // The job has ended: nothing is reported or written after close returned.
    const auto seen = events->seen().size();
    const auto size = file().size();
    std::this_thread::sleep_for(50ms);
    dispatch->invokeAndWait([] {});
    EXPECT_EQ(events->seen().size(), seen);
    EXPECT_EQ(file().size(), size);
    // At most the 50 bytes sent can be there; it may be fewer, because the cancel can come before
    // the read hands them on.
    EXPECT_LE(size, 50u);
}

TEST_F(RangeDownloaderTest, ACancelBeforeTheJobStartedMeansItNeverWrites) {
    auto rd = downloader(Range(0, 99));
    // A cancel before the start is remembered: go() is still accepted, and the job ends as
    // canceled without sending anything, so there are no headers and the origin counts no request.
    rd->cancel();
    rd->go();
    auto end = events->terminal();
    rd->close();
    EXPECT_EQ(end.op, "snarfCanceled");
    EXPECT_FALSE(end.headers);
    EXPECT_EQ(events->ops(), std::vector<std::string>{"snarfCanceled"});
    EXPECT_EQ(origin.requestCount(), 0u);
    EXPECT_EQ(file().size(), 0u);

    // Closed before it was ever started: close returns at once, go is refused.
    auto idle = downloader(Range(0, 99));
    idle->close();
    EXPECT_THROW(idle->go(), platform::IllegalStateException);
    // Having run once makes no difference: after close() a downloader cannot be started again, and
    // a new request needs a new object.
    EXPECT_THROW(rd->go(), platform::IllegalStateException);
}

TEST_F(RangeDownloaderTest, ACancelWhileConnectingEndsTheRequestWithoutItsBody) {
    OriginResource res = OriginResource::of(content);
    res.faults.delayBeforeHeaders = 5000ms;
    origin.put("/file", res);
    auto rd = downloader(Range(0, 99));
    rd->go();
    // The origin has the request but holds its headers back for five seconds, so the cancel is
    // sure to meet the downloader while it waits for an answer.
    ASSERT_TRUE(origin.waitForRequests(1, 10s));
    rd->cancel();
    auto end = events->terminal();
    rd->close();
    // Before the headers arrive the end is a connect event; once connected has been reported, the
    // same cancel gives snarfCanceled.
    EXPECT_EQ(end.op, "connectCanceled");
    EXPECT_EQ(events->ops(), std::vector<std::string>{"connectCanceled"});
    EXPECT_EQ(file().size(), 0u);
}

TEST_F(RangeDownloaderTest, ACancelWhileWaitingForTheVerifierEndsTheRequestWithoutItsBody) {
    // Without a verifier the job stops between the headers and the body, which gives the test a
    // fixed point at which to cancel.
    auto rd = downloader(Range(0, 99), "/file", false);
    rd->go();
    ASSERT_TRUE(events->waitFor("connected"));
    rd->cancel();
    auto end = events->terminal();
    rd->close();
    EXPECT_EQ(end.op, "snarfCanceled");
    // The response had arrived before the cancel, so the end event carries its headers, unlike
    // that of a request canceled before it started.
    EXPECT_TRUE(end.headers);
    EXPECT_EQ(file().size(), 0u);
}

TEST_F(RangeDownloaderTest, RefusesWhatCannotBeARequest) {
    EXPECT_THROW(RangeDownloader(platform::URL(origin.url("/file")), nullptr, Range(0, 9), nullptr, dispatch,
                                 nullptr, context),
                 platform::NullPointerException);
    // The named source must be able to carry both kinds of events.
    EXPECT_THROW(RangeDownloader(platform::URL(origin.url("/file")), raf, Range(0, 9), nullptr, dispatch,
                                 std::make_shared<eventtest::SnarfOnlySource>(), context),
                 platform::IllegalArgumentException);
    auto rd = std::make_shared<RangeDownloader>(platform::URL(origin.url("/file")), raf, Range(-5, 3), nullptr,
                                                dispatch, nullptr, context);
    try {
        // Called directly on the test thread, so the exception reaches the caller. Through go()
        // the same range would end in a snarfFailed event with this message.
        rd->doIt(rd->getRange());
        FAIL() << "a suffix range that does not end at -1 was sent";
    } catch (const platform::IllegalArgumentException& e) {
        EXPECT_STREQ(e.what(), "Negative ranges must end at position -1");
    }
}

TEST_F(RangeDownloaderTest, DumpedRequestAndResponseShareTheirNumber) {
    context->setProperty(KelvraContext::DUMP_HEADERS, "true");
    testing::internal::CaptureStderr();
    auto rd = downloader(Range(0, 9));
    rd->go();
    EXPECT_EQ(events->terminal().op, "snarfCompleted");
    // The request has to be over before the capture ends, or part of the dump could be missing
    // from the text.
    rd->close();
    const std::string err = testing::internal::GetCapturedStderr();
    // The counter is shared by all requests of the process, so the number is asked for and not
    // assumed. It is still that of this request because no other has been started since.
    const std::string n = std::to_string(kelvra::RangeConnector::getRequestNum());
    EXPECT_NE(err.find("\n-[Request #" + n + "]-\nGET " + origin.url("/file")), std::string::npos) << err;
    EXPECT_NE(err.find("Range: bytes=0-9"), std::string::npos) << err;
    EXPECT_NE(err.find("\n-[Response #" + n + "]-\n206 "), std::string::npos) << err;
}

TEST_F(RangeDownloaderTest, DumpedHeadersHideCredentials) {
    context->setProperty(KelvraContext::DUMP_HEADERS, "true");
    auto request = std::make_shared<net::HttpHeadersImpl>();
    request->addHeader("Authorization", "Basic c2VjcmV0");
    request->addHeader("Cookie", "session=secret");
    // A harmless header alongside the two secret ones shows that the dump hides only certain
    // values and does not drop the caller's headers altogether.
    request->addHeader("X-Plain", "shown");
    testing::internal::CaptureStderr();
    auto rd = std::make_shared<RangeDownloader>(platform::URL(origin.url("/file")), raf, Range(0, 9), request,
                                                dispatch, nullptr, context);
    dispatch->addConnectListener(*rd, events);
    dispatch->addSnarfListener(*rd, events);
    rd->setHeaderVerifier(std::make_shared<Verifier>(true));
    made.push_back(rd);
    rd->go();
    EXPECT_EQ(events->terminal().op, "snarfCompleted");
    rd->close();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("X-Plain: shown"), std::string::npos) << err;
    EXPECT_NE(err.find("Authorization: <hidden>"), std::string::npos) << err;
    EXPECT_NE(err.find("Cookie: <hidden>"), std::string::npos) << err;
    // The values are searched for in the whole output, so they may not turn up in another line
    // either, such as one of the response dump.
    EXPECT_EQ(err.find("secret"), std::string::npos) << err;
    EXPECT_EQ(err.find("c2VjcmV0"), std::string::npos) << err;
}

}  // namespace
