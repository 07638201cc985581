/*
 * Drives the libcurl-backed HttpURLConnection against real servers running inside the test
 * process, so each assertion covers the client's view of an exchange, the server's view, or both.
 * A test sets up paths and faults on a TestOrigin, opens a connection to it, sets properties, and
 * then connects either explicitly or through the first getter that needs the answer. What the
 * server recorded (last request, request count, connection count) shows what really went over the
 * wire. The connection pool, the system properties, the redirect default and the HTTPS switch are
 * shared by the whole process. Tests that change them therefore use scoped properties, clear the
 * pool first or put the switch back before they end.
 */
#include "platform/CurlHttpURLConnection.h"

#include "platform/Exception.h"
#include "platform/SystemProperties.h"
#include "platform/Thread.h"
#include "support/Eventually.h"
#include "support/FreePort.h"
#include "support/TempDir.h"
#include "support/TestOrigin.h"
#include "support/TestText.h"

#include <gtest/gtest.h>
#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <thread>

using platform::HttpURLConnection;
using platform::ScopedSystemProperty;
using platform::URL;
using testsupport::OriginReply;
using testsupport::OriginRequest;
using testsupport::OriginResource;
using testsupport::TestOrigin;
using namespace std::chrono_literals;

namespace {

using testsupport::pattern;

// Opening sends nothing yet, which is why callers can still set the method and properties on the
// result. The cast failure becomes an exception, so tests can use the pointer without checking it.
std::shared_ptr<HttpURLConnection> open(const std::string& url) {
    auto c = std::dynamic_pointer_cast<HttpURLConnection>(URL(url).openConnection());
    if (!c) throw std::runtime_error("not an HTTP connection");
    return c;
}

// Reads until the stream reports its end with a negative count. Short reads are normal and are
// simply appended. An exception from the stream passes through and the partial text is lost, which
// is what the tests for broken bodies rely on. The chunk size must be positive.
std::string readAll(platform::InputStream& in, int32_t chunk = 65536) {
    std::string out;
    std::vector<uint8_t> buf(static_cast<size_t>(chunk));
    for (;;) {
        int32_t n = in.read(buf.data(), 0, chunk);
        if (n < 0) return out;
        out.append(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n));
    }
}

// A loop count that a soak run may raise through the environment.
int loopCount(const char* variable, int fallback) {
    const char* v = std::getenv(variable);
    if (!v || !*v) return fallback;
    // atoi gives 0 for text without leading digits, so "abc", "0" and "-5" all end in the
    // fallback, while "20000" is taken as it is.
    int n = std::atoi(v);
    return n > 0 ? n : fallback;
}

// Whether LeakSanitizer finds unreachable memory right now (never when the
// build has no leak checking, or it is switched off).
bool leaksFound() {
#if defined(__SANITIZE_ADDRESS__)
    // The recoverable form reports what it finds and returns, so the test can assert on the result
    // and the process goes on to the remaining tests.
    return __lsan_do_recoverable_leak_check() != 0;
#else
    return false;
#endif
}

// Uses the steady clock, so a change of the system time cannot distort a measured wait. The result
// is cut to whole milliseconds: 1.9 ms counts as 1.
int64_t millisSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

// GoogleTest builds a new fixture for each test, so the request and connection counts of the
// origin start at zero every time. The content is declared before the origin and is therefore
// destroyed after it, which keeps it valid for handlers that capture the fixture for as long as
// the server exists.
class CurlHttpURLConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        origin_.putContent("/data", content_, "application/x-test");
    }

    const std::string content_ = pattern(100000);
    TestOrigin origin_;
};

}  // namespace

// Checks both directions of a ranged GET: how the answer's fields can be looked up by index, by
// name and as a map, and that the request properties reached the server unchanged.
TEST_F(CurlHttpURLConnectionTest, RangedGetGives206WithFieldsInArrivalOrder) {
    // Takes over the path that SetUp filled, in order to add fields of its own. The range is still
    // worked out by replyFor from the request, so the 206 is not scripted here.
    origin_.setHandler("/data", [this](const OriginRequest& r) -> std::optional<OriginReply> {
        OriginResource res = OriginResource::of(content_, "application/x-test");
        // Two of the names differ only in case. This separates the lookup by name, which ignores
        // case, from the map, which keeps each spelling as its own entry.
        res.headers = {{"X-B", "1"}, {"X-A", "2"}, {"x-b", "3"}};
        return TestOrigin::replyFor(r, res);
    });
    auto c = open(origin_.url("/data"));
    c->setRequestProperty("Range", "bytes=100-199");
    c->addRequestProperty("X-Trace", "one");
    c->addRequestProperty("X-Trace", "two");
    EXPECT_EQ(c->getResponseCode(), 206);
    EXPECT_EQ(c->getResponseMessage(), "Partial Content");
    // Index 0 is the status line and has no key, so the real fields begin at index 1.
    EXPECT_EQ(c->getHeaderField(0), "HTTP/1.1 206 Partial Content");
    EXPECT_EQ(c->getHeaderFieldKey(0), std::nullopt);

    std::vector<std::string> keys;
    // A missing key marks the end of the list. Starting at 0 would stop at once, because the
    // status line has no key either.
    for (int i = 1; c->getHeaderFieldKey(i); ++i) keys.push_back(*c->getHeaderFieldKey(i));
    const std::vector<std::string> expected = {"Date",  "Server", "Content-Type", "Accept-Ranges", "X-B",
                                               "X-A",   "x-b",    "Content-Range", "Content-Length"};
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(c->getHeaderField(static_cast<int32_t>(keys.size()) + 1), std::nullopt);
    EXPECT_EQ(c->getHeaderField("X-B"), "3");  // the last value of the name, any case
    EXPECT_EQ(c->getHeaderField("content-range"), "bytes 100-199/100000");
    EXPECT_EQ(c->getContentLengthLong(), 100);
    auto fields = c->getHeaderFields();
    EXPECT_EQ(fields["X-B"], std::vector<std::string>{"1"});
    EXPECT_EQ(fields["x-b"], std::vector<std::string>{"3"});

    EXPECT_EQ(readAll(*c->getInputStream()), content_.substr(100, 100));
    auto seen = origin_.lastRequest();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->method, "GET");
    EXPECT_EQ(seen->header("Range"), "bytes=100-199");
    // Counts lines and not values: two addRequestProperty calls with one name must arrive as two
    // separate header lines, neither joined nor replaced.
    int traces = 0;
    for (const auto& [k, v] : seen->headers) traces += k == "X-Trace";
    EXPECT_EQ(traces, 2);
}

