// The caching proxy end to end: a browser's proxy requests through an
// HttpServer on loopback, the cache connection over a loopback origin.

#include "httpcache/CachingProxyHandler.h"

#include "../httpserver/RawClient.h"
#include "durovoveziz/DurovoVezizConnection.h"
#include "durovoveziz/DurovoVezizContext.h"
#include "durovoveziz/HttpCacheRulesFactory.h"
#include "durovoveziz/KelvraFileStoreImpl.h"
#include "httpcache/HttpCacheParameters.h"
#include "httpserver/HttpContext.h"
#include "httpserver/HttpRequest.h"
#include "httpserver/HttpResponse.h"
#include "httpserver/HttpServer.h"
#include "net/FilterHttpURLConnection.h"
#include "platform/HttpURLConnection.h"
#include "platform/SystemProperties.h"
#include "support/Eventually.h"
#include "support/HttpAnswer.h"
#include "support/LogCapture.h"
#include "support/LogLevelScope.h"
#include "support/TempDir.h"
#include "support/TestCachePolicy.h"
#include "support/TestOrigin.h"

#include <gtest/gtest.h>
#include <log4cxx/level.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

using httpcache::CachingProxyHandler;
using testsupport::HttpAnswer;
using testsupport::OriginReply;
using testsupport::OriginRequest;
using testsupport::OriginResource;

