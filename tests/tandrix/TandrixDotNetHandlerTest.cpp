/*
 * Checks the handler that takes links of the form maker domain, "/vrell/", origin URL, starts the
 * download through the proxy and redirects the client to the origin's "vrell." form. Requests go
 * through a running server, and the tests compare the answer with what the proxy and the origin
 * saw. A started URL is also remembered for a limited time, during which a plain GET for it is
 * marked for the proxy. The handler reads its time from the test's clock, so expiry is tested
 * without waiting.
 */
#include "tandrix/TandrixDotNetHandler.h"

#include "PageServiceFixture.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

using pagetest::Answer;
using tandrix::TandrixDotNetHandler;

namespace {

class DotNetTest : public pagetest::PageServiceFixture {
protected:
    void SetUp() override {
        PageServiceFixture::SetUp();
        handler = std::make_shared<TandrixDotNetHandler>(context, proxy, filter, [this] { return now.load(); });
        startServer({handler});
    }
    std::string link(const std::string& label, const std::string& rest) const {
        return "http://" + label + pagetest::makerDomain() + rest;
    }
    // The origin URL's "vrell." form.
    std::string vrellForm(const std::string& path) const {
        return "http://vrell." + origin.address() + ":" + std::to_string(origin.port()) + path;
    }

    // Atomic because the test moves the clock while the server is running with a handler that
    // reads it.
    std::atomic<int64_t> now{1000000};
    std::shared_ptr<TandrixDotNetHandler> handler;
};

}  // namespace

TEST_F(DotNetTest, StartsTheDownloadAndRedirectsToTheVrellForm) {
    origin.putContent("/cached/f.txt", "the file's text");
    const std::string authority = origin.url("/cached/f.txt");
    Answer a = ask("GET", link("", "/vrell/" + authority + "?vrell:goalkbps=300"),
                   "Cookie: maker=secret\r\nAuthorization: Basic c2VjcmV0\r\n");
    EXPECT_EQ(a.status, 302);
    EXPECT_EQ(a.header("Location"), vrellForm("/cached/f.txt"));
    // Started before the answer, without the maker host's credentials.
    auto seen = proxy->seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].how, "open");
    EXPECT_EQ(seen[0].uri, authority);
    EXPECT_FALSE(seen[0].fields.contains("Cookie"));
    EXPECT_FALSE(seen[0].fields.contains("Authorization"));
    EXPECT_EQ(seen[0].fields.get("X-Vrell-Control"), "do-vrell");
    EXPECT_GE(origin.requestCount(), 1u);
    for (const auto& r : origin.requests()) EXPECT_FALSE(r.header("Cookie"));
    // The annotation is known under both forms and is not in the target.
    auto parameters = context->getParameterContext();
    // The "vrell:goalkbps=300" part of the query is taken off the URL and stored as a parameter
    // under the name goalkbps, so neither the proxy's URI nor the Location carries it.
    EXPECT_EQ(parameters->getParams(authority)["goalkbps"], std::vector<std::string>{"300"});
    EXPECT_EQ(parameters->getParams(vrellForm("/cached/f.txt"))["goalkbps"], std::vector<std::string>{"300"});
}

// Port 80 is the default for http and counts as the maker host, while 8080 does not. Status 299
// with "passed on" means the handler left the request alone. The POST and the "/refused/" link are
// still redirected, but to the plain origin URL.
TEST_F(DotNetTest, WhichLinksAreTakenAndHow) {
    origin.putContent("/cached/a.bin", "a");
    origin.putContent("/refused/b.bin", "b");
    const std::string a = origin.url("/cached/a.bin");
    struct Case {
        std::string method;
        std::string uri;
        int status;
        std::string locationOrReason;
    } cases[] = {
        {"GET", link("www.", "/vrell/" + a), 302, vrellForm("/cached/a.bin")},
        {"GET", link("stage3.", "/vrell/" + a), 302, vrellForm("/cached/a.bin")},
        {"GET", link("", ":80/vrell/" + a), 302, vrellForm("/cached/a.bin")},
        {"GET", link("", ":8080/vrell/" + a), 299, "passed on"},
        {"GET", link("", "/other/" + a), 299, "passed on"},
        {"GET", link("", "/vrell/"), 400, "Missing authority URI"},
        {"GET", link("", "/vrell/?vrell:goalkbps=1"), 400, "Missing authority URI"},
        {"POST", link("", "/vrell/" + a), 302, a},
        {"GET", link("", "/vrell/" + origin.url("/refused/b.bin")), 302, origin.url("/refused/b.bin")},
    };
    for (const auto& c : cases) {
        // Clearing the log for each case makes the origin's request count below belong to this
        // link alone.
        origin.clearLog();
        Answer r = ask(c.method, c.uri, c.method == "POST" ? "Content-Length: 0\r\n" : "");
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.uri;
        if (c.status == 302) {
            EXPECT_EQ(r.header("Location"), c.locationOrReason) << c.uri;
        } else {
            EXPECT_EQ(r.reason, c.locationOrReason) << c.uri;
        }
        // Picks out the redirects to a plain URL, for which the origin must not have been
        // contacted.
        if (c.status == 302 && c.locationOrReason != vrellForm("/cached/a.bin")) {
            EXPECT_EQ(origin.requestCount(), 0u) << "nothing starts for " << c.method << " " << c.uri;
        }
    }
}

