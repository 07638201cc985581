/*
 * Drives the page-facing API through a running server and checks which requests it answers, what a
 * prefetch or a rate measurement sets off, and which targets it refuses. A request goes in through
 * ask; the test then compares the answer with what the proxy opened and what the test origin
 * received, since a right answer alone does not show that credentials stayed behind or that
 * nothing was fetched. The last two tests need no server: they check the number format used for
 * rates and the rules for the targets a page may name.
 */
#include "tandrix/TandrixProxyApiHandler.h"

#include "PageServiceFixture.h"
#include "support/Eventually.h"
#include "tandrix/DecimalText.h"
#include "tandrix/PageTargets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using pagetest::Answer;
using tandrix::TandrixProxyApiHandler;

namespace {

class ProxyApiTest : public pagetest::PageServiceFixture {
protected:
    void SetUp() override {
        // The base class has to go first: the handler is built from members that the fixture
        // provides.
        PageServiceFixture::SetUp();
        handler = std::make_shared<TandrixProxyApiHandler>(context, params, proxy, filter);
        startServer({handler});
    }
    std::string api(const std::string& pathAndQuery) const {
        return "http://proxyapi." + pagetest::makerDomain() + pathAndQuery;
    }
    static std::string encoded(const std::string& url) {
        std::string out;
        // Unsigned, because isalnum is undefined for negative values and a negative char would be
        // printed by %02X with more than two digits.
        for (unsigned char c : url) {
            if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
                out += static_cast<char>(c);
            } else {
                // Room for the percent sign, two hex digits and the terminating null.
                char buf[4];
                std::snprintf(buf, sizeof buf, "%%%02X", c);
                out += buf;
            }
        }
        return out;
    }

    std::shared_ptr<TandrixProxyApiHandler> handler;
};

}  // namespace

TEST_F(ProxyApiTest, AnswersOnlyItsHostWithTheLocalApiRules) {
    struct Case {
        std::string method;
        std::string uri;
        int status;
        std::string reasonOrBody;
    } cases[] = {
        {"GET", api("/api/js/ping.js"), 200, "pong=true;\r\ntandrixVersion=\"Korvane 4.2.0\"\r\n"},
        {"get", api(":80/api/js/ping.js?x=1"), 200, "pong=true;\r\ntandrixVersion=\"Korvane 4.2.0\"\r\n"},
        {"GET", api("/api/status"), 404, "api funciton not found"},
        {"HEAD", api("/api/js/ping.js"), 400, "unsupported method: HEAD"},
        {"POST", api("/api/js/prefetch.js"), 400, "unsupported method: POST"},
        {"GET", api("/api/js/prefetch.js"), 200, "success=false\r\n"},
        {"GET", api("/api/img/prefetch.gif"), 404, "api negative response"},
        {"GET", api("/api/js/ratemeasure.js"), 200, "success=false\r\n"},
        // Not this handler's: another host, another port, origin form.
        {"GET", "http://proxyapi.example.org/api/js/ping.js", 299, "passed on"},
        {"GET", api(":8080/api/js/ping.js"), 299, "passed on"},
        {"GET", "/api/js/ping.js", 299, "passed on"},
    };
    // The last column is the body for a 200 and the reason phrase otherwise. A 299 means that the
    // handler left the request alone, so the handler's Server header is not expected there.
    for (const auto& c : cases) {
        Answer a = ask(c.method, c.uri);
        EXPECT_EQ(a.status, c.status) << c.method << " " << c.uri;
        if (c.status == 200) {
            EXPECT_EQ(a.body, c.reasonOrBody) << c.uri;
            EXPECT_EQ(a.header("Content-Type"), "application/x-javascript") << c.uri;
        } else {
            EXPECT_EQ(a.reason, c.reasonOrBody) << c.method << " " << c.uri;
        }
        if (c.status != 299) {
            EXPECT_EQ(a.header("Server"), "Korvane 4.2.0") << c.uri;
        }
    }
    Answer gif = ask("GET", api("/api/img/ping.gif"));
    EXPECT_EQ(gif.header("Content-Type"), "image/gif");
    EXPECT_EQ(gif.body, std::string(tandrix::TandrixApiHandler::ONE_BY_ONE_GIF.begin(),
                                    tandrix::TandrixApiHandler::ONE_BY_ONE_GIF.end()));
}