namespace {

const char* VERSION = "Korvane 4.2.0";

// Fills the string from a xorshift generator with a fixed seed, so equal sizes give equal bytes
// and a test can compare against its own copy. The seed must not be zero: shifts and xors of zero
// stay zero, and the content would be one repeated byte.
std::string content(size_t size) {
    std::string data(size, '\0');
    uint32_t x = 2463534242u;
    for (char& c : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return data;
}

// What the handler did with the streams of one connection.
struct StreamLog {
    std::atomic<int> inputTaken{0};
    std::atomic<int> inputClosed{0};
    std::atomic<int> errorClosed{0};
};

// Passes reads straight through and counts closes on the way. A second close would be counted
// again, so released() asks for more than zero and not for exactly one.
class RecordingStream : public platform::InputStream {
public:
    RecordingStream(std::shared_ptr<platform::InputStream> in, std::atomic<int>& closes)
        : in_(std::move(in)), closes_(closes) {}
    using platform::InputStream::read;
    int32_t read(uint8_t* buf, int32_t off, int32_t len) override { return in_->read(buf, off, len); }
    int32_t read() override { return in_->read(); }
    int32_t available() override { return in_->available(); }
    void close() override {
        ++closes_;
        in_->close();
    }

private:
    std::shared_ptr<platform::InputStream> in_;
    // Refers into a StreamLog that must outlive this stream. RecordingConnection keeps that log by
    // shared_ptr and declares it ahead of its streams, so the streams go first when it is
    // destroyed.
    std::atomic<int>& closes_;
};

// Hands out the target's streams wrapped and keeps each wrapper, so later calls get the same
// stream without asking the target again.
class RecordingConnection : public net::FilterHttpURLConnection {
public:
    RecordingConnection(std::shared_ptr<platform::HttpURLConnection> target, std::shared_ptr<StreamLog> log)
        : FilterHttpURLConnection(std::move(target)), log_(std::move(log)) {}
    std::shared_ptr<platform::InputStream> getInputStream() override {
        // Raised ahead of the call to the target, so an attempt that throws counts too. The error
        // tests depend on this when they expect zero.
        ++log_->inputTaken;
        if (!input_) input_ = std::make_shared<RecordingStream>(target_->getInputStream(), log_->inputClosed);
        return input_;
    }
    std::shared_ptr<platform::InputStream> getErrorStream() override {
        if (!error_) {
            auto page = target_->getErrorStream();
            if (!page) return nullptr;
            error_ = std::make_shared<RecordingStream>(page, log_->errorClosed);
        }
        return error_;
    }

private:
    std::shared_ptr<StreamLog> log_;
    std::shared_ptr<platform::InputStream> input_, error_;
};

// The handler under test, its connections watched; a hook may fail after
// the answer's headers are in place.
class WatchedProxy : public CachingProxyHandler {
public:
    WatchedProxy(std::shared_ptr<durovoveziz::DurovoVezizContext> context, const httpcache::HttpCacheParameters* params)
        : CachingProxyHandler(std::move(context), params) {}
    // Lets the base class open the connection, then swaps in a recording wrapper with a fresh log.
    // A null result, or one that is not HTTP, fails the cast and is returned as it came, with
    // lastLog left on the previous connection.
    Connection getConnectedURLConnection(const std::string& pathInContext, const std::string& pathParams,
                                         httpserver::HttpRequest& request) override {
        auto connection = CachingProxyHandler::getConnectedURLConnection(pathInContext, pathParams, request);
        auto http = std::dynamic_pointer_cast<platform::HttpURLConnection>(connection);
        if (!http) return connection;
        // Has to look at the connection before it is wrapped: the wrapper is a
        // FilterHttpURLConnection and would hide whether a DurovoVezizConnection lies beneath.
        cacheConnections += std::dynamic_pointer_cast<durovoveziz::DurovoVezizConnection>(http) ? 1 : 0;
        lastLog = std::make_shared<StreamLog>();
        return std::make_shared<RecordingConnection>(http, lastLog);
    }
    // The request properties as they go upstream (readable until connected).
    void customizeConnection(const std::string& pathInContext, const std::string& pathParams,
                             httpserver::HttpRequest& request, const Connection& connection) override {
        CachingProxyHandler::customizeConnection(pathInContext, pathParams, request, connection);
        // Read after the base class has set its headers, so a replaced Via shows here as replaced.
        auto properties = connection->getRequestProperties();
        std::lock_guard<std::mutex> lock(viaLock);
        upstreamVia = properties["Via"];
    }
    void customizeResponse(const std::string& pathInContext, const std::string& pathParams,
                           httpserver::HttpRequest& request, const Connection& connection,
                           httpserver::HttpResponse& response) override {
        // The base class runs first, so the throw comes with the headers already in place, and the
        // handler has to clean up from a half-finished answer.
        CachingProxyHandler::customizeResponse(pathInContext, pathParams, request, connection, response);
        if (failAfterHeaders) throw std::runtime_error("the answer cannot go out");
    }

    std::vector<std::string> lastUpstreamVia() {
        std::lock_guard<std::mutex> lock(viaLock);
        return upstreamVia;
    }

    // Belongs to the latest HTTP connection. The next request replaces it, so a test checks the
    // streams of one answer before it asks for another.
    std::shared_ptr<StreamLog> lastLog;
    std::atomic<int> cacheConnections{0};
    std::mutex viaLock;
    std::vector<std::string> upstreamVia;
    bool failAfterHeaders = false;
};

// Builds a cache, a proxy in front of it and a server on a free loopback port for each test. The
// cache lives in the test's own TempDir, so no answer can come from a copy stored by another test.
class CachingProxyHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        context = std::make_shared<durovoveziz::DurovoVezizContext>();
        context->setBaseDir(dir.path());
        context->setNumConnections(1);
        policy.installOn(*context);
        context->setCacheRulesFactory(std::make_shared<durovoveziz::HttpCacheRulesFactory>());
        context->init();
        params.setVersionString(VERSION);
        proxy = std::make_shared<WatchedProxy>(context, &params);
        server.addListener(boost::asio::ip::make_address("127.0.0.1"), 0);
        auto root = std::make_shared<httpserver::HttpContext>("/");
        root->addHandler(proxy);
        server.addContext(root);
        server.start();
        port = server.getListenerPort(0);
    }
    void TearDown() override {
        // Goes from the outside in: the server stops first so that no new request reaches the
        // cache, then the file store gets up to ten seconds to bring its life cycle count to zero,
        // and then the context shuts down. Shutdown follows even if the wait runs out.
        server.stop();
        if (auto store = std::dynamic_pointer_cast<durovoveziz::KelvraFileStoreImpl>(context->getFileStore()))
            testsupport::eventually([&] { return store->getLifeCycleCount() == 0; }, std::chrono::seconds(10));
        context->shutdown();
    }

