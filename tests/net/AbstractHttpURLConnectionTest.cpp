/*
 * Exercises the request state, response lookups and redirect handling of AbstractHttpURLConnection
 * through two small subclasses. Synthetic holds whatever response a test hands it, so no network
 * is involved; OriginBacked copies its response from a real connection to a TestOrigin. Each
 * redirect test puts a response in place first and then calls performRedirect, which moves the
 * connection to the Location and reconnects, returns false with the URL unchanged, or throws. A
 * followed redirect discards the old response, so the next one has to come from connect.
 */
#include "net/AbstractHttpURLConnection.h"

#include "net/HttpHeadersImpl.h"
#include "platform/Exception.h"
#include "support/TestOrigin.h"

#include <gtest/gtest.h>

using net::AbstractHttpURLConnection;
using net::HttpHeadersImpl;
using platform::URL;
using testsupport::OriginReply;
using testsupport::OriginRequest;
using testsupport::TestOrigin;

namespace {

// A synthetic connection whose response the test puts in place.
class Synthetic : public AbstractHttpURLConnection {
public:
    explicit Synthetic(const URL& url) : AbstractHttpURLConnection(url) {}
    // Leaves the response alone, unlike OriginBacked::connect. After a followed redirect a
    // Synthetic therefore has no response, and getResponseCode gives -1.
    void connect() override {
        connected_ = true;
        ++connects;
    }
    void disconnect() override {
        connected_ = false;
        ++disconnects;
    }
    // Builds a new header set on every call, so no field of an earlier response carries over.
    // Pairs go in through addHeader, which keeps repeated names instead of replacing them.
    void respond(int32_t code, std::optional<std::string> message,
                 std::vector<std::pair<std::string, std::string>> fields) {
        auto h = std::make_shared<HttpHeadersImpl>();
        h->setResponseCode(code);
        h->setResponseMessage(message);
        for (auto& [k, v] : fields) h->addHeader(k, v);
        setResponse(h);
    }
    // A null response means that there is none: getResponseCode then gives -1 and performRedirect
    // returns false.
    void dropResponse() { setResponse(nullptr); }
    int connects = 0;
    int disconnects = 0;
};

// A connection that takes its response from a real one, redirects switched
// off, so that the redirects are this class's own.
class OriginBacked : public AbstractHttpURLConnection {
public:
    explicit OriginBacked(const URL& url) : AbstractHttpURLConnection(url) {}
    // Reads url_ afresh on each call. performRedirect moves the URL before it reconnects, so the
    // same code fetches every hop of a chain.
    void connect() override {
        auto c = std::dynamic_pointer_cast<platform::HttpURLConnection>(url_.openConnection());
        // Must come before the first response read. Otherwise the platform connection would run
        // through the chain itself and there would be no redirect left for performRedirect to
        // count.
        c->setInstanceFollowRedirects(false);
        auto h = std::make_shared<HttpHeadersImpl>();
        h->setResponseCode(c->getResponseCode());
        h->setResponseMessage(c->getResponseMessage());
        // Starts at 1 because field 0 is the status line, whose missing key would end the loop at
        // once. The first index without a key marks the end.
        for (int i = 1; c->getHeaderFieldKey(i); ++i) h->addHeader(*c->getHeaderFieldKey(i), *c->getHeaderField(i));
        setResponse(h);
        c->disconnect();
        connected_ = true;
    }
    void disconnect() override { connected_ = false; }
};

}  // namespace

TEST(AbstractHttpURLConnectionTest, RequestPropertiesAndMethod) {
    Synthetic c(URL("http://h/x"));
    EXPECT_EQ(c.getRequestMethod(), "GET");
    EXPECT_EQ(c.getRequest()->getRequestMethod(), "GET");
    c.setRequestProperty("Range", "bytes=0-1");
    // Differs from the line before only in case, so it replaces that value: one property remains,
    // and it can be read as RANGE too.
    c.setRequestProperty("range", "bytes=2-3");
    EXPECT_EQ(c.getRequestProperties().size(), 1u);
    EXPECT_EQ(c.getRequestProperty("RANGE"), "bytes=2-3");
    c.addRequestProperty("X-A", "1");
    c.addRequestProperty("X-A", "2");
    EXPECT_EQ(c.getRequestProperties()["X-A"], (std::vector<std::string>{"1", "2"}));

    try {
        // Method names are case-sensitive, so lower-case "get" is refused instead of being turned
        // into GET.
        c.setRequestMethod("get");
        FAIL();
    } catch (const platform::ProtocolException& e) {
        EXPECT_STREQ(e.what(), "Invalid HTTP method: get");
    }
    c.setRequestMethod("HEAD");
    EXPECT_EQ(c.getRequest()->getRequestMethod(), "HEAD");
    // Connecting freezes the request. Property changes then fail with IllegalStateException and
    // method changes with ProtocolException, and HEAD stays in force.
    c.connect();
    EXPECT_THROW(c.setRequestProperty("A", "b"), platform::IllegalStateException);
    try {
        c.setRequestMethod("GET");
        FAIL();
    } catch (const platform::ProtocolException& e) {
        EXPECT_STREQ(e.what(), "Can't reset method: already connected");
    }
    EXPECT_EQ(c.getRequestMethod(), "HEAD");
}