TEST_F(CurlHttpURLConnectionTest, FullBodyInSmallAndLargeReads) {
    // The sizes run from single bytes to 1048576, which is more than ten times the 100000-byte
    // body, so a read that asks for more than is left is covered too.
    for (int32_t chunk : {1, 7, 8192, 1 << 20}) {
        SCOPED_TRACE(chunk);
        auto c = open(origin_.url("/data"));
        EXPECT_EQ(c->getResponseCode(), 200);
        auto in = c->getInputStream();
        if (chunk == 1) {
            std::string s;
            // The single-byte read returns the byte as a non-negative number and -1 at the end. A
            // zero byte is data, so the loop must test for below zero and not for zero.
            for (int b; (b = in->read()) >= 0;) s += static_cast<char>(b);
            EXPECT_EQ(s, content_);
        } else {
            EXPECT_EQ(readAll(*in, chunk), content_);
        }
        // The end of the body is lasting: reading again after it gives -1 once more and neither
        // blocks nor throws.
        EXPECT_EQ(in->read(), -1);
    }
}

TEST_F(CurlHttpURLConnectionTest, ALargeBodyArrivesIntactWhateverTheReadSize) {
    // Large enough that the reader falls behind and the transfer pauses.
    const std::string big = pattern(8 << 20);
    origin_.putContent("/big", big);
    // With 1000 bytes at a time the 8388608-byte body needs at least 8389 reads, while the largest
    // buffer could hold half of it at once.
    for (int32_t chunk : {1000, 300000, 4 << 20}) {
        SCOPED_TRACE(chunk);
        auto c = open(origin_.url("/big"));
        auto in = c->getInputStream();
        std::string got = readAll(*in, chunk);
        // The size is compared first and the contents only as a boolean, so a mismatch does not
        // print two strings of 8 MiB.
        ASSERT_EQ(got.size(), big.size());
        EXPECT_TRUE(got == big);
    }
}

TEST_F(CurlHttpURLConnectionTest, HeadMultipartAndUnsatisfiableRanges) {
    auto head = open(origin_.url("/data"));
    head->setRequestMethod("HEAD");
    EXPECT_EQ(head->getResponseCode(), 200);
    // The answer to a HEAD states the length of a body that is never sent. The stream must end at
    // once and not wait for those 100000 bytes.
    EXPECT_EQ(head->getContentLengthLong(), 100000);
    EXPECT_EQ(readAll(*head->getInputStream()), "");
    EXPECT_EQ(origin_.lastRequest()->method, "HEAD");

    auto multi = open(origin_.url("/data"));
    multi->setRequestProperty("Range", "bytes=0-9,50-59");
    EXPECT_EQ(multi->getResponseCode(), 206);
    // With two ranges the Content-Range fields move into the body, one for each part. That is why
    // the checks below search the body text and not the header fields.
    EXPECT_NE(multi->getContentType()->find("multipart/byteranges"), std::string::npos);
    std::string body = readAll(*multi->getInputStream());
    EXPECT_NE(body.find(content_.substr(0, 10)), std::string::npos);
    EXPECT_NE(body.find("Content-Range: bytes 50-59/100000"), std::string::npos);

    auto beyond = open(origin_.url("/data"));
    beyond->setRequestProperty("Range", "bytes=200000-");
    // The last byte of the content is number 99999, so a range starting at 200000 cannot be met.
    // The code and header fields stay readable, and only asking for the input stream raises the
    // error.
    EXPECT_EQ(beyond->getResponseCode(), 416);
    EXPECT_EQ(beyond->getHeaderField("Content-Range"), "bytes */100000");
    EXPECT_THROW(beyond->getInputStream(), platform::IOException);
}

TEST_F(CurlHttpURLConnectionTest, ErrorStatusesAndTheErrorStream) {
    auto missing = open(origin_.url("/nothing"));
    EXPECT_EQ(missing->getResponseCode(), 404);
    // A 404 has an exception type of its own, while the 503 further down gives a plain IOException
    // that names the code and the URL.
    EXPECT_THROW(missing->getInputStream(), platform::FileNotFoundException);
    // The error body is still there after getInputStream has thrown. It is fetched twice here, so
    // asking for the stream must not use it up.
    ASSERT_TRUE(missing->getErrorStream());
    EXPECT_EQ(readAll(*missing->getErrorStream()), "Not Found\n");

    origin_.setHandler("/busy", [](const OriginRequest&) -> std::optional<OriginReply> {
        return OriginReply::withStatus(503, "later").header("Retry-After", "5");
    });
    auto busy = open(origin_.url("/busy"));
    EXPECT_EQ(busy->getResponseCode(), 503);
    EXPECT_EQ(busy->getHeaderFieldInt("Retry-After", -1), 5);
    try {
        busy->getInputStream();
        // Leaves the test when nothing was thrown, since the message check in the handler would
        // otherwise be skipped without notice.
        FAIL();
    } catch (const platform::IOException& e) {
        EXPECT_EQ(std::string(e.what()), "Server returned HTTP response code: 503 for URL: " + origin_.url("/busy"));
    }
    auto ok = open(origin_.url("/data"));
    ok->connect();
    // A successful answer has no error stream, and null is how a caller can tell.
    EXPECT_EQ(ok->getErrorStream(), nullptr);
}

TEST_F(CurlHttpURLConnectionTest, PostsTheRequestBody) {
    origin_.setHandler("/form", [](const OriginRequest& r) -> std::optional<OriginReply> {
        return OriginReply::withStatus(200, r.method + ":" + r.body);
    });
    auto c = open(origin_.url("/form"));
    c->setDoOutput(true);
    c->setRequestProperty("Content-Type", "text/plain");
    // Taking the output stream is what turns the default GET into a POST, as no method is set
    // anywhere in this test. The body goes out when the answer is asked for.
    c->getOutputStream()->write(std::string_view("hello body"));
    EXPECT_EQ(c->getRequestMethod(), "POST");
    EXPECT_EQ(readAll(*c->getInputStream()), "POST:hello body");
    EXPECT_EQ(origin_.lastRequest()->header("Content-Type"), "text/plain");
    // libcurl can add "Expect: 100-continue" to an upload by itself, which makes it wait for the
    // server before sending the body. No such header may reach the server.
    EXPECT_EQ(origin_.lastRequest()->header("Expect"), std::nullopt);
}

