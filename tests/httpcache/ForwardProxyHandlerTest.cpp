/*
 * Sends raw requests through a plain forward proxy on a loopback server to a loopback origin, and
 * checks both ends: the answer text the client gets and the requests the origin recorded. A test
 * prepares its origin paths and, where needed, its own proxy, then calls startServer, which fixes
 * the proxy in use; ask then makes one exchange per connection. Small text helpers take the
 * answers apart. The last two tests need no server and call static functions of the handler
 * directly.
 */
#include "httpcache/ForwardProxyHandler.h"

#include "../httpserver/RawClient.h"
#include "httpserver/HttpContext.h"
#include "httpserver/HttpRequest.h"
#include "httpserver/HttpResponse.h"
#include "httpserver/HttpServer.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/TestOrigin.h"

#include <gtest/gtest.h>
#include <log4cxx/level.h>

#include <functional>
#include <memory>
#include <set>
#include <string>

using httpcache::ForwardProxyHandler;
using httpservertest::RawClient;

namespace {

// Opens every allowed request URI as it stands; a hook may fail instead.
class PlainProxy : public ForwardProxyHandler {
public:
    explicit PlainProxy(std::set<int32_t> ports = defaultConnectPorts()) : ForwardProxyHandler(std::move(ports)) {}
    // Gives the handler the URL to open, or nullopt to have the request refused with a 403. The
    // hook runs first, so its exception leaves from here whatever the target is, and a forbidden
    // target is turned away before it is parsed as a URL.
    std::optional<platform::URL> isProxied(const std::string&, const std::string&,
                                           httpserver::HttpRequest& request) override {
        if (failure) failure();
        if (isForbidden(request)) return std::nullopt;
        return platform::URL(request.getRequestURI());
    }
    // Empty by default, which skips it. Tests change it between requests, when the handler is not
    // reading it.
    std::function<void()> failure;
};

struct ProxyFixture : ::testing::Test {
    testsupport::TestOrigin origin{testsupport::TestOrigin::Options{"127.0.0.2"}};
    std::shared_ptr<PlainProxy> proxy = std::make_shared<PlainProxy>();
    httpserver::HttpServer server;
    int port = 0;

    // Called by the test and not by a SetUp, because the context takes the proxy pointer here: a
    // test that wants other ports must replace proxy before this call, and a later replacement
    // would not reach the server.
    void startServer() {
        server.addListener(boost::asio::ip::make_address("127.0.0.1"), 0);
        auto root = std::make_shared<httpserver::HttpContext>("/");
        root->addHandler(proxy);
        server.addContext(root);
        server.start();
        port = server.getListenerPort(0);
    }
    void TearDown() override { server.stop(); }

    std::string ask(const std::string& request) {
        RawClient client(port);
        client.send(request);
        return client.readResponse();
    }
    std::string originUrl(const std::string& path) const { return origin.url(path); }
};

// Returns the first value of a header, or a marker that differs from an empty value. The line end
// in front of the key keeps Type from matching inside Content-Type, and a hit beyond the blank
// line is body text and is ignored. In "HTTP/1.1 200 OK" followed by "Server: x", the key is found
// at 15, is 10 long, and the value is read from 25. Names must match in case.
std::string headerOf(const std::string& response, const std::string& name) {
    const std::string key = "\r\n" + name + ": ";
    size_t at = response.find(key);
    if (at == std::string::npos || at > response.find("\r\n\r\n")) return "<none>";
    at += key.size();
    return response.substr(at, response.find("\r\n", at) - at);
}

// Cuts the body off before counting, so header-like text in it adds nothing. Used where a repeated
// header matters, which headerOf would hide by stopping at the first.
size_t countOf(const std::string& response, const std::string& name) {
    const std::string head = response.substr(0, response.find("\r\n\r\n")), key = "\r\n" + name + ": ";
    size_t n = 0;
    for (size_t at = head.find(key); at != std::string::npos; at = head.find(key, at + 1)) ++n;
    return n;
}

// Needs an answer that contains the blank line; the 4 steps over its two line ends.
std::string bodyOf(const std::string& response) { return response.substr(response.find("\r\n\r\n") + 4); }

// Ignores case in the name, unlike headerOf, and keeps the order in which the origin received the
// values, so different spellings of one header come back as one list.
std::vector<std::string> valuesOf(const testsupport::OriginRequest& r, const std::string& name) {
    std::vector<std::string> values;
    for (const auto& [n, v] : r.headers)
        if (httpserver::HttpFields::equalsIgnoreCase(n, name)) values.push_back(v);
    return values;
}

}  // namespace

