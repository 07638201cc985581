// Reverse mode: the mappings of the configuration, the refusals, and a
// request for a proxied host served from its target through the cache.

#include "httpcache/ReverseCachingProxyHandler.h"

#include "../httpserver/RawClient.h"
#include "durovoveziz/DurovoVezizContext.h"
#include "durovoveziz/HttpCacheRulesFactory.h"
#include "durovoveziz/KelvraFileStoreImpl.h"
#include "httpserver/HttpContext.h"
#include "httpserver/HttpRequest.h"
#include "httpserver/HttpResponse.h"
#include "httpserver/HttpServer.h"
#include "platform/ByteArrayOutputStream.h"
#include "platform/Exception.h"
#include "support/Eventually.h"
#include "support/HttpAnswer.h"
#include "support/TempDir.h"
#include "support/TestCachePolicy.h"
#include "support/TestOrigin.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <memory>
#include <string>
#include <vector>

using httpcache::ReverseCachingProxyHandler;
using Address = boost::asio::ip::address;

namespace {

// Handed to each handler as its version; the cache test expects it back as the Via value.
const char* VERSION = "Korvane 4.2.0";

// Names of the tests' own: never asked of the system. Letter case is
// ignored, as name resolution does.
ReverseCachingProxyHandler::Resolver names(std::map<std::string, std::string> table) {
    // The table is captured by copy, so the resolver stays valid after names() returns and its
    // argument is gone.
    return [table](const std::string& host) {
        std::string name = host;
        // The cast to unsigned char is needed because tolower is undefined for negative values,
        // which a plain char may hold.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto it = table.find(name);
        if (it == table.end()) throw platform::UnknownHostException(host);
        return std::vector<Address>{boost::asio::ip::make_address(it->second)};
    };
}

ReverseCachingProxyHandler::Properties mapping(int n, const std::string& name, const std::string& proxy,
                                               const std::string& target, const std::string& httpPort,
                                               const std::string& httpsPort = "443") {
    const std::string p = std::string(ReverseCachingProxyHandler::PREFIX);
    ReverseCachingProxyHandler::Properties props;
    props[p + std::to_string(n)] = name;
    props[p + name + ".proxyHost"] = proxy;
    props[p + name + ".targetHost"] = target;
    props[p + name + ".http.targetPort"] = httpPort;
    props[p + name + ".https.targetPort"] = httpsPort;
    return props;
}

ReverseCachingProxyHandler::Properties merged(std::vector<ReverseCachingProxyHandler::Properties> all) {
    ReverseCachingProxyHandler::Properties out;
    // insert keeps the value already present, so on a shared key the earlier mapping would win;
    // callers use distinct numbers and names.
    for (const auto& p : all) out.insert(p.begin(), p.end());
    return out;
}

// The 192.0.2 addresses belong to a range reserved for documentation, so no real host stands
// behind them. Literal addresses are listed too, so looking one up succeeds like a name.
const std::map<std::string, std::string> NAMES = {
    {"www.proxied.test", "192.0.2.10"}, {"img.proxied.test", "192.0.2.11"}, {"other.proxied.test", "192.0.2.12"},
    {"origin.test", "127.0.0.1"},       {"127.0.0.1", "127.0.0.1"},         {"192.0.2.99", "192.0.2.99"},
};

}  // namespace

