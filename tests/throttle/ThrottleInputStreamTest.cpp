/*
 * Checks that bytes read through a throttled stream or connection are paid for in tokens, one for
 * each byte. ScriptedThrottle hands out a fixed list of grants and keeps counts, so a test can set
 * the bytes delivered against the tokens taken, while WatchedSource shows how much the stream asks
 * of the source beneath it. One test uses BasicThrottle with a simulated clock instead, to check
 * the rate itself. The connection tests fetch from a TestOrigin, where connecting takes one token
 * and gives it back before the body is read.
 */
#include "throttle/ThrottleInputStream.h"

#include "platform/ByteArrayInputStream.h"
#include "platform/Exception.h"
#include "platform/HttpURLConnection.h"
#include "support/TestOrigin.h"
#include "throttle/BasicThrottle.h"
#include "throttle/ThrottleHttpURLConnection.h"
#include "throttle/ThrottleURLConnection.h"

#include <gtest/gtest.h>

#include <deque>

using platform::URL;
using throttle::ThrottleInputStream;

namespace {

// Grants what the script says (the full request once the script is empty)
// and counts what was taken and given back.
class ScriptedThrottle : public throttle::Throttle {
public:
    // Each getTokens call uses up the front entry, even when it is larger than the request: an
    // entry of 10 against a request for 4 grants 4, and the other 6 are gone.
    std::deque<int64_t> grants;
    int64_t taken = 0;
    int64_t returned = 0;
    int64_t requests = 0;
    // When set, putTokens throws before it counts, so returned stays as it was.
    bool refuseReturns = false;

    void setMaxRate(double) override {}
    double getMaxRate() override { return 1.0; }
    void putTokens(int64_t n) override {
        if (refuseReturns) throw platform::UnsupportedOperationException("no returns");
        returned += n;
    }
    int64_t getTokens(int64_t wanted) override {
        ++requests;
        int64_t g = wanted;
        if (!grants.empty()) {
            g = std::min(wanted, grants.front());
            grants.pop_front();
        }
        taken += g;
        return g;
    }
};

// Counts the largest read asked of it.
class WatchedSource : public platform::ByteArrayInputStream {
public:
    using ByteArrayInputStream::ByteArrayInputStream;
    using ByteArrayInputStream::read;
    // Records the length asked for, not the bytes delivered, so the stream's own chunk size shows.
    int32_t read(uint8_t* buf, int32_t off, int32_t len) override {
        largestAsk = std::max(largestAsk, len);
        return ByteArrayInputStream::read(buf, off, len);
    }
    int32_t largestAsk = 0;
};

// The pattern repeats after 256 bytes. A smaller shift changes the content, and losing a whole
// multiple of 256 still shows in the length.
std::string bytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + 7);
    return s;
}

}  // namespace

TEST(ThrottleInputStreamTest, DeliversOnlyGrantedBytesAndPushesTheRestBack) {
    const std::string data = bytes(100000);
    auto source = std::make_shared<WatchedSource>(data);
    auto th = std::make_shared<ScriptedThrottle>();
    // The first read uses the 10, the second uses the 0 and then the 5. After that the script is
    // empty and requests are granted in full.
    th->grants = {10, 0, 5};
    ThrottleInputStream in(source, th);
    std::vector<uint8_t> buf(100000);
    EXPECT_EQ(in.read(buf.data(), 0, 100000), 10);
    EXPECT_EQ(source->largestAsk, 8192);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 10), data.substr(0, 10));
    // The next read starts with the pushed-back bytes; a 0 grant is asked again.
    EXPECT_EQ(in.read(buf.data(), 0, 100000), 5);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 5), data.substr(10, 5));
    std::string rest;
    for (int32_t n; (n = in.read(buf.data(), 0, 100000)) > 0;) rest.append(buf.begin(), buf.begin() + n);
    EXPECT_EQ(data.substr(0, 15) + rest, data);
    // Pushed-back bytes pass through the stream more than once but are paid for only when
    // delivered, so the tokens equal the data size.
    EXPECT_EQ(th->taken, static_cast<int64_t>(data.size()));
}