TEST_F(ProxyApiTest, PrefetchStartsTheCachedDownloadForTheTargetAlone) {
    const std::string data = pagetest::content(3 * 1024 * 1024);
    origin.putContent("/cached/clip.bin", data);
    const std::string target = origin.url("/cached/clip.bin");

    // The cookie and the authorization belong to the API's host. They are sent along so that the
    // checks below can show that they do not reach the target.
    Answer a = ask("GET", api("/api/js/prefetch.js?uri=" + encoded(target) + "&vrell:goalkbps=300"),
                   "Cookie: session=for-the-api-host\r\nAuthorization: Basic c2VjcmV0\r\n");
    EXPECT_EQ(a.body, "success=true\r\n");

    // The request opened for the page carried no credentials of the API's
    // host, and asked for several sources.
    auto seen = proxy->seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].uri, target);
    EXPECT_FALSE(seen[0].fields.contains("Cookie"));
    EXPECT_FALSE(seen[0].fields.contains("Authorization"));
    EXPECT_FALSE(seen[0].fields.contains("Host"));
    EXPECT_EQ(seen[0].fields.get("X-Vrell-Control"), "do-vrell");
    // The goal is recorded under the target's URL, not the API's, and its name has lost the vrell:
    // prefix.
    EXPECT_EQ(context->getParameterContext()->getParams(target)["goalkbps"], std::vector<std::string>{"300"});

    // Released at once, the download stays registered in the cache.
    auto store = std::dynamic_pointer_cast<durovoveziz::KelvraFileStoreImpl>(context->getFileStore());
    // The cast reaches the count that only the implementation class is asked for; it gives null if
    // the context holds another kind of store.
    ASSERT_TRUE(store);
    EXPECT_EQ(store->getLifeCycleCount(), 1u);
    // A cached download may use several requests, so only the minimum is fixed and each request
    // that arrived is checked for cookies.
    EXPECT_GE(origin.requestCount(), 1u);
    for (const auto& r : origin.requests()) EXPECT_FALSE(r.header("Cookie")) << r.target;

    // Asked again at once, the prefetch opens nothing more.
    EXPECT_EQ(ask("GET", api("/api/js/prefetch.js?uri=" + encoded(target))).body, "success=true\r\n");
    EXPECT_EQ(proxy->seen().size(), 1u);
}

TEST_F(ProxyApiTest, PrefetchAnswersByWhatTheConnectionAndTheFilterSay) {
    origin.putContent("/direct/page.html", "hello");
    // A port nobody listens on: the prefetch did not happen.
    testsupport::TestOrigin gone;
    // The URL is taken while the origin still runs, and the stop then frees its port, so a
    // connection to it is refused.
    const std::string closed = gone.url("/direct/x.bin");
    gone.stop();
    struct Case {
        std::string uri;
        std::string script;
        int gifStatus;
    } cases[] = {
        {origin.url("/direct/page.html"), "success=true\r\n", 200},
        {closed, "success=false\r\n", 404},
        {origin.url("/refused/x.bin"), "success=false\r\n", 404},
        {"ftp://127.0.0.1/x.bin", "success=false\r\n", 404},
    };
    // Each target is asked for in both forms. The script reports success or failure in its text,
    // while the image can only do so through its status, 200 or 404.
    for (const auto& c : cases) {
        EXPECT_EQ(ask("GET", api("/api/js/prefetch.js?uri=" + encoded(c.uri))).body, c.script) << c.uri;
        Answer gif = ask("GET", api("/api/img/prefetch.gif?uri=" + encoded(c.uri)));
        EXPECT_EQ(gif.status, c.gifStatus) << c.uri;
        if (c.gifStatus == 200) {
            EXPECT_EQ(gif.body.size(), 35u);
        }
    }
    // The direct fetch went out without the page's credentials.
    ask("GET", api("/api/js/prefetch.js?uri=" + encoded(origin.url("/direct/page.html"))),
        "Cookie: a=b\r\nProxy-Authorization: Basic eDp5\r\n");
    auto last = origin.lastRequest();
    // The checks below dereference the request, so the test has to end here if none arrived.
    ASSERT_TRUE(last);
    EXPECT_FALSE(last->header("Cookie"));
    EXPECT_FALSE(last->header("Proxy-Authorization"));
}

