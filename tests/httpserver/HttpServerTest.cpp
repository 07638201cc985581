#include "httpserver/HttpServer.h"

#include "RawClient.h"
#include "httpserver/AbstractHttpHandler.h"
#include "httpserver/HttpConnection.h"
#include "httpserver/HttpContext.h"
#include "httpserver/HttpRequest.h"
#include "httpserver/HttpResponse.h"
#include "httpserver/NcsaRequestLog.h"
#include "httpserver/NotFoundHandler.h"
#include "httpserver/ResourceHandler.h"
#include "platform/Exception.h"
#include "platform/FileURLConnection.h"
#include "support/Eventually.h"
#include "support/TempDir.h"
#include "support/TestText.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <fcntl.h>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

using httpserver::HttpContext;
using httpserver::HttpRequest;
using httpserver::HttpResponse;
using httpserver::HttpServer;
using httpservertest::RawClient;

namespace {

// A handler whose behaviour is a function; records what it saw.
class FunctionHandler : public httpserver::AbstractHttpHandler {
public:
    using Body = std::function<void(const std::string&, HttpRequest&, HttpResponse&)>;
    explicit FunctionHandler(Body body) : body_(std::move(body)) {}
    void handle(const std::string& pathInContext, const std::string&, HttpRequest& request,
                HttpResponse& response) override {
        {
            // The path is stored before the body runs, so a client that has read an answer can
            // rely on its path being in paths(). The lock ends before body_ is called, because
            // some bodies block for a long time and several workers may be in the same handler at
            // once.
            std::lock_guard<std::mutex> lock(mutex_);
            paths_.push_back(pathInContext);
        }
        body_(pathInContext, request, response);
    }
    // Returns a copy made under the lock, so the caller can compare it while workers go on
    // appending.
    std::vector<std::string> paths() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return paths_;
    }

private:
    Body body_;
    // Mutable so that the const paths() can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> paths_;
};

// Writes a complete short answer and marks the request handled. Without setHandled(true) the chain
// would go on to the next handler. No length is set here; for a body as short as "one" the server
// still sends Content-Length: 3.
void answer(HttpResponse& response, HttpRequest& request, const std::string& text) {
    response.setContentType("text/plain");
    response.getOutputStream().write(text);
    request.setHandled(true);
}

boost::asio::ip::address loopback() { return boost::asio::ip::make_address("127.0.0.1"); }

// Base for most tests. A test configures server and root first and then calls startServer().
// TearDown() stops the server even where the test has already done so, so stop() has to tolerate a
// second call.
struct ServerFixture : ::testing::Test {
    std::unique_ptr<HttpServer> server = std::make_unique<HttpServer>();
    std::shared_ptr<HttpContext> root = std::make_shared<HttpContext>("/");
    int port = 0;

    // Port 0 lets the system choose a free port, so tests don't collide on a fixed number. The
    // real number exists only once the listener is bound, which is why port is read after start().
    void startServer() {
        server->addListener(loopback(), 0);
        server->addContext(root);
        server->start();
        port = server->getListenerPort(0);
    }
    void TearDown() override { server->stop(); }
};

std::string header(const std::string& response, const std::string& name) {
    std::string lower = response, key = "\r\n" + name + ":";
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t at = lower.find(key);
    if (at == std::string::npos) return "<none>";
    size_t start = at + key.size();
    while (response[start] == ' ') ++start;
    return response.substr(start, response.find("\r\n", start) - start);
}

// Takes what follows the first blank line, so the response must contain one. Transfer framing is
// left in: a chunked body comes back with its chunk sizes.
std::string bodyOf(const std::string& response) { return response.substr(response.find("\r\n\r\n") + 4); }

// A request's whole body, read in reads of at most chunk bytes.
std::string readBody(HttpRequest& request, size_t chunk) {
    std::string body;
    std::vector<uint8_t> buf(chunk);
    for (int32_t n; (n = request.getInputStream().read(buf.data(), 0, static_cast<int32_t>(buf.size()))) > 0;)
        body.append(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n));
    return body;
}

}  // namespace

