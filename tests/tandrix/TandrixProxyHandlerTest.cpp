// The browser-facing proxy of forward mode end to end: an HttpServer on
// loopback, the request filter choosing between the cache connection and the
// network, a loopback origin, and name look-ups answered by the test.

#include "tandrix/TandrixProxyHandler.h"

#include "../httpserver/RawClient.h"
#include "durovoveziz/DurovoVezizContext.h"
#include "durovoveziz/HttpCacheRulesFactory.h"
#include "durovoveziz/KelvraFileStoreImpl.h"
#include "httpcache/HttpCacheParameters.h"
#include "httpserver/HttpContext.h"
#include "httpserver/HttpServer.h"
#include "platform/Exception.h"
#include "platform/HttpURLConnection.h"
#include "support/Eventually.h"
#include "support/HttpAnswer.h"
#include "support/LogCapture.h"
#include "support/LogLevelScope.h"
#include "support/TempDir.h"
#include "support/TestCachePolicy.h"
#include "support/TestOrigin.h"
#include "tandrix/DefaultTandrixUrlCustomizer.h"
#include "tandrix/DownloadHistory.h"
#include "tandrix/NopThrottleFactory.h"
#include "tandrix/PropertiesTandrixProxyFilter.h"

#include <gtest/gtest.h>
#include <log4cxx/level.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

using testsupport::HttpAnswer;
using testsupport::OriginReply;
using testsupport::OriginRequest;
using testsupport::OriginResource;
using tandrix::TandrixProxyHandler;

namespace {

// Goes into the handler's parameters in SetUp. The tests expect it back as the one and only Via
// value of an answer.
const char* VERSION = "Korvane 4.2.0";

// Names resolve when the test says so; everything asked is kept.
class TestResolver : public tandrix::HostResolver {
public:
    // The name is recorded before the failure is thrown, so a look-up that times out still counts
    // in asked(). With failing_ set, known and wildcard names throw as well.
    bool resolves(const std::string& name) override {
        std::lock_guard<std::mutex> lock(mutex_);
        asked_.push_back(name);
        if (failing_) throw platform::SocketTimeoutException("Name lookup of " + name + " timed out");
        // The stored wildcard starts with a dot and the name has to be longer than it. For
        // ".wild.test", "vrell.wild.test" matches, while "wild.test" is too short and falls
        // through to the known names.
        if (wildcard_.size() && name.size() > wildcard_.size() &&
            name.compare(name.size() - wildcard_.size(), wildcard_.size(), wildcard_) == 0)
            return true;
        return known_.count(name) > 0;
    }
    void add(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        known_.insert(name);
    }
    void wildcard(const std::string& domain) {
        std::lock_guard<std::mutex> lock(mutex_);
        // The leading dot keeps the match on a label boundary: "notwild.test" does not end in
        // ".wild.test". A second call replaces the first domain.
        wildcard_ = "." + domain;
    }
    void fail(bool failing) {
        std::lock_guard<std::mutex> lock(mutex_);
        failing_ = failing;
    }
    // Returns a copy made under the lock, so a test can count or read it while look-ups go on
    // elsewhere.
    std::vector<std::string> asked() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return asked_;
    }

private:
    mutable std::mutex mutex_;
    std::set<std::string> known_;
    std::string wildcard_;
    bool failing_ = false;
    std::vector<std::string> asked_;
};

// Keeps each reported rate with its URL in order of arrival. It is not part of SetUp: the handler
// gets to see it only after a test stores it as a context attribute.
class RecordingHistory : public tandrix::DownloadHistory {
public:
    void recordRate(double rate, const std::string& url) override {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.emplace_back(rate, url);
    }
    double getHistoricalRate() override { return 0; }
    std::vector<std::pair<double, std::string>> records() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<double, std::string>> records_;
};

