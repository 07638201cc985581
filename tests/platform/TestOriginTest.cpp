// The parts of the test origin that the connection tests do not reach
// already: validators, the request log and its body cap, rate limits,
// keep-alive off, stalls that fall past a reply's end and the loopback-only
// binding.
#include "support/TestOrigin.h"

#include "platform/HttpURLConnection.h"
#include "platform/URL.h"

#include <gtest/gtest.h>

#include <chrono>

using testsupport::OriginResource;
using testsupport::TestOrigin;

namespace {

std::shared_ptr<platform::HttpURLConnection> open(const std::string& url) {
    return std::dynamic_pointer_cast<platform::HttpURLConnection>(platform::URL(url).openConnection());
}

std::string body(platform::HttpURLConnection& c) {
    std::string out;
    uint8_t buf[8192];
    auto in = c.getInputStream();
    for (int32_t n; (n = in->read(buf, 0, sizeof buf)) >= 0;) out.append(reinterpret_cast<char*>(buf), n);
    return out;
}

}  // namespace

TEST(TestOriginTest, ValidatorsAndConditionalRequests) {
    TestOrigin origin;
    OriginResource res = OriginResource::of("hello world", "text/plain");
    res.etag = "\"v1\"";
    res.lastModified = "Sun, 06 Nov 1994 08:49:37 GMT";
    res.contentMd5 = true;
    res.headers = {{"X-Custom", "yes"}};
    origin.put("/doc", res);

    auto plain = open(origin.url("/doc"));
    EXPECT_EQ(plain->getResponseCode(), 200);
    EXPECT_EQ(plain->getHeaderField("ETag"), "\"v1\"");
    EXPECT_EQ(plain->getHeaderField("Content-MD5"), "XrY7u+Ae7tCTyyK7j1rNww==");
    EXPECT_EQ(plain->getHeaderField("X-Custom"), "yes");
    EXPECT_EQ(plain->getLastModified(), 784111777000);

    auto cond = open(origin.url("/doc"));
    cond->setRequestProperty("If-None-Match", "\"v1\"");
    EXPECT_EQ(cond->getResponseCode(), 304);

    auto stale = open(origin.url("/doc"));
    stale->setRequestProperty("Range", "bytes=0-4");
    stale->setRequestProperty("If-Range", "\"v0\"");
    EXPECT_EQ(stale->getResponseCode(), 200);  // the validator changed: the whole body
    EXPECT_EQ(body(*stale), "hello world");

    auto log = origin.requests();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].number, 1u);
    EXPECT_EQ(log[2].number, 3u);
    EXPECT_EQ(log[1].header("if-none-match"), "\"v1\"");
    // Whether the client reuses one connection for all three depends on when
    // it hands the first one back, so connection reuse is not asserted here.
}

TEST(TestOriginTest, RateLimitsSlowTheBodyDown) {
    TestOrigin origin;
    origin.putContent("/d", std::string(30000, 'r'));
    origin.setServerRate(100000);  // 30 kB at 100 kB/s: at least ~0.25 s
    auto start = std::chrono::steady_clock::now();
    auto c = open(origin.url("/d"));
    EXPECT_EQ(body(*c).size(), 30000u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
}

TEST(TestOriginTest, WithoutKeepAliveEveryRequestHasItsConnection) {
    TestOrigin origin;
    origin.putContent("/d", "d");
    origin.setKeepAlive(false);
    for (int i = 0; i < 2; ++i) {
        auto c = open(origin.url("/d"));
        EXPECT_EQ(body(*c), "d");
        EXPECT_EQ(c->getHeaderField("Connection"), "close");
    }
    EXPECT_EQ(origin.connectionCount(), 2u);
}

TEST(TestOriginTest, AStallAtOrPastTheEndOfABodyNeverComes) {
    // A reply not longer than the stall position (a whole short file, a
    // small range) is sent whole, and its kept connection answers the next
    // request: it must never take that request and stay silent.
    TestOrigin origin;
    OriginResource res = OriginResource::of(std::string(1000, 's'));
    res.faults.stallAfterBytes = 1000;
    origin.put("/short", res);
    OriginResource longer = OriginResource::of(std::string(5000, 'l'));
    longer.faults.stallAfterBytes = 2000;
    origin.put("/range", longer);
    auto whole = open(origin.url("/short"));
    EXPECT_EQ(body(*whole), std::string(1000, 's'));
    auto range = open(origin.url("/range"));
    range->setRequestProperty("Range", "bytes=100-199");
    range->setReadTimeout(10000);
    EXPECT_EQ(body(*range), std::string(100, 'l'));
    auto again = open(origin.url("/short"));
    again->setReadTimeout(10000);
    EXPECT_EQ(body(*again), std::string(1000, 's'));
    ASSERT_EQ(origin.requests().size(), 3u);
    // The case is about the kept connection: all three went over it.
    EXPECT_EQ(origin.connectionCount(), 1u);
}

TEST(TestOriginTest, TheLogKeepsOnlyTheStartOfALargeBody) {
    TestOrigin origin;
    size_t seenByHandler = 0;
    origin.setHandler("/upload", [&](const testsupport::OriginRequest& r) -> std::optional<testsupport::OriginReply> {
        seenByHandler = r.body.size();
        return testsupport::OriginReply::withStatus(200, "ok");
    });
    auto c = open(origin.url("/upload"));
    c->setDoOutput(true);
    c->getOutputStream()->write(std::string_view(std::string(100000, 'b')));
    EXPECT_EQ(body(*c), "ok");
    EXPECT_EQ(seenByHandler, 100000u);
    auto logged = origin.lastRequest();
    ASSERT_TRUE(logged);
    EXPECT_EQ(logged->bodySize, 100000u);
    EXPECT_EQ(logged->body, std::string(TestOrigin::LOGGED_BODY_BYTES, 'b'));
}

TEST(TestOriginTest, OnlyLoopbackAddressesUnlessAllowed) {
    for (const char* address : {"0.0.0.0", "::", "192.0.2.1"}) {
        SCOPED_TRACE(address);
        TestOrigin::Options o;
        o.address = address;
        EXPECT_THROW(TestOrigin{o}, std::invalid_argument);
    }
    TestOrigin::Options o;
    o.address = "127.0.0.2";
    TestOrigin second(o);
    second.putContent("/d", "second");
    auto c = open(second.url("/d"));
    EXPECT_EQ(body(*c), "second");
}