TEST_F(ServerFixture, ServesChainInOrderKeepsAliveAndAddsOnlyDate) {
    // Leaves any path but /first unhandled, which is what passes the request on to the second
    // handler.
    auto first = std::make_shared<FunctionHandler>([](const std::string& path, HttpRequest& rq, HttpResponse& rs) {
        if (path == "/first") answer(rs, rq, "one");
    });
    auto second = std::make_shared<FunctionHandler>([](const std::string&, HttpRequest& rq, HttpResponse& rs) {
        // Sets the length explicitly, while the first handler leaves it to the server; both ways
        // must give a response the client can delimit on a kept-alive connection.
        rs.setContentLength(3);
        answer(rs, rq, "two");
    });
    root->addHandler(first);
    root->addHandler(second);
    startServer();

    RawClient client(port);
    // Both requests go out in one send, so the second may already be in the server's input while
    // the first is being answered. It must neither be lost nor be taken for a body of the first.
    client.send("GET /first HTTP/1.1\r\nHost: x\r\n\r\nGET /second HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string a = client.readResponse();
    std::string b = client.readResponse();
    EXPECT_EQ(a.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(bodyOf(a), "one");
    EXPECT_EQ(header(a, "Content-Length"), "3");
    EXPECT_NE(header(a, "Date"), "<none>");
    EXPECT_EQ(header(a, "Server"), "<none>");
    EXPECT_EQ(bodyOf(b), "two");
    // The second handler never saw the first request; the first saw both.
    EXPECT_EQ(first->paths(), (std::vector<std::string>{"/first", "/second"}));
    // Only /second is listed: once a handler marks a request as handled, later handlers in the
    // chain are not called.
    EXPECT_EQ(second->paths(), (std::vector<std::string>{"/second"}));
    // Nothing handled the request: 404 from the layer.
    client.send("GET /x HTTP/1.1\r\n\r\n");
    (void)client.readResponse();
}

TEST_F(ServerFixture, UnhandledRequestGets404AndErrorPagesAreEscaped) {
    // The handler never calls setHandled(). For /deny, sendError() alone must settle the answer as
    // 403; for other paths the handler does nothing and the server supplies the 404.
    root->addHandler(std::make_shared<FunctionHandler>([](const std::string& path, HttpRequest&, HttpResponse& rs) {
        if (path == "/deny") rs.sendError(403, "No <b>entry</b>");
    }));
    startServer();
    RawClient client(port);
    client.send("GET /deny?<script> HTTP/1.1\r\n\r\n");
    std::string r = client.readResponse();
    // The reason phrase stands unescaped in the status line, which is not HTML, while the same
    // text in the page below must have its angle brackets turned into entities.
    EXPECT_EQ(r.substr(0, 30), "HTTP/1.1 403 No <b>entry</b>\r\n");
    EXPECT_NE(bodyOf(r).find("No &lt;b&gt;entry&lt;/b&gt;"), std::string::npos);
    EXPECT_NE(bodyOf(r).find("RequestURI=/deny?&lt;script&gt;"), std::string::npos);
    // The query is echoed in the error page, so its raw form must not turn up anywhere in the
    // body.
    EXPECT_EQ(bodyOf(r).find("<script>"), std::string::npos);
    client.send("GET /nothing HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.readResponse().substr(0, 22), "HTTP/1.1 404 Not Found");
}

TEST_F(ServerFixture, ContextsByPathAndProxyRequestsOnlyToTheRoot) {
    auto rootHandler = std::make_shared<FunctionHandler>(
        [](const std::string&, HttpRequest& rq, HttpResponse& rs) { answer(rs, rq, "root"); });
    auto protectedHandler = std::make_shared<FunctionHandler>(
        [](const std::string&, HttpRequest& rq, HttpResponse& rs) { answer(rs, rq, "protected"); });
    root->addHandler(rootHandler);
    // Given without a leading slash; the context normalises it to "/protected".
    auto prot = std::make_shared<HttpContext>("protected");
    EXPECT_EQ(prot->getContextPath(), "/protected");
    prot->addHandler(protectedHandler);
    server->addContext(prot);
    startServer();

    // The path is decoded before a context is chosen, so %70 counts as "p". A context matches
    // whole segments, which leaves /protectedness to the root. A target in absolute form goes to
    // the root even when its path starts with /protected.
    struct Case {
        std::string target;
        std::string body;
    } cases[] = {
        {"/protected/api/x", "protected"},
        {"/protected", "protected"},
        {"/%70rotected/a", "protected"},
        {"/protectedness", "root"},
        {"http://example.com/protected/api/x", "root"},
        {"/other", "root"},
    };
    RawClient client(port);
    for (const auto& c : cases) {
        client.send("GET " + c.target + " HTTP/1.1\r\nHost: example.com\r\n\r\n");
        EXPECT_EQ(bodyOf(client.readResponse()), c.body) << c.target;
    }
    // Handlers see the path with the context part removed: /protected/api/x becomes /api/x, and
    // bare /protected becomes "/". The three entries also show that the other three requests did
    // not reach this handler.
    EXPECT_EQ(protectedHandler->paths(), (std::vector<std::string>{"/api/x", "/", "/a"}));
}

TEST_F(ServerFixture, RequestKeepsItsUriAndBodyAndTakesParametersFromTheQueryOnly) {
    struct Seen {
        std::string uri, scheme, host, path, a, body;
        int port = 0;
        bool formParam = false;
    };
    auto seen = std::make_shared<std::vector<Seen>>();
    auto mutex = std::make_shared<std::mutex>();
    root->addHandler(std::make_shared<FunctionHandler>([seen, mutex](const std::string&, HttpRequest& rq, HttpResponse& rs) {
        Seen s;
        s.uri = rq.getRequestURI();
        s.scheme = rq.getScheme();
        s.host = rq.getHost();
        s.port = rq.getPort();
        s.path = rq.getPath();
        s.a = rq.getParameter("a").value_or("<none>");
        s.formParam = rq.getParameter("form").has_value();
        s.body = readBody(rq, 100);
        {
            std::lock_guard<std::mutex> lock(*mutex);
            seen->push_back(s);
        }
        answer(rs, rq, "ok");
    }));
    startServer();
    RawClient client(port);
    client.send("POST /local?a=1%202&b HTTP/1.1\r\nHost: other.example:99\r\nContent-Type: "
                "application/x-www-form-urlencoded\r\nContent-Length: 9\r\n\r\nform=gone");
    (void)client.readResponse();
    client.send("POST http://Example.COM:8080/p/q?a=x+y HTTP/1.1\r\nHost: example.com\r\nTransfer-Encoding: "
                "chunked\r\n\r\n4\r\nabcd\r\n3\r\nefg\r\n0\r\n\r\n");
    (void)client.readResponse();
    client.send("CONNECT secure.example:443 HTTP/1.1\r\nHost: secure.example:443\r\n\r\n");
    (void)client.readResponse();
    ASSERT_EQ(seen->size(), 3u);
    const auto& origin = (*seen)[0];
    EXPECT_EQ(origin.uri, "/local?a=1%202&b");
    EXPECT_EQ(origin.host, "");  // never from the Host line
    EXPECT_EQ(origin.scheme, "");
    EXPECT_EQ(origin.port, -1);
    EXPECT_EQ(origin.a, "1 2");
    EXPECT_FALSE(origin.formParam);
    EXPECT_EQ(origin.body, "form=gone");
    const auto& proxy = (*seen)[1];
    EXPECT_EQ(proxy.uri, "http://Example.COM:8080/p/q?a=x+y");
    EXPECT_EQ(proxy.scheme, "http");
    EXPECT_EQ(proxy.host, "Example.COM");
    EXPECT_EQ(proxy.port, 8080);
    EXPECT_EQ(proxy.path, "/p/q");
    EXPECT_EQ(proxy.a, "x y");
    EXPECT_EQ(proxy.body, "abcdefg");
    const auto& connect = (*seen)[2];
    EXPECT_EQ(connect.host, "secure.example");
    EXPECT_EQ(connect.port, 443);
}

// Pipelined requests sent in one piece: each gets its own head lines (in
// the order sent, a name's lines together, blanks around values cut, a
// chunked body's trailer not among them) and exactly its own body, also
// one longer than a single read of the socket.
TEST_F(ServerFixture, PipelinedRequestsKeepTheirOwnHeadLinesAndBodies) {
    struct Seen {
        std::string method, lines, body;
    };
    auto seen = std::make_shared<std::vector<Seen>>();
    auto mutex = std::make_shared<std::mutex>();
    root->addHandler(std::make_shared<FunctionHandler>([seen, mutex](const std::string&, HttpRequest& rq, HttpResponse& rs) {
        Seen s;
        s.method = rq.getMethod();
        for (const auto& [name, value] : rq.getFields().list()) s.lines += name + "=[" + value + "] ";
        s.body = readBody(rq, 7000);
        {
            std::lock_guard<std::mutex> lock(*mutex);
            seen->push_back(s);
        }
        answer(rs, rq, "ok");
    }));
    startServer();
    std::string large(40000, 'x');
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
    RawClient client(port);
    client.send("PUT /one HTTP/1.1\r\nA: 1\r\nb:  two \t\r\nContent-Length: " + std::to_string(large.size()) +
                "\r\na:3\r\nC: \r\n\r\n" + large +
                "POST /two HTTP/1.1\r\nTransfer-Encoding: chunked\r\nB: x\r\n\r\n3\r\nabc\r\n0\r\nTrail: t\r\n\r\n"
                "GET /three HTTP/1.1\r\nHost: h\r\nHost: h2\r\n\r\n");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(bodyOf(client.readResponse()), "ok");
    ASSERT_EQ(seen->size(), 3u);
    EXPECT_EQ((*seen)[0].method, "PUT");
    EXPECT_EQ((*seen)[0].lines, "A=[1] a=[3] b=[two] Content-Length=[40000] C=[] ");
    EXPECT_TRUE((*seen)[0].body == large);
    EXPECT_EQ((*seen)[1].lines, "Transfer-Encoding=[chunked] B=[x] ");
    EXPECT_EQ((*seen)[1].body, "abc");
    EXPECT_EQ((*seen)[2].method, "GET");
    EXPECT_EQ((*seen)[2].lines, "Host=[h] Host=[h2] ");
    EXPECT_EQ((*seen)[2].body, "");
}

// A client that waits to be asked for its body hears "100 Continue" when the
// handler first reads the body, and not before; one that did not ask, or
// speaks HTTP/1.0, hears none.
TEST_F(ServerFixture, ExpectContinueIsAnsweredWhenTheHandlerReadsTheBody) {
    root->addHandler(std::make_shared<FunctionHandler>([](const std::string&, HttpRequest& rq, HttpResponse& rs) {
        answer(rs, rq, "got " + readBody(rq, 64));
    }));
    startServer();
    {
        RawClient client(port);
        client.send("PUT /a HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
        EXPECT_EQ(client.readResponse(), "HTTP/1.1 100 Continue\r\n\r\n");
        client.send("hello");
        EXPECT_EQ(bodyOf(client.readResponse()), "got hello");
    }
    const std::vector<std::string> silent = {
        "PUT /b HTTP/1.1\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello",
        "PUT /c HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello",
    };
    for (const auto& request : silent) {
        SCOPED_TRACE(request);
        RawClient client(port);
        client.send(request);
        const std::string all = client.readAll();
        EXPECT_EQ(all.find("100 Continue"), std::string::npos);
        EXPECT_EQ(bodyOf(all), "got hello");
    }
}

TEST_F(ServerFixture, FramesBodiesOfUnknownLengthAndRefusesHeaderInjection) {
    // Long enough that the answer starts before its full length is known, so it goes out chunked
    // under HTTP/1.1 and ends with the connection under HTTP/1.0.
    std::string big = testsupport::pattern(40000);
    std::vector<std::string> refusals;
    std::mutex m;
    root->addHandler(std::make_shared<FunctionHandler>([&](const std::string&, HttpRequest& rq, HttpResponse& rs) {
        // Tries CRLF, a lone LF and a NUL byte, any of which could break the head apart. The NUL
        // case needs the explicit length 3, since a std::string built from the bare literal would
        // stop after "a".
        for (const auto& bad : {std::string("a\r\nSet-Cookie: x=1"), std::string("a\nb"), std::string("a\0b", 3)}) {
            std::lock_guard<std::mutex> lock(m);
            refusals.push_back(testsupport::messageOf([&] { rs.setHeader("X-Test", bad); }));
            refusals.push_back(testsupport::messageOf([&] { rs.setStatus(200, bad); }));
        }
        // The handler's value must be dropped: the client below expects "chunked", the framing
        // really used on the wire.
        rs.setHeader("Transfer-Encoding", "gzip");  // framing is the layer's
        rs.getOutputStream().write(big);
        rq.setHandled(true);
    }));
    startServer();
    {
        RawClient client(port);
        client.send("GET /big HTTP/1.1\r\n\r\n");
        std::string r = client.readResponse();
        EXPECT_EQ(header(r, "Transfer-Encoding"), "chunked");
        EXPECT_EQ(header(r, "X-Test"), "<none>");
        std::string body = bodyOf(r), decoded;
        size_t i = 0;
        // Undoes the chunking by hand. For "4\r\nabcd\r\n" at i = 0, eol is 1 and n is 4, the data
        // starts at 3 and the next size line at 1 + 2 + 4 + 2 = 9. A size of 0 ends the body.
        while (true) {
            size_t eol = body.find("\r\n", i);
            size_t n = std::stoul(body.substr(i, eol - i), nullptr, 16);
            if (n == 0) break;
            decoded += body.substr(eol + 2, n);
            i = eol + 2 + n + 2;
        }
        EXPECT_EQ(decoded, big);
    }
    {
        RawClient client(port);
        // HTTP/1.0 has no chunked coding, so the end of the connection marks the end of the body;
        // hence readAll() and the Connection: close check.
        client.send("GET /big HTTP/1.0\r\n\r\n");
        std::string r = client.readAll();
        EXPECT_EQ(r.substr(0, 12), "HTTP/1.0 200");
        EXPECT_EQ(header(r, "Connection"), "close");
        EXPECT_EQ(bodyOf(r), big);
    }
    // The workers read big and wrote refusals; stopping waits for them, so
    // neither is touched after this (the socket alone orders nothing for TSan).
    server->stop();
    // rfind() with position 0 can match only at the start, which makes this a starts-with test. It
    // also shows that each setter threw.
    for (const auto& message : refusals) EXPECT_EQ(message.rfind("Illegal character in header", 0), 0u) << message;
    // Three bad values, two setters and two requests: 3 * 2 * 2 = 12.
    EXPECT_EQ(refusals.size(), 12u);
}

TEST_F(ServerFixture, MalformedAndOversizedHeadsAreRefused) {
    root->addHandler(std::make_shared<FunctionHandler>(
        [](const std::string&, HttpRequest& rq, HttpResponse& rs) { answer(rs, rq, "ok"); }));
    startServer();
    // The heads are, in order, a request line without its parts, a header line with no colon, two
    // lengths that contradict each other, and a head past the size limit. In the last one the
    // value alone has HEADER_LIMIT characters, so the request line and name push the whole above
    // it.
    struct Case {
        std::string bytes;
        std::string status;
    } cases[] = {
        {"GARBAGE\r\n\r\n", "400"},
        {"GET / HTTP/1.1\r\nBad Header\r\n\r\n", "400"},
        {"GET / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", "400"},
        {"GET / HTTP/1.1\r\nX: " + std::string(HttpServer::HEADER_LIMIT, 'a') + "\r\n\r\n", "431"},
    };
    for (const auto& c : cases) {
        // A new connection for each case, because a refused head leaves no reliable place at which
        // a next request could begin.
        RawClient client(port);
        client.send(c.bytes);
        std::string r = client.readAll();
        // "HTTP/1.1 " is nine characters long, so the status code sits at positions 9 to 11.
        EXPECT_EQ(r.substr(9, 3), c.status) << c.bytes.substr(0, 40);
    }
}

TEST_F(ServerFixture, HandlerFailureGives500AndTheConnectionCloses) {
    root->addHandler(std::make_shared<FunctionHandler>(
        [](const std::string&, HttpRequest&, HttpResponse&) { throw platform::IOException("boom"); }));
    startServer();
    RawClient client(port);
    // The handler throws before writing anything, so no head is out yet and the status can still
    // become 500.
    client.send("GET / HTTP/1.1\r\n\r\n");
    std::string r = client.readAll();
    EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 500");
}

TEST_F(ServerFixture, SlowDownloadsHoldTheirWorkersWhileOthersAreServed) {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    int waiting = 0;
    root->addHandler(std::make_shared<FunctionHandler>([&](const std::string& path, HttpRequest& rq, HttpResponse& rs) {
        if (path == "/slow") {
            // The flush pushes out the head and a first chunk while the handler is still running,
            // so the client's download has begun before the worker blocks.
            rs.getOutputStream().write(std::string("head"));
            rs.getOutputStream().flush();
            std::unique_lock<std::mutex> lock(m);
            ++waiting;
            cv.notify_all();
            // The predicate guards against spurious wakeups and also against a release that comes
            // before the wait starts.
            cv.wait(lock, [&] { return release; });
            rs.getOutputStream().write(std::string("done"));
            rq.setHandled(true);
            return;
        }
        answer(rs, rq, "done");
    }));
    startServer();
    constexpr int kSlow = 8;
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < kSlow; ++i) {
        slow.push_back(std::make_unique<RawClient>(port));
        slow.back()->send("GET /slow HTTP/1.1\r\n\r\n");
    }
    {
        std::unique_lock<std::mutex> lock(m);
        // Going on only when all eight handlers are parked makes the next request a real test: the
        // server needs a ninth worker to answer it. The time limit turns a server that can't do
        // this into a failure instead of a hang.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return waiting == kSlow; }));
    }
    RawClient fast(port);
    fast.send("GET /fast HTTP/1.1\r\n\r\n");
    EXPECT_EQ(bodyOf(fast.readResponse()), "done");
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    // The text flushed early must arrive as a chunk of its own, with size 4 for "head".
    for (auto& c : slow) EXPECT_NE(c->readResponse().find("4\r\nhead\r\n"), std::string::npos);
}

TEST_F(ServerFixture, WorkersAreBoundedAndFurtherConnectionsWaitTheirTurn) {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    int waiting = 0;
    root->addHandler(std::make_shared<FunctionHandler>([&](const std::string& path, HttpRequest& rq, HttpResponse& rs) {
        if (path == "/hold") {
            std::unique_lock<std::mutex> lock(m);
            ++waiting;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
        }
        answer(rs, rq, path);
    }));
    // With one worker, a held request uses up the whole server.
    server->setMaxThreads(1);
    startServer();
    RawClient holder(port);
    // Connection: close matters here: with keep-alive the single worker would stay with this
    // connection after answering, and the queued client would go on waiting.
    holder.send("GET /hold HTTP/1.1\r\nConnection: close\r\n\r\n");
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return waiting == 1; }));
    }
    RawClient queued(port);
    queued.send("GET /next HTTP/1.1\r\n\r\n");
    // The second client's connect succeeds because the kernel completes it in the listen queue.
    // The server has not accepted it, so it is not counted.
    EXPECT_EQ(server->getConnectionCount(), 1);
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    EXPECT_EQ(bodyOf(holder.readResponse()), "/hold");
    EXPECT_EQ(bodyOf(queued.readResponse()), "/next");
}