class TandrixProxyHandlerTest : public ::testing::Test {
protected:
    // The cache context is complete and the filter and version are set before the handler is built
    // from them, and the handler is in place before the server starts. The redirect switch is
    // static and so outlives the fixture, which is why TearDown turns it back on.
    void SetUp() override {
        // As the engine runs: connections follow no redirect unless told to.
        platform::HttpURLConnection::setFollowRedirects(false);
        context = std::make_shared<durovoveziz::DurovoVezizContext>();
        context->setBaseDir(dir.path());
        context->setNumConnections(1);
        policy.installOn(*context);
        // The customizer gets the same resolver as the handler below, so the cached and the
        // bypassed path see the same names as existing.
        context->setUrlCustomizer(std::make_shared<tandrix::DefaultTandrixUrlCustomizer>(
            std::make_shared<tandrix::NopThrottleFactory>(), resolver));
        context->setCacheRulesFactory(std::make_shared<durovoveziz::HttpCacheRulesFactory>());
        context->init();
        // The single white rule sends URLs with /cached/ to the cache. The tests use /direct/ for
        // paths that match no rule and therefore bypass it.
        filter.load(tandrix::PropertiesTandrixProxyFilter::Table{{"handle.url.white.1", "/cached/"}});
        params.setVersionString(VERSION);
        proxy = std::make_shared<TandrixProxyHandler>(context, params, filter, resolver);
        // Port 0 lets the system pick a free port, so the real number has to be read back after
        // the start.
        server.addListener(boost::asio::ip::make_address("127.0.0.1"), 0);
        auto root = std::make_shared<httpserver::HttpContext>("/");
        root->addHandler(proxy);
        server.addContext(root);
        server.start();
        port = server.getListenerPort(0);
    }
    // The server stops first, so that no new request can open a life cycle while the store drains.
    // The wait ends after ten seconds at the latest and its result is not checked, so the shutdown
    // follows either way.
    void TearDown() override {
        server.stop();
        if (auto store = std::dynamic_pointer_cast<durovoveziz::KelvraFileStoreImpl>(context->getFileStore()))
            testsupport::eventually([&] { return store->getLifeCycleCount() == 0; }, std::chrono::seconds(10));
        context->shutdown();
        platform::HttpURLConnection::setFollowRedirects(true);
    }

    std::string hostPort() const { return origin.address() + ":" + std::to_string(origin.port()); }
    // The origin's address with the engine's mark in front. The resolver knows no such name unless
    // a test adds it, so such a URL can reach the origin only once the prefix is taken off.
    std::string prefixed(const std::string& path) const { return "http://vrell." + hostPort() + path; }

    // Sends the absolute URL in the request line, as a browser does to a proxy, over a new
    // connection for each call. The Host value is passed separately so that it can differ from the
    // URL's host. Redirects come back as they are, since nothing here follows them.
    HttpAnswer ask(const std::string& url, const std::string& host, const std::string& method = "GET") {
        httpservertest::RawClient client(port);
        client.send(method + " " + url + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
        return HttpAnswer::parse(client.readResponse());
    }
    HttpAnswer ask(const std::string& url) { return ask(url, hostPort()); }

    // Counts what arrived at the origin, not what the client asked: an answer from the cache adds
    // nothing.
    size_t requestsFor(const std::string& path) const {
        size_t n = 0;
        for (const auto& r : origin.requests()) n += r.path == path ? 1 : 0;
        return n;
    }

    // Members are destroyed in reverse order, so the directory, declared first, outlives the
    // context and the server that work on it.
    testsupport::TempDir dir;
    testsupport::TestOrigin origin{testsupport::TestOrigin::Options{"127.0.0.2"}};
    testsupport::TestCachePolicy policy;
    std::shared_ptr<TestResolver> resolver = std::make_shared<TestResolver>();
    std::shared_ptr<durovoveziz::DurovoVezizContext> context;
    tandrix::PropertiesTandrixProxyFilter filter;
    httpcache::HttpCacheParameters params;
    std::shared_ptr<TandrixProxyHandler> proxy;
    httpserver::HttpServer server;
    int port = 0;
};

// Byte i is seed + 7i + i/251, cut to eight bits. The 7i part alone would repeat every 256 bytes;
// the last term grows by one every 251 bytes and breaks that, so a block delivered at the wrong
// offset shows. With seed 'a' (97), byte 0 is 97, byte 1 is 104 and byte 251 is 1855 mod 256 = 63.
std::string content(size_t size, char seed) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(seed + i * 7 + i / 251);
    return data;
}

}  // namespace

