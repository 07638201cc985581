/*
 * Follows a URL from its text to an open connection: splitting it into parts, refusing malformed
 * text, resolving relative references, comparing and hashing, and finding the handler that opens
 * it. A handler given to the constructor stays with the URL and passes to URLs resolved against
 * it; a URL without one looks in a registry keyed by protocol. That registry is shared, so the
 * test that adds an opener takes it out again. The last test covers the conversion of HTTP dates.
 */
#include "platform/URL.h"

#include "platform/Exception.h"
#include "platform/HttpURLConnection.h"
#include "platform/URLConnection.h"
#include "platform/URLStreamHandler.h"

#include <gtest/gtest.h>

#include <unordered_set>

using platform::MalformedURLException;
using platform::URL;

TEST(URLTest, ParsesTheParts) {
    // Only the protocol is lowered; the host keeps its case, in the external form too.
    URL u("HTTP://user:pw@Example.COM:8080/a/b.html?x=1&y=2#frag");
    EXPECT_EQ(u.getProtocol(), "http");
    EXPECT_EQ(u.getUserInfo(), "user:pw");
    EXPECT_EQ(u.getHost(), "Example.COM");
    EXPECT_EQ(u.getPort(), 8080);
    EXPECT_EQ(u.getDefaultPort(), 80);
    EXPECT_EQ(u.getPath(), "/a/b.html");
    EXPECT_EQ(u.getQuery(), "x=1&y=2");
    EXPECT_EQ(u.getFile(), "/a/b.html?x=1&y=2");
    EXPECT_EQ(u.getRef(), "frag");
    EXPECT_EQ(u.getAuthority(), "user:pw@Example.COM:8080");
    EXPECT_EQ(u.toExternalForm(), "http://user:pw@Example.COM:8080/a/b.html?x=1&y=2#frag");
}