TEST_F(ServerFixture, AWorkerThatEndedItsConnectionServesTheNextOneAndStopEndsIt) {
    std::mutex m;
    std::vector<std::thread::id> threads;
    root->addHandler(std::make_shared<FunctionHandler>([&](const std::string& path, HttpRequest& rq, HttpResponse& rs) {
        {
            std::lock_guard<std::mutex> lock(m);
            threads.push_back(std::this_thread::get_id());
        }
        answer(rs, rq, path);
    }));
    startServer();
    // One connection after the other, each closed by the server, so one worker is free again
    // before the next client arrives.
    for (const char* path : {"/first", "/second"}) {
        RawClient client(port);
        client.send(std::string("GET ") + path + " HTTP/1.1\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(bodyOf(client.readResponse()), path);
        // The worker lets the connection go before it waits for the next.
        EXPECT_TRUE(client.closedWithin(10000));
        // Waiting for the count to reach zero keeps the second connection from arriving while the
        // first is still being wound up, which could bring in a second worker.
        ASSERT_TRUE(testsupport::eventually([&] { return server->getConnectionCount() == 0; }));
    }
    {
        std::lock_guard<std::mutex> lock(m);
        ASSERT_EQ(threads.size(), 2u);
        // Equal ids show that the worker was reused and no new thread was started for the second
        // connection.
        EXPECT_EQ(threads[0], threads[1]);
    }
    server->stop();
    EXPECT_EQ(server->getConnectionCount(), 0);
}

// Threads of this process that are HTTP server workers (by their name).
int workerThreads() {
    int n = 0;
    std::error_code ec;
    // Linux lists each thread of the process as a directory here. With the error_code overload, a
    // directory that can't be opened gives an empty loop and a count of 0, not an exception.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        // A thread may end between the listing and this open; the read then fails, name stays
        // empty and the thread is not counted.
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        // The kernel keeps at most 15 characters of a thread name, and "HttpServer Work" is
        // exactly 15, so a longer name can't be compared beyond this.
        if (name.rfind("HttpServer Work", 0) == 0) ++n;
    }
    return n;
}

