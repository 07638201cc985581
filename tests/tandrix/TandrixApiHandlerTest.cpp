/*
 * Checks the ping script and image that TandrixApiHandler answers, in two ways. The fixture runs a
 * real server on a loopback port and sends raw request text, which covers the handler order and
 * the framing. direct() calls the handler alone with a chosen client address, which a loopback
 * connection could not offer. Both give back the raw response text, and small string helpers cut
 * it into status line, header and body.
 */
#include "tandrix/TandrixApiHandler.h"

#include "../httpserver/RawClient.h"
#include "httpcache/HttpCacheParameters.h"
#include "httpserver/HttpContext.h"
#include "httpserver/HttpRequest.h"
#include "httpserver/HttpResponse.h"
#include "httpserver/HttpServer.h"
#include "httpserver/NotFoundHandler.h"
#include "httpserver/ResourceHandler.h"
#include "platform/ByteArrayOutputStream.h"
#include "platform/Resources.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using httpservertest::RawClient;
using tandrix::TandrixApiHandler;

namespace {

// Repeats the version that params() sets, so the two change together. Its lines end in CRLF, which
// also tells it from the static file with its single LF.
const std::string SCRIPT = "pong=true;\r\ntandrixVersion=\"Korvane 4.2.0\"\r\n";

httpcache::HttpCacheParameters params() {
    httpcache::HttpCacheParameters p;
    p.setVersionString(std::string("Korvane 4.2.0"));
    return p;
}

std::string header(const std::string& response, const std::string& name) {
    // The line break in front ties the match to the start of a header line. The comparison is
    // case-sensitive.
    const std::string key = "\r\n" + name + ": ";
    size_t at = response.find(key);
    // A match behind the blank line belongs to the body and does not count. The marker keeps a
    // missing header apart from one with an empty value.
    if (at == std::string::npos || at > response.find("\r\n\r\n")) return "<none>";
    at += key.size();
    return response.substr(at, response.find("\r\n", at) - at);
}

std::string bodyOf(const std::string& response) {
    size_t end = response.find("\r\n\r\n");
    // The 4 skips the two line breaks that end the headers. Nothing is unchunked here, so chunk
    // framing would show up as a body mismatch.
    return end == std::string::npos ? "" : response.substr(end + 4);
}

// Without a line break find() gives npos, and the whole text comes back.
std::string statusLine(const std::string& response) { return response.substr(0, response.find("\r\n")); }

// The main server's "protected" context as the engine lays it out: the
// API, then the static files, then 404.
class ProtectedContext : public ::testing::Test {
protected:
    void SetUp() override {
        auto context = std::make_shared<httpserver::HttpContext>("protected");
        context->addHandler(std::make_shared<TandrixApiHandler>(params()));
        // With this base, /protected/api/js/ping.js would lead to static/api/js/ping.js, so it is
        // the handler order that decides which of the two is answered.
        context->setResourceBase("resource:/static");
        context->addHandler(std::make_shared<httpserver::ResourceHandler>());
        context->addHandler(std::make_shared<httpserver::NotFoundHandler>());
        // Port 0 lets the system pick a free port, so the real number can be read only after
        // start().
        server_.addListener(boost::asio::ip::make_address("127.0.0.1"), 0);
        server_.addContext(context);
        server_.start();
        port_ = server_.getListenerPort(0);
    }
    void TearDown() override { server_.stop(); }