TEST_F(TandrixProxyHandlerTest, SelectedRequestsAreServedByTheCacheTheRestBypassIt) {
    for (const char* path : {"/cached/a", "/direct/b"}) {
        // The seed is the first letter after the slash, 'c' or 'd', so the two bodies differ and a
        // mix-up between them would fail the comparison.
        auto resource = OriginResource::of(content(50000, path[1]));
        resource.headers = {{"Cache-Control", "max-age=3600"}};
        origin.put(path, resource);
    }
    // The bypass message is a debug line, so both the logger's level and the capture's threshold
    // have to let debug through.
    testsupport::LogLevelScope level(TandrixProxyHandler::LOGGER_NAME, log4cxx::Level::getDebug());
    testsupport::LogCapture debug(TandrixProxyHandler::LOGGER_NAME, log4cxx::Level::DEBUG_INT);
    for (int round = 0; round < 2; ++round) {
        for (const char* path : {"/cached/a", "/direct/b"}) {
            HttpAnswer a = ask(origin.url(path));
            EXPECT_EQ(a.status, 200) << path;
            EXPECT_TRUE(a.body == content(50000, path[1])) << path;
            // Comparing the whole list also rules out a second Via value, on the cached answer as
            // much as on the direct one.
            EXPECT_EQ(a.values("Via"), std::vector<std::string>{VERSION});
        }
    }
    EXPECT_EQ(requestsFor("/cached/a"), 1u) << "the cache did not answer the second time";
    EXPECT_EQ(requestsFor("/direct/b"), 2u);
    size_t bypassed = 0;
    // The space stands before the colon in the logged text, and the line is compared as a whole.
    // One line per round is expected, and none of them for the cached path.
    for (const auto& line : debug.lines()) bypassed += line == "Bypassing :" + origin.url("/direct/b") ? 1 : 0;
    EXPECT_EQ(bypassed, 2u);
}

TEST_F(TandrixProxyHandlerTest, APrefixedHostHeaderLosesItsPrefixAndABypassedPrefixedUrlReachesTheSite) {
    origin.putContent("/direct/b", "direct");
    auto cached = OriginResource::of("from the cache");
    cached.headers = {{"Cache-Control", "max-age=3600"}};
    origin.put("/cached/a", cached);

    // The name with the prefix does not exist: the prefix is the engine's
    // mark, also where the cache is bypassed.
    HttpAnswer direct = ask(prefixed("/direct/b"), "VRELL." + hostPort());
    EXPECT_EQ(direct.status, 200);
    EXPECT_EQ(direct.body, "direct");
    auto seen = origin.lastRequest();
    ASSERT_TRUE(seen);
    // The upper-case prefix is gone, while the port stays in the header that the origin receives.
    EXPECT_EQ(seen->header("Host"), hostPort());

    HttpAnswer viaCache = ask(prefixed("/cached/a"), "vrell." + hostPort());
    EXPECT_EQ(viaCache.status, 200);
    EXPECT_EQ(viaCache.body, "from the cache");
    EXPECT_EQ(requestsFor("/cached/a"), 1u);

    // A Host header without the prefix is left alone.
    ask(origin.url("/direct/b"), "Vrellx." + hostPort());
    // "Vrellx." begins with the same letters but has no dot after them, so it is an ordinary host
    // name.
    EXPECT_EQ(origin.lastRequest()->header("Host"), "Vrellx." + hostPort());
}

