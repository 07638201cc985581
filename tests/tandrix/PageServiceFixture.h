/*
 * Builds and takes down a complete cache and server for each test. SetUp() fits the context
 * together and then makes the proxy; a test creates its handlers around that proxy, passes them to
 * startServer() once and sends requests with ask(). In the proxy, isProxied() lets the filter
 * choose between a cache URL and the plain one. TearDown() stops the server before the context, so
 * that handlers do not run into a context already shut down. The proxy's list of requests is
 * filled while the server works and read by the test, hence its lock.
 */
#pragma once
// The engine's page services over loopback: a cache context over a
// temporary directory, a request filter that hands the cache every URL with
// "/cached/" in it and refuses every URL with "/refused/", a stand-in for
// the browser-facing proxy (handled URLs through the cache connection, the
// rest straight to the network; it records the requests it was asked to
// open or handle), and an HttpServer on 127.0.0.1 whose root context holds
// the handlers under test and, last, a handler that answers 299 "passed on"
// to whatever the others left.
//
// Requests go out as HTTP/1.0 with "Connection: close", so every answer
// ends with the connection and needs no de-chunking.

#include "../httpserver/RawClient.h"
#include "durovoveziz/DurovoVezizConnection.h"
#include "durovoveziz/HttpCacheRulesFactory.h"
#include "durovoveziz/KelvraFileStoreImpl.h"
#include "httpcache/ForwardProxyHandler.h"
#include "httpcache/HttpCacheParameters.h"
#include "httpserver/HttpContext.h"
#include "httpserver/HttpRequest.h"
#include "httpserver/HttpResponse.h"
#include "httpserver/HttpServer.h"
#include "platform/HttpURLConnection.h"
#include "platform/SystemProperties.h"
#include "support/Eventually.h"
#include "support/TempDir.h"
#include "support/TestOrigin.h"
#include "tandrix/DefaultTandrixSourceFactory.h"
#include "tandrix/DefaultThrottleFactory.h"
#include "tandrix/FilterRequest.h"
#include "tandrix/PageTargets.h"
#include "tandrix/PropertiesTandrixProxyFilter.h"
#include "tandrix/StandardVerifierFactory.h"
#include "tandrix/TandrixContext.h"
#include "tandrix/TandrixParameterContext.h"
#include "tandrix/TandrixSourceManager.h"
#include "tandrix/strategy/DownloadStrategyImpl.h"
#include "tandrix/strategy/StrategySelectorBuilderImpl.h"
#include "tandrix/util/TandrixUtil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pagetest {

// The maker's domain the handlers' patterns were built with.
inline std::string makerDomain() { return tandrix::util::TandrixUtil::getDomain(); }

// A copy of one request as it reached the proxy. The fields are held by value, so they can be
// examined after the request itself is gone.
struct SeenRequest {
    std::string how;  // "open" or "handle"
    std::string uri;
    httpserver::HttpFields fields;
};

// Both recording overrides note the request first and then leave the work to ForwardProxyHandler,
// so a request is listed even if the base class throws. The filter is held by reference and must
// outlive the proxy; the fixture declares it earlier for that reason.
class StandInProxy : public httpcache::ForwardProxyHandler {
public:
    StandInProxy(std::shared_ptr<tandrix::TandrixContext> context, tandrix::TandrixProxyFilter& filter)
        : context_(std::move(context)), filter_(filter) {}

