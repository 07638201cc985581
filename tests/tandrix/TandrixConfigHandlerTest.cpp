/*
 * Sends proxy-style requests through a real server to TandrixConfigHandler and checks its status
 * page, its welcome page and what it leaves to the next handler. That next handler answers 502, so
 * the status line shows who served a request. The fixture puts a loader into the shared context
 * before the handler is built on it, and byte counts are fed in by calling the handler directly.
 * The last test works on the byte map alone.
 */
#include "tandrix/TandrixConfigHandler.h"

#include "../httpserver/RawClient.h"
#include "durovoveziz/DurovoVezizContext.h"
#include "httpcache/HttpCacheParameters.h"
#include "httpserver/HttpContext.h"
#include "httpserver/HttpRequest.h"
#include "httpserver/HttpResponse.h"
#include "httpserver/HttpServer.h"
#include "httpserver/NotFoundHandler.h"
#include "platform/ByteArrayOutputStream.h"
#include "tandrix/TandrixLoader.h"
#include "tandrix/util/TandrixUtil.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using httpservertest::RawClient;
using tandrix::TandrixConfigHandler;

namespace {

// The maker's domain the host patterns were built with.
const std::string D = tandrix::util::TandrixUtil::getDomain();

std::string header(const std::string& response, const std::string& name) {
    // The line break in front keeps one name from matching inside another, as Control would in
    // Cache-Control.
    const std::string key = "\r\n" + name + ": ";
    size_t at = response.find(key);
    // Anything found behind the blank line is page text, not a header.
    if (at == std::string::npos || at > response.find("\r\n\r\n")) return "<none>";
    at += key.size();
    return response.substr(at, response.find("\r\n", at) - at);
}

std::string statusLine(const std::string& response) { return response.substr(0, response.find("\r\n")); }

httpcache::HttpCacheParameters params() {
    httpcache::HttpCacheParameters p;
    p.setVersionString(std::string("Korvane 4.2.0"));
    // The page is to show this port, although the test server listens on one that the system
    // picks.
    p.setHttpPort(8001);
    // Holds three characters that HTML must escape, so the page has to show &lt;&amp;&gt; in their
    // place.
    p.setCacheFile("/var/cache/korvane<&>");
    return p;
}

// The main server's root context: the status pages stand before a proxy
// stand-in that answers everything else with 502.
class ConfigHost : public ::testing::Test {
protected:
    class ProxyStandIn : public httpserver::AbstractHttpHandler {
    public:
        void handle(const std::string&, const std::string&, httpserver::HttpRequest&,
                    httpserver::HttpResponse& response) override {
            // In these tests 502 comes from here alone, which makes it the mark of a request that
            // was passed on.
            response.sendError(502, "proxied");
        }
    };

    void SetUp() override {
        context_->setAttribute(tandrix::TandrixLoader::ATTRIBUTE_KEY, loader_);
        handler_ = std::make_shared<TandrixConfigHandler>(context_, params());
        auto root = std::make_shared<httpserver::HttpContext>("/");
        root->addHandler(handler_);
        root->addHandler(std::make_shared<ProxyStandIn>());
        server_.addListener(boost::asio::ip::make_address("127.0.0.1"), 0);
        server_.addContext(root);
        server_.start();
        port_ = server_.getListenerPort(0);
    }
    void TearDown() override { server_.stop(); }

    std::string ask(const std::string& method, const std::string& uri) {
        RawClient client(port_);
        // The Host header names the config host whatever the URI says, so the cases with other
        // hosts turn on the request line alone.
        client.send(method + " " + uri + " HTTP/1.1\r\nHost: config." + D + "\r\nConnection: close\r\n\r\n");
        return client.readAll();
    }

    std::shared_ptr<tandrix::TandrixLoader> loader_ = std::make_shared<tandrix::TandrixLoader>();
    std::shared_ptr<durovoveziz::DurovoVezizContext> context_ = std::make_shared<durovoveziz::DurovoVezizContext>();
    std::shared_ptr<TandrixConfigHandler> handler_;
    httpserver::HttpServer server_;
    int32_t port_ = 0;
};

}  // namespace