TEST(ThrottleInputStreamTest, EmptyReadsAndTheEndTakeNoTokens) {
    auto th = std::make_shared<ScriptedThrottle>();
    ThrottleInputStream in(std::make_shared<platform::ByteArrayInputStream>(std::string("ab")), th);
    uint8_t buf[4];
    EXPECT_EQ(in.read(buf, 0, 0), 0);
    EXPECT_EQ(th->requests, 0);
    EXPECT_EQ(in.read(), 'a');  // a single byte goes through the throttled array read
    EXPECT_EQ(th->taken, 1);
    // Only 'b' is left, so one token is taken for it, not four for the room in the buffer.
    EXPECT_EQ(in.read(buf, 0, 4), 1);
    EXPECT_EQ(in.read(buf, 0, 4), -1);
    EXPECT_EQ(th->taken, 2);
    EXPECT_THROW(ThrottleInputStream(nullptr, th), platform::NullPointerException);
    EXPECT_THROW(ThrottleInputStream(std::make_shared<platform::ByteArrayInputStream>(std::string("x")), nullptr),
                 platform::NullPointerException);
}

TEST(ThrottleInputStreamTest, StreamsSharingAThrottleShareItsRate) {
    // Simulated time: two readers take turns on one bucket of 10 tokens/ms;
    // together they cannot outrun it.
    int64_t now = 0;
    // The wait function moves the clock instead of blocking, so a reader short of tokens makes the
    // time pass itself.
    auto th = std::make_shared<throttle::BasicThrottle>(
        10.0, [&now] { return now; }, [&now](platform::Monitor&, int64_t ms) { now += ms; });
    // At 10 bytes per ms for about 10000 ms both readers together get about 100000 bytes, so
    // neither source of 200000 runs dry and spoils the lower bound.
    const std::string data = bytes(200000);
    ThrottleInputStream a(std::make_shared<platform::ByteArrayInputStream>(data), th);
    ThrottleInputStream b(std::make_shared<platform::ByteArrayInputStream>(data), th);
    std::vector<uint8_t> buf(8192);
    int64_t total = 0;
    while (now < 10000) {
        // Time moves on in each round, so the loop ends even if no read has to wait.
        now += 1;
        for (auto* s : {&a, &b}) {
            int32_t n = s->read(buf.data(), 0, 8192);
            if (n > 0) total += n;
        }
    }
    // The bucket starts empty and fills at 10 per ms for both together.
    EXPECT_LE(total, 10 * now);
    EXPECT_GE(total, 9 * now);
}

TEST(ThrottledConnectionTest, AThrottledUrlReadsItsBodyThroughTheThrottle) {
    testsupport::TestOrigin origin;
    const std::string data = bytes(50000);
    origin.putContent("/body", data);
    auto th = std::make_shared<ScriptedThrottle>();
    URL plain(origin.url("/body"));
    URL throttled = throttle::ThrottleHttpURLConnection::createThrottledUrl(plain, th);
    EXPECT_EQ(throttled.toExternalForm(), plain.toExternalForm());
    auto c = throttled.openConnection();
    auto http = std::dynamic_pointer_cast<throttle::ThrottleHttpURLConnection>(c);
    ASSERT_TRUE(http);
    EXPECT_EQ(http->getURL(), plain);
    http->connect();
    EXPECT_EQ(th->taken, 1);  // one token to start, given back
    EXPECT_EQ(th->returned, 1);
    auto in = http->getInputStream();
    std::string got;
    std::vector<uint8_t> buf(65536);
    for (int32_t n; (n = in->read(buf.data(), 0, 65536)) >= 0;) got.append(buf.begin(), buf.begin() + n);
    EXPECT_EQ(got, data);
    // The extra 1 is the token from connect. It still counts as taken, because returns are counted
    // apart.
    EXPECT_EQ(th->taken, 1 + static_cast<int64_t>(data.size()));
}

TEST(ThrottledConnectionTest, ARefusedTokenReturnIsLoggedForHttpAndRaisedOtherwise) {
    testsupport::TestOrigin origin;
    origin.putContent("/x", "x");
    auto th = std::make_shared<ScriptedThrottle>();
    th->refuseReturns = true;
    auto target = std::dynamic_pointer_cast<platform::HttpURLConnection>(URL(origin.url("/x")).openConnection());
    throttle::ThrottleHttpURLConnection http(target, th);
    EXPECT_NO_THROW(http.connect());
    EXPECT_EQ(http.getResponseCode(), 200);

    // The address is the same as above, so it is the wrapper and not the protocol that decides
    // whether the refusal reaches the caller.
    auto other = URL(origin.url("/x")).openConnection();
    throttle::ThrottleURLConnection plain(other, th);
    EXPECT_THROW(plain.connect(), platform::UnsupportedOperationException);
}