TEST(HttpServerWorkers, ShortConnectionsFromManyClientsAreAllServedWithinTheBoundOnEveryListener) {
    struct Case {
        int32_t maxThreads;
        int clients;
        int connectionsEach;
    };
    // The first case makes 3 * 25 = 75 connections through a single worker, the second 6 * 25 =
    // 150 through up to three.
    for (const Case& c : {Case{1, 3, 25}, Case{3, 6, 25}}) {
        SCOPED_TRACE("maxThreads " + std::to_string(c.maxThreads));
        HttpServer server;
        server.setMaxThreads(c.maxThreads);
        server.addListener(loopback(), 0);
        // A second loopback address, so that an answer can show which listener took the
        // connection. Both listeners share the one thread bound.
        server.addListener(boost::asio::ip::make_address("127.0.0.2"), 0);
        auto root = std::make_shared<HttpContext>("/");
        std::atomic<int> active{0};
        std::atomic<int> mostActive{0};
        root->addHandler(std::make_shared<FunctionHandler>([&](const std::string& path, HttpRequest& rq, HttpResponse& rs) {
            const int now = ++active;
            int seen = mostActive.load();
            // Raises mostActive to now without a lock. When the exchange fails, it reloads seen
            // with the current value, so the loop ends either when this thread has stored its
            // number or when another has stored one at least as high.
            while (now > seen && !mostActive.compare_exchange_weak(seen, now)) {
            }
            // Give other connections a chance to overlap this one.
            for (int i = 0; i < 20; ++i) std::this_thread::yield();
            --active;
            // The answer repeats the path and both endpoints as the server sees them. A client
            // compares this with its own view, so an answer delivered to the wrong connection
            // shows up.
            auto* conn = rq.getConnection();
            answer(rs, rq,
                   path + " " + conn->getLocalAddress().to_string() + ":" + std::to_string(conn->getLocalPort()) + " " +
                       rq.getRemoteAddr() + ":" + std::to_string(rq.getRemotePort()));
        }));
        server.addContext(root);
        server.start();
        const int ports[2] = {server.getListenerPort(0), server.getListenerPort(1)};
        const char* hosts[2] = {"127.0.0.1", "127.0.0.2"};

        std::mutex m;
        std::vector<std::string> failures;
        std::vector<std::thread> clients;
        for (int t = 0; t < c.clients; ++t) {
            // t is captured by value because the loop changes it while the threads run. The rest
            // is captured by reference and outlives the threads, which are joined below.
            clients.emplace_back([&, t] {
                for (int i = 0; i < c.connectionsEach; ++i) {
                    // Alternates between the listeners and lets neighbouring clients start on
                    // different ones, so both are in use at the same time.
                    const int which = (t + i) % 2;
                    const std::string path = "/" + std::to_string(t) + "-" + std::to_string(i);
                    std::string got;
                    std::string client = "?";
                    try {
                        RawClient connection(ports[which], hosts[which]);
                        client = connection.localEndpoint();
                        connection.send("GET " + path + " HTTP/1.1\r\nConnection: close\r\n\r\n");
                        got = bodyOf(connection.readResponse());
                    } catch (const std::exception& e) {
                        // An exception leaving a thread function would terminate the process, so
                        // it is turned into the answer text, which then fails the comparison.
                        got = e.what();
                    }
                    const std::string want =
                        path + " " + hosts[which] + ":" + std::to_string(ports[which]) + " " + client;
                    if (got != want) {
                        std::lock_guard<std::mutex> lock(m);
                        failures.push_back(got + " (wanted " + want + ")");
                    }
                }
            });
        }
        // After the joins no other thread touches failures, so it can be read without the lock.
        for (auto& t : clients) t.join();
        EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << (failures.empty() ? "" : failures.front());
        EXPECT_LE(mostActive.load(), c.maxThreads);
        EXPECT_LE(workerThreads(), c.maxThreads);
        EXPECT_TRUE(testsupport::eventually([&] { return server.getConnectionCount() == 0; }));
        server.stop();
        // Polled because a thread can stay listed for a moment after the server has stopped.
        EXPECT_TRUE(testsupport::eventually([] { return workerThreads() == 0; }));
    }
}

