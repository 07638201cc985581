/*
 * Checks rate measurement, local-address detection, URL repair and redirect policy, using
 * in-memory streams and a test HTTP origin. A measurement ends at whichever comes first of the
 * byte limit, the deadline or the end of the stream, and the tests set the other limits far enough
 * away that the intended one decides. Bytes of the first read are not counted, and a measurement
 * that collects fewer than minBytes yields NaN instead of a rate.
 */
#include "util/NetUtil.h"

#include "platform/ByteArrayInputStream.h"
#include "platform/Exception.h"
#include "platform/HttpURLConnection.h"
#include "platform/Thread.h"
#include "support/TestOrigin.h"
#include "util/NameableTimer.h"
#include "util/TimerTask.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

using util::NetUtil;
using namespace std::chrono_literals;

namespace {

// Delivers the given reads, then the end.
class ScriptedStream : public platform::InputStream {
public:
    explicit ScriptedStream(std::vector<int32_t> reads) : reads_(std::move(reads)) {}
    using InputStream::read;
    // Leaves the buffer untouched, because a rate depends only on the returned counts. The sleep
    // makes time pass between reads, so the elapsed time is not zero. Each call uses up one
    // scripted entry: with len 4096, an entry of 5000 returns 4096 and the other 904 are dropped.
    int32_t read(uint8_t*, int32_t, int32_t len) override {
        if (next_ >= reads_.size()) return -1;
        std::this_thread::sleep_for(2ms);
        return std::min(len, reads_[next_++]);
    }

private:
    std::vector<int32_t> reads_;
    size_t next_ = 0;
};

}  // namespace

