/*
 * Checks the services host of the maker domain, which answers with a cross-domain policy or with
 * the stream URL that best fits a bit rate. Except for the last test, requests travel through a
 * server that start() sets up with the handler as its only entry, so start() has to come before
 * the first ask(). The handler shares the fixture's context, where its bit rate part is also found
 * as the download history; rates recorded there change later answers. The last test calls the
 * selection rule pickBest directly, without a server.
 */
#include "tandrix/ServicesHandler.h"

#include "PageServiceFixture.h"
#include "support/LogCapture.h"
#include "tandrix/BitRateSelectHandler.h"
#include "tandrix/DownloadHistory.h"
#include "tandrix/TandrixVersion.h"

#include <gtest/gtest.h>

#include <any>
#include <cmath>
#include <string>
#include <vector>

using pagetest::Answer;
using tandrix::BitRateSelectHandler;
using tandrix::ServicesHandler;

namespace {

class ServicesTest : public pagetest::PageServiceFixture {
protected:
    // The default policy is the built-in resource; a test can pass another URL to control whether
    // the policy exists.
    void start(const std::string& crossDomainXmlUrl = "resource:/static/crossdomain.xml") {
        handler = std::make_shared<ServicesHandler>(context, params, crossDomainXmlUrl);
        startServer({handler});
    }
    // Builds an absolute URI, as a client sends to a proxy. The argument is appended right after
    // the host, so it may begin with a port, as ":8080/crossdomain.xml" does below.
    std::string services(const std::string& pathAndQuery) const {
        return "http://services." + pagetest::makerDomain() + pathAndQuery;
    }
    // Kept so that a test can reach the handler's own parts after the server has started.
    std::shared_ptr<ServicesHandler> handler;
};

}  // namespace

TEST_F(ServicesTest, CrossDomainPolicy) {
    start();
    Answer a = ask("GET", services("/crossdomain.xml"));
    EXPECT_EQ(a.status, 200);
    // rfind with position 0 can match only at the start, so this checks the prefix without
    // searching the whole body.
    EXPECT_EQ(a.body.rfind("<?xml version=\"1.0\"?>", 0), 0u) << a.body;
    EXPECT_NE(a.body.find("<!DOCTYPE cross-domain-policy SYSTEM "), std::string::npos);
    EXPECT_NE(a.body.find("<allow-access-from domain=\"*\" />"), std::string::npos);
    EXPECT_EQ(a.header("Content-Length"), std::to_string(a.body.size()));
    EXPECT_EQ(a.header("Content-Type"), std::nullopt);
    EXPECT_EQ(a.header("Cache-Control"), "no-store");
    EXPECT_TRUE(a.header("Expires"));
    EXPECT_EQ(a.header("Server"), "Korvane 4.2.0");

    struct Case {
        std::string method;
        std::string uri;
        int status;
        std::string reason;
    } cases[] = {
        {"GET", services("/crossdomain.xml/"), 404, "Service not found"},
        {"GET", services("/CrossDomain.xml"), 404, "Service not found"},
        {"HEAD", services("/crossdomain.xml"), 400, "unsupported method: HEAD"},
        {"GET", services("/nothing-here"), 404, "Service not found"},
        {"GET", services(":8080/crossdomain.xml"), 299, "passed on"},
        {"GET", "http://services.example.org/crossdomain.xml", 299, "passed on"},
        {"GET", "/crossdomain.xml", 299, "passed on"},
    };
    // The handler answers for the whole services host: an unknown path there, even one that
    // differs only by case or a final slash, is a 404. Another port, another host or a URI without
    // a host gets the 299 answer instead.
    for (const auto& c : cases) {
        Answer r = ask(c.method, c.uri);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.uri;
        EXPECT_EQ(r.reason, c.reason) << c.method << " " << c.uri;
    }
}

