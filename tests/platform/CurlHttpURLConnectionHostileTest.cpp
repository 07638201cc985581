// The connection against servers that misbehave on purpose: headers that
// never finish, interim answers without end, slow redirect bodies, redirects
// into this machine, header lines no client should buffer.
#include "platform/CurlHttpURLConnection.h"

#include "platform/Exception.h"
#include "platform/SystemProperties.h"
#include "support/TestOrigin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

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