// Starts a server whose workers, once the held requests are answered, all
// wait for further connections.
struct IdleWorkers : ServerFixture {
    static constexpr int kWorkers = 3;

    // Gets exactly kWorkers idle workers by sending that many /hold requests, none of which is
    // answered until all are inside the handler. Each therefore needs a thread of its own. The
    // ASSERTs only leave this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void startWithIdleWorkers() {
        root->addHandler(std::make_shared<FunctionHandler>([this](const std::string& path, HttpRequest& rq, HttpResponse& rs) {
            if (path == "/hold") {
                std::unique_lock<std::mutex> lock(m);
                ++held;
                cv.notify_all();
                // held is not lowered again, so once the third request arrives the condition stays
                // true for all waiters, whatever order they wake in.
                cv.wait(lock, [&] { return held >= kWorkers; });
                cv.notify_all();
            }
            // Parks one request until the test sets open. The flag gated is true just while it is
            // parked and is cleared before its own answer is made, so the /gate answer carries no
            // suffix.
            if (path == "/gate") {
                std::unique_lock<std::mutex> lock(m);
                gated = true;
                cv.notify_all();
                cv.wait(lock, [&] { return open; });
                gated = false;
            }
            bool overlapped;
            {
                std::lock_guard<std::mutex> lock(m);
                // Read under the lock and kept in a local, so the answer is written without
                // holding m. A request served while /gate is parked gives itself away by the "
                // while gated" suffix.
                overlapped = gated;
            }
            answer(rs, rq, path + (overlapped ? " while gated" : ""));
        }));
        startServer();
        std::vector<std::unique_ptr<RawClient>> holders;
        for (int i = 0; i < kWorkers; ++i) {
            holders.push_back(std::make_unique<RawClient>(port));
            holders.back()->send("GET /hold HTTP/1.1\r\nConnection: close\r\n\r\n");
        }
        for (auto& h : holders) ASSERT_EQ(bodyOf(h->readResponse()), "/hold");
        ASSERT_TRUE(testsupport::eventually([&] { return server->getConnectionCount() == 0; }));
        // Threads of servers that earlier tests stopped may still be ending.
        ASSERT_TRUE(testsupport::eventually([] { return workerThreads() == kWorkers; })) << workerThreads();
    }

    // Guards held, gated and open, which the handler and the test thread share; cv signals changes
    // to any of them.
    std::mutex m;
    std::condition_variable cv;
    int held = 0;
    bool gated = false;
    bool open = false;
};