// Calls bypassUri directly, so no connection is made and the test hosts need not exist. Under
// wild.test every name resolves, so finding vrell.wild.test proves no real prefixed server and the
// prefix goes. Scheme, port, path and query have to survive the change.
TEST_F(TandrixProxyHandlerTest, TheBypassKeepsThePrefixOnlyForARealPrefixedServer) {
    resolver->add("vrell.real.test");
    resolver->wildcard("wild.test");
    struct Case {
        std::string uri;
        std::string opened;
    } cases[] = {
        {"http://vrell.real.test/x", "http://vrell.real.test/x"},
        {"http://vrell.none.test/x?q=1", "http://none.test/x?q=1"},
        {"http://vrell.wild.test/x", "http://wild.test/x"},
        {"https://vrell.none.test:8443/x", "https://none.test:8443/x"},
        {"http://plain.test/x", "http://plain.test/x"},
    };
    for (const auto& c : cases) EXPECT_EQ(proxy->bypassUri(c.uri), c.opened) << c.uri;
    const size_t asked = resolver->asked().size();
    // Same host but another path: the unchanged count shows that the remembered answer is not tied
    // to the full URL.
    EXPECT_EQ(proxy->bypassUri("http://vrell.real.test/again"), "http://vrell.real.test/again");
    EXPECT_EQ(resolver->asked().size(), asked) << "the answer was not remembered";

    // No answer at all: the prefix goes, and the next request asks again.
    resolver->fail(true);
    EXPECT_EQ(proxy->bypassUri("http://vrell.slow.test/x"), "http://slow.test/x");
    EXPECT_EQ(proxy->bypassUri("http://vrell.slow.test/x"), "http://slow.test/x");
    // Exactly one look-up for each of the two calls: the failure was not stored, and the first
    // failure ended the check without a further question.
    EXPECT_EQ(resolver->asked().size(), asked + 2);
}

// The statuses 301, 302, 303 and 307 get the prefix put into an http Location, while 308 passes
// unchanged. Targets that are already prefixed, https or relative also stay as they are, and an
// answer without a Location does not gain one.
TEST_F(TandrixProxyHandlerTest, RedirectsPointBackThroughTheEngineForHttpTargetsOnly) {
    const std::string other = "http://127.0.0.3:" + std::to_string(origin.port()) + "/x";
    struct Case {
        std::string name;
        int status;
        std::optional<std::string> location;
        std::optional<std::string> expected;
    } cases[] = {
        {"other-host", 302, other, "http://vrell.127.0.0.3:" + std::to_string(origin.port()) + "/x"},
        {"moved", 301, other, "http://vrell.127.0.0.3:" + std::to_string(origin.port()) + "/x"},
        {"see-other", 303, other, "http://vrell.127.0.0.3:" + std::to_string(origin.port()) + "/x"},
        {"temporary", 307, other, "http://vrell.127.0.0.3:" + std::to_string(origin.port()) + "/x"},
        {"permanent", 308, other, other},
        {"already", 302, "http://vrell.example.test/y", "http://vrell.example.test/y"},
        {"secure", 302, "https://example.test/y", "https://example.test/y"},
        {"relative", 302, "/y", "/y"},
        {"none", 302, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // Status and location are copied into the handler because the origin belongs to the
        // fixture and outlives this test's local table.
        const int status = c.status;
        const auto location = c.location;
        origin.setHandler("/direct/" + c.name, [status, location](const OriginRequest&) {
            OriginReply reply = OriginReply::withStatus(status);
            if (location) reply.header("Location", *location);
            return std::optional<OriginReply>(reply);
        });
    }
    testsupport::LogCapture warnings(TandrixProxyHandler::LOGGER_NAME);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpAnswer a = ask(origin.url("/direct/" + c.name));
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.header("Location"), c.expected);
        EXPECT_EQ(a.values("Via"), std::vector<std::string>{VERSION});
    }
    // Only the relative target warns. The 308, https and already prefixed cases pass without a
    // line.
    EXPECT_EQ(warnings.lines(), std::vector<std::string>{"Unable to parse redirect target: /y"});

    // The same through the cache; and the rewritten target, asked for
    // next, reaches the site.
    origin.redirect("/cached/old", origin.url("/direct/target"));
    origin.putContent("/direct/target", "arrived");
    HttpAnswer moved = ask(origin.url("/cached/old"));
    EXPECT_EQ(moved.status, 302);
    // Has to stop the test on a mismatch, because the header is dereferenced for the next request.
    ASSERT_EQ(moved.header("Location"), prefixed("/direct/target"));
    HttpAnswer followed = ask(*moved.header("Location"), "vrell." + hostPort());
    EXPECT_EQ(followed.status, 200);
    EXPECT_EQ(followed.body, "arrived");
}