// A request body far larger than the connection keeps in memory (an upload
// through the proxy) goes out byte for byte, also again after a 307, while
// the process's heap does not grow by its size; it leaves no file behind.
TEST_F(CurlHttpURLConnectionTest, ALargeRequestBodyGoesOutWholeWithoutBeingHeldInMemory) {
    constexpr size_t CHUNK = 65536;
    // 24 MiB is 384 chunks of 65536 bytes. The heap may grow by less than a quarter of that, 6
    // MiB, so holding the body in memory would clearly show.
    constexpr size_t BODY = 24 * 1024 * 1024;
    // Takes the running hash as an argument, so hashing chunk by chunk on the sending side gives
    // the same value as one pass over the whole body in the handler. The cast to unsigned keeps
    // bytes from 0x80 upwards from being sign-extended into the upper bits.
    auto fnv = [](uint64_t h, const char* p, size_t n) {
        for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 1099511628211ULL;
        return h;
    };
    origin_.redirect("/upload307", "/upload", 307);
    origin_.setHandler("/upload", [&](const OriginRequest& r) -> std::optional<OriginReply> {
        return OriginReply::withStatus(
            200, r.method + ":" + std::to_string(r.body.size()) + ":" +
                     std::to_string(fnv(14695981039346656037ULL, r.body.data(), r.body.size())));
    });
    testsupport::TempDir spool("curl-body");
    // Points the temporary directory at an empty one belonging to this test, so a leftover file
    // can be noticed at the end and files of other processes do not count.
    ScopedSystemProperty tmp("io.tmpdir", spool.path().string());
    auto heapBytes = [] {
        const struct mallinfo2 m = mallinfo2();
        // glibc serves large blocks by mmap and counts them apart from the ordinary heap. Both
        // figures are needed, or one big buffer would go unseen.
        return static_cast<int64_t>(m.uordblks + m.hblkhd);
    };
    // The second path answers with a 307 first, so the same body has to be sent twice and must
    // still be readable from its start after the first sending.
    for (const char* path : {"/upload", "/upload307"}) {
        SCOPED_TRACE(path);
        const std::string chunk = pattern(CHUNK, 7);
        uint64_t hash = 14695981039346656037ULL;
        auto c = open(origin_.url(path));
        c->setDoOutput(true);
        auto out = c->getOutputStream();
        // Taken after the stream and the chunk exist, so that only growth caused by the writing is
        // measured.
        const int64_t before = heapBytes();
        for (size_t written = 0; written < BODY; written += CHUNK) {
            out->write(std::string_view(chunk));
            hash = fnv(hash, chunk.data(), chunk.size());
        }
        // Without sanitizers the heap is glibc's; with them it reports no
        // growth either way.
        EXPECT_LT(heapBytes() - before, static_cast<int64_t>(BODY / 4));
        EXPECT_EQ(readAll(*c->getInputStream()), "POST:" + std::to_string(BODY) + ":" + std::to_string(hash));
        c->disconnect();
    }
    EXPECT_TRUE(std::filesystem::is_empty(spool.path()));
}

TEST_F(CurlHttpURLConnectionTest, ChunkedBodies) {
    origin_.setHandler("/chunked", [this](const OriginRequest&) -> std::optional<OriginReply> {
        OriginReply r = OriginReply::withStatus(200, content_);
        // Chunked framing carries no Content-Length. The length is therefore reported as -1, and
        // the end of the body is known only from the framing itself.
        r.framing = OriginReply::Framing::Chunked;
        return r;
    });
    auto c = open(origin_.url("/chunked"));
    EXPECT_EQ(c->getContentLengthLong(), -1);
    EXPECT_EQ(readAll(*c->getInputStream(), 1000), content_);
}

TEST_F(CurlHttpURLConnectionTest, RequestSettingsAreRefusedOnceConnected) {
    auto c = open(origin_.url("/data"));
    // Method names are case-sensitive, so the lower-case form is refused even before a connection
    // exists.
    EXPECT_THROW(c->setRequestMethod("get"), platform::ProtocolException);
    c->connect();
    // After connect the two setters fail in different ways: a property raises
    // IllegalStateException, the method a ProtocolException.
    EXPECT_THROW(c->setRequestProperty("A", "b"), platform::IllegalStateException);
    try {
        c->setRequestMethod("POST");
        FAIL();
    } catch (const platform::ProtocolException& e) {
        EXPECT_STREQ(e.what(), "Can't reset method: already connected");
    }
    c->disconnect();
}

// ---------------------------------------------------------------------------
// Redirects

TEST_F(CurlHttpURLConnectionTest, FollowsRedirectsUpToTheLimit) {
    ScopedSystemProperty limit("http.maxRedirects", "5");
    // Builds the chain r1 to r2 and so on up to r5 to r6, and the line below adds r6 to the data.
    // Starting at r2 takes five hops, exactly the limit, and starting at r1 takes six.
    for (int i = 1; i < 6; ++i) origin_.redirect("/r" + std::to_string(i), "/r" + std::to_string(i + 1));
    origin_.redirect("/r6", "/data", 301);

    auto five = open(origin_.url("/r2"));  // r2 -> r3 -> r4 -> r5 -> r6 -> data: five hops
    EXPECT_EQ(five->getResponseCode(), 200);
    // After following redirects the connection reports the URL it ended at, not the one it was
    // opened with.
    EXPECT_EQ(five->getURL().toExternalForm(), origin_.url("/data"));
    EXPECT_EQ(readAll(*five->getInputStream()).size(), content_.size());

    auto six = open(origin_.url("/r1"));
    try {
        // Going over the limit is an error. The last 302 is not handed out as if it were the
        // answer.
        six->getResponseCode();
        FAIL() << "six redirects were followed";
    } catch (const platform::ProtocolException& e) {
        EXPECT_STREQ(e.what(), "Too many redirects attempted");
    }
}

TEST_F(CurlHttpURLConnectionTest, RedirectsNotFollowedWhenSwitchedOffOrAcrossProtocols) {
    origin_.redirect("/r", "/data");
    // The target is never meant to be contacted: a redirect from http to https stays unfollowed
    // even with following switched on, and the caller gets the 302 with the original URL.
    origin_.redirect("/tls", "https://127.0.0.1:1/data");
    auto off = open(origin_.url("/r"));
    off->setInstanceFollowRedirects(false);
    EXPECT_EQ(off->getResponseCode(), 302);
    EXPECT_EQ(off->getHeaderField("Location"), "/data");

    auto cross = open(origin_.url("/tls"));
    EXPECT_EQ(cross->getResponseCode(), 302);
    EXPECT_EQ(cross->getURL().toExternalForm(), origin_.url("/tls"));

    // The static default is read when a connection is opened. This one keeps "off" although the
    // default is put back on the next line, which is done at once because later tests share it.
    HttpURLConnection::setFollowRedirects(false);
    auto global = open(origin_.url("/r"));
    HttpURLConnection::setFollowRedirects(true);
    EXPECT_FALSE(global->getInstanceFollowRedirects());
    EXPECT_EQ(global->getResponseCode(), 302);
}