TEST_F(IdleWorkers, StopEndsEveryWorkerWaitingForAConnection) {
    // Far longer than the test may take: only the stop can end them.
    server->setMaxIdleTime(120000);
    ASSERT_NO_FATAL_FAILURE(startWithIdleWorkers());
    server->stop();
    EXPECT_TRUE(testsupport::eventually([] { return workerThreads() == 0; }));
    EXPECT_EQ(server->getConnectionCount(), 0);
}

TEST_F(IdleWorkers, WaitingWorkersEndAfterTheIdleTimeAndTheListenerAcceptsAgain) {
    // Long enough for the held requests to arrive on loaded machines.
    server->setMaxIdleTime(400);
    ASSERT_NO_FATAL_FAILURE(startWithIdleWorkers());
    // With no worker left, the connection below can be served only if the listener starts a new
    // one.
    ASSERT_TRUE(testsupport::eventually([] { return workerThreads() == 0; }));
    RawClient late(port);
    late.send("GET /late HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(bodyOf(late.readResponse()), "/late");
}

TEST_F(IdleWorkers, ALoweredBoundKeepsWaitingWorkersFromAcceptingBeyondIt) {
    ASSERT_NO_FATAL_FAILURE(startWithIdleWorkers());
    // Lowered while three workers are already waiting, so the bound has to be applied when a
    // connection is accepted and not just when a thread is created.
    server->setMaxThreads(1);
    RawClient holder(port);
    holder.send("GET /gate HTTP/1.1\r\nConnection: close\r\n\r\n");
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return gated; }));
    }
    // Two workers still wait, but the one place is taken: the connection
    // stays in the listen queue. (Were it served, its answer would come at
    // once; the wait only gives a faulty server the chance to show it.)
    RawClient queued(port);
    queued.send("GET /next HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(queued.readExactly(1, 300).empty());
    EXPECT_EQ(server->getConnectionCount(), 1);
    {
        std::lock_guard<std::mutex> lock(m);
        open = true;
    }
    cv.notify_all();
    EXPECT_EQ(bodyOf(holder.readResponse()), "/gate");
    // The missing " while gated" suffix shows that this request was handled after the gate had
    // opened, although two idle workers were there all along.
    EXPECT_EQ(bodyOf(queued.readResponse()), "/next");
}