TEST_F(ServicesTest, AMissingPolicyIsLookedForOnEveryRequest) {
    testsupport::TempDir files;
    const std::string path = (files.path() / "crossdomain.xml").string();
    // The file does not exist yet when the handler is built; only its URL is fixed here.
    start("file://" + path);
    EXPECT_EQ(ask("GET", services("/crossdomain.xml")).reason, "Could not find crossdomain.xml resource");
    {
        std::FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_TRUE(f);
        std::fputs("<cross-domain-policy/>", f);
        // Closing the file flushes it, so the text is on disk before the next request reads it.
        std::fclose(f);
    }
    // The same handler now finds the policy, so the earlier failure was not remembered.
    EXPECT_EQ(ask("GET", services("/crossdomain.xml")).body, "<cross-domain-policy/>");
}

TEST_F(ServicesTest, BitRateSelection) {
    start();
    // Pairs are matched by index, bitrate0 with url0 and so on. The spaces around the second URL,
    // sent as %20, are expected to be gone from the answer.
    const std::string pairs = "bitrate0=300&url0=http://a.example/low&bitrate1=700&url1=%20http://a.example/high%20";
    // The target is six tenths of the known rate, as with the history below, where 1500 gives 900.
    // So an initialBitrate of 1000 gives 600 and stays at 300, while 1200 gives 720 and reaches
    // 700. A value that is not a number leaves the lowest rate. Indexes count from 0, so a list
    // that starts at bitrate1 holds no pairs.
    struct Case {
        std::string query;
        int status;
        std::string bodyOrReason;
    } cases[] = {
        {pairs + "&redirect=false", 200, "target=http://a.example/low\r\n"},
        {pairs + "&redirect=FALSE&initialBitrate=1000", 200, "target=http://a.example/low\r\n"},
        {pairs + "&redirect=false&initialBitrate=1200", 200, "target=http://a.example/high\r\n"},
        {pairs + "&redirect=false&initialBitrate=99999", 200, "target=http://a.example/high\r\n"},
        {pairs + "&redirect=false&initialBitrate=fast", 200, "target=http://a.example/low\r\n"},
        {"bitrate1=300&url1=x", 400, "No bitrate/URL pairs provdied."},
        {"bitrate0=abc&url0=x", 400, "No bitrate/URL pairs provdied."},
        {"bitrate0=300", 400, "Missing URL for bitrate: url0"},
        {"bitrate0=300&url0=x&bitrate1=500&url1=%20", 400, "Missing URL for bitrate: url1"},
        {"bitrate0=300&url0=x&bitrate1=300&url1=y", 400, "Duplicate bitrate: 300"},
    };
    for (const auto& c : cases) {
        Answer r = ask("GET", services("/bitrateselect?" + c.query));
        EXPECT_EQ(r.status, c.status) << c.query;
        // A success is compared by its body, an error by the reason phrase of its status line.
        if (c.status == 200) {
            EXPECT_EQ(r.body, c.bodyOrReason) << c.query;
            EXPECT_EQ(r.header("Content-Type"), "text/plain");
            EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
        } else {
            EXPECT_EQ(r.reason, c.bodyOrReason) << c.query;
        }
    }
    // Without redirect=false the choice is sent as a redirect. Further path segments after
    // /bitrateselect are accepted, but a longer first segment is not, as /bitrateselection shows
    // below.
    Answer redirect = ask("GET", services("/bitrateselect/more/text?" + pairs));
    EXPECT_EQ(redirect.status, 302);
    EXPECT_EQ(redirect.header("Location"), "http://a.example/low");
    EXPECT_EQ(redirect.header("Cache-Control"), "no-cache");
    EXPECT_TRUE(redirect.header("Expires"));
    EXPECT_EQ(redirect.header("Server"), tandrix::TandrixVersion::getVersionString());
    EXPECT_EQ(ask("GET", services("/bitrateselection?" + pairs)).reason, "Service not found");
    EXPECT_EQ(ask("POST", services("/bitrateselect?" + pairs), "Content-Length: 0\r\n").reason,
              "unsupported method: POST");

    // The handler is now the engine's download history.
    const std::any stored = context->getAttribute(tandrix::DownloadHistory::ATTRIBUTE_KEY);
    // The pointer form of any_cast gives null on another type instead of throwing. It needs the
    // exact stored type, a shared_ptr to DownloadHistory, and points into stored, which must
    // therefore stay alive.
    const auto* history = std::any_cast<std::shared_ptr<tandrix::DownloadHistory>>(&stored);
    ASSERT_TRUE(history && *history);
    // Both sides are compared as pointers to the same base type, which proves that they are one
    // object.
    EXPECT_EQ(*history, std::static_pointer_cast<tandrix::DownloadHistory>(handler->getBitRateSelectHandler()));
    (*history)->recordRate(2000, "http://a.example/1");
    (*history)->recordRate(1000, "http://a.example/2");
    (*history)->recordRate(std::nan(""), "x");
    (*history)->recordRate(INFINITY, "x");
    // The mean of 2000 and 1000. NaN and infinity are dropped; counting either would spoil the
    // mean.
    EXPECT_EQ((*history)->getHistoricalRate(), 1500);
    // The history outweighs the page's suggestion: target 900 picks 700.
    EXPECT_EQ(ask("GET", services("/bitrateselect?" + pairs + "&redirect=false&initialBitrate=100")).body,
              "target=http://a.example/high\r\n");
}