TEST_F(CurlHttpURLConnectionTest, CredentialsStayWithTheirOrigin) {
    // A second server plays the foreign origin. Its own record of the last request shows which
    // headers crossed over.
    TestOrigin other;
    other.putContent("/x", "elsewhere");
    origin_.redirect("/same", "/data");
    origin_.redirect("/away", other.url("/x"));
    auto fetch = [&](const char* path) {
        auto c = open(origin_.url(path));
        c->setRequestProperty("Cookie", "session=1");
        c->setRequestProperty("Authorization", "Basic abc");
        c->setRequestProperty("Proxy-Authorization", "Basic def");
        c->setRequestProperty("Range", "bytes=0-3");
        c->setInstanceFollowRedirects(true);
        return c->getResponseCode();
    };
    // The 206 already shows that the Range survived the hop. The last recorded request is the one
    // made after the redirect, which the path check confirms.
    EXPECT_EQ(fetch("/same"), 206);
    auto same = origin_.lastRequest();
    EXPECT_EQ(same->path, "/data");
    EXPECT_EQ(same->header("Cookie"), "session=1");
    EXPECT_EQ(same->header("Authorization"), "Basic abc");
    EXPECT_EQ(same->header("Proxy-Authorization"), "Basic def");
    // Only the three credential headers are dropped on the way to the other server, so this answer
    // is partial too.
    EXPECT_EQ(fetch("/away"), 206);
    auto away = other.lastRequest();
    ASSERT_TRUE(away);
    EXPECT_EQ(away->header("Cookie"), std::nullopt);
    EXPECT_EQ(away->header("Authorization"), std::nullopt);
    EXPECT_EQ(away->header("Proxy-Authorization"), std::nullopt);
    EXPECT_EQ(away->header("Range"), "bytes=0-3");  // every other property goes along
}

TEST_F(CurlHttpURLConnectionTest, PostBecomesGetOnASeeOtherButNotOnA307) {
    origin_.redirect("/post303", "/echo", 303);
    origin_.redirect("/post307", "/echo", 307);
    origin_.setHandler("/echo", [](const OriginRequest& r) -> std::optional<OriginReply> {
        return OriginReply::withStatus(200, r.method + ":" + r.body);
    });
    // The echo answers with method and body joined by a colon. "GET:" therefore proves that a 303
    // drops the body as well as the method, and "POST:data" that a 307 sends both again.
    for (auto [path, expected] : {std::pair{"/post303", "GET:"}, std::pair{"/post307", "POST:data"}}) {
        auto c = open(origin_.url(path));
        c->setDoOutput(true);
        c->getOutputStream()->write(std::string_view("data"));
        EXPECT_EQ(readAll(*c->getInputStream()), expected);
    }
}

// ---------------------------------------------------------------------------
// Time-outs and cancellation

TEST_F(CurlHttpURLConnectionTest, AStalledBodyIsCutOffByTheReadTimeout) {
    OriginResource res = OriginResource::of(content_);
    res.faults.stallAfterBytes = 5000;
    origin_.put("/stall", res);
    auto c = open(origin_.url("/stall"));
    c->setReadTimeout(300);
    auto in = c->getInputStream();
    std::vector<uint8_t> buf(65536);
    size_t got = 0;
    auto start = std::chrono::steady_clock::now();
    try {
        for (;;) {
            int32_t n = in->read(buf.data(), 0, 65536);
            // Turns an end of body into a failure. Without it a -1 would be added to the count and
            // the loop would go on.
            ASSERT_GT(n, 0);
            got += static_cast<size_t>(n);
        }
    } catch (const platform::SocketTimeoutException& e) {
        EXPECT_STREQ(e.what(), "Read timed out");
    }
    // All that came before the stall must be delivered before the time-out is raised, so no
    // received byte is lost to it.
    EXPECT_EQ(got, 5000u);
    EXPECT_LT(millisSince(start), 5000);
}

TEST_F(CurlHttpURLConnectionTest, SlowHeadersAreCutOffByTheReadTimeout) {
    OriginResource res = OriginResource::of("late");
    res.faults.delayBeforeHeaders = 3s;
    origin_.put("/late", res);
    auto c = open(origin_.url("/late"));
    c->setReadTimeout(200);
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(c->getResponseCode(), platform::SocketTimeoutException);
    // The bound lies below the server's 3 s delay, so passing means the 200 ms time-out ended the
    // wait and not the late answer.
    EXPECT_LT(millisSince(start), 2500);
    // The failure stays with the connection.
    EXPECT_THROW(c->getResponseCode(), platform::SocketTimeoutException);
}

TEST_F(CurlHttpURLConnectionTest, ACloseFromAnotherThreadEndsABlockedRead) {
    OriginResource res = OriginResource::of(content_);
    res.faults.stallAfterBytes = 1000;
    origin_.put("/stall", res);
    // Both ways of closing have to wake the reader: closing the stream and disconnecting the
    // connection behind it.
    for (bool viaStream : {false, true}) {
        SCOPED_TRACE(viaStream ? "stream close" : "disconnect");
        auto c = open(origin_.url("/stall"));
        auto in = c->getInputStream();
        std::vector<uint8_t> buf(4096);
        // Asks for 4096 bytes and gets the 1000 that were sent. The next read then has nothing to
        // take and blocks, which is the state the closer needs.
        ASSERT_EQ(in->read(buf.data(), 0, 4096), 1000);
        std::chrono::steady_clock::time_point closedAt;
        std::thread closer([&] {
            // Gives this test's main thread time to enter the blocking read, so that the close
            // hits a waiting reader and not one about to start.
            std::this_thread::sleep_for(200ms);
            closedAt = std::chrono::steady_clock::now();
            if (viaStream) in->close(); else c->disconnect();
        });
        EXPECT_THROW(in->read(buf.data(), 0, 4096), platform::IOException);
        // The join also makes the other thread's write to closedAt visible here, so it must come
        // before the time is read.
        closer.join();
        int64_t took = millisSince(closedAt);
        std::cout << "[ measured ] blocked read ended " << took << " ms after the close\n";
        EXPECT_LT(took, 2000);
        // A closed stream stays closed: the next read fails again and does not report an ordinary
        // end.
        EXPECT_THROW(in->read(buf.data(), 0, 4096), platform::IOException);
    }
}