TEST_F(TandrixProxyHandlerTest, DownloadsAreCountedIntoTheHistoryOnceThereIsOne) {
    // The origin pauses in the body, so first and last byte are apart.
    auto slow = OriginResource::of(content(40000, 'f'));
    slow.faults.pauseAfterBytes = 1000;
    slow.faults.pauseFor = std::chrono::milliseconds(20);
    origin.put("/direct/f", slow);
    // Runs before any history is set: the request must work without one, and it must leave no
    // trace in the records checked below.
    ask(origin.url("/direct/f"));
    auto history = std::make_shared<RecordingHistory>();
    context->setAttribute(tandrix::DownloadHistory::ATTRIBUTE_KEY, std::shared_ptr<tandrix::DownloadHistory>(history));

    HttpAnswer counted = ask(origin.url("/direct/f"));
    EXPECT_TRUE(counted.body == content(40000, 'f'));
    // The client may have the whole body before the rate is recorded, so the record is waited for
    // instead of read at once.
    ASSERT_TRUE(testsupport::eventually([&] { return !history->records().empty(); }));
    EXPECT_EQ(history->records().front().second, origin.url("/direct/f"));
    EXPECT_GT(history->records().front().first, 0.0);

    // An error answer is no download.
    HttpAnswer missing = ask(origin.url("/direct/missing"));
    EXPECT_EQ(missing.status, 404);
    // That nothing was recorded for the 404 cannot be waited for. This later good download marks
    // the point by which such a record should have shown: two records mean the two good downloads
    // and nothing between them.
    HttpAnswer witness = ask(origin.url("/direct/f"));
    ASSERT_TRUE(testsupport::eventually([&] { return history->records().size() >= 2; }));
    EXPECT_EQ(history->records().size(), 2u);
    EXPECT_EQ(history->records().back().second, origin.url("/direct/f"));
    EXPECT_EQ(proxy->getDownloadHistory(), history);
}

// The refusal carries its own reason phrase, and the warning names the full URL that was asked
// for.
TEST_F(TandrixProxyHandlerTest, ForbiddenTargetsAreRefusedWithAWarning) {
    testsupport::LogCapture warnings(TandrixProxyHandler::LOGGER_NAME);
    HttpAnswer a = ask("http://127.0.0.2:25/mail", "127.0.0.2:25");
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.reason, "Forbidden for Proxy");
    EXPECT_EQ(warnings.lines(), std::vector<std::string>{"Forbidden by ForwardProxyHandler rules :http://127.0.0.2:25/mail"});
}

// Both functions are static, so this needs neither the fixture nor a server.
TEST(TandrixProxyHandlerRewrites, HostPrefixAndLocationTable) {
    struct HostCase {
        std::string host;
        std::optional<std::string> stripped;
    } hosts[] = {
        {"vrell.example.com", "example.com"}, {"VRELL.Example.com:81", "Example.com:81"},
        {"vReLl.", ""},                       {"vrell", std::nullopt},
        {"example.vrell.com", std::nullopt},  {"", std::nullopt},
    };
    // An empty optional means that there was no prefix, which differs from an empty string:
    // "vReLl." is a prefix with nothing behind it. The match ignores case, needs the dot and holds
    // only at the start, and the rest keeps its own case.
    for (const auto& c : hosts) EXPECT_EQ(TandrixProxyHandler::withoutVrellPrefix(c.host), c.stripped) << c.host;

    using Outcome = TandrixProxyHandler::LocationOutcome;
    struct LocationCase {
        std::string location;
        std::string result;
        Outcome outcome;
    } locations[] = {
        {"http://example.com/a", "http://vrell.example.com/a", Outcome::Prefixed},
        {"HTTP://example.com:8080/a?b", "HTTP://vrell.example.com:8080/a?b", Outcome::Prefixed},
        {"http://vrell.example.com/a", "http://vrell.example.com/a", Outcome::AlreadyPrefixed},
        {"https://example.com/a", "https://example.com/a", Outcome::NotHttp},
        {"ftp://example.com/a", "ftp://example.com/a", Outcome::NotHttp},
        {"/relative/path", "/relative/path", Outcome::Unparseable},
        {"http://localhost/", "http://localhost/", Outcome::Unparseable},
    };
    for (const auto& c : locations) {
        // Set anew for each row, so a call that left it untouched could not pass on the previous
        // row's outcome.
        Outcome outcome{};
        EXPECT_EQ(TandrixProxyHandler::rewriteLocation(c.location, outcome), c.result) << c.location;
        EXPECT_EQ(outcome, c.outcome) << c.location;
    }
}