TEST_F(ProxyFixture, ForwardsRequestsAndAnswersWithoutHopByHopHeaders) {
    std::string big(1 << 20, '\0');
    // With i * 13 alone the bytes would repeat every 256, and a block lost or repeated in a
    // power-of-two buffer could go unseen. The i / 997 term shifts the pattern by one more every
    // 997 bytes: at 997 the value is 12961 + 1 = 12962, which is 162 in the low eight bits.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 + i / 997);
    origin.putContent("/big", big);
    origin.setHandler("/cookies", [](const testsupport::OriginRequest&) {
        testsupport::OriginReply reply = testsupport::OriginReply::withStatus(200, "chunked body");
        reply.framing = testsupport::OriginReply::Framing::Chunked;
        // Two cookies must arrive as two headers, since joining them would break them, while
        // Upgrade concerns a single connection and must stop at the proxy.
        reply.header("Set-Cookie", "a=1").header("Set-Cookie", "b=2").header("Upgrade", "h2c");
        return std::optional<testsupport::OriginReply>(reply);
    });
    startServer();

    std::string r = ask("GET " + originUrl("/big") + " HTTP/1.1\r\nHost: 127.0.0.2\r\n\r\n");
    EXPECT_EQ(r.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_TRUE(bodyOf(r) == big);
    EXPECT_EQ(headerOf(r, "Content-Length"), std::to_string(big.size()));

    // Connection names X-Private, which makes that header hop-by-hop for this request alone;
    // Proxy-Connection and TE are dropped by their own names. In the next request Connection says
    // keep-alive, and the same X-Private goes through.
    r = ask("GET " + originUrl("/cookies") +
            " HTTP/1.1\r\nHost: 127.0.0.2\r\nConnection: X-Private\r\nX-Private: p\r\nProxy-Connection: keep-alive\r\n"
            "X-Keep: 1\r\nX-Other: o\r\nx-KEEP: 2\r\nTE: trailers\r\n\r\n");
    EXPECT_EQ(bodyOf(r), "chunked body");
    EXPECT_EQ(countOf(r, "Set-Cookie"), 2u);
    EXPECT_EQ(headerOf(r, "Upgrade"), "<none>");
    EXPECT_EQ(countOf(r, "Server"), 1u);
    auto seen = origin.lastRequest();
    ASSERT_TRUE(seen);
    // Both spellings of a name go on, in order, around another name.
    EXPECT_EQ(valuesOf(*seen, "X-Keep"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(valuesOf(*seen, "X-Other"), (std::vector<std::string>{"o"}));
    for (const char* dropped : {"X-Private", "Proxy-Connection", "TE"}) EXPECT_TRUE(valuesOf(*seen, dropped).empty()) << dropped;
    EXPECT_EQ(valuesOf(*seen, "X-Forwarded-For"), (std::vector<std::string>{"127.0.0.1"}));

    // A browser that says keep-alive keeps every header; its own
    // X-Forwarded-For goes on alone.
    ask("GET " + originUrl("/cookies") +
        " HTTP/1.1\r\nHost: 127.0.0.2\r\nConnection: keep-alive\r\nX-Forwarded-For: 10.1.1.1\r\nX-Private: p\r\n\r\n");
    seen = origin.lastRequest();
    EXPECT_EQ(valuesOf(*seen, "X-Forwarded-For"), (std::vector<std::string>{"10.1.1.1"}));
    EXPECT_EQ(valuesOf(*seen, "X-Private"), (std::vector<std::string>{"p"}));
}

TEST_F(ProxyFixture, ABodyGoesUpstreamWheneverThereIsOneExceptWithGet) {
    // Echoes method, size and body in one string, so each case shows in a single comparison what
    // reached the origin.
    origin.setHandler("/echo", [](const testsupport::OriginRequest& r) {
        return std::optional<testsupport::OriginReply>(
            testsupport::OriginReply::withStatus(200, r.method + ":" + std::to_string(r.bodySize) + ":" + r.body));
    });
    startServer();
    // In the chunked case the pieces of 3 and 2 bytes arrive as one body of 5, without the chunk
    // framing. The GET announces 3 bytes but must reach the origin with none.
    struct Case {
        const char* name;
        std::string head;
        std::string body;
        std::string expected;
    } cases[] = {
        {"POST with a type", "POST /echo HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n", "hello",
         "POST:5:hello"},
        // Without a type the body still goes (the origin would otherwise wait for it).
        {"PUT without a type", "PUT /echo HTTP/1.1\r\nContent-Length: 4\r\n", "data", "PUT:4:data"},
        {"chunked POST", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
         "POST:5:abcde"},
        {"GET with a type", "GET /echo HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n", "xyz",
         "GET:0:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string head = c.head;
        // Puts the origin's full URL in place of the six characters of " /echo", because a proxy
        // request needs an absolute target.
        head.replace(head.find(" /echo"), 6, " " + originUrl("/echo"));
        std::string r = ask(head + "Host: 127.0.0.2\r\n\r\n" + c.body);
        EXPECT_EQ(bodyOf(r), c.expected);
        auto seen = origin.lastRequest();
        ASSERT_TRUE(seen);
        const auto lengths = valuesOf(*seen, "Content-Length");
        // A body may go upstream without a Content-Length, but two of them, or one that disagrees
        // with the bytes received, would leave the origin unsure where the request ends.
        EXPECT_LE(lengths.size(), 1u);
        if (!lengths.empty()) {
            EXPECT_EQ(lengths[0], std::to_string(seen->bodySize));
        }
    }
}

// A browser that goes away in the middle of its upload: the part it sent
// never reaches the origin as if it were the whole body.
TEST_F(ProxyFixture, ABodyTheBrowserCutsShortNeverGoesUpstream) {
    origin.setHandler("/upload", [](const testsupport::OriginRequest& r) {
        return std::optional<testsupport::OriginReply>(
            testsupport::OriginReply::withStatus(200, r.method + ":" + std::to_string(r.bodySize)));
    });
    startServer();
    // Both uploads stop early in their own way: 50000 of 100000 announced bytes, and one complete
    // chunk, hexadecimal 1000 being 4096, without the zero chunk that ends a chunked body.
    struct Case {
        const char* name;
        std::string head;
        std::string sent;
    } cases[] = {
        {"Content-Length", "Content-Length: 100000\r\n", std::string(50000, 'x')},
        {"chunked", "Transfer-Encoding: chunked\r\n", "1000\r\n" + std::string(4096, 'y') + "\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            RawClient client(port);
            client.send("POST " + originUrl("/upload") + " HTTP/1.1\r\nHost: 127.0.0.2\r\n" + c.head + "\r\n" +
                        c.sent);
            // Closes the sending side alone, so the server sees the end of the input while the
            // client can still read until the server hangs up. That wait comes before the origin's
            // list is read, or a late request could be missed.
            client.shutdownWrite();
            // The server ends the connection once the handler is done with it.
            client.readAll();
        }
        for (const auto& seen : origin.requests()) EXPECT_NE(seen.path, "/upload") << seen.method << " " << seen.bodySize;
    }
    // A whole body still goes.
    EXPECT_EQ(bodyOf(ask("POST " + originUrl("/upload") + " HTTP/1.1\r\nHost: 127.0.0.2\r\nContent-Length: 3\r\n\r\nabc")),
              "POST:3");
}

TEST_F(ProxyFixture, ForbiddenTargetsAndFailuresGetTheirAnswers) {
    startServer();
    struct Case {
        std::string target;
        std::string status;
    } cases[] = {
        {"gopher://127.0.0.2/", "403 Forbidden for Proxy"},
        {"http://127.0.0.2:25/", "403 Forbidden for Proxy"},
        {"/no/scheme", "403 Forbidden for Proxy"},
    };
    for (const auto& c : cases) {
        std::string r = ask("GET " + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n");
        // The text "HTTP/1.1 " is nine characters long, so position 9 is where the status code
        // begins.
        EXPECT_EQ(r.substr(9, c.status.size()), c.status) << c.target;
    }
    EXPECT_EQ(origin.requestCount(), 0u);

    // Thrown out of isProxied, this stands in for a failed name lookup without using a real
    // resolver. The handler answers it with a page of its own and one error line.
    proxy->failure = [] { throw platform::UnknownHostException("nowhere.test"); };
    {
        testsupport::LogCapture errors("com.ravazivadazizod.httpcache.ForwardProxyHandler", log4cxx::Level::ERROR_INT);
        std::string r = ask("GET http://nowhere.test/ HTTP/1.1\r\nHost: nowhere.test\r\n\r\n");
        EXPECT_EQ(r.substr(9, 3), "400");
        EXPECT_EQ(bodyOf(r), ForwardProxyHandler::UNKNOWN_HOST_PAGE);
        EXPECT_EQ(headerOf(r, "Content-Type"), "<none>");
        ASSERT_EQ(errors.lines().size(), 1u);
        EXPECT_EQ(errors.lines()[0].rfind("Unknown host: ", 0), 0u) << errors.lines()[0];
    }
    // An exception with no special treatment gets the general page, with the same 400.
    proxy->failure = [] { throw std::runtime_error("odd"); };
    std::string r = ask("GET http://127.0.0.2/ HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(r.substr(9, 3), "400");
    EXPECT_EQ(bodyOf(r), ForwardProxyHandler::EXCEPTION_PAGE);
    EXPECT_NE(ForwardProxyHandler::EXCEPTION_PAGE.find("<title>Exception occurred</title>"), std::string::npos);
}

TEST_F(ProxyFixture, ConnectTunnelsToAllowedPortsOnly) {
    origin.putContent("/inside", "through the tunnel");
    // The origin's port is picked at run time, so the allowed set is built from it, and it has to
    // happen before startServer. Being the single entry, it also makes 22 and 9000 forbidden
    // below.
    proxy = std::make_shared<PlainProxy>(std::set<int32_t>{origin.port()});
    proxy->setTunnelTimeoutMs(5);
    startServer();
    {
        RawClient client(port);
        client.send("CONNECT 127.0.0.2:" + std::to_string(origin.port()) + " HTTP/1.1\r\nHost: x\r\n\r\n");
        std::string head = client.readResponse();
        EXPECT_EQ(head.substr(0, 15), "HTTP/1.1 200 OK");
        // The zero length ends the CONNECT answer right at its head, so what follows on the
        // connection belongs to the tunnel.
        EXPECT_EQ(headerOf(head, "Content-Length"), "0");
        EXPECT_EQ(headerOf(head, "Connection"), "close");
        // Inside the tunnel the client talks to the origin itself, hence the bare path.
        // Connection: close makes the origin end the exchange, which lets readAll return.
        client.send("GET /inside HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        std::string inside = client.readAll();
        EXPECT_EQ(bodyOf(inside), "through the tunnel");
    }
    struct Case {
        std::string target;
        std::string status;
    } cases[] = {
        {"127.0.0.2:22", "403 Forbidden for Proxy"},
        {"127.0.0.2:9000", "403 Forbidden for Proxy"},
        {"0.0.0.0:" + std::to_string(origin.port()), "500"},
        {"127.0.0.2:x", "500"},
        {":" + std::to_string(origin.port()), "500"},
    };
    for (const auto& c : cases) {
        std::string r = ask("CONNECT " + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(r.substr(9, c.status.size()), c.status) << c.target;
    }
}

TEST_F(ProxyFixture, LogsMaskSecretHeaders) {
    origin.setHandler("/secret", [](const testsupport::OriginRequest&) {
        return std::optional<testsupport::OriginReply>(
            testsupport::OriginReply::withStatus(200, "ok").header("Set-Cookie", "session=hush-origin"));
    });
    startServer();
    auto logger = platform::Logging::getLogger("com.ravazivadazizod.httpcache.ForwardProxyHandler");
    const auto level = logger->getLevel();
    logger->setLevel(log4cxx::Level::getDebug());
    // Puts the logger's level back when the test leaves, also through a failed ASSERT or an
    // exception, so later tests do not log at DEBUG.
    struct Restore {
        log4cxx::LoggerPtr logger;
        log4cxx::LevelPtr level;
        ~Restore() { logger->setLevel(level); }
    } restore{logger, level};
    testsupport::LogCapture debug("com.ravazivadazizod.httpcache.ForwardProxyHandler", log4cxx::Level::DEBUG_INT);
    ask("GET " + originUrl("/secret") +
        " HTTP/1.1\r\nHost: x\r\nCookie: id=hush-cookie\r\nAuthorization: Basic hush-auth\r\n"
        "Proxy-Authorization: Basic hush-proxy\r\nX-Plain: visible\r\n\r\n");
    const auto lines = debug.lines();
    bool sawRequest = false, sawResponse = false;
    for (const auto& line : lines) {
        // Each secret value, including the origin's cookie, contains "hush", so this one search
        // covers them all in every captured line.
        EXPECT_EQ(line.find("hush"), std::string::npos) << line;
        if (line.rfind("Received proxy request: ", 0) == 0) {
            sawRequest = true;
            EXPECT_NE(line.find("X-Plain: visible"), std::string::npos) << line;
            EXPECT_NE(line.find("Cookie: ********"), std::string::npos) << line;
        }
        if (line.rfind("Sent proxy response: ", 0) == 0) sawResponse = true;
    }
    EXPECT_TRUE(sawRequest);
    EXPECT_TRUE(sawResponse);
    // The origin got the secrets all the same (Proxy-Authorization is the proxy's own).
    auto seen = origin.lastRequest();
    EXPECT_EQ(valuesOf(*seen, "Cookie"), (std::vector<std::string>{"id=hush-cookie"}));
    EXPECT_TRUE(valuesOf(*seen, "Proxy-Authorization").empty());
}

TEST(ForwardProxyHandlerTargets, ConnectTargetsSplitAsTheTunnelReadsThem) {
    // A slash cuts off what stands before it, except at the very start, where it stays in the
    // host. A bare 443 is a port with an empty host, and brackets around an IPv6 address are
    // removed. A sign, a space or a trailing letter spoils the port, as does 2147483648, one more
    // than an int32_t can hold.
    struct Case {
        std::string target;
        std::optional<std::pair<std::string, int32_t>> parsed;
    } cases[] = {
        {"secure.example:443", std::pair<std::string, int32_t>{"secure.example", 443}},
        {"proxy/secure.example:8443", std::pair<std::string, int32_t>{"secure.example", 8443}},
        {"/secure.example:443", std::pair<std::string, int32_t>{"/secure.example", 443}},
        {"443", std::pair<std::string, int32_t>{"", 443}},
        {"[::1]:443", std::pair<std::string, int32_t>{"::1", 443}},
        {"h:", std::nullopt},
        {"h:+1", std::nullopt},
        {"h: 1", std::nullopt},
        {"h:4x", std::nullopt},
        {"h:99999999999", std::nullopt},
        {"h:2147483648", std::nullopt},
        {"[::1]", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        try {
            auto t = ForwardProxyHandler::parseConnectTarget(c.target);
            // Reached when parsing succeeded: a case that expects failure stops here, before its
            // empty optional is read. When parsing throws, the catch checks the opposite.
            ASSERT_TRUE(c.parsed);
            EXPECT_EQ(t.host, c.parsed->first);
            EXPECT_EQ(t.port, c.parsed->second);
        } catch (const platform::NumberFormatException&) {
            EXPECT_FALSE(c.parsed);
        }
    }
}

TEST(ForwardProxyHandlerTargets, HopByHopNamesInAnySpellingAndNothingElse) {
    // The false cases are near misses, such as one letter too many or too few, a trailing space
    // and the empty name, so a match by prefix or by length alone would fail.
    const struct {
        const char* name;
        bool hopByHop;
    } cases[] = {
        {"Proxy-Connection", true}, {"connection", true},          {"KEEP-ALIVE", true},
        {"transfer-encoding", true}, {"te", true},                 {"Trailer", true},
        {"proxy-authorization", true}, {"PROXY-AUTHENTICATE", true}, {"upgrade", true},
        {"T", false},               {"TEE", false},                {"Connections", false},
        {"Connectio", false},       {"Trailers", false},           {"Proxy-Authorizatio", false},
        {"Content-Length", false},  {"", false},                   {"Keep-Alive ", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ForwardProxyHandler::isDontProxyHeader(c.name), c.hopByHop) << c.name;
}