TEST_F(CurlHttpURLConnectionTest, ADisconnectEndsABlockedConnect) {
    OriginResource res = OriginResource::of("late");
    res.faults.delayBeforeHeaders = 5s;
    origin_.put("/late", res);
    auto c = open(origin_.url("/late"));
    std::thread closer([&] {
        // Waits until the server has the request, so the disconnect lands while connect is waiting
        // for the headers. They would come only after 5 s, well past the 2.5 s bound below.
        origin_.waitForRequests(1, 2s);
        c->disconnect();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(c->connect(), platform::IOException);
    closer.join();
    EXPECT_LT(millisSince(start), 2500);
}

TEST_F(CurlHttpURLConnectionTest, AnInterruptEndsABlockedReadAndTheBodyGoesOn) {
    OriginResource res = OriginResource::of(content_);
    res.faults.pauseAfterBytes = 1000;
    // The pause ends by itself after 3 s and the server then sends the rest, which lets the test
    // show that the transfer survived the interrupt.
    res.faults.pauseFor = 3000ms;
    origin_.put("/pause", res);
    auto c = open(origin_.url("/pause"));
    auto in = c->getInputStream();
    std::vector<uint8_t> buf(content_.size());
    ASSERT_EQ(in->read(buf.data(), 0, 1000), 1000);
    // The handle has to be taken on the reading thread, because the other thread interrupts
    // through it.
    auto reader = platform::Thread::currentThread();
    std::thread interrupter([&] {
        std::this_thread::sleep_for(150ms);
        reader->interrupt();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(in->read(buf.data(), 0, 1000), platform::InterruptedIOException);
    interrupter.join();
    EXPECT_LT(millisSince(start), 2500);  // well before the pause ends
    EXPECT_FALSE(platform::Thread::interrupted());  // the failure cleared the flag
    // Unlike a disconnect, an interrupt ends only the one read. The remaining 99000 bytes must
    // follow without a gap or a repeat.
    std::string rest = readAll(*in);
    EXPECT_EQ(content_.substr(0, 1000) + rest, content_);
}

TEST_F(CurlHttpURLConnectionTest, BrokenBodiesFail) {
    OriginResource shortBody = OriginResource::of(content_);
    // The header promises 100010 bytes and 100000 arrive. This, like the reset and the early close
    // after 20000 bytes, must raise an error, since a plain end of stream would pass a truncated
    // body off as complete.
    shortBody.faults.declaredLengthDelta = 10;
    origin_.put("/short", shortBody);
    OriginResource reset = OriginResource::of(content_);
    reset.faults.resetAfterBytes = 20000;
    origin_.put("/reset", reset);
    OriginResource closed = OriginResource::of(content_);
    closed.faults.closeAfterBytes = 20000;
    origin_.put("/closed", closed);
    for (const char* path : {"/short", "/reset", "/closed"}) {
        SCOPED_TRACE(path);
        auto c = open(origin_.url(path));
        c->setReadTimeout(5000);
        auto in = c->getInputStream();
        EXPECT_THROW(readAll(*in), platform::IOException);
    }
    // Relies on nothing listening on port 1 of the loopback address, so the connect is refused.
    auto refused = open("http://127.0.0.1:1/");
    EXPECT_THROW(refused->connect(), platform::IOException);
}

TEST_F(CurlHttpURLConnectionTest, ADisconnectRacingConnectFromAnotherThreadIsSafe) {
    const int rounds = loopCount("TANDRIX_CONNECT_RACE_ROUNDS", 10000);
    origin_.putContent("/tiny", "t");
    const std::string url = origin_.url("/tiny");

    // How long a connect on a new connection takes here, so that the
    // disconnects can be spread over all of it.
    std::vector<std::chrono::steady_clock::duration> took;
    for (int i = 0; i < 9; ++i) {
        // Without clearing the pool, every sample after the first could ride on a kept connection
        // and would leave out the cost of setting one up.
        platform::CurlHttpURLConnection::clearConnectionPool();
        auto start = std::chrono::steady_clock::now();
        open(url)->connect();
        took.push_back(std::chrono::steady_clock::now() - start);
    }
    // Index 4 of nine sorted samples is the median, so a single slow connect does not shift the
    // result.
    std::nth_element(took.begin(), took.begin() + 4, took.end());
    // The limits keep the spread useful on any machine: a measured 120 us becomes 200 us, and 9 ms
    // becomes 5 ms.
    const auto connectTime = std::clamp<std::chrono::steady_clock::duration>(took[4], 200us, 5ms);

    // Most disconnects land in the first microseconds, where the transfer is
    // being set up; every 25th lands somewhere in the whole connect or after
    // it.
    auto delayOf = [&](int i) -> std::chrono::steady_clock::duration {
        if (i % 25 != 0) return std::chrono::microseconds(i % 50);
        // Steps through 0 to 1.9 times the connect time in tenths: round 75 gives 3 and so 0.3 of
        // it, round 475 gives 19 and so 1.9, which is after the connect has finished.
        return connectTime * (i / 25 % 20) / 10;
    };
    std::shared_ptr<HttpURLConnection> current;
    // The shared pointer has no lock of its own, so the barrier guards it. Each round has two
    // meetings: the first after the new connection is stored, the second after both threads are
    // done with it. Both threads must arrive the same number of times, or the other one waits for
    // ever.
    std::barrier sync(2);
    std::thread closer([&] {
        for (int i = 0; i < rounds; ++i) {
            sync.arrive_and_wait();
            auto until = std::chrono::steady_clock::now() + delayOf(i);
            // Spins, because a sleep is too coarse for delays of a few microseconds.
            while (std::chrono::steady_clock::now() < until) {
            }
            current->disconnect();
            sync.arrive_and_wait();
        }
    });
    int connected = 0, failed = 0;
    for (int i = 0; i < rounds; ++i) {
        current = open(url);
        sync.arrive_and_wait();
        try {
            current->connect();
            ++connected;
        } catch (const platform::IOException&) {
            ++failed;
        }
        // Holds the main thread until the disconnect has returned. Without it the next round could
        // replace the pointer while the closer is still using it.
        sync.arrive_and_wait();
    }
    closer.join();
    std::cout << "[ measured ] connect " << std::chrono::duration_cast<std::chrono::microseconds>(connectTime).count()
              << " us; " << connected << " connects won, " << failed << " lost to the disconnect\n";
    EXPECT_EQ(connected + failed, rounds);
    // After all the aborted connects, an ordinary request must still work, which shows that the
    // shared pool was not left damaged.
    auto fresh = open(url);
    EXPECT_EQ(readAll(*fresh->getInputStream()), "t");
}

TEST_F(CurlHttpURLConnectionTest, AvailableFromAnotherThreadIsAlwaysAPlausibleCount) {
    const std::string big = pattern(4 << 20);
    origin_.putContent("/big", big);
    auto c = open(origin_.url("/big"));
    auto in = c->getInputStream();
    std::atomic<bool> finished{false};
    std::atomic<int64_t> worst{0};
    std::thread poller([&] {
        while (!finished.load()) {
            int64_t a = in->available();
            // Keeps an impossible count for the check after the join. Zero is a legal count, so it
            // can also stand for "nothing wrong seen".
            if (a < 0 || a > static_cast<int64_t>(big.size())) worst.store(a);
        }
    });
    // Small reads stretch the transfer over thousands of calls, which gives the poller many
    // chances to look in the middle of one.
    std::string got = readAll(*in, 1000);
    finished.store(true);
    poller.join();
    EXPECT_EQ(worst.load(), 0) << "available() gave an impossible count";
    EXPECT_TRUE(got == big);
}

TEST_F(CurlHttpURLConnectionTest, HeaderReadersPassTheConnectFailureOn) {
    auto refused = open("http://127.0.0.1:1/");
    using Reader = std::function<void(HttpURLConnection&)>;
    // One refused connection serves all the readers in turn, so each of them must pass on the
    // stored failure and not answer with "no such field" or a length of -1.
    const std::vector<std::pair<const char*, Reader>> readers = {
        {"getHeaderField(name)", [](HttpURLConnection& c) { c.getHeaderField("Content-Length"); }},
        {"getHeaderField(n)", [](HttpURLConnection& c) { c.getHeaderField(1); }},
        {"getHeaderFieldKey(n)", [](HttpURLConnection& c) { c.getHeaderFieldKey(1); }},
        {"getHeaderFields", [](HttpURLConnection& c) { c.getHeaderFields(); }},
        {"getContentLengthLong", [](HttpURLConnection& c) { c.getContentLengthLong(); }},
    };
    for (const auto& [name, read] : readers) {
        SCOPED_TRACE(name);
        EXPECT_THROW(read(*refused), platform::IOException);
    }
}

TEST_F(CurlHttpURLConnectionTest, AnIllegalRequestPropertyFailsTheConnectAndLeaksNothing) {
    // With leak checking on, this also shows that the request lines built
    // before the illegal one are freed. (On threads of their own, so that no
    // stale copy of a pointer on this thread's stack hides a leak.)
    for (int i = 0; i < 4; ++i) {
        std::thread([&] {
            auto c = open(origin_.url("/data"));
            c->setRequestProperty("X-Fine", "1");
            c->setRequestProperty("X-Other", "2");
            // The line break inside the value would end this header and start a second one of the
            // caller's choosing, so the property must be refused as a whole.
            c->setRequestProperty("X-Bad", "a\r\nInjected: yes");
            try {
                c->connect();
                ADD_FAILURE() << "an injected header line was sent";
            } catch (const platform::IllegalArgumentException& e) {
                EXPECT_STREQ(e.what(), "Illegal request property: X-Bad");
            }
        }).join();
    }
    // The refusal comes before any request is sent, including the two valid properties set ahead
    // of the bad one.
    EXPECT_EQ(origin_.requestCount(), 0u);
    EXPECT_FALSE(leaksFound());
    auto ok = open(origin_.url("/data"));
    EXPECT_EQ(ok->getResponseCode(), 200);
}

// ---------------------------------------------------------------------------
// Persistent connections and the proxy

TEST_F(CurlHttpURLConnectionTest, KeepsConnectionsAliveUnlessSwitchedOff) {
    // Each body is read to its end, which is what frees the connection for the next request.
    for (int i = 0; i < 3; ++i) {
        auto c = open(origin_.url("/data"));
        EXPECT_EQ(readAll(*c->getInputStream()).size(), content_.size());
    }
    EXPECT_EQ(origin_.connectionCount(), 1u);

    ScopedSystemProperty off("http.keepAlive", "false");
    for (int i = 0; i < 2; ++i) {
        auto c = open(origin_.url("/data"));
        c->setRequestProperty("Range", "bytes=0-0");
        EXPECT_EQ(readAll(*c->getInputStream()).size(), 1u);
        EXPECT_EQ(origin_.lastRequest()->header("Connection"), "close");
    }
    // One kept connection from before plus two new ones. Had the first of these requests taken the
    // kept connection, the count would be 2.
    EXPECT_EQ(origin_.connectionCount(), 3u);
}

TEST_F(CurlHttpURLConnectionTest, AStartedRequestGoesOutBeforeConnectWaitsForTheAnswer) {
    auto curl = [](const std::shared_ptr<HttpURLConnection>& c) {
        auto* p = dynamic_cast<platform::CurlHttpURLConnection*>(c.get());
        if (!p) throw std::runtime_error("not a libcurl connection");
        return p;
    };
    // A kept connection: the request goes out at once.
    EXPECT_EQ(readAll(*open(origin_.url("/data"))->getInputStream()), content_);
    auto c = open(origin_.url("/data"));
    c->setRequestProperty("Range", "bytes=10-19");
    curl(c)->startConnect();
    // Nothing but startConnect has been called on this connection so far, so the second request
    // arriving shows that it went out without anyone waiting for the answer.
    ASSERT_TRUE(origin_.waitForRequests(2, 10s));
    EXPECT_EQ(origin_.lastRequest()->header("Range"), "bytes=10-19");
    curl(c)->startConnect();  // does nothing more
    EXPECT_EQ(c->getResponseCode(), 206);
    EXPECT_EQ(readAll(*c->getInputStream()), content_.substr(10, 10));
    // Starting again after the body has been read must not repeat the request, which the count of
    // 2 below confirms.
    curl(c)->startConnect();
    EXPECT_EQ(origin_.requestCount(), 2u);
    EXPECT_EQ(origin_.connectionCount(), 1u);

    // On a new connection, with whatever of its set-up startConnect got to.
    platform::CurlHttpURLConnection::clearConnectionPool();
    auto fresh = open(origin_.url("/data"));
    // The set-up of a new connection may be unfinished when startConnect returns. Asking for the
    // input stream has to carry it on from there.
    curl(fresh)->startConnect();
    EXPECT_EQ(readAll(*fresh->getInputStream()), content_);
    EXPECT_EQ(origin_.connectionCount(), 2u);

    // Dropped before its answer was waited for.
    auto dropped = open(origin_.url("/data"));
    curl(dropped)->startConnect();
    dropped->disconnect();
    EXPECT_THROW(dropped->connect(), platform::IOException);

    // A failure of the start is connect's to raise, and stays.
    auto refused = open("http://127.0.0.1:" + std::to_string(testsupport::freePort()) + "/x");
    // The start itself stays silent about a refused connection. The error is raised by connect and
    // again by every later call that needs the answer.
    EXPECT_NO_THROW(curl(refused)->startConnect());
    EXPECT_THROW(refused->connect(), platform::IOException);
    EXPECT_THROW(refused->getResponseCode(), platform::IOException);

    EXPECT_EQ(readAll(*open(origin_.url("/data"))->getInputStream()), content_);
}

// A small receive buffer changes how the body is taken from the socket, not
// what arrives: the body is whole in every read size, and a connection made
// with it is not kept for others (its small socket buffer would slow them),
// while one without it is.
TEST_F(CurlHttpURLConnectionTest, ASmallReceiveBufferDeliversTheWholeBodyAndIsNotKept) {
    struct Case {
        size_t bytes;  // 0: the default
        int32_t readSize;
        bool kept;
    };
    const Case cases[] = {
        {0, 65536, true}, {1, 100, false}, {1024, 7, false}, {16 * 1024, 65536, false}, {size_t{1} << 30, 4096, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        // Empties the pool so that the pooled count further down tells only about the connection
        // made in this case.
        platform::CurlHttpURLConnection::clearConnectionPool();
        const size_t before = origin_.connectionCount();
        auto conn = open(origin_.url("/data"));
        auto* curl = dynamic_cast<platform::CurlHttpURLConnection*>(conn.get());
        ASSERT_NE(curl, nullptr);
        curl->setReceiveBufferBytes(c.bytes);
        curl->startConnect();
        EXPECT_EQ(conn->getResponseCode(), 200);
        EXPECT_EQ(readAll(*conn->getInputStream(), c.readSize), content_);
        EXPECT_EQ(platform::CurlHttpURLConnection::pooledConnectionCount(), c.kept ? 1u : 0u);
        EXPECT_EQ(readAll(*open(origin_.url("/data"))->getInputStream()), content_);
        // A kept connection serves the second request too, so one was opened in this case.
        // Otherwise the second request needed its own, which makes two.
        EXPECT_EQ(origin_.connectionCount(), before + (c.kept ? 1u : 2u));
    }
}

TEST_F(CurlHttpURLConnectionTest, AnUnfinishedBodyIsNotReused) {
    OriginResource res = OriginResource::of(content_);
    res.faults.stallAfterBytes = 1000;
    origin_.put("/stall", res);
    auto first = open(origin_.url("/stall"));
    auto in = first->getInputStream();
    std::vector<uint8_t> buf(10);
    // Takes 10 of the 1000 bytes sent and leaves the rest. On a reused connection those leftovers
    // would be read as the start of the next answer.
    ASSERT_EQ(in->read(buf.data(), 0, 10), 10);
    first->disconnect();
    auto second = open(origin_.url("/data"));
    EXPECT_EQ(readAll(*second->getInputStream()), content_);
    EXPECT_EQ(origin_.connectionCount(), 2u);
}

// A request cut short (read in part, then disconnected) must close its
// connection at once, and whatever serves the next request to the same
// server must not carry the old body's bytes, nor the old request's small
// receive buffer: the next body arrives whole on a new connection, and is
// kept for the one after.
TEST_F(CurlHttpURLConnectionTest, ACutShortRequestClosesItsConnectionAndLeavesNothingToTheNext) {
    const std::string big = pattern(4 << 20);
    origin_.putContent("/big", big);
    struct Case {
        size_t receiveBytes;  // 0: the default
        bool started;         // through startConnect
    };
    const Case cases[] = {{0, false}, {1024, true}, {64 * 1024, true}, {0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.receiveBytes) + (c.started ? " started" : ""));
        platform::CurlHttpURLConnection::clearConnectionPool();
        // The origin lives through all cases, so its count is compared with the value at the start
        // of each case.
        const uint64_t before = origin_.connectionCount();
        for (int round = 0; round < 3; ++round) {
            auto cut = open(origin_.url("/big"));
            auto* curl = dynamic_cast<platform::CurlHttpURLConnection*>(cut.get());
            ASSERT_NE(curl, nullptr);
            curl->setReceiveBufferBytes(c.receiveBytes);
            if (c.started) curl->startConnect();
            auto in = cut->getInputStream();
            std::vector<uint8_t> buf(100);
            ASSERT_EQ(in->read(buf.data(), 0, 100), 100);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), 100), big.substr(0, 100));
            cut->disconnect();
            // The server notices the close a little later than the client makes it, so the count
            // is polled and not read once.
            EXPECT_TRUE(testsupport::eventually([&] { return origin_.openConnectionCount() == 0; }))
                << "the cut connection is still open";

            auto next = open(origin_.url("/data"));
            // The body now starts at byte 5 and is 99995 bytes long, so bytes left from another
            // body, or a full answer in its place, would not compare equal.
            next->setRequestProperty("Range", "bytes=5-");
            EXPECT_EQ(next->getResponseCode(), 206);
            EXPECT_EQ(readAll(*next->getInputStream()), content_.substr(5));
            EXPECT_EQ(platform::CurlHttpURLConnection::pooledConnectionCount(), 1u);
            EXPECT_EQ(origin_.lastRequest()->header("Range"), "bytes=5-");
            // The kept connection carries the next request, and the next
            // round's cut one.
            EXPECT_EQ(readAll(*open(origin_.url("/data"))->getInputStream()), content_);
            // Round 0 opens two connections, the cut one and its successor. From then on the cut
            // request uses the kept connection and closes it, so each round adds just one: 2, 3
            // and 4 above the start.
            EXPECT_EQ(origin_.connectionCount(), before + 2 + round);
        }
    }
}

// A server may close a kept connection between two requests (here right
// after each answer, without saying so): every request still gets its own
// answer whole, on a new connection when the old one is gone.
TEST_F(CurlHttpURLConnectionTest, AServerClosingAKeptConnectionBetweenRequestsIsNoFault) {
    OriginResource res = OriginResource::of(content_);
    // Closing after exactly the full length leaves the answer complete, so the client has no
    // reason to expect that the connection is gone.
    res.faults.closeAfterBytes = static_cast<int64_t>(content_.size());
    origin_.put("/once", res);
    origin_.putContent("/other", pattern(5000), "text/plain");
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        auto c = open(origin_.url(i % 2 == 0 ? "/once" : "/other"));
        // Rounds 2 and 5 go through startConnect. Round 5 follows a request to the closing path,
        // so the early start also meets a connection the server has dropped.
        if (i % 3 == 2) {
            auto* curl = dynamic_cast<platform::CurlHttpURLConnection*>(c.get());
            ASSERT_NE(curl, nullptr);
            curl->startConnect();
        }
        EXPECT_EQ(c->getResponseCode(), 200);
        EXPECT_EQ(readAll(*c->getInputStream()), i % 2 == 0 ? content_ : pattern(5000));
    }
    // Exactly six requests reached the server, so recovering from a dropped connection never had
    // one counted twice.
    EXPECT_EQ(origin_.requestCount(), 6u);
}