    std::string ask(const std::string& method, const std::string& path) {
        RawClient client(port_);
        // Asking for the connection to close lets readAll() end with the response instead of
        // waiting on a kept-open connection.
        client.send(method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        return client.readAll();
    }

    httpserver::HttpServer server_;
    int32_t port_ = 0;
};

}  // namespace

TEST_F(ProtectedContext, PingAnswersTheScriptAndTheImageNotTheStaticTwins) {
    // The twins ship among the static files...
    auto twin = platform::Resources::getEngineResources().getResource("static/api/js/ping.js");
    // ASSERT rather than EXPECT, since the next line dereferences the pointer.
    ASSERT_TRUE(twin);
    EXPECT_EQ(twin->getText(), "pong = true\n");
    auto gif = platform::Resources::getEngineResources().getResource("static/api/img/ping.gif");
    ASSERT_TRUE(gif);
    EXPECT_EQ(gif->getText(), std::string(TandrixApiHandler::ONE_BY_ONE_GIF.begin(), TandrixApiHandler::ONE_BY_ONE_GIF.end()));

    // ...and are never what these paths answer.
    for (const char* path : {"/protected/api/js/ping.js", "/protected/api/js/ping.js?cb=1", "/protected/api/js/ping.jsonp"}) {
        SCOPED_TRACE(path);
        // A query and the longer .jsonp ending must both lead to the same script as the plain
        // path.
        std::string answer = ask("GET", path);
        EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK");
        EXPECT_EQ(header(answer, "Content-Type"), "application/x-javascript");
        EXPECT_EQ(header(answer, "Server"), "Korvane 4.2.0");
        // The server frames the body (here, as it is all there at the end, by its length).
        EXPECT_EQ(bodyOf(answer), SCRIPT) << answer;
    }
    std::string image = ask("GET", "/protected/api/img/ping.gif");
    EXPECT_EQ(statusLine(image), "HTTP/1.1 200 OK");
    EXPECT_EQ(header(image, "Content-Type"), "image/gif");
    EXPECT_EQ(bodyOf(image), std::string(TandrixApiHandler::ONE_BY_ONE_GIF.begin(), TandrixApiHandler::ONE_BY_ONE_GIF.end()));

    // Other paths go on to the static files and the 404.
    EXPECT_EQ(statusLine(ask("GET", "/protected/api/other")).substr(0, 12), "HTTP/1.1 404");
}

TEST_F(ProtectedContext, OnlyGetIsServed) {
    for (const char* method : {"HEAD", "POST"}) {
        SCOPED_TRACE(method);
        std::string answer = ask(method, "/protected/api/js/ping.js");
        // The handler refuses these methods itself and names them in the reason phrase, rather
        // than passing them on to the static file of the same path.
        EXPECT_EQ(statusLine(answer), std::string("HTTP/1.1 400 unsupported method: ") + method);
        EXPECT_EQ(header(answer, "Server"), "Korvane 4.2.0");
    }
}

namespace {

// When handled is false, text is empty because no response was completed.
struct Answer {
    bool handled;
    std::string text;
};

// Skips the server, so there is no next handler: a request left alone shows up as handled == false
// instead of a 404.
Answer direct(TandrixApiHandler& handler, const std::string& method, const std::string& uri, const char* client) {
    httpserver::HttpRequest request(method, uri, 1, 1, {}, nullptr, nullptr);
    request.setRemoteAddress(boost::asio::ip::make_address(client), 40000);
    platform::ByteArrayOutputStream sink;
    httpserver::HttpResponse response(request, sink);
    handler.handle(request.getDecodedPath(), "", request, response);
    if (!request.isHandled()) return {false, ""};
    // Finishes the response before the sink is read.
    response.complete();
    return {true, sink.toString()};
}

}  // namespace

TEST(TandrixApiHandler, RefusesStrangersIgnoresProxyRequestsAndTakesAnyCaseOfGet) {
    TandrixApiHandler handler(params());
    auto stranger = direct(handler, "GET", "/api/js/ping.js", "192.0.2.7");
    ASSERT_TRUE(stranger.handled);
    EXPECT_EQ(statusLine(stranger.text), "HTTP/1.1 403 local access only");
    EXPECT_EQ(header(stranger.text, "Server"), "Korvane 4.2.0");

    // An absolute URI is what a client sends to a proxy. The handler leaves it alone even when it
    // comes from this machine and its path is a ping path.
    for (const char* uri : {"http://example.test/api/js/ping.js", "http://127.0.0.1:8001/api/img/ping.gif"})
        EXPECT_FALSE(direct(handler, "GET", uri, "127.0.0.1").handled) << uri;

    auto lower = direct(handler, "get", "/api/js/ping.js", "127.0.0.1");
    ASSERT_TRUE(lower.handled);
    EXPECT_EQ(bodyOf(lower.text), SCRIPT) << lower.text;
    EXPECT_FALSE(direct(handler, "GET", "/api/other", "127.0.0.1").handled);
    EXPECT_FALSE(direct(handler, "GET", "/", "::1").handled);
}