    // Sends one request over a new connection, with the full URL in the request line as a browser
    // does towards a proxy. Each header line in extra must bring its own line end, since the blank
    // line that ends the head is added right behind it.
    HttpAnswer ask(const std::string& method, const std::string& url, const std::string& extra = {}) {
        httpservertest::RawClient client(port);
        // A HEAD answer has a length and no body: read it to the close.
        const bool head = method == "HEAD";
        client.send(method + " " + url + " HTTP/1.1\r\nHost: " + origin.address() + ":" +
                    std::to_string(origin.port()) + "\r\n" + extra + (head ? "Connection: close\r\n" : "") + "\r\n");
        return HttpAnswer::parse(head ? client.readAll() : client.readResponse());
    }
    // Waits until the handler has let go of the last answer's streams.
    bool released(bool error) {
        // The client can have its whole answer before the handler closes the stream, so this polls
        // rather than looks once. With a fresh log per HTTP connection, a close left over from an
        // earlier request cannot satisfy it.
        return testsupport::eventually([&] {
            auto log = proxy->lastLog;
            return log && (error ? log->errorClosed.load() : log->inputClosed.load()) > 0;
        });
    }

    testsupport::TempDir dir;
    testsupport::TestOrigin origin{testsupport::TestOrigin::Options{"127.0.0.2"}};
    testsupport::TestCachePolicy policy;
    std::shared_ptr<durovoveziz::DurovoVezizContext> context;
    httpcache::HttpCacheParameters params;
    std::shared_ptr<WatchedProxy> proxy;
    httpserver::HttpServer server;
    int port = 0;
};

}  // namespace

TEST_F(CachingProxyHandlerTest, ACachedGetIsServedTwiceAndTheOriginSeesOneRequest) {
    const std::string data = content(1024 * 1024);
    auto resource = OriginResource::of(data);
    // An hour of freshness, far longer than the test runs, so the second request needs no check
    // with the origin.
    resource.headers = {{"Cache-Control", "max-age=3600"}};
    origin.put("/f", resource);

    HttpAnswer first = ask("GET", origin.url("/f"), "Via: 1.1 elsewhere\r\nVia: 1.0 further\r\n");
    EXPECT_EQ(first.status, 200);
    EXPECT_TRUE(first.body == data) << first.body.size() << " bytes";
    EXPECT_EQ(first.values("Via"), std::vector<std::string>{VERSION});
    ASSERT_TRUE(released(false));
    EXPECT_EQ(proxy->lastLog->inputTaken.load(), 1);
    // Takes whatever number of requests the first fetch needed, at least one, as the baseline. The
    // proof of a cache hit is that the second answer adds none to it.
    const size_t seen = origin.requestCount();
    ASSERT_GE(seen, 1u);

    HttpAnswer second = ask("GET", origin.url("/f"));
    EXPECT_EQ(second.status, 200);
    EXPECT_TRUE(second.body == data) << second.body.size() << " bytes";
    EXPECT_EQ(second.values("Via"), std::vector<std::string>{VERSION});
    EXPECT_EQ(second.header("Content-Length"), std::to_string(data.size()));
    ASSERT_TRUE(released(false));
    EXPECT_EQ(origin.requestCount(), seen) << "the second answer did not come from the cache";
    EXPECT_EQ(proxy->cacheConnections.load(), 2);

    // The cache connection was asked with one Via, the engine's, in place
    // of the browser's two.
    EXPECT_EQ(proxy->lastUpstreamVia(), std::vector<std::string>{VERSION});
}