TEST(ReverseCachingProxyHandler, ReadsNumberedMappingsUpToTheFirstGap) {
    auto context = std::make_shared<durovoveziz::DurovoVezizContext>();
    // Mappings 1 and 3: only the first is read.
    ReverseCachingProxyHandler handler(
        context,
        merged({mapping(1, "www", "WWW.proxied.test", "origin.test/ignored", "8080"),
                mapping(3, "img", "img.proxied.test", "127.0.0.1", "8081")}),
        VERSION, names(NAMES));
    ASSERT_EQ(handler.getHostMap().size(), 1u);
    const auto& target = handler.getHostMap().at("www.proxied.test");
    // The path in "origin.test/ignored" is cut off, leaving the host alone.
    EXPECT_EQ(target.getHost(), "origin.test");
    EXPECT_EQ(target.getPort(), 8080);
    EXPECT_TRUE(target.isHostName());
    EXPECT_EQ(target.getAddress(), std::optional<Address>(boost::asio::ip::make_address("127.0.0.1")));
    EXPECT_EQ(target.authority(), "origin.test:8080");

    // A host that does not resolve skips its mapping, the next one is read.
    ReverseCachingProxyHandler skipping(
        context,
        merged({mapping(1, "www", "www.proxied.test", "nowhere.test", "8080"),
                mapping(2, "img", "img.proxied.test", "192.0.2.99", "8081")}),
        VERSION, names(NAMES));
    ASSERT_EQ(skipping.getHostMap().size(), 1u);
    // The target was given as a literal address, so it does not count as a host name, unlike
    // origin.test above.
    EXPECT_FALSE(skipping.getHostMap().at("img.proxied.test").isHostName());
    EXPECT_EQ(skipping.getHostMap().at("img.proxied.test").authority(), "192.0.2.99:8081");

    // A port that is absent or no port number ends the configuration.
    for (const char* port : {"", "eighty", "80x", "0", "70000"}) {
        // "eighty" and "80x" are not numbers, while 0 and 70000 are numbers outside the range of
        // usable ports. The target host resolves here, so the port alone causes the exception.
        EXPECT_THROW(ReverseCachingProxyHandler(context, mapping(1, "www", "www.proxied.test", "origin.test", port),
                                                VERSION, names(NAMES)),
                     platform::NumberFormatException)
            << port;
    }
    // Here the key is removed rather than left empty: the https port is required even when the
    // http port is good.
    auto noHttps = mapping(1, "www", "www.proxied.test", "origin.test", "8080");
    noHttps.erase(std::string(ReverseCachingProxyHandler::PREFIX) + "www.https.targetPort");
    EXPECT_THROW(ReverseCachingProxyHandler(context, noHttps, VERSION, names(NAMES)), platform::NumberFormatException);
}