    // Returns a URL on both paths. A URL with "/refused/" gets the plain one, because
    // shouldHandle() is false for a black match just as it is for an unlisted URL.
    std::optional<platform::URL> isProxied(const std::string&, const std::string&,
                                           httpserver::HttpRequest& request) override {
        const std::string& uri = request.getRequestURI();
        // The filter decides on method, URI and header pairs, so the server's request is copied
        // into that form. The header fields go along because rules may test them.
        tandrix::FilterRequest view(request.getMethod(), uri,
                                    tandrix::TandrixProxyFilter::Request::Pairs(request.getFields().list().begin(),
                                                                               request.getFields().list().end()));
        if (filter_.shouldHandle(view, nullptr)) return durovoveziz::DurovoVezizConnection::createUrl(context_, uri);
        return platform::URL(uri);
    }
    Connection getConnectedURLConnection(const std::string& p, const std::string& pp,
                                         httpserver::HttpRequest& request) override {
        record("open", request);
        return ForwardProxyHandler::getConnectedURLConnection(p, pp, request);
    }
    void handle(const std::string& p, const std::string& pp, httpserver::HttpRequest& request,
                httpserver::HttpResponse& response) override {
        record("handle", request);
        ForwardProxyHandler::handle(p, pp, request, response);
    }
    // Hands out a copy made under the lock, so a test can go through it while further requests are
    // being recorded.
    std::vector<SeenRequest> seen() {
        std::lock_guard<std::mutex> lock(lock_);
        return seen_;
    }

private:
    void record(const char* how, const httpserver::HttpRequest& request) {
        std::lock_guard<std::mutex> lock(lock_);
        seen_.push_back({how, request.getRequestURI(), request.getFields()});
    }

    std::shared_ptr<tandrix::TandrixContext> context_;
    tandrix::TandrixProxyFilter& filter_;
    std::mutex lock_;
    std::vector<SeenRequest> seen_;
};

// Must stay the last handler of its context, as it marks whatever reaches it as handled. 299 is
// not an assigned status code, which sets this answer apart from those of the handlers under test.
class PassedOn : public httpserver::AbstractHttpHandler {
public:
    void handle(const std::string&, const std::string&, httpserver::HttpRequest& request,
                httpserver::HttpResponse& response) override {
        response.setStatus(299, "passed on");
        response.setContentLength(0);
        request.setHandled(true);
    }
};

// A status of -1 with empty texts means that no complete header came back. head holds the header
// lines without the status line and without the CR LF after the last one.
struct Answer {
    int status = -1;
    std::string reason;
    std::string head;
    std::string body;

    // Looks the name up without regard to letter case and returns the value of the first such
    // field, less its leading blanks, or nullopt if there is none.
    std::optional<std::string> header(const std::string& name) const {
        // The CR LF put in front lets the first field match like the later ones and ties the name
        // to the start of a line, so "Age" is not found inside "X-Age:".
        std::string lowerHead = "\r\n" + head, key = "\r\n" + name + ":";
        for (auto& c : lowerHead) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t at = lowerHead.find(key);
        if (at == std::string::npos) return std::nullopt;
        // Turns an offset in lowerHead, which has two characters more in front, into one in head.
        // For "Age: 5" the key is 6 long and found at 0, so at becomes 0 + 6 - 2 = 4 and the value
        // starts as " 5".
        at += key.size() - 2;
        // Cuts from head, not from the lowered copy, so the value keeps its letter case. The last
        // field has no CR LF behind it and takes the rest.
        size_t end = head.find("\r\n", at);
        std::string value = head.substr(at, end == std::string::npos ? std::string::npos : end - at);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        return value;
    }
};

class PageServiceFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // This switch and the property below hold for the whole process, so TearDown() sets them
        // back for the tests that follow.
        platform::HttpURLConnection::setFollowRedirects(false);
        platform::SystemProperties::setProperty(tandrix::PageTargets::PRIVATE_TARGETS_PROPERTY, "true");
        context = std::make_shared<tandrix::TandrixContext>();
        context->setBaseDir(dir.path());
        context->setNumConnections(1);
        // Needed before the throttle and source factories are made, since they are given what
        // getParameterContext() returns at that moment.
        context->setParameterContext(std::make_shared<tandrix::TandrixParameterContext>());
        auto standard = std::make_shared<tandrix::strategy::DownloadStrategyImpl>();
        standard->setId("default");
        auto throttles = std::make_shared<tandrix::DefaultThrottleFactory>(context->getParameterContext());
        standard->setThrottleFactory(throttles);
        standard->setVerifierFactory(std::make_shared<tandrix::StandardVerifierFactory>());
        standard->setSourceFactory(std::make_shared<tandrix::DefaultTandrixSourceFactory>(
            throttles, nullptr, nullptr, context->getParameterContext(), 1));
        context->setStrategySelectorBuilder(std::make_shared<tandrix::strategy::StrategySelectorBuilderImpl>(
            []() -> tandrix::strategy::StrategySelectorBuilderImpl::Document {
                // Fails on purpose, leaving the builder with the "default" strategy it is handed
                // next.
                throw platform::IOException("no strategy document in this test");
            },
            standard, nullptr, nullptr, context, tandrix::strategy::StrategySelectorBuilderImpl::Options{}));
        context->setSourceManager(std::make_shared<tandrix::TandrixSourceManager>(context));
        context->setCacheRulesFactory(std::make_shared<durovoveziz::HttpCacheRulesFactory>());
        context->init();
        filter.load(tandrix::PropertiesTandrixProxyFilter::Table{{"handle.url.white.1", "/cached/"},
                                                                 {"handle.url.black.1", "/refused/"}});
        proxy = std::make_shared<StandInProxy>(context, filter);
        params.setVersionString(std::string("Korvane 4.2.0"));
    }

    void TearDown() override {
        server.stop();
        // Downloads that lost their readers stay alive for a later request;
        // the shutdown ends them.
        context->shutdown();
        // Both objects were given a shared pointer to the context that holds them; letting go of
        // them here keeps a cycle of owners from holding the context after the test.
        context->setStrategySelectorBuilder(nullptr);
        context->setSourceManager(nullptr);
        platform::HttpURLConnection::setFollowRedirects(true);
        platform::SystemProperties::clearProperty(tandrix::PageTargets::PRIVATE_TARGETS_PROPERTY);
    }

    // Adds the handlers in the given order with PassedOn behind them. Port 0 lets the system
    // choose a free port, so the number is read back once the server runs. Each test needs this
    // call before its first ask().
    void startServer(const std::vector<std::shared_ptr<httpserver::AbstractHttpHandler>>& handlers) {
        server.addListener(boost::asio::ip::make_address("127.0.0.1"), 0);
        auto root = std::make_shared<httpserver::HttpContext>("/");
        for (const auto& h : handlers) root->addHandler(h);
        root->addHandler(std::make_shared<PassedOn>());
        server.addContext(root);
        server.start();
        port = server.getListenerPort(0);
    }

    // One request; extra holds further header lines, each ending in CR LF.
    Answer ask(const std::string& method, const std::string& uri, const std::string& extra = "") {
        httpservertest::RawClient client(port);
        client.send(method + " " + uri + " HTTP/1.0\r\nConnection: close\r\n" + extra + "\r\n");
        const std::string raw = client.readAll(30000);
        Answer a;
        const size_t end = raw.find("\r\n\r\n");
        // Twelve characters are the least that hold a status: eight for "HTTP/1.0", a blank and
        // three digits. Anything shorter, or without the blank line, returns the untouched Answer.
        if (end == std::string::npos || raw.size() < 12) return a;
        // In "HTTP/1.0 299 passed on" the code stands at 9 to 11 and the reason starts at 13.
        a.status = std::stoi(raw.substr(9, 3));
        size_t lineEnd = raw.find("\r\n");
        a.reason = raw.size() > 13 ? raw.substr(13, lineEnd - 13) : "";
        a.head = raw.substr(lineEnd + 2, end - lineEnd - 2);
        a.body = raw.substr(end + 4);
        return a;
    }

    // Members go in reverse order: the server first, later the proxy and then the filter it refers
    // to, and the directory last, after the context that works in it.
    testsupport::TempDir dir;
    testsupport::TestOrigin origin;
    std::shared_ptr<tandrix::TandrixContext> context;
    tandrix::PropertiesTandrixProxyFilter filter;
    std::shared_ptr<StandInProxy> proxy;
    httpcache::HttpCacheParameters params;
    httpserver::HttpServer server;
    int port = 0;
};

// Bytes that do not repeat with a short period.
inline std::string content(size_t size) {
    std::string data(size, '\0');
    // A xorshift generator with a fixed start, so each call gives the same bytes and a shorter
    // content is the beginning of a longer one. The start must not be 0, because the state would
    // then stay 0.
    uint32_t x = 2463534242u;
    for (char& c : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return data;
}

}  // namespace pagetest