TEST_F(CurlHttpURLConnectionTest, PlainHttpGoesThroughTheConfiguredProxy) {
    // The origin plays the proxy and answers with the request target as it received it. A client
    // talking to a proxy sends the whole URL there and not just the path.
    origin_.setHook([](const OriginRequest& r) -> std::optional<OriginReply> {
        return OriginReply::withStatus(200, "proxied " + r.target);
    });
    ScopedSystemProperty host("http.proxyHost", "127.0.0.1");
    ScopedSystemProperty port("http.proxyPort", std::to_string(origin_.port()));
    {
        // Loopback addresses go direct by default.
        auto direct = open("http://127.0.0.2:1/x");
        // Had this gone to the proxy, it would have been answered. The failure shows that the
        // address was contacted directly, where nothing listens.
        EXPECT_THROW(direct->connect(), platform::IOException);
        EXPECT_FALSE(direct->usingProxy());
    }
    ScopedSystemProperty none("http.nonProxyHosts", "");
    auto c = open("http://127.0.0.2:1/x?y");
    // The same address now goes through the proxy, with host, port and query kept in the target.
    EXPECT_EQ(readAll(*c->getInputStream()), "proxied http://127.0.0.2:1/x?y");
    EXPECT_TRUE(c->usingProxy());
}