TEST_F(ProxyApiTest, PrivateTargetsAreRefusedUnlessTheSettingAllowsThem) {
    // The test origin runs on this machine, so with this setting its URLs count as private
    // targets.
    platform::SystemProperties::setProperty(tandrix::PageTargets::PRIVATE_TARGETS_PROPERTY, "false");
    origin.putContent("/direct/page.html", "hello");
    origin.putContent("/big.bin", pagetest::content(300000));
    EXPECT_EQ(ask("GET", api("/api/js/prefetch.js?uri=" + encoded(origin.url("/direct/page.html")))).body,
              "success=false\r\n");
    EXPECT_EQ(ask("GET", api("/api/js/ratemeasure.js?uri=" + encoded(origin.url("/big.bin")))).body,
              "success=false\r\n");
    // An answer of false is not enough: the refusal must come before any connection, so neither
    // the origin nor the proxy may have seen a request.
    EXPECT_EQ(origin.requestCount(), 0u);
    EXPECT_TRUE(proxy->seen().empty());
}

TEST_F(ProxyApiTest, RateMeasurementNeedsEnoughBytes) {
    // At loopback speed: the measured megabyte may well take less than a
    // millisecond.
    origin.putContent("/big.bin", pagetest::content(2 * 1024 * 1024));
    // This file is served without trouble, but 50000 bytes are too few to measure, so the answer
    // must be a failure and not a rate.
    origin.putContent("/small.bin", pagetest::content(50000));
    // The answer ends with the measurement, not at its deadline: the
    // measuring worker is not kept past its request (and its client's
    // connection with it) by the deadline it canceled.
    const auto asked = std::chrono::steady_clock::now();
    Answer fast = ask("GET", api("/api/js/ratemeasure.js?uri=" + encoded(origin.url("/big.bin"))));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(TandrixProxyApiHandler::RATE_MAX_MILLIS / 2));
    const std::string prefix = "success=true;\n\nrate=";
    ASSERT_EQ(fast.body.rfind(prefix, 0), 0u) << fast.body;
    // Guards the cuts below: with a shorter body the unsigned subtractions would wrap around.
    ASSERT_GE(fast.body.size(), prefix.size() + 2);
    EXPECT_EQ(fast.body.substr(fast.body.size() - 2), "\r\n");
    // Cuts out what stands between the prefix and the closing CRLF. With a rate of 12.5 the body
    // has 26 characters; less the 20 of the prefix and 2 at the end, 4 are left.
    const std::string number = fast.body.substr(prefix.size(), fast.body.size() - prefix.size() - 2);
    EXPECT_GT(std::stod(number), 0.0) << number;
    // Formatting the parsed number again must give the same text, which holds only if the handler
    // wrote it in this format.
    EXPECT_EQ(tandrix::DecimalText::of(std::stod(number)), number);
    EXPECT_EQ(ask("GET", api("/api/js/ratemeasure.js?uri=" + encoded(origin.url("/small.bin")))).body,
              "success=false\r\n");
}