TEST(AbstractHttpURLConnectionTest, ResponseFieldsWithTheStatusAsFieldZero) {
    Synthetic c(URL("http://h/x"));
    c.respond(206, "Partial Content", {{"Content-Range", "bytes 0-9/100"}, {"X-Dup", "a"}, {"x-dup", "b"}});
    EXPECT_EQ(c.getResponseCode(), 206);
    EXPECT_EQ(c.getResponseMessage(), "Partial Content");
    EXPECT_EQ(c.getHeaderField(0), "206 Partial Content");
    EXPECT_EQ(c.getHeaderFieldKey(0), std::nullopt);
    EXPECT_EQ(c.getHeaderFieldKey(1), "Content-Range");
    EXPECT_EQ(c.getHeaderField(1), "bytes 0-9/100");
    // The three fields occupy indexes 1 to 3, so 4 is past the end and gives no value instead of
    // throwing.
    EXPECT_EQ(c.getHeaderField(4), std::nullopt);
    // Lookup by name ignores case and returns the last match, here the value added as x-dup.
    EXPECT_EQ(c.getHeaderField("X-DUP"), "b");
    EXPECT_EQ(c.getHeaderFields().size(), 3u);

    c.respond(200, std::nullopt, {});
    // Field 0 is the code, a space and the message; an absent message is written as the word null.
    EXPECT_EQ(c.getHeaderField(0), "200 null");
    c.dropResponse();
    EXPECT_EQ(c.getResponseCode(), -1);
    EXPECT_FALSE(c.performRedirect(true));
}

TEST(AbstractHttpURLConnectionTest, WhichResponsesRedirect) {
    struct Case {
        int32_t code;
        std::optional<std::string> location;
        bool follow;
        bool redirects;
        const char* url;
    };
    const Case cases[] = {
        {302, "/a/b", true, true, "http://h:81/a/b"},
        {301, "c", true, true, "http://h:81/dir/c"},
        {307, "HTTP://other/x", true, true, "http://other/x"},
        {300, "/m", true, true, "http://h:81/m"},
        {305, "/p", true, true, "http://h:81/p"},
        {303, "https://h/secure", true, false, "http://h:81/dir/page"},
        {302, "/a", false, false, "http://h:81/dir/page"},
        {302, std::nullopt, true, false, "http://h:81/dir/page"},
        {302, "", true, false, "http://h:81/dir/page"},
        {304, "/a", true, false, "http://h:81/dir/page"},
        {306, "/a", true, false, "http://h:81/dir/page"},
        {308, "/a", true, false, "http://h:81/dir/page"},
        {200, "/a", true, false, "http://h:81/dir/page"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        Synthetic conn(URL("http://h:81/dir/page"));
        conn.setInstanceFollowRedirects(c.follow);
        std::vector<std::pair<std::string, std::string>> fields;
        if (c.location) fields.emplace_back("Location", *c.location);
        conn.respond(c.code, "m", fields);
        EXPECT_EQ(conn.performRedirect(true), c.redirects);
        EXPECT_EQ(conn.getURL().toExternalForm(), c.url);
        if (c.redirects) {
            EXPECT_EQ(conn.getResponseCode(), -1);  // an empty response until connected again
            // Exactly one close and one reopen per redirect. The test never calls connect itself,
            // so both calls come from performRedirect.
            EXPECT_EQ(conn.disconnects, 1);
            EXPECT_EQ(conn.connects, 1);
        }
    }
}

TEST(AbstractHttpURLConnectionTest, AnotherProtocolCountsButIsNotFollowed) {
    Synthetic c(URL("http://h/x"));
    c.respond(302, "Found", {{"Location", "https://h/x"}});
    EXPECT_FALSE(c.performRedirect(false));
    // The count rises although the method returned false and the URL stayed, so a caller can tell
    // this case from a response that is no redirect.
    EXPECT_EQ(c.getRedirects(), 1);
    EXPECT_EQ(c.getURL().toExternalForm(), "http://h/x");
}

TEST(AbstractHttpURLConnectionTest, AMalformedLocationFails) {
    Synthetic c(URL("http://h/x"));
    // Unlike the https target above, a scheme that cannot form a URL makes performRedirect throw
    // instead of returning false.
    c.respond(302, "Found", {{"Location", "gopher://h/x"}});
    EXPECT_THROW(c.performRedirect(false), platform::MalformedURLException);
}

TEST(AbstractHttpURLConnectionTest, FiveRedirectsAgainstTheOriginAndTheSixthFails) {
    // The chain lengths below are laid out for a limit of five, so a different limit stops the
    // test here.
    ASSERT_EQ(AbstractHttpURLConnection::MAX_REDIRECTS(), 5);
    TestOrigin origin;
    origin.putContent("/end", "done");
    // Links /r0 to /r1 and so on up to /r5 to /r6; the line after the loop leads /r6 to /end.
    for (int i = 0; i < 6; ++i) origin.redirect("/r" + std::to_string(i), "/r" + std::to_string(i + 1));
    origin.redirect("/r6", "/end");

    OriginBacked five(URL(origin.url("/r2")));  // r2 .. r6, then /end: five redirects
    // The first connect has to be explicit, because performRedirect works on a response already
    // held. Later connects happen inside it.
    five.connect();
    while (five.performRedirect(true)) {
    }
    EXPECT_EQ(five.getRedirects(), 5);
    EXPECT_EQ(five.getResponseCode(), 200);
    EXPECT_EQ(five.getURL().toExternalForm(), origin.url("/end"));

    // Starting one step earlier, five redirects reach only /r6, and its own redirect to /end is
    // the sixth.
    OriginBacked six(URL(origin.url("/r1")));
    six.connect();
    try {
        while (six.performRedirect(true)) {
        }
        FAIL() << "a sixth redirect was followed";
    } catch (const platform::ProtocolException& e) {
        EXPECT_STREQ(e.what(), "Too many redirects attempted");
    }
    // The refused redirect is not counted, so the count stays at the limit.
    EXPECT_EQ(six.getRedirects(), 5);
}