// ---------------------------------------------------------------------------
// HTTPS

class CurlHttpsTest : public ::testing::Test {
protected:
    // The names go into the server's certificate. The default covers both hosts the tests connect
    // to, and a test that wants a mismatch passes its own list.
    static TestOrigin::Options tls(std::vector<std::string> names = {"localhost", "127.0.0.1"}) {
        TestOrigin::Options o;
        o.tls = true;
        o.certificateNames = std::move(names);
        return o;
    }
    testsupport::TempDir dir_;
};

TEST_F(CurlHttpsTest, ASelfSignedServerIsRefusedUnlessTrusted) {
    TestOrigin origin(tls());
    origin.putContent("/secret", "over tls");
    {
        auto c = open(origin.url("/secret"));
        // No trust setting is in place yet, so the certificate must be refused before any content
        // is exchanged.
        EXPECT_THROW(c->connect(), platform::SSLException);
    }
    auto trust = origin.writeCertificate(dir_ / "origin.pem");
    ScopedSystemProperty trusted(HttpURLConnection::HTTPS_CA_FILE_PROPERTY, trust.string());
    // The same server is reached by address and by name, since a certificate lists the two kinds
    // of identity separately and both must match.
    for (const std::string& url : {origin.url("/secret"), origin.urlWithHost("localhost", "/secret")}) {
        SCOPED_TRACE(url);
        auto c = open(url);
        EXPECT_EQ(c->getResponseCode(), 200);
        EXPECT_EQ(readAll(*c->getInputStream()), "over tls");
    }
    EXPECT_TRUE(origin.lastRequest()->tls);
}

