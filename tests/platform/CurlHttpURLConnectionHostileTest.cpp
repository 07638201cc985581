// The connection against servers that misbehave on purpose: headers that
// never finish, interim answers without end, slow redirect bodies, redirects
// into this machine, header lines no client should buffer.
#include "platform/CurlHttpURLConnection.h"

#include "platform/Exception.h"
#include "platform/SystemProperties.h"
#include "support/TestOrigin.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using platform::CurlHttpURLConnection;
using platform::HttpURLConnection;
using platform::ScopedSystemProperty;
using platform::URL;
using testsupport::OriginReply;
using testsupport::OriginRequest;
using testsupport::OriginResource;
using testsupport::TestOrigin;
using namespace std::chrono_literals;

namespace {

using Scope = CurlHttpURLConnection::AddressScope;

std::shared_ptr<HttpURLConnection> open(const std::string& url) {
    auto c = std::dynamic_pointer_cast<HttpURLConnection>(URL(url).openConnection());
    if (!c) throw std::runtime_error("not an HTTP connection");
    return c;
}

std::string readAll(platform::InputStream& in) {
    std::string out;
    uint8_t buf[8192];
    for (int32_t n; (n = in.read(buf, 0, sizeof buf)) >= 0;) out.append(reinterpret_cast<char*>(buf), n);
    return out;
}

int64_t millisSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

// Disconnects the connection when the guarded block has not ended within
// the limit, so that a connection that would wait for ever fails the test
// instead of hanging it.
class Watchdog {
public:
    Watchdog(std::shared_ptr<HttpURLConnection> c, std::chrono::milliseconds limit)
        : thread_([this, c = std::move(c), limit] {
              std::unique_lock l(mutex_);
              if (!cv_.wait_for(l, limit, [this] { return ended_; })) {
                  fired_ = true;
                  c->disconnect();
              }
          }) {}
    ~Watchdog() { end(); }
    // True when it had to disconnect.
    bool end() {
        {
            std::lock_guard l(mutex_);
            ended_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
        return fired_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool ended_ = false;
    bool fired_ = false;
    std::thread thread_;
};

// The failure a call raises, as kind and text; "" when it returns.
std::string failureOf(const std::function<void()>& call) {
    try {
        call();
        return "";
    } catch (const platform::Throwable& e) {
        return std::string(e.kind()) + ": " + e.what();
    }
}

// Makes loopback addresses stand for servers elsewhere on the internet, for
// as long as it lives.
class PublicAddresses {
public:
    explicit PublicAddresses(std::set<std::string> addresses) {
        CurlHttpURLConnection::setAddressScopeForTesting([addresses = std::move(addresses)](const std::string& a) {
            return addresses.count(a) ? Scope::Public : CurlHttpURLConnection::scopeOf(a);
        });
    }
    ~PublicAddresses() { CurlHttpURLConnection::setAddressScopeForTesting({}); }
    PublicAddresses(const PublicAddresses&) = delete;
    PublicAddresses& operator=(const PublicAddresses&) = delete;
};

TestOrigin::Options at(std::string address) {
    TestOrigin::Options o;
    o.address = std::move(address);
    return o;
}

}  // namespace

// ---------------------------------------------------------------------------
// The header block has the read time-out in total

TEST(CurlHttpURLConnectionHostileTest, TheWholeHeaderBlockMustArriveWithinTheReadTimeout) {
    TestOrigin origin;
    struct Case {
        const char* name;
        testsupport::Faults faults;
        int32_t readTimeout;
        const char* failure;  // "" when the request succeeds
    };
    auto faults = [](auto set) {
        testsupport::Faults f;
        set(f);
        return f;
    };
    const std::vector<Case> cases = {
        // A byte every 50 ms: every byte is in time, the block (~150 bytes) is not.
        {"header drip", faults([](auto& f) { f.headerByteInterval = 50ms; }), 1000,
         "SocketTimeoutException: Read timed out"},
        // Four interim answers 400 ms apart, each within the time-out.
        {"slow interim answers", faults([](auto& f) {
             f.interimResponses = 4;
             f.interimInterval = 400ms;
         }),
         1000, "SocketTimeoutException: Read timed out"},
        {"interim answers without end", faults([](auto& f) {
             f.interimResponses = -1;
             f.interimInterval = 1ms;
         }),
         10000, "ProtocolException: Server sent more than 5 interim (1xx) responses"},
        {"a few prompt interim answers", faults([](auto& f) { f.interimResponses = 3; }), 10000, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OriginResource res = OriginResource::of("the body");
        res.faults = c.faults;
        origin.put("/slow", res);
        auto conn = open(origin.url("/slow"));
        conn->setReadTimeout(c.readTimeout);
        Watchdog dog(conn, 20s);
        EXPECT_EQ(failureOf([&] { conn->connect(); }), c.failure);
        EXPECT_FALSE(dog.end()) << "the connect had to be cut off from outside";
        if (!*c.failure) {
            EXPECT_EQ(readAll(*conn->getInputStream()), "the body");
        }
    }
}

// ---------------------------------------------------------------------------
// Redirect bodies

TEST(CurlHttpURLConnectionHostileTest, ASlowRedirectBodyCostsItsConnectionNotTheRequest) {
    TestOrigin origin;
    origin.putContent("/file", "the file");
    origin.setHandler("/moved", [](const OriginRequest&) -> std::optional<OriginReply> {
        OriginReply r = OriginReply::redirect(302, "/file");
        r.text(std::string(40000, 'r'));
        r.faults.bytesPerSecond = 1000;  // forty seconds of body, never idle long
        return r;
    });
    auto c = open(origin.url("/moved"));
    c->setReadTimeout(5000);
    Watchdog dog(c, 30s);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c->getResponseCode(), 200);
    EXPECT_FALSE(dog.end());
    EXPECT_LT(millisSince(start), 15000);  // the body alone would take forty seconds
    EXPECT_EQ(readAll(*c->getInputStream()), "the file");
    EXPECT_EQ(origin.connectionCount(), 2u);  // the redirect's connection was given up
}

TEST(CurlHttpURLConnectionHostileTest, AShortRedirectBodyKeepsItsConnection) {
    TestOrigin origin;
    origin.putContent("/file", "the file");
    origin.setHandler("/moved", [](const OriginRequest&) -> std::optional<OriginReply> {
        return OriginReply::redirect(301, "/file").text("Moved to /file\n");
    });
    auto c = open(origin.url("/moved"));
    EXPECT_EQ(readAll(*c->getInputStream()), "the file");
    EXPECT_EQ(origin.connectionCount(), 1u);
}

// ---------------------------------------------------------------------------
// Redirects into this machine and the local network

TEST(CurlHttpURLConnectionHostileTest, AddressScopes) {
    const std::vector<std::pair<const char*, Scope>> cases = {
        {"127.0.0.1", Scope::Loopback},      {"127.255.0.9", Scope::Loopback},  {"0.0.0.0", Scope::Loopback},
        {"::1", Scope::Loopback},            {"[::1]", Scope::Loopback},        {"::", Scope::Loopback},
        {"::ffff:127.0.0.1", Scope::Loopback}, {"10.1.2.3", Scope::Private},    {"172.16.0.1", Scope::Private},
        {"172.31.255.255", Scope::Private},  {"192.168.1.10", Scope::Private},  {"100.64.0.1", Scope::Private},
        {"fd12:3456::1", Scope::Private},    {"::ffff:192.168.0.1", Scope::Private},
        {"169.254.169.254", Scope::LinkLocal}, {"fe80::1%eth0", Scope::LinkLocal},
        {"172.32.0.1", Scope::Public},       {"8.8.8.8", Scope::Public},        {"100.128.0.1", Scope::Public},
        {"2001:db8::1", Scope::Public},      {"example.com", Scope::Public},
    };
    for (const auto& [address, scope] : cases) {
        EXPECT_EQ(CurlHttpURLConnection::scopeOf(address), scope) << address;
    }
}

TEST(CurlHttpURLConnectionHostileTest, AServerElsewhereCannotRedirectIntoThisMachine) {
    TestOrigin local(at("127.0.0.1"));  // a service of this machine, not meant for the internet
    local.putContent("/secret", "local secret");
    TestOrigin mirror(at("127.0.0.2"));  // stands for a mirror on the internet
    TestOrigin other(at("127.0.0.3"));   // and this for another server there
    other.putContent("/file", "the file");
    PublicAddresses elsewhere({"127.0.0.2", "127.0.0.3"});
    mirror.redirectToPort("/to-local", local.port(), "/secret");
    mirror.redirectToPort("/to-localhost", local.port(), "/secret", "localhost");
    mirror.redirect("/to-other", other.url("/file"));
    other.redirectToPort("/to-local", local.port(), "/secret", "127.0.0.1", 307);
    mirror.redirect("/via-other", other.url("/to-local"));

    const std::string refused = "ProtocolException: Redirect to a local address refused: ";
    struct Case {
        std::string url;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {mirror.url("/to-local"), refused + local.url("/secret") + " (127.0.0.1)"},
        {mirror.url("/via-other"), refused + local.url("/secret") + " (127.0.0.1)"},
        {mirror.url("/to-other"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto conn = open(c.url);
        EXPECT_EQ(failureOf([&] { conn->connect(); }), c.failure);
    }
    // A name is checked by the address it leads to.
    auto byName = open(mirror.url("/to-localhost"));
    EXPECT_NE(failureOf([&] { byName->connect(); }).find(refused), std::string::npos);
    EXPECT_EQ(local.requestCount(), 0u);
}

TEST(CurlHttpURLConnectionHostileTest, RedirectsAmongServicesOfThisMachineAreFollowed) {
    TestOrigin local(at("127.0.0.1"));
    local.putContent("/file", "local file");
    TestOrigin front(at("127.0.0.1"));
    front.redirectToPort("/moved", local.port(), "/file");
    auto c = open(front.url("/moved"));
    EXPECT_EQ(readAll(*c->getInputStream()), "local file");
}

TEST(CurlHttpURLConnectionHostileTest, ThroughAProxyTheRedirectTargetIsJudgedByItsHost) {
    // The proxy answers for the mirror; where the proxy would connect next
    // is only known by the host's text.
    TestOrigin proxy(at("127.0.0.1"));
    proxy.setHook([](const OriginRequest& r) -> std::optional<OriginReply> {
        if (r.target.find("/to-local") != std::string::npos) return OriginReply::redirect(302, "http://127.0.0.1:9/secret");
        if (r.target.find("/to-private") != std::string::npos) return OriginReply::redirect(302, "http://10.0.0.5/secret");
        if (r.target.find("/to-name") != std::string::npos) return OriginReply::redirect(302, "http://files.example/f");
        return OriginReply::withStatus(200, "proxied " + r.target);
    });
    ScopedSystemProperty host("http.proxyHost", "127.0.0.1");
    ScopedSystemProperty port("http.proxyPort", std::to_string(proxy.port()));
    ScopedSystemProperty none("http.nonProxyHosts", "");
    const std::string refused = "ProtocolException: Redirect to a local address refused: ";
    struct Case {
        std::string url;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"http://mirror.example/to-local", refused + "http://127.0.0.1:9/secret (127.0.0.1)"},
        {"http://mirror.example/to-private", refused + "http://10.0.0.5/secret (10.0.0.5)"},
        {"http://mirror.example/to-name", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto conn = open(c.url);
        EXPECT_EQ(failureOf([&] { conn->connect(); }), c.failure);
    }
    EXPECT_EQ(proxy.requestCount(), 4u);  // three to the mirror, one to files.example
}

// ---------------------------------------------------------------------------
// Header lines and blocks too large to keep

TEST(CurlHttpURLConnectionHostileTest, OversizedHeadersFailSayingWhatTheServerSent) {
    TestOrigin origin;
    origin.setHandler("/long-line", [](const OriginRequest&) -> std::optional<OriginReply> {
        return OriginReply::withStatus(200, "x").header("X-Huge", std::string(10 << 20, 'h'));
    });
    origin.setHandler("/many-lines", [](const OriginRequest&) -> std::optional<OriginReply> {
        OriginReply r = OriginReply::withStatus(200, "x");
        for (int i = 0; i < 400; ++i) r.header("X-Line-" + std::to_string(i), std::string(1000, 'v'));
        return r;
    });
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"/long-line", "IOException: Server sent a header line longer than 102400 bytes"},
        {"/many-lines", "IOException: Too large response headers: "},
    };
    for (const auto& [path, failure] : cases) {
        SCOPED_TRACE(path);
        auto c = open(origin.url(path));
        EXPECT_EQ(failureOf([&] { c->getResponseCode(); }).substr(0, failure.size()), failure);
    }
}

// ---------------------------------------------------------------------------
// A body longer than its Content-Length

namespace {

// A raw HTTP/1.1 server over loopback whose first answer has bytes past its
// Content-Length: a whole second response of its own. Every later request,
// on any connection, gets the honest answer "second". The surplus goes out
// with the first body, or only once the test says the client has read that
// body (so that it reaches a connection lying idle in the client's pool).
class SurplusServer {
public:
    static constexpr const char* SMUGGLED = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nsmuggled";