// Values from 0.001 up to but not including 1e7 are written plainly, others with an exponent:
// 9999999.5 stays as it is, but 1e7 becomes 1.0E7. At least one digit follows the point. The
// digits are as few as still read back to the same double, so a third gets sixteen.
TEST(DecimalText, ShortestRoundTripInTheRateFormat) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {12.5, "12.5"},     {0.0625, "0.0625"}, {1.0e-4, "1.0E-4"}, {0.001, "0.001"},     {1e7, "1.0E7"},
        {9999999.5, "9999999.5"}, {100.0, "100.0"}, {0.0, "0.0"},   {1234.5678, "1234.5678"}, {0.1, "0.1"},
        {1.5e10, "1.5E10"}, {-2.25, "-2.25"},   {std::nan(""), "NaN"}, {INFINITY, "Infinity"}, {1.0 / 3, "0.3333333333333333"},
    };
    for (const auto& c : cases) EXPECT_EQ(tandrix::DecimalText::of(c.value), c.text) << c.text;
}

TEST(PageTargets, RefusesWhatAPageMustNotReach) {
    using Address = tandrix::PageTargets::Address;
    // Builds a resolver that ignores the host name and returns the given addresses, so no name is
    // looked up. The inner lambda copies the texts because it outlives this call.
    auto resolvingTo = [](std::vector<std::string> texts) {
        return [texts](const std::string&) {
            std::vector<Address> out;
            for (const auto& t : texts) out.push_back(boost::asio::ip::make_address(t));
            return out;
        };
    };
    // The cases with a private, loopback, link-local, multicast or unspecified address are refused
    // for the address, also when an IPv4 one is wrapped in IPv6. An empty list stands for a name
    // that does not resolve and is refused too. The last five have a public address, so the URL
    // itself must be the reason: its scheme, a space, a line break or no URL form.
    struct Case {
        std::string url;
        std::vector<std::string> addresses;
        bool allowed;
    } cases[] = {
        {"http://example.com/a", {"93.184.216.34"}, true},
        {"https://example.com/a", {"2606:2800:220:1:248:1893:25c8:1946"}, true},
        {"http://example.com/a", {"93.184.216.34", "10.0.0.5"}, false},  // any private address refuses
        {"http://intranet/", {"192.168.1.1"}, false},
        {"http://x/", {"172.20.0.1"}, false},
        {"http://x/", {"100.64.1.1"}, false},
        {"http://x/", {"169.254.169.254"}, false},
        {"http://x/", {"127.0.0.1"}, false},
        {"http://x/", {"0.0.0.0"}, false},
        {"http://x/", {"::1"}, false},
        {"http://x/", {"fe80::1"}, false},
        {"http://x/", {"fd00::1"}, false},
        {"http://x/", {"::ffff:10.1.2.3"}, false},
        {"http://x/", {"224.0.0.1"}, false},
        {"http://x/", {}, false},
        {"ftp://example.com/a", {"93.184.216.34"}, false},
        {"file:///etc/passwd", {"93.184.216.34"}, false},
        {"http://example.com/a b", {"93.184.216.34"}, false},
        {"http://example.com/a\r\nX: y", {"93.184.216.34"}, false},
        {"not a url", {"93.184.216.34"}, false},
    };
    // refusal gives back something only when the target is refused, so an empty result means
    // allowed.
    for (const auto& c : cases)
        EXPECT_EQ(!tandrix::PageTargets::refusal(c.url, resolvingTo(c.addresses), false), c.allowed) << c.url;
    // The setting lifts the address rule only.
    EXPECT_FALSE(tandrix::PageTargets::refusal("http://x/", resolvingTo({"127.0.0.1"}), true));
    EXPECT_TRUE(tandrix::PageTargets::refusal("ftp://x/", resolvingTo({"127.0.0.1"}), true));
    // Header names are compared without regard to case, as HTTP requires.
    for (const char* name : {"Cookie", "cookie", "Authorization", "Proxy-Authorization", "proxy-connection"})
        EXPECT_TRUE(tandrix::PageTargets::isCredentialHeader(name)) << name;
    EXPECT_FALSE(tandrix::PageTargets::isCredentialHeader("Accept"));
}