TEST_F(CurlHttpsTest, ACertificateForAnotherHostIsRefusedEvenWhenTrusted) {
    // The certificate is trusted here and only the name is wrong, so the failure can come only
    // from the host check.
    TestOrigin origin(tls({"other.example"}));
    origin.putContent("/secret", "over tls");
    auto trust = origin.writeCertificate(dir_ / "other.pem");
    ScopedSystemProperty trusted(HttpURLConnection::HTTPS_CA_FILE_PROPERTY, trust.string());
    auto c = open(origin.url("/secret"));
    EXPECT_THROW(c->connect(), platform::SSLException);
}

TEST_F(CurlHttpsTest, AConnectionKeptUnderOneTrustSettingIsNotReusedUnderAnother) {
    TestOrigin origin(tls());
    origin.putContent("/secret", "over tls");
    platform::CurlHttpURLConnection::clearConnectionPool();
    {
        auto trust = origin.writeCertificate(dir_ / "origin.pem");
        ScopedSystemProperty trusted(HttpURLConnection::HTTPS_CA_FILE_PROPERTY, trust.string());
        auto c = open(origin.url("/secret"));
        EXPECT_EQ(readAll(*c->getInputStream()), "over tls");
        // A disconnect after the whole body was read keeps the connection in the pool, in contrast
        // to one in the middle of a body, which closes it.
        c->disconnect();
        ASSERT_EQ(platform::CurlHttpURLConnection::pooledConnectionCount(), 1u);
    }
    // Without the setting the server is a stranger again, kept connection or not.
    auto c = open(origin.url("/secret"));
    EXPECT_THROW(c->connect(), platform::SSLException);
    // The second connection is the one whose handshake failed. A count of 1 would mean that the
    // kept connection had been tried under the wrong setting.
    EXPECT_EQ(origin.connectionCount(), 2u);
}

TEST_F(CurlHttpsTest, AFailedSetUpMakesHttpsFail) {
    TestOrigin origin(tls());
    origin.putContent("/secret", "over tls");
    auto trust = origin.writeCertificate(dir_ / "origin.pem");
    // The trust setting itself is valid, so the reason given in the next line is the only thing
    // that can make the connect fail.
    ScopedSystemProperty trusted(HttpURLConnection::HTTPS_CA_FILE_PROPERTY, trust.string());
    platform::CurlHttpURLConnection::setHttpsUnavailable("no trust store");
    auto c = open(origin.url("/secret"));
    try {
        c->connect();
        // Records the failure without leaving the test. Returning here would skip the reset below
        // and leave HTTPS switched off for the tests that follow.
        ADD_FAILURE() << "connected without a TLS set-up";
    } catch (const platform::SSLException& e) {
        EXPECT_STREQ(e.what(), "HTTPS is not available: no trust store");
    }
    // Clearing the reason makes HTTPS usable again for new connections, as the next request shows.
    platform::CurlHttpURLConnection::setHttpsUnavailable(std::nullopt);
    auto again = open(origin.url("/secret"));
    EXPECT_EQ(again->getResponseCode(), 200);
}