TEST_F(ServerFixture, SecondServerOnThePortFailsToBindAndStopEndsIdleConnections) {
    startServer();
    HttpServer other;
    other.addListener(loopback(), port);
    // bind() is called on its own, without start(), and the message must name both the cause and
    // the address, so that a user can tell which listener failed.
    std::string message = testsupport::messageOf([&] { other.bind(); });
    EXPECT_NE(message.find("Address already in use"), std::string::npos) << message;
    EXPECT_NE(message.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << message;

    RawClient idle(port);
    idle.send("GET / HTTP/1.1\r\n\r\n");
    (void)idle.readResponse();
    // The request has been answered but the connection is kept alive, so it still counts. This is
    // the idle state that stop() has to end.
    ASSERT_TRUE(testsupport::eventually([&] { return server->getConnectionCount() == 1; }));
    server->stop();
    EXPECT_TRUE(idle.closedWithin(10000));
    EXPECT_EQ(server->getConnectionCount(), 0);
}

TEST_F(ServerFixture, ResourceHandlerServesFilesAndNothingOutsideItsBase) {
    testsupport::TempDir dir;
    dir.write("site/index.html", "<p>home</p>");
    dir.write("site/a b.txt", "spaced");
    // Lies next to the resource base, not in it, so it is one ".." away from the served files.
    dir.write("secret.txt", "TOP-SECRET-BYTES");
    root->setResourceBase(platform::FileURLConnection::toUrlText(dir.path() / "site", true));
    root->addHandler(std::make_shared<httpserver::ResourceHandler>());
    // Comes after the resource handler, so it receives the requests which that one leaves
    // unhandled.
    root->addHandler(std::make_shared<httpserver::NotFoundHandler>());
    startServer();
    // The parent step is tried both plain and percent-encoded, since a check made before decoding
    // would miss the second form. HEAD must give the status of the GET but no body.
    struct Case {
        std::string request;
        std::string status;
        std::string body;
    } cases[] = {
        {"GET / HTTP/1.1", "200", "<p>home</p>"},
        {"GET /a%20b.txt HTTP/1.1", "200", "spaced"},
        {"HEAD /a%20b.txt HTTP/1.1", "200", ""},
        {"GET /../secret.txt HTTP/1.1", "404", ""},
        {"GET /%2e%2e/secret.txt HTTP/1.1", "404", ""},
        {"GET /missing HTTP/1.1", "404", ""},
        {"TRACE / HTTP/1.1", "405", ""},
    };
    for (const auto& c : cases) {
        RawClient client(port);
        client.send(c.request + "\r\nConnection: close\r\n\r\n");
        std::string r = client.readAll();
        EXPECT_EQ(r.substr(9, 3), c.status) << c.request;
        // Error answers carry a page of their own, so the body is compared for status 200 only.
        // The search for the secret text runs in each case.
        if (c.status == "200") {
            EXPECT_EQ(bodyOf(r), c.body) << c.request;
        }
        EXPECT_EQ(r.find("TOP-SECRET-BYTES"), std::string::npos) << c.request;
    }
    RawClient client(port);
    client.send("GET /index.html HTTP/1.1\r\n\r\n");
    std::string r = client.readResponse();
    EXPECT_EQ(header(r, "Content-Type"), "text/html");
    // "<p>home</p>" is 3 + 4 + 4 = 11 bytes.
    EXPECT_EQ(header(r, "Content-Length"), "11");
    // Sends the server's own Last-Modified value back. The file has not changed since then, so the
    // answer is 304 and the client may use its copy.
    client.send("GET /index.html HTTP/1.1\r\nIf-Modified-Since: " + header(r, "Last-Modified") + "\r\n\r\n");
    EXPECT_EQ(client.readResponse().substr(9, 3), "304");
}

TEST_F(ServerFixture, LargeFilesGoStraightFromTheFileAndAClientThatLeavesEndsOnlyItsOwnAnswer) {
    testsupport::TempDir dir;
    // One MiB plus 3 bytes, so the file ends in a partial block and a dropped tail would be
    // noticed.
    std::string big((1 << 20) + 3, '\0');
    // i * 7 alone repeats every 256 bytes, so blocks in the wrong order could look right. The
    // second term shifts the pattern every 65521 bytes: byte 0 is 0, while byte 65536 is 1.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 65521);
    dir.write("site/big.bin", big);
    // More than the socket buffers hold: the send is still running when the
    // client resets.
    dir.write("site/huge.bin", std::string(16 << 20, 'h'));
    root->setResourceBase(platform::FileURLConnection::toUrlText(dir.path() / "site", true));
    root->addHandler(std::make_shared<httpserver::ResourceHandler>());
    startServer();
    {
        RawClient client(port);
        client.send("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
        std::string r = client.readResponse();
        EXPECT_EQ(r.substr(0, 15), "HTTP/1.1 200 OK");
        EXPECT_EQ(header(r, "Content-Length"), std::to_string(big.size()));
        // Compared with == inside EXPECT_TRUE, so a failure doesn't print two megabyte-sized
        // strings.
        EXPECT_TRUE(bodyOf(r) == big);
        // The connection stays usable after the file.
        client.send("HEAD /big.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        std::string head = client.readAll();
        EXPECT_EQ(head.substr(0, 15), "HTTP/1.1 200 OK");
        EXPECT_EQ(bodyOf(head), "");
    }
    // Clients that reset the connection while the file is on its way: the
    // write fails for that answer only (no SIGPIPE ends the process), with
    // the signal at its default and ignored as the engine runner has it.
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &before), 0);
    // Puts the old signal action back when the test body is left, including the early returns of
    // the ASSERTs below. The signal action belongs to the whole process, so later tests would
    // otherwise inherit it.
    struct Restore {
        struct sigaction& old;
        ~Restore() { ::sigaction(SIGPIPE, &old, nullptr); }
    } restore{before};
    for (int i = 0; i < 6; ++i) {
        ::signal(SIGPIPE, i < 3 ? SIG_DFL : SIG_IGN);
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // A small receive buffer, set before connect so that it limits the window from the start.
        // The server then can't push the whole file into the kernel and is still sending at the
        // reset.
        int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(static_cast<uint16_t>(port));
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
        const std::string request = "GET /huge.bin HTTP/1.1\r\nHost: x\r\n\r\n";
        // The client runs in the same process as the server, so MSG_NOSIGNAL keeps its own send
        // from raising the SIGPIPE that is under test.
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        char first[1024];
        // Receiving something proves that the answer has begun before the connection is torn down.
        ASSERT_GT(::recv(fd, first, sizeof first, 0), 0);
        // Lingering with a timeout of zero makes close() send a reset instead of an orderly end,
        // so the server's next write fails.
        linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
    }
    // Each of the six workers must have let its connection go; one stuck in a failed send would
    // keep the count above zero.
    EXPECT_TRUE(testsupport::eventually([&] { return server->getConnectionCount() == 0; }));
    RawClient after(port);
    after.send("GET /big.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(bodyOf(after.readAll()) == big);
}

// A large file answer is corked from its head to its last byte, and the cork
// comes off with it; a small one goes uncorked, its head held back by the
// send itself. Both arrive whole, and the next answer on the connection is
// not held back.
TEST_F(ServerFixture, AFileAnswerLeavesTheSocketUncorked) {
    testsupport::TempDir dir;
    const std::map<std::string, std::string> bodies{{"/large", std::string(300000, 'f')},
                                                    {"/small", std::string(4000, 's')}};
    ASSERT_GT(static_cast<int64_t>(bodies.at("/large").size()), HttpResponse::CORKED_FROM);
    ASSERT_LT(static_cast<int64_t>(bodies.at("/small").size()), HttpResponse::CORKED_FROM);
    for (const auto& [path, body] : bodies) dir.write(path.substr(1) + ".bin", body);
    std::mutex m;
    std::vector<bool> corked;
    root->addHandler(std::make_shared<FunctionHandler>([&](const std::string& path, HttpRequest& request,
                                                           HttpResponse& response) {
        const auto found = bodies.find(path);
        if (found == bodies.end()) return answer(response, request, "next");
        const int fd = ::open((dir.path() / (path.substr(1) + ".bin")).c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        response.setContentLength(static_cast<int64_t>(found->second.size()));
        request.setHandled(true);
        response.sendFile(fd, 0, static_cast<int64_t>(found->second.size()));
        ::close(fd);
        std::lock_guard<std::mutex> lock(m);
        corked.push_back(request.getConnection()->isCorked());
    }));
    startServer();
    RawClient client(port);
    for (const char* path : {"/large", "/large", "/small", "/small"}) {
        SCOPED_TRACE(path);
        const std::string& body = bodies.at(path);
        client.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
        const std::string r = client.readResponse();
        EXPECT_EQ(header(r, "Content-Length"), std::to_string(body.size()));
        EXPECT_TRUE(bodyOf(r) == body);
    }
    client.send("GET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(bodyOf(client.readAll()), "next");
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(corked, (std::vector<bool>{false, false, false, false}));
}

TEST_F(ServerFixture, ResourceHandlerServesTheBuiltInStaticSet) {
    // A base that is not a directory: the files come from the set built into the program.
    root->setResourceBase("resource:/static");
    root->addHandler(std::make_shared<httpserver::ResourceHandler>());
    startServer();
    RawClient client(port);
    client.send("GET /tandrix.properties HTTP/1.1\r\n\r\n");
    std::string r = client.readResponse();
    EXPECT_EQ(r.substr(9, 3), "200");
    EXPECT_NE(bodyOf(r).find("tandrix.micpMultiPort"), std::string::npos);
    // A base that can't be parsed as a URL must be refused when it is set, not later when a
    // request needs it.
    EXPECT_THROW(root->setResourceBase("not a url"), platform::IllegalArgumentException);
}

TEST(NcsaRequestLog, WritesTheExtendedFormatWithoutForgeableText) {
    std::vector<std::string> lines;
    HttpServer server;
    auto root = std::make_shared<HttpContext>("/");
    root->addHandler(std::make_shared<FunctionHandler>(
        [](const std::string&, HttpRequest& rq, HttpResponse& rs) { answer(rs, rq, "12345"); }));
    server.addContext(root);
    server.addListener(loopback(), 0);
    std::mutex m;
    // The log calls this function from a server thread, hence the lock around lines.
    server.setRequestLog(std::make_shared<httpserver::NcsaRequestLog>([&](const std::string& line) {
        std::lock_guard<std::mutex> lock(m);
        lines.push_back(line);
    }));
    server.start();
    RawClient client(server.getListenerPort(0));
    // The User-Agent contains a double quote, the character that delimits fields in the log line.
    client.send("GET /a HTTP/1.1\r\nUser-Agent: agent\"x\r\nReferer: http://r/\r\n\r\n");
    (void)client.readResponse();
    // The client may have its answer before the line is written, so the test polls and takes the
    // lock afresh for each look.
    ASSERT_TRUE(testsupport::eventually([&] {
        std::lock_guard<std::mutex> lock(m);
        return !lines.empty();
    }));
    server.stop();
    std::lock_guard<std::mutex> lock(m);
    const std::string& line = lines[0];
    EXPECT_EQ(line.rfind("127.0.0.1 - - [", 0), 0u) << line;
    // The quote appears as \x22, so the field can't be closed early by what a client sends. "200
    // 5" is the status and the size of the body "12345".
    EXPECT_NE(line.find("] \"GET /a HTTP/1.1\" 200 5 \"http://r/\" \"agent\\x22x\""), std::string::npos) << line;
    // Compares the length only, 26 characters, so the test doesn't depend on the text of the date.
    EXPECT_EQ(httpserver::NcsaRequestLog::formatDate(0).size(), std::string("01/Jan/1970:00:00:00 +0000").size());
}

TEST_F(ServerFixture, ATunnelGetsTheRawStreamsAfterItsCommittedAnswer) {
    root->addHandler(std::make_shared<FunctionHandler>([](const std::string&, HttpRequest& rq, HttpResponse& rs) {
        if (rq.getMethod() != "CONNECT") return;
        rs.setStatus(200, "Connection established");
        // Sends the head now. The raw stream bypasses the response, so without this the tunnel
        // bytes could reach the client ahead of the status line.
        rs.commit();
        auto* c = rq.getConnection();
        // Filled over as many reads as it takes: after a first read of 2 bytes, the next one
        // writes at offset 2 and asks for at most 3. A result of zero or less ends the loop early.
        uint8_t buf[5];
        int32_t got = 0, n;
        // Bytes sent right behind the request head arrive first.
        while (got < 5 && (n = c->getRawInputStream().read(buf, got, 5 - got)) > 0) got += n;
        c->getRawOutputStream().write(std::string("echo:") + std::string(reinterpret_cast<char*>(buf), got));
        rq.setHandled(true);
    }));
    startServer();
    RawClient client(port);
    // "hello" travels in the same send as the head, so the server may have read it together with
    // the head. The raw input has to hand out such bytes before it turns to the socket.
    client.send("CONNECT secure.example:443 HTTP/1.1\r\n\r\nhello");
    std::string r = client.readAll();
    EXPECT_EQ(r.substr(0, 37), "HTTP/1.1 200 Connection established\r\n");
    // The bytes of a tunnel are not an HTTP body, so chunk framing would corrupt them.
    EXPECT_EQ(header(r, "Transfer-Encoding"), "<none>");
    EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), "echo:hello");
}