TEST_F(DotNetTest, RepairsALinkWhoseSlashWasCollapsed) {
    origin.putContent("/cached/w.bin", "w");
    // Capturing has to begin before the request, as the warning is logged while the link is
    // handled.
    testsupport::LogCapture warnings(TandrixDotNetHandler::LOGGER_NAME);
    const std::string collapsed = "http:/" + origin.address() + ":" + std::to_string(origin.port()) + "/cached/w.bin";
    Answer a = ask("GET", link("", "/vrell/" + collapsed));
    EXPECT_EQ(a.status, 302);
    EXPECT_EQ(a.header("Location"), vrellForm("/cached/w.bin"));
    EXPECT_EQ(warnings.lines(),
              std::vector<std::string>{"Fixed corrupt URI: " + collapsed + " => " + origin.url("/cached/w.bin")});
}

TEST_F(DotNetTest, ARecentStartMarksThePlainUrlForAWhile) {
    origin.putContent("/cached/m.bin", "movie");
    const std::string authority = origin.url("/cached/m.bin");
    ASSERT_EQ(ask("GET", link("", "/vrell/" + authority)).status, 302);

    // Within the time the plain URL goes to the proxy marked.
    Answer marked = ask("GET", authority);
    EXPECT_EQ(marked.status, 200);
    EXPECT_EQ(marked.body, "movie");
    auto seen = proxy->seen();
    ASSERT_EQ(seen.size(), 3u);  // the start's open, then this handle and its open
    EXPECT_EQ(seen[1].how, "handle");
    EXPECT_EQ(seen[1].fields.get("X-Vrell-Control"), "do-vrell");
    EXPECT_EQ(seen[2].fields.get("X-Vrell-Control"), "do-vrell");

    // A POST is not a download: it passes on unmarked.
    EXPECT_EQ(ask("POST", authority, "Content-Length: 0\r\n").status, 299);

    // The clock has not moved since the start, so the age is now exactly the limit, and that
    // already counts as expired. The proxy's count stays at 3 because neither the POST nor this
    // GET reached it.
    now += TandrixDotNetHandler::TEMP_VRELLABLE_MILLIS;
    EXPECT_EQ(ask("GET", authority).status, 299);
    EXPECT_EQ(proxy->seen().size(), 3u);
}

TEST(TandrixDotNetHandler, KeepsTheHundredNewestStartsForTheirTime) {
    auto context = std::make_shared<tandrix::TandrixContext>();
    tandrix::PropertiesTandrixProxyFilter filter;
    int64_t now = 0;
    TandrixDotNetHandler handler(context, nullptr, filter, [&] { return now; });
    // Notes 101 URLs at times 0, 10, up to 1000, one more than is kept, so number 0 drops out. The
    // clock then stands at 1010.
    for (int i = 0; i <= 100; ++i) {
        handler.noteTempVrellable("http://example.com/" + std::to_string(i));
        now += 10;
    }
    EXPECT_FALSE(handler.isTempVrellable("http://example.com/0"));
    EXPECT_TRUE(handler.isTempVrellable("http://example.com/1"));
    EXPECT_TRUE(handler.isTempVrellable("http://example.com/100"));
    // Noting a URL again restarts its time and does not count it twice.
    handler.noteTempVrellable("http://example.com/1");
    // Number 2 was noted at 20, so its age is exactly the limit and it has expired. Number 1 was
    // first noted at 10 and would be gone too, but noting it again at 1010 leaves it 990 ms more.
    now = 2 * 10 + TandrixDotNetHandler::TEMP_VRELLABLE_MILLIS;
    EXPECT_FALSE(handler.isTempVrellable("http://example.com/2"));
    EXPECT_TRUE(handler.isTempVrellable("http://example.com/1"));
    now += TandrixDotNetHandler::TEMP_VRELLABLE_MILLIS;
    EXPECT_FALSE(handler.isTempVrellable("http://example.com/1"));
    EXPECT_FALSE(handler.isTempVrellable("http://example.com/100"));
}