TEST_F(ServicesTest, MeasuringFirstNeedsATargetAPageMayReach) {
    start();
    // The body is 2 MiB, with a pause of 20 ms set after the first 300000 bytes.
    auto high = testsupport::OriginResource::of(pagetest::content(2 * 1024 * 1024));
    high.faults.pauseAfterBytes = 300000;
    high.faults.pauseFor = std::chrono::milliseconds(20);
    origin.put("/high.flv", high);
    // Rates of 1 and 2 make the answer tell whether a measurement took place: a real one picks the
    // second URL, and without one the lowest rate wins.
    const std::string pairs = "bitrate0=1&url0=http://a.example/low&bitrate1=2&url1=" + origin.url("/high.flv") +
                              "&redirect=false&measureFirst=true";
    // Measured on loopback: far above 2 kbit/s.
    EXPECT_EQ(ask("GET", services("/bitrateselect?" + pairs)).body, "target=" + origin.url("/high.flv") + "\r\n");
    EXPECT_EQ(origin.requestCount(), 1u);
    // The origin runs on loopback, which this setting closes to pages. The next answer falls back
    // to the lowest rate, and the unchanged request count shows that the origin was not contacted.
    platform::SystemProperties::setProperty(tandrix::PageTargets::PRIVATE_TARGETS_PROPERTY, "false");
    EXPECT_EQ(ask("GET", services("/bitrateselect?" + pairs)).body, "target=http://a.example/low\r\n");
    EXPECT_EQ(origin.requestCount(), 1u);
}

// Picks the highest rate that is not above the target, so 720 gives 700 and a target of exactly
// 700 does too. If every rate is above the target, the lowest is taken: 0 gives 300. An empty list
// gives the largest int32 value, which callers must not mistake for a real rate.
TEST(BitRateSelectHandler, PickBest) {
    struct Case {
        std::vector<int32_t> rates;
        double target;
        int32_t picked;
    } cases[] = {
        {{300, 700}, 0, 300},   {{300, 700}, 600, 300},  {{300, 700}, 720, 700}, {{300, 700}, 700, 700},
        {{300, 700}, 1e9, 700}, {{300, 700}, -5, 300},   {{}, 100, 2147483647},  {{-10, 5}, -10, -10},
    };
    for (const auto& c : cases) EXPECT_EQ(BitRateSelectHandler::pickBest(c.rates, c.target), c.picked) << c.target;
}