TEST(URLTest, EdgeForms) {
    struct Case {
        const char* text;
        const char* host;
        int port;
        const char* path;
        std::optional<std::string> query;
        int effectivePort;
        const char* external;
    };
    // A port that is not written is -1, and the effective port is then the protocol's default,
    // while a written 0 stays 0. A colon without digits is dropped, and 00081 becomes 81. The last
    // @ ends the user info, so a@b@h has the host h. The fragment is cut off before the query is
    // looked for, which is why #r?s leaves no query.
    const Case cases[] = {
        {"http://h", "h", -1, "", std::nullopt, 80, "http://h"},
        {"https://h/", "h", -1, "/", std::nullopt, 443, "https://h/"},
        {"http://h:/p", "h", -1, "/p", std::nullopt, 80, "http://h/p"},
        {"http://[::1]:81/p?", "[::1]", 81, "/p", std::string(), 81, "http://[::1]:81/p?"},
        {"http://h?q", "h", -1, "", std::string("q"), 80, "http://h?q"},
        {"  http://h/p  ", "h", -1, "/p", std::nullopt, 80, "http://h/p"},
        {"Http://u@h:0/p;x?a=b#", "h", 0, "/p;x", std::string("a=b"), 0, "http://u@h:0/p;x?a=b#"},
        {"http://a@b@h:00081/p#r?s", "h", 81, "/p", std::nullopt, 81, "http://a@b@h:81/p#r?s"},
        {"http:p?q", "", -1, "p", std::string("q"), 80, "http:p?q"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        URL u(c.text);
        EXPECT_EQ(u.getHost(), c.host);
        EXPECT_EQ(u.getPort(), c.port);
        EXPECT_EQ(u.getPath(), c.path);
        // An empty query and an absent one differ: "/p?" has an empty one, so its question mark
        // survives in the external form.
        EXPECT_EQ(u.getQuery(), c.query);
        EXPECT_EQ(u.getEffectivePort(), c.effectivePort);
        EXPECT_EQ(u.toExternalForm(), c.external);
        // Parsing the external form again must change nothing more.
        EXPECT_EQ(URL(u.toExternalForm()).toExternalForm(), c.external);
    }
}

TEST(URLTest, RefusesMalformedText) {
    struct Case {
        const char* text;
        const char* message;
    };
    // Ports are refused when they exceed 65535 or hold anything but digits. A bracketed host needs
    // its closing bracket, with nothing but a port between it and the path.
    const Case cases[] = {
        {"/just/a/path", "no protocol: /just/a/path"},
        {"", "no protocol: "},
        {"gopher://h/", "unknown protocol: gopher"},
        {"http://h:99999/", "Invalid port number: 99999 in http://h:99999/"},
        {"http://h:8x/", "Invalid port number: 8x in http://h:8x/"},
        {"http://h:123456/", "Invalid port number: 123456 in http://h:123456/"},
        {"http://[::1/", "Invalid host: [::1"},
        {"http://[::1]x/", "Invalid host: [::1]x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            URL u(c.text);
            // Reached only when the constructor accepted the text; without this line such a case
            // would pass unnoticed.
            ADD_FAILURE() << "parsed " << u.toExternalForm();
        } catch (const MalformedURLException& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(URLTest, ResolvesRelativeReferences) {
    const URL base("http://a:81/b/c/d;p?q#f");
    struct Case {
        const char* ref;
        const char* expected;
    };
    // The base directory is /b/c/, so "../g" gives /b/g, and the surplus steps of "../../../g"
    // stop at the root. "?y" keeps the file d;p, "#s" keeps the query as well, and an empty
    // reference drops only the fragment. "//other/g" takes over just the protocol, so port 81 is
    // gone.
    const Case cases[] = {
        {"g", "http://a:81/b/c/g"},
        {"./g", "http://a:81/b/c/g"},
        {"g/", "http://a:81/b/c/g/"},
        {"/g", "http://a:81/g"},
        {"//other/g", "http://other/g"},
        {"?y", "http://a:81/b/c/d;p?y"},
        {"g?y#s", "http://a:81/b/c/g?y#s"},
        {"#s", "http://a:81/b/c/d;p?q#s"},
        {"", "http://a:81/b/c/d;p?q"},
        {"..", "http://a:81/b/"},
        {"../g", "http://a:81/b/g"},
        {"../../../g", "http://a:81/g"},
        {"/a/b/../c/./d", "http://a:81/a/c/d"},
        {"https://x/y", "https://x/y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ref);
        EXPECT_EQ(URL(base, c.ref).toExternalForm(), c.expected);
    }
    // A base without a path still needs a slash put in, or the name would run into the host.
    EXPECT_EQ(URL(URL("http://h"), "x").toExternalForm(), "http://h/x");
}

TEST(URLTest, EqualityIgnoresCaseOfHostAndDefaultPort) {
    URL a("http://Host.example/p?q");
    URL b("http://host.example:80/p?q");
    URL c("http://host.example:81/p?q");
    URL d("http://host.example/P?q");
    EXPECT_EQ(a, b);
    // Equal URLs must hash alike, or the set below would keep both a and b.
    EXPECT_EQ(std::hash<URL>()(a), std::hash<URL>()(b));
    EXPECT_NE(a, c);
    EXPECT_NE(a, d);
    // sameFile leaves the fragment out of the comparison, while equality counts it.
    EXPECT_TRUE(URL("http://h/p#x").sameFile(URL("http://h/p#y")));
    EXPECT_NE(URL("http://h/p#x"), URL("http://h/p#y"));
    std::unordered_set<URL> set{a, b, c};
    // Three go in, but a and b are equal, so two remain.
    EXPECT_EQ(set.size(), 2u);
}

namespace {
// Stands in for a real opener: it counts the calls and keeps the last URL. It returns null, so
// callers must not use the connection.
class CountingHandler : public platform::URLStreamHandler {
public:
    std::shared_ptr<platform::URLConnection> openConnection(const URL& u) override {
        ++opened;
        last = u.toExternalForm();
        return nullptr;
    }
    int opened = 0;
    std::string last;
};
}  // namespace

TEST(URLTest, AHandlerOpensTheConnectionsAndIsKeptByRelativeUrls) {
    auto handler = std::make_shared<CountingHandler>();
    URL u("custom://h/x", handler);  // any scheme with a handler
    u.openConnection();
    EXPECT_EQ(handler->opened, 1);
    EXPECT_EQ(handler->last, "custom://h/x");
    URL rel(u, "y");
    // The same handler object is expected, not merely one of the same kind.
    EXPECT_EQ(rel.getHandler(), handler);
    EXPECT_EQ(URL("http://h/x", handler), URL("http://h/x"));  // equality never looks at the handler
}

TEST(URLTest, HandlerLessUrlsOpenThroughTheOpenerRegisteredForTheirProtocol) {
    // The platform's HTTP connection registers itself for both protocols.
    for (const char* protocol : {"http", "https"}) {
        ASSERT_NE(URL::getProtocolHandler(protocol), nullptr) << protocol;
        auto c = URL(std::string(protocol) + "://127.0.0.1:9/x").openConnection();
        EXPECT_NE(std::dynamic_pointer_cast<platform::HttpURLConnection>(c), nullptr) << protocol;
    }

    // The constructor accepts this protocol although no opener is registered for it, so the
    // failure comes only when the connection is opened.
    URL ftp("ftp://h/file");
    EXPECT_EQ(URL::getProtocolHandler("ftp"), nullptr);
    EXPECT_THROW(ftp.openConnection(), platform::IOException);
    auto handler = std::make_shared<CountingHandler>();
    URL::setProtocolHandler("FTP", handler);  // protocols are matched without regard to case
    // The URL was built before the handler was registered, so the lookup has to happen at opening
    // time.
    ftp.openConnection();
    EXPECT_EQ(handler->opened, 1);
    EXPECT_EQ(handler->last, "ftp://h/file");
    // A null handler removes the entry, and the lower-case name reaches what was registered as
    // "FTP".
    URL::setProtocolHandler("ftp", nullptr);
    try {
        ftp.openConnection();
        ADD_FAILURE() << "opened without an opener";
    } catch (const platform::IOException& e) {
        EXPECT_STREQ(e.what(), "No connection handler for protocol: ftp");
    }
    // Still 1: the failed attempt did not reach the removed handler.
    EXPECT_EQ(handler->opened, 1);
}

TEST(URLTest, HttpDatesInAllThreeForms) {
    using platform::URLConnection;
    // In milliseconds since 1970: 784111777 seconds times 1000.
    const int64_t expected = 784111777000;  // Sun, 06 Nov 1994 08:49:37 GMT
    EXPECT_EQ(URLConnection::parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), expected);
    // The two-digit year 94 has to be read as 1994.
    EXPECT_EQ(URLConnection::parseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), expected);
    // This form pads a one-digit day with a blank and names no zone; it is read as GMT all the
    // same.
    EXPECT_EQ(URLConnection::parseHttpDate("Sun Nov  6 08:49:37 1994"), expected);
    // Unreadable text gives an empty result and not 0, which would be a valid date.
    EXPECT_EQ(URLConnection::parseHttpDate("yesterday"), std::nullopt);
    EXPECT_EQ(URLConnection::formatHttpDate(expected), "Sun, 06 Nov 1994 08:49:37 GMT");
}