TEST_F(ConfigHost, StatusPageShowsTheEnginesStateEscaped) {
    std::string page = ask("GET", "http://config." + D + "/");
    EXPECT_EQ(statusLine(page), "HTTP/1.1 200 OK");
    EXPECT_EQ(header(page, "Content-Type"), "text/html");
    // Unlike the welcome page, the status page sends no caching rule.
    EXPECT_EQ(header(page, "Cache-Control"), "<none>");
    for (const char* shown : {"cache location", "/var/cache/korvane&lt;&amp;&gt;", "<td>port</td>", "8001",
                              "Korvane 4.2.0", "bytes-served", "total-uploaded-bytes", "age", "self-ips"})
        EXPECT_NE(page.find(shown), std::string::npos) << shown << "\n" << page;
    EXPECT_TRUE(page.find("0 seconds") != std::string::npos || page.find(" seconds") != std::string::npos);
    EXPECT_EQ(page.find("<&>"), std::string::npos);

    // Two calls of 100 for one address must add up to 200, both in that address's row and in the
    // total.
    handler_->addBytesByIp("10.0.0.5", 100);
    handler_->addBytesByIp("10.0.0.5", 100);
    // The default port written out, another path and a query still lead to the status page.
    page = ask("GET", "http://config." + D + ":80/status?x=1");
    EXPECT_NE(page.find("10.0.0.5</td><td>200"), std::string::npos) << page;
    EXPECT_NE(page.find("total-uploaded-bytes</td><td>200"), std::string::npos) << page;
}

TEST_F(ConfigHost, WelcomePageIsNeverCachedAndMovesOnToTheShowcase) {
    std::string page = ask("GET", "http://config." + D + "/welcome");
    EXPECT_EQ(statusLine(page), "HTTP/1.1 200 OK");
    EXPECT_EQ(header(page, "Cache-Control"), "no-store, no-cache, must-revalidate");
    EXPECT_NE(page.find("<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\""), std::string::npos);
    EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"10;url=http://www.korvane.example/showcase.html\" />"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("config." + D), std::string::npos);
}

TEST_F(ConfigHost, OtherHostsPortsAndMethodsAreNotServedHere) {
    struct Case {
        const char* method;
        std::string uri;
        const char* status;
    } cases[] = {
        {"HEAD", "http://config." + D + "/", "HTTP/1.1 400 unsupported method: HEAD"},
        {"POST", "http://config." + D + "/welcome", "HTTP/1.1 400 unsupported method: POST"},
        {"GET", "http://config." + D + ":8080/", "HTTP/1.1 502 proxied"},
        {"GET", "http://www." + D + "/", "HTTP/1.1 502 proxied"},
        {"GET", "http://config." + D + ".evil.test/", "HTTP/1.1 502 proxied"},
        {"GET", "/", "HTTP/1.1 502 proxied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(statusLine(ask(c.method, c.uri)), c.status);
    }
    // A stranger on the proxy port gets nothing but the refusal.
    httpserver::HttpRequest request("GET", "http://config." + D + "/", 1, 1, {}, nullptr, nullptr);
    // A test connection comes from loopback, so the foreign address can only be set by calling the
    // handler directly.
    request.setRemoteAddress(boost::asio::ip::make_address("192.0.2.9"), 40000);
    platform::ByteArrayOutputStream sink;
    httpserver::HttpResponse response(request, sink);
    handler_->handle(request.getDecodedPath(), "", request, response);
    ASSERT_TRUE(request.isHandled());
    response.complete();
    EXPECT_EQ(statusLine(sink.toString()), "HTTP/1.1 403 local access only");
}

TEST(TandrixConfigHandlerIpsToBytesMap, KeepsTheThousandLastTouchedAddressesAndTheWholeTotal) {
    TandrixConfigHandler::IpsToBytesMap map;
    for (int i = 0; i < 1000; ++i) map.add("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), 1);
    // A read counts as a touch: the eldest stays, the next one goes.
    EXPECT_EQ(map.get("10.0.0.0"), 1);
    map.add("192.0.2.1", 5);
    auto [entries, total] = map.snapshot();
    EXPECT_EQ(entries.size(), 1000u);
    // 1000 single bytes plus 5. The remaining entries add up to only 1004, so the total keeps the
    // byte of the dropped address.
    EXPECT_EQ(total, 1005);
    // An address that is not in the map reads as 0 rather than failing.
    EXPECT_EQ(map.get("10.0.0.1"), 0);
    EXPECT_EQ(map.get("10.0.0.0"), 1);
    // The snapshot runs from the longest untouched entry to the latest.
    EXPECT_EQ(entries.back().first, "192.0.2.1");
    // Counts saturate rather than wrap.
    map.add("192.0.2.1", INT64_MAX);
    // The entry already held 5, so the exact sum would not fit into int64_t.
    EXPECT_EQ(map.get("192.0.2.1"), INT64_MAX);
}