TEST_F(CachingProxyHandlerTest, HeadAndRangesThroughTheCache) {
    const std::string data = content(100000);
    auto resource = OriginResource::of(data);
    resource.headers = {{"Cache-Control", "max-age=3600"}};
    origin.put("/r", resource);

    // A range of a URL the cache has never seen, then the whole, then
    // ranges served from what is stored.
    HttpAnswer cold = ask("GET", origin.url("/r"), "Range: bytes=1000-1999\r\n");
    // Byte ranges include both ends, so 1000-1999 is 1999 - 1000 + 1 = 1000 bytes.
    EXPECT_EQ(cold.status, 206);
    EXPECT_EQ(cold.header("Content-Range"), "bytes 1000-1999/100000");
    EXPECT_TRUE(cold.body == data.substr(1000, 1000));
    ASSERT_TRUE(released(false));
    HttpAnswer whole = ask("GET", origin.url("/r"));
    EXPECT_TRUE(whole.body == data);
    ASSERT_TRUE(released(false));

    const size_t seen = origin.requestCount();
    // The body has bytes 0 to 99999. So bytes=99999- is the last byte alone, bytes=-10 starts at
    // 100000 - 10 = 99990, bytes=0- covers everything and comes back as a plain 200, and 200000
    // lies past the end, where Content-Range gives just the total length.
    struct Case {
        std::string range;
        int status;
        std::string contentRange;
        std::string body;
    } cases[] = {
        {"bytes=0-99", 206, "bytes 0-99/100000", data.substr(0, 100)},
        {"bytes=99999-", 206, "bytes 99999-99999/100000", data.substr(99999)},
        {"bytes=-10", 206, "bytes 99990-99999/100000", data.substr(99990)},
        {"bytes=0-", 200, "", data},
        // The body is the cache connection's error page.
        {"bytes=200000-", 416, "bytes */100000", "<html><h1>416 Invalid Range</h1>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        HttpAnswer a = ask("GET", origin.url("/r"), "Range: " + c.range + "\r\n");
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.header("Content-Range").value_or(""), c.contentRange);
        if (c.status == 416) {
            EXPECT_EQ(a.body.rfind(c.body, 0), 0u) << a.body;
        } else {
            EXPECT_TRUE(a.body == c.body) << a.body.size() << " bytes";
        }
        EXPECT_EQ(a.values("Via"), std::vector<std::string>{VERSION});
    }

    HttpAnswer head = ask("HEAD", origin.url("/r"));
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Length"), "100000");
    EXPECT_TRUE(head.body.empty());
    EXPECT_EQ(origin.requestCount(), seen) << "the stored copy did not answer";
}

TEST_F(CachingProxyHandlerTest, ErrorAnswersAreLoggedPassedOnAndReleaseTheirErrorStream) {
    origin.setHandler("/broken", [](const OriginRequest&) {
        return std::optional<OriginReply>(OriginReply::withStatus(503, "origin down"));
    });
    // Opens the logger to INFO for this test, so the lines checked below get through whatever
    // level is configured.
    testsupport::LogLevelScope level(CachingProxyHandler::LOGGER_NAME, log4cxx::Level::getInfo());
    testsupport::LogCapture info(CachingProxyHandler::LOGGER_NAME, log4cxx::Level::INFO_INT);
    struct Case {
        std::string path;
        int status;
    } cases[] = {{"/missing", 404}, {"/broken", 503}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        HttpAnswer a = ask("GET", origin.url(c.path));
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.values("Via"), std::vector<std::string>{VERSION});
        EXPECT_NE(a.body.find(std::to_string(c.status)), std::string::npos) << a.body;
        // The error stream is closed; the input stream never asked for.
        ASSERT_TRUE(released(true));
        EXPECT_EQ(proxy->lastLog->inputTaken.load(), 0);
    }
    const auto lines = info.lines();
    // Guards the indexing below. The report for /missing opens the capture, and its fifth line
    // begins the headers with an entry whose name prints as null.
    ASSERT_GE(lines.size(), 8u);
    EXPECT_EQ(lines[0], "Received a error response for a proxied request:");
    EXPECT_EQ(lines[1], "pathInContext: /missing");
    EXPECT_EQ(lines[2], "pathParams: ");
    EXPECT_EQ(lines[3], "Response code: 404");
    EXPECT_EQ(lines[4].rfind("null: ", 0), 0u) << lines[4];
    // The report for /broken starts after however many header lines /missing produced, so it is
    // searched for and not indexed.
    bool sawSecond = false;
    for (const auto& line : lines) sawSecond = sawSecond || line == "Response code: 503";
    EXPECT_TRUE(sawSecond);
}