TEST(NetUtilTest, MeasureRateRefusesBadBounds) {
    platform::ByteArrayInputStream in(std::string("x"));
    struct Case {
        int64_t min, max, ms;
        const char* message;
    };
    // Each row breaks one rule and satisfies the other two, so the message identifies the check
    // that fired. In the first row, for example, maxBytes 0 is still not below minBytes -1.
    const Case cases[] = {{-1, 0, 0, "minBytes must be greater than or equal to zero"},
                          {10, 5, 0, "maxBytes must be greater than or equal to minBytes"},
                          {0, 5, -1, "maxMilliseconds must be greater than or equal to zero"}};
    for (const auto& c : cases) {
        try {
            NetUtil::measureRate(in, c.min, c.max, c.ms, nullptr);
            FAIL() << c.message;
        } catch (const platform::IllegalArgumentException& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(NetUtilTest, MeasureRateOfShortAndEmptyMeasurements) {
    platform::ByteArrayInputStream some(std::string(1000, 'x'));
    EXPECT_TRUE(std::isnan(NetUtil::measureRate(some, 0, 0, 1000, nullptr)));  // maxBytes 0 reads nothing

    ScriptedStream once({100});  // the first read only starts the clock
    // With minBytes 0, counting no bytes is enough, so the result is 0.0 and not NaN.
    EXPECT_EQ(NetUtil::measureRate(once, 0, 1000, 1000, nullptr), 0.0);

    // Ten reads of 5000 supply at most 50000 bytes, below the minimum of 102400, hence NaN.
    ScriptedStream fifty(std::vector<int32_t>(10, 5000));
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(std::isnan(NetUtil::measureRate(fifty, 102400, 1024000, 20000, nullptr)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // the end of the stream ends it, not the deadline

    // Twenty reads of 10000 pass the minimum of 50000 but stay under the maximum, so the stream's
    // end stops this one too.
    ScriptedStream steady(std::vector<int32_t>(20, 10000));
    double rate = NetUtil::measureRate(steady, 50000, 1024000, 20000, nullptr);
    EXPECT_GT(rate, 0.0);  // 190000 bytes counted over the reads after the first
}

TEST(NetUtilTest, MeasureRateOfAStreamFasterThanTheMillisecond) {
    // A megabyte from memory arrives within a millisecond; its rate is a
    // number all the same.
    platform::ByteArrayInputStream memory(std::string(2 * 1024 * 1024, 'x'));
    // The stream holds 2097152 bytes, more than maxBytes, so the byte limit ends the measurement.
    // The checks below rule out the infinity or NaN that a division by zero elapsed time would
    // give.
    const double rate = NetUtil::measureRate(memory, 102400, 1024000, 20000, nullptr);
    EXPECT_FALSE(std::isnan(rate));
    EXPECT_TRUE(std::isfinite(rate));
    EXPECT_GT(rate, 0.0);
}

TEST(NetUtilTest, MeasureRateOfAStalledConnectionEndsAtTheDeadline) {
    testsupport::TestOrigin origin;
    testsupport::OriginResource res = testsupport::OriginResource::of(std::string(200000, 'x'));
    // The body stops at 60000 of 200000 bytes, so neither its end nor maxBytes is reached and only
    // the 300 ms deadline can finish the call. The minimum of 0 keeps a short count from turning
    // into NaN.
    res.faults.stallAfterBytes = 60000;
    origin.put("/stall", res);
    auto c = platform::URL(origin.url("/stall")).openConnection();
    auto in = c->getInputStream();
    auto timer = std::make_shared<util::NameableTimer>("NetUtilTest", true);
    auto start = std::chrono::steady_clock::now();
    double r = NetUtil::measureRate(*in, 0, 1024000, 300, timer);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 3s);
    EXPECT_FALSE(std::isnan(r));
    // The caller's timer goes on and no late interruption reaches the caller:
    // a witness due after the measurement's own time-out was due runs on the
    // same thread after that time-out would have run.
    auto ran = std::make_shared<std::atomic<bool>>(false);
    // The task holds its own reference to the flag, so it may still run after the test has given
    // up waiting. The loop below polls for about ten seconds at least before that happens.
    timer->schedule(util::TimerTask::create([ran] { *ran = true; }), 301);
    for (int i = 0; i < 1000 && !*ran; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(*ran);
    EXPECT_FALSE(platform::Thread::interrupted());
    timer->cancel();
}

TEST(NetUtilTest, IsLocal) {
    using boost::asio::ip::make_address;
    for (const char* a : {"127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1", "::ffff:127.9.9.9"}) {
        EXPECT_TRUE(NetUtil::isLocal(make_address(a))) << a;
    }
    for (const auto& a : NetUtil::getLocalInterfaceAddresses()) EXPECT_TRUE(NetUtil::isLocal(a)) << a.to_string();
    EXPECT_FALSE(NetUtil::isLocal(make_address("192.0.2.45")));  // documentation range, no host has it
    EXPECT_FALSE(NetUtil::isLocal(make_address("2001:db8::7")));
}

TEST(NetUtilTest, FixesCollapsedSlashes) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Only a single slash after the scheme is doubled, also when nothing follows it or when the
    // URL is embedded in a longer path. The slash that starts "/proxy" stays single.
    const Case cases[] = {{"http:/host/path", "http://host/path"},
                          {"http://host/path", "http://host/path"},
                          {"no scheme here", "no scheme here"},
                          {"http:/", "http://"},
                          {"/proxy/http:/h/p", "/proxy/http://h/p"}};
    for (const auto& c : cases) EXPECT_EQ(NetUtil::fixWgetSlashCompressedUri(c.in), c.out) << c.in;
}

TEST(NetUtilTest, UrlsWithARedirectPolicy) {
    testsupport::TestOrigin origin;
    origin.putContent("/x", "x");
    origin.redirect("/r", "/x");
    for (bool follow : {false, true}) {
        auto r = std::dynamic_pointer_cast<platform::HttpURLConnection>(
            NetUtil::createNoDefaultRedirectUrl(platform::URL(origin.url("/r")), follow).openConnection());
        // The status tells who handled the redirect: 302 is the answer of /r itself, 200 that of
        // /x after following.
        EXPECT_EQ(r->getResponseCode(), follow ? 200 : 302);
    }
}
