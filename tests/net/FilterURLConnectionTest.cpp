/*
 * Tests the two forwarding wrappers for connections and the simple URL customizer. PlainFilter and
 * HttpFilter add next to nothing to their base classes, so the assertions see the forwarding
 * itself. The HTTP test sets request properties through the wrapper, finds them on the target, and
 * then reads a partial response that the target fetched through a redirect. Limited refuses two
 * calls, to show how a wrapper reports what its target cannot do.
 */
#include "net/FilterHttpURLConnection.h"
#include "net/FilterURLConnection.h"
#include "net/SimpleUrlCustomizer.h"

#include "platform/Exception.h"
#include "support/TestOrigin.h"

#include <gtest/gtest.h>

using platform::URL;
using testsupport::TestOrigin;

namespace {

// Has to supply connect itself, which HttpFilter gets from its base class.
class PlainFilter : public net::FilterURLConnection {
public:
    explicit PlainFilter(std::shared_ptr<platform::URLConnection> t) : FilterURLConnection(std::move(t)) {}
    void connect() override { target_->connect(); }
};

class HttpFilter : public net::FilterHttpURLConnection {
public:
    explicit HttpFilter(std::shared_ptr<platform::HttpURLConnection> t) : FilterHttpURLConnection(std::move(t)) {}
};

// A connection that cannot list or add request properties.
class Limited : public platform::URLConnection {
public:
    Limited() : platform::URLConnection(URL("http://h/")) {}
    void connect() override {}
    void addRequestProperty(const std::string&, const std::string&) override {
        throw platform::UnsupportedOperationException("no");
    }
    platform::HeaderFieldMap getHeaderFields() override { throw platform::UnsupportedOperationException("no"); }
};

// Reads until the count is negative, which marks the end of the stream; a block may come back
// partly filled, so just n bytes are appended.
std::string readAll(platform::InputStream& in) {
    std::string out;
    uint8_t buf[4096];
    for (int32_t n; (n = in.read(buf, 0, sizeof buf)) >= 0;) out.append(reinterpret_cast<char*>(buf), n);
    return out;
}

}  // namespace

TEST(FilterHttpURLConnectionTest, PassesEverythingToTheWrappedConnection) {
    TestOrigin origin;
    origin.putContent("/a", "0123456789");
    origin.redirect("/old", "/a");
    auto target = std::dynamic_pointer_cast<platform::HttpURLConnection>(URL(origin.url("/old")).openConnection());
    HttpFilter f(target);
    // Both ends of the range count, so offsets 2 to 4 of the ten digits give "234", status 206 and
    // a length of 3. The property must also survive the redirect from /old to /a.
    f.setRequestProperty("Range", "bytes=2-4");
    f.addRequestProperty("X-Two", "1");
    f.addRequestProperty("X-Two", "2");
    EXPECT_EQ(target->getRequestProperty("range"), "bytes=2-4");
    EXPECT_EQ(f.getRequestProperties()["X-Two"].size(), 2u);
    f.setRequestMethod("GET");
    f.setReadTimeout(5000);
    EXPECT_EQ(target->getReadTimeout(), 5000);
    // Everything so far only prepared the request. Reading the response code is what makes the
    // connection connect, so properties must be set before it.
    EXPECT_FALSE(f.isConnected());
    EXPECT_EQ(f.getResponseCode(), 206);
    EXPECT_TRUE(f.isConnected());
    EXPECT_EQ(f.getResponseMessage(), "Partial Content");
    EXPECT_EQ(f.getURL().toExternalForm(), origin.url("/a"));  // the target's URL after its redirect
    EXPECT_EQ(f.getHeaderField("Content-Range"), "bytes 2-4/10");
    EXPECT_EQ(f.getHeaderField(0), "HTTP/1.1 206 Partial Content");
    EXPECT_EQ(f.getHeaderFieldKey(1), target->getHeaderFieldKey(1));
    EXPECT_EQ(f.getContentLengthLong(), 3);  // derived readers read the target's fields
    EXPECT_EQ(readAll(*f.getInputStream()), "234");
    // A successful response has no error stream, and the wrapper passes the target's null on.
    EXPECT_EQ(f.getErrorStream(), nullptr);
    f.disconnect();
}

TEST(FilterURLConnectionTest, ForwardsAndNamesWhatTheTargetCannotDo) {
    auto limited = std::make_shared<Limited>();
    PlainFilter f(limited);
    f.setRequestProperty("A", "1");
    EXPECT_EQ(limited->getRequestProperty("A"), "1");
    f.setDoOutput(true);
    EXPECT_TRUE(limited->getDoOutput());
    f.setIfModifiedSince(5);
    EXPECT_EQ(limited->getIfModifiedSince(), 5);
    EXPECT_EQ(f.getURL(), limited->getURL());
    // Two lambdas have different types, so both are wrapped in std::function to let one list hold
    // them.
    for (auto call : {std::function<void()>([&] { f.addRequestProperty("B", "2"); }),
                      std::function<void()>([&] { f.getHeaderFields(); })}) {
        try {
            call();
            FAIL();
        } catch (const platform::UnsupportedOperationException& e) {
            std::string m = e.what();
            // The message is the name of the refused method in place of the target's own "no"; the
            // target's exception stays reachable as the cause.
            EXPECT_TRUE(m == "addRequestProperty" || m == "getHeaderFields") << m;
            EXPECT_TRUE(e.getCause());
        }
    }
    // A missing target is refused at construction and not at the first forwarded call.
    EXPECT_THROW(PlainFilter(nullptr), platform::NullPointerException);
}

TEST(SimpleUrlCustomizerTest, PassesUrlsAndParsesTexts) {
    net::SimpleUrlCustomizer c;
    URL u("http://h/x?y");
    EXPECT_EQ(c.customizeUrl(u, nullptr), u);
    EXPECT_EQ(c.createUrl("http://h/z", nullptr).toExternalForm(), "http://h/z");
    // A text without a protocol cannot stand alone as a URL, so it fails instead of being resolved
    // against something.
    EXPECT_THROW(c.createUrl("relative/path", nullptr), platform::MalformedURLException);
}