TEST_F(CachingProxyHandlerTest, AnAnswerThatFailsOnTheWayOutStillReleasesItsStream) {
    origin.putContent("/f", content(1000));
    // The hook throws before the body is copied, so the 200 can still be turned into a 400 with
    // the exception page.
    proxy->failAfterHeaders = true;
    HttpAnswer a = ask("GET", origin.url("/f"));
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, httpcache::ForwardProxyHandler::EXCEPTION_PAGE);
    ASSERT_TRUE(released(false));

    // The same failure on an upstream 404: the browser gets 400 here too, and the stream to
    // release is now the error stream.
    HttpAnswer missing = ask("GET", origin.url("/missing"));
    EXPECT_EQ(missing.status, 400);
    ASSERT_TRUE(released(true));
    EXPECT_EQ(proxy->lastLog->inputTaken.load(), 0);
}

TEST_F(CachingProxyHandlerTest, OtherSchemesGoToTheNetworkAndForbiddenOnesAreRefused) {
    // https in a plain proxy request is opened directly, never through the
    // cache.
    testsupport::TestOrigin tls{testsupport::TestOrigin::Options{"127.0.0.2", 0, true, {"127.0.0.2"}}};
    tls.putContent("/s", "secret");
    const auto trust = tls.writeCertificate(dir.path() / "trusted.pem");
    // The property is shared by the whole process, so the old value is put back, or the property
    // cleared if there was none, right after the request. Doing that before the checks keeps a
    // failed ASSERT from leaving it set.
    const auto old = platform::SystemProperties::setProperty(platform::HttpURLConnection::HTTPS_CA_FILE_PROPERTY,
                                                             trust.string());
    HttpAnswer direct = ask("GET", tls.url("/s"), "Via: 1.1 elsewhere\r\n");
    if (old) platform::SystemProperties::setProperty(platform::HttpURLConnection::HTTPS_CA_FILE_PROPERTY, *old);
    else platform::SystemProperties::clearProperty(platform::HttpURLConnection::HTTPS_CA_FILE_PROPERTY);
    EXPECT_EQ(direct.status, 200);
    EXPECT_EQ(direct.body, "secret");
    EXPECT_EQ(direct.values("Via"), std::vector<std::string>{VERSION});
    EXPECT_EQ(proxy->cacheConnections.load(), 0);
    ASSERT_EQ(tls.requestCount(), 1u);
    const auto upstream = tls.requests().front();
    std::vector<std::string> via;
    for (const auto& [name, value] : upstream.headers)
        if (HttpAnswer::sameName(name, "Via")) via.push_back(value);
    EXPECT_EQ(via, std::vector<std::string>{VERSION});
    EXPECT_EQ(upstream.header("X-Forwarded-For"), "127.0.0.1");

    // The origin's address with port 25, which the proxy refuses. The zero count after it covers
    // the https request as well, since that one went to tls.
    HttpAnswer refused = ask("GET", "http://127.0.0.2:25/");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.reason, "Forbidden for Proxy");
    EXPECT_EQ(origin.requestCount(), 0u);
}

// Checks the text built from a request's URI: an empty path becomes a slash, a lone question mark
// and a fragment are dropped, and an IPv6 host keeps its brackets. No default port is added, while
// an explicit one such as 8080 stays.
TEST(CachingProxyHandlerUri, TheUriTextHasPortAndQueryOnlyWhenThere) {
    struct Case {
        std::string requestUri;
        std::string text;
    } cases[] = {
        {"http://a.example/x", "http://a.example/x"},
        {"http://a.example", "http://a.example/"},
        {"http://a.example:8080/x?y=1", "http://a.example:8080/x?y=1"},
        {"http://a.example/x?", "http://a.example/x"},
        {"http://a.example/x#frag", "http://a.example/x"},
        {"http://[::1]:9000/p", "http://[::1]:9000/p"},
    };
    for (const auto& c : cases) {
        httpserver::HttpRequest request("GET", c.requestUri, 1, 1, {}, nullptr, nullptr);
        EXPECT_EQ(CachingProxyHandler::uriText(request), c.text) << c.requestUri;
    }
}