    explicit SurplusServer(bool late) : late_(late) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener_, 8) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size) != 0)
            throw std::runtime_error("no loopback listener");
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~SurplusServer() {
        {
            std::lock_guard l(mutex_);
            stopping_ = true;
        }
        cv_.notify_all();
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        for (auto& t : connections_) t.join();
        ::close(listener_);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    // Tells the server the first body was read; returns once the surplus
    // is on its way (false when it could not be sent in time).
    bool firstBodyRead() {
        std::unique_lock l(mutex_);
        read_ = true;
        cv_.notify_all();
        return cv_.wait_for(l, 10s, [this] { return surplusSent_ || stopping_; }) && surplusSent_;
    }
    int connectionCount() {
        std::lock_guard l(mutex_);
        return accepted_;
    }

private:
    void acceptLoop() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            std::lock_guard l(mutex_);
            if (stopping_) {
                ::close(fd);
                return;
            }
            ++accepted_;
            connections_.emplace_back([this, fd] { serve(fd); });
        }
    }

    // Reads requests until the client leaves or the server stops (bounded
    // by a receive time-out, so nothing waits for ever).
    void serve(int fd) {
        timeval limit{0, 100 * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string in;
        char buf[4096];
        for (;;) {
            {
                std::lock_guard l(mutex_);
                if (stopping_) break;
            }
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n == 0) break;
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
                break;
            }
            in.append(buf, static_cast<size_t>(n));
            for (size_t end; (end = in.find("\r\n\r\n")) != std::string::npos;) {
                in.erase(0, end + 4);
                bool first;
                {
                    std::lock_guard l(mutex_);
                    first = requests_++ == 0;
                }
                if (!first) {
                    send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond");
                } else if (!late_) {
                    send(fd, std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst") + SMUGGLED);
                } else {
                    send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst");
                    std::unique_lock l(mutex_);
                    cv_.wait(l, [this] { return read_ || stopping_; });
                    if (stopping_) break;
                    l.unlock();
                    send(fd, SMUGGLED);
                    l.lock();
                    surplusSent_ = true;
                    cv_.notify_all();
                }
            }
        }
        ::close(fd);
    }

    static void send(int fd, const std::string& bytes) {
        for (size_t sent = 0; sent < bytes.size();) {
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<size_t>(n);
        }
    }

    const bool late_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopping_ = false;
    bool read_ = false;
    bool surplusSent_ = false;
    int accepted_ = 0;
    int requests_ = 0;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

}  // namespace

// The bytes past the declared length belong to no response: the connection
// they came on is not used again, or the next request would read them as its
// answer (one server's reply smuggled into another request's, and into the
// cache).
TEST(CurlHttpURLConnectionHostileTest, BytesPastTheContentLengthNeverAnswerTheNextRequest) {
    for (const bool late : {false, true}) {
        SCOPED_TRACE(late ? "surplus after the body was read" : "surplus with the body");
        SurplusServer server(late);
        auto first = open(server.url());
        ASSERT_EQ(first->getResponseCode(), 200);
        EXPECT_EQ(readAll(*first->getInputStream()), "first");
        first.reset();
        if (late) {
            ASSERT_TRUE(server.firstBodyRead());
        }

        auto second = open(server.url());
        ASSERT_EQ(second->getResponseCode(), 200);
        EXPECT_EQ(readAll(*second->getInputStream()), "second");
        EXPECT_EQ(server.connectionCount(), 2);
    }
}