TEST(ReverseCachingProxyHandler, MapsTheHostsNameAndRefusesEverythingElse) {
    auto context = std::make_shared<durovoveziz::DurovoVezizContext>();
    ReverseCachingProxyHandler handler(
        context,
        merged({mapping(1, "www", "www.proxied.test", "origin.test", "8080"),
                mapping(2, "other", "other.proxied.test", "", "8082")}),
        VERSION, names(NAMES));
    // An empty target means the request must be refused with 403.
    struct Case {
        std::string method;
        std::string uri;
        std::optional<std::string> host;
        std::optional<std::string> target;
    };
    const std::vector<Case> cases = {
        {"GET", "/f", std::string("www.proxied.test:8443"), std::string("http://origin.test:8080/f")},
        {"GET", "/a/b?x=1&y=%20", std::string("WWW.Proxied.Test"), std::string("http://origin.test:8080/a/b?x=1&y=%20")},
        {"GET", "/", std::string("img.proxied.test"), std::nullopt},
        {"GET", "/f", std::nullopt, std::nullopt},
        // A mapping without a target host has nowhere to go.
        {"GET", "/f", std::string("other.proxied.test"), std::nullopt},
        {"CONNECT", "www.proxied.test:443", std::string("www.proxied.test:443"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.uri + " Host: " + c.host.value_or("<none>"));
        httpserver::HttpFields fields;
        if (c.host) fields.add("Host", *c.host);
        httpserver::HttpRequest request(c.method, c.uri, 1, 1, fields, nullptr, nullptr);
        // A CONNECT request names an authority instead of a path, so no target URI is asked for
        // and its refusal is checked through handle() alone.
        if (c.method != "CONNECT") {
            EXPECT_EQ(handler.targetUri(request), c.target);
        }
        // Mapped requests stop here, because handling them would go on to contact the target.
        if (c.target) continue;
        platform::ByteArrayOutputStream sink;
        httpserver::HttpResponse response(request, sink);
        handler.handle(request.getDecodedPath(), "", request, response);
        EXPECT_TRUE(request.isHandled());
        EXPECT_EQ(response.getStatus(), 403);
        EXPECT_EQ(response.getReason(), "Forbidden for Proxy");
    }
}

TEST(ReverseCachingProxyHandler, ServesAProxiedHostFromItsTargetThroughTheCache) {
    testsupport::TempDir dir;
    testsupport::TestOrigin origin;
    testsupport::TestCachePolicy policy;
    auto context = std::make_shared<durovoveziz::DurovoVezizContext>();
    // The directory, policy and rules factory are all set before init() is called.
    context->setBaseDir(dir.path());
    context->setNumConnections(1);
    policy.installOn(*context);
    context->setCacheRulesFactory(std::make_shared<durovoveziz::HttpCacheRulesFactory>());
    context->init();
    std::string data(300000, '\0');
    // Since 7 is odd, the pattern runs through all 256 byte values before repeating, so CR, LF and
    // NUL occur in the body, and most misplaced pieces would show up in the comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    auto resource = testsupport::OriginResource::of(data);
    // An hour of freshness lets the second request be answered without going back to the origin.
    resource.headers = {{"Cache-Control", "max-age=3600"}};
    origin.put("/f", resource);

    // The origin's port is known only at run time, so the mapping is built from it here.
    auto handler = std::make_shared<ReverseCachingProxyHandler>(
        context, mapping(1, "www", "www.proxied.test", "127.0.0.1", std::to_string(origin.port())), VERSION,
        names(NAMES));
    httpserver::HttpServer server;
    // Port 0 lets the system choose; ask() reads the real port back from the listener.
    server.addListener(boost::asio::ip::make_address("127.0.0.1"), 0);
    auto root = std::make_shared<httpserver::HttpContext>("/");
    root->addHandler(handler);
    server.addContext(root);
    server.start();

    // Each call opens a new client connection, so the second answer owes nothing to the first
    // one's connection.
    auto ask = [&] {
        httpservertest::RawClient client(server.getListenerPort(0));
        client.send("GET /f HTTP/1.1\r\nHost: www.proxied.test:8443\r\n\r\n");
        return testsupport::HttpAnswer::parse(client.readResponse());
    };
    const auto first = ask();
    EXPECT_EQ(first.status, 200);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing 300000 bytes; the size is shown
    // instead.
    EXPECT_TRUE(first.body == data) << first.body.size() << " bytes";
    EXPECT_EQ(first.values("Via"), std::vector<std::string>{VERSION});
    // Fatal, because front() below needs at least one recorded request. The exact number is left
    // open.
    ASSERT_GE(origin.requestCount(), 1u);
    // The target was asked under its own name, with the engine's Via.
    const auto requests = origin.requests();
    EXPECT_EQ(requests.front().path, "/f");
    EXPECT_EQ(requests.front().header("Host"), std::optional<std::string>("127.0.0.1:" + std::to_string(origin.port())));

    // The second answer comes from the cache.
    ASSERT_TRUE(testsupport::eventually([&] { return context->getMetadataStore()->containsKey(
                                                         "http://127.0.0.1:" + std::to_string(origin.port()) + "/f"); }));
    // Counted after the entry exists, so that an unchanged count proves the second answer cost the
    // origin nothing.
    const size_t seen = origin.requestCount();
    const auto second = ask();
    EXPECT_EQ(second.status, 200);
    EXPECT_TRUE(second.body == data);
    EXPECT_EQ(origin.requestCount(), seen);

    // The server stops first so that no new request enters the context. Then the file store gets
    // up to ten seconds to bring its life cycle count to zero before the context shuts down; with
    // another kind of store the cast gives null and the wait is skipped.
    server.stop();
    if (auto store = std::dynamic_pointer_cast<durovoveziz::KelvraFileStoreImpl>(context->getFileStore()))
        testsupport::eventually([&] { return store->getLifeCycleCount() == 0; }, std::chrono::seconds(10));
    context->shutdown();
}
