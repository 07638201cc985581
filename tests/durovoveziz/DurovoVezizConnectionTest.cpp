// The cache connection's own parts: the range it serves, its response forms
// and error page, the methods it refuses, its lock wait, and the helpers
// that find stored bytes and the bytes still to fetch.

#include "durovoveziz/DurovoVezizConnection.h"

#include "support/Eventually.h"
#include "support/TestCachePolicy.h"
#include "support/LogCapture.h"
#include "support/TestOrigin.h"
#include "durovoveziz/DurovoVezizContext.h"
#include "io/AccessListener.h"
#include "net/EndToEndHeaders.h"
#include "net/HttpHeadersImpl.h"
#include "platform/ByteArrayInputStream.h"
#include "platform/Exception.h"
#include "platform/HttpURLConnection.h"
#include "store/FileEntry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using durovoveziz::DurovoVezizConnection;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Reads in chunks of up to 4096 bytes until read() gives 0 or less, so a stream at its end yields
// an empty string.
std::string readAll(platform::InputStream& in) {
    std::string out;
    uint8_t buf[4096];
    for (int32_t n; (n = in.read(buf, 0, sizeof buf)) > 0;) out.append(reinterpret_cast<char*>(buf), n);
    return out;
}

// Adds each pair rather than setting it, so a name listed twice keeps both values in order. The
// repeated Range, X-Scheduled-Ranges and Set-Cookie rows below depend on that.
std::shared_ptr<net::HttpHeaders> headers(const Fields& fields) {
    auto h = std::make_shared<net::HttpHeadersImpl>();
    for (const auto& [name, value] : fields) h->addHeader(name, value);
    return h;
}

// The bytes cycle through a to z, so a slice taken at a wrong offset shows up unless it is off by
// a multiple of 26. Byte 100, for instance, is 'w', as 100 % 26 is 22.
std::string content1000() {
    std::string s(1000, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

// GoogleTest builds a new fixture for each test, so locks and properties set on one test's context
// do not reach the next. The policy has no part in a test until installOn() is called.
class DurovoVezizConnectionTest : public ::testing::Test {
protected:
    std::shared_ptr<durovoveziz::DurovoVezizContext> context = std::make_shared<durovoveziz::DurovoVezizContext>();
    testsupport::TestCachePolicy policy;

    // Only builds the connection; a test that wants it served calls connect() itself, while others
    // call the response methods directly.
    std::shared_ptr<DurovoVezizConnection> connection(const std::string& url = "http://127.0.0.1:1/f") {
        return std::make_shared<DurovoVezizConnection>(context, platform::URL(url));
    }
};

// Whatever the headers ask for, the result is a single range. Sets that touch are merged, as 0-99
// with 100-199 gives 0-199; a set that still has a gap, as 0-99 with 500-599, falls back to the
// open range from byte 0.
TEST_F(DurovoVezizConnectionTest, ServesExactlyOneRange) {
    struct Case {
        const char* what;
        Fields request;
        std::string expected;
    };
    // An unreadable or empty scheduled value is dropped and leaves the Range value in force,
    // whereas an unreadable Range turns into the whole file.
    const std::vector<Case> cases = {
        {"no Range", {}, "0-)"},
        {"one range", {{"Range", "bytes=100-199"}}, "100-199"},
        {"scheduled range joins", {{"Range", "bytes=0-99"}, {"X-Scheduled-Ranges", "bytes=100-199"}}, "0-199"},
        {"scheduled range apart", {{"Range", "bytes=0-99"}, {"X-Scheduled-Ranges", "bytes=500-599"}}, "0-)"},
        {"two ranges", {{"Range", "bytes=0-9,20-29"}}, "0-)"},
        {"other unit", {{"Range", "items=1-2"}}, "0-)"},
        {"bad scheduled value skipped", {{"Range", "bytes=5-9"}, {"X-Scheduled-Ranges", "rubbish"}}, "5-9"},
        {"empty scheduled value skipped", {{"Range", "bytes=5-9"}, {"X-Scheduled-Ranges", ""}}, "5-9"},
        {"scheduled alone", {{"X-Scheduled-Ranges", "bytes=10-"}}, "10-)"},
        {"last Range counts", {{"Range", "bytes=0-1"}, {"Range", "bytes=7-8"}}, "7-8"},
        {"two scheduled values joining", {{"Range", "bytes=0-9"}, {"X-Scheduled-Ranges", "bytes=10-19"},
                                          {"X-Scheduled-Ranges", "bytes=20-29"}}, "0-29"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        util::RangeSet set = DurovoVezizConnection::getRequestedRanges(*headers(c.request));
        EXPECT_EQ(set.getRangeCount(), 1);
        // The expected text goes through the same parse and print as the result, so the comparison
        // is of ranges and not of spelling.
        EXPECT_EQ(set.toString(), util::RangeSet(util::Range::parse(c.expected)).toString());
    }
}

TEST_F(DurovoVezizConnectionTest, UnreadableRangesAreNamedInWarnings) {
    // Has to exist before the call below, since the warnings are written while the headers are
    // being parsed.
    testsupport::LogCapture log("com.ravazivadazizod.durovoveziz.DurovoVezizConnection");
    const util::RangeSet set = DurovoVezizConnection::getRequestedRanges(
        *headers({{"Range", "items=1-2"}, {"X-Scheduled-Ranges", "rubbish"}}));
    // Neither value adds a range: the bad Range gives the open range from 0, and the bad scheduled
    // value changes nothing.
    EXPECT_EQ(set.toString(), util::RangeSet(util::Range(int64_t{0}, true)).toString());
    const auto lines = log.lines();
    // Stops the test here on a wrong count, because the next checks index both lines.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Detected invalid Range value: items=1-2");
    // rfind() with position 0 tests for a prefix. Only the start of this message is fixed; the
    // text after it may vary.
    EXPECT_EQ(lines[1].rfind("Exception parsing scheduled ranges", 0), 0u) << lines[1];
}

TEST_F(DurovoVezizConnectionTest, ResponseFormsForOneStoredFile) {
    struct Case {
        const char* what;
        std::string ranges;
        // -1 stands for a size that is not known; the answer then carries no Content-Length.
        int64_t size;
        int32_t code;
        // An empty optional here and in the next field means that the header must be absent, not
        // merely blank.
        std::optional<std::string> length;
        std::optional<std::string> contentRange;
        std::optional<std::string> body;  // none: no body stream
    };
    const std::string file = content1000();
    const std::vector<Case> cases = {
        {"whole file", "0-)", 1000, 200, "1000", std::nullopt, file},
        {"one range", "100-199", 1000, 206, "100", "bytes 100-199/1000", file.substr(100, 100)},
        {"one byte", "999-999", 1000, 206, "1", "bytes 999-999/1000", file.substr(999)},
        {"all bytes named", "0-999", 1000, 200, "1000", std::nullopt, file},
        {"beyond the end", "2000-)", 1000, 416, std::nullopt, "bytes */1000", std::nullopt},
        {"unknown size", "0-)", -1, 200, std::nullopt, std::nullopt, file},
        {"empty file", "0-)", 0, 200, "0", std::nullopt, file},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto conn = connection();
        // The stored length and range are wrong for every row on purpose. If either were passed
        // on, "5" or "bytes 0-4/5" would appear in the answer; with an unknown size the stale
        // length has to vanish, not stay.
        auto stored = headers({{"Content-Length", "5"}, {"Content-Range", "bytes 0-4/5"}, {"Set-Cookie", "a=1"},
                               {"Set-Cookie", "b=2"}, {"ETag", "\"e\""}});
        // The stream always holds all 1000 bytes, so for 100-199 the response itself must skip 100
        // and stop after 100 more. Whole-file answers pass the stream on uncut, which is why the
        // size 0 row still reads the full content.
        auto body = std::make_shared<platform::ByteArrayInputStream>(file);
        conn->doResponse(util::RangeSet(util::Range::parse(c.ranges)), c.size, stored, body);
        const auto& response = conn->getResponse();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->getResponseCode(), c.code);
        EXPECT_EQ(response->getHeader(std::string("Content-Length")), c.length);
        EXPECT_EQ(response->getHeader(std::string("Content-Range")), c.contentRange);
        // A 416 describes no stored content, so the stored cookies must not come along with it.
        if (c.code == 416) {
            EXPECT_EQ(response->getResponseMessage(), std::optional<std::string>("Invalid Range"));
            EXPECT_FALSE(response->containsHeader(std::string("Set-Cookie")));
        } else {
            // Asks for the full list of values, because a single-value lookup could not show that
            // both cookies survived and kept their order.
            auto cookies = std::dynamic_pointer_cast<net::HttpHeadersImpl>(response)->getHeaders(std::string("Set-Cookie"));
            ASSERT_TRUE(cookies);
            EXPECT_EQ(*cookies, (std::vector<std::string>{"a=1", "b=2"}));
        }
        if (c.body) {
            ASSERT_TRUE(conn->getContent());
            EXPECT_EQ(readAll(*conn->getContent()), *c.body);
        } else {
            EXPECT_FALSE(conn->getContent());
        }
    }
}

// Negative bounds count back from the end: with a size of 1000, -100 becomes 900 and -1 becomes
// 999.
TEST_F(DurovoVezizConnectionTest, SuffixRangeIsResolvedAgainstTheSize) {
    auto conn = connection();
    conn->doResponse(util::RangeSet(util::Range(-100, -1)), 1000, headers({}),
                     std::make_shared<platform::ByteArrayInputStream>(content1000()));
    EXPECT_EQ(conn->getResponse()->getResponseCode(), 206);
    EXPECT_EQ(conn->getResponse()->getHeader(std::string("Content-Range")),
              std::optional<std::string>("bytes 900-999/1000"));
}

TEST_F(DurovoVezizConnectionTest, ErrorPageEscapesAndReasonHasNoControlCharacters) {
    auto conn = connection("http://127.0.0.1:1/a?<script>x</script>&b");
    // The line break in the reason would start a new header line if it were copied into the status
    // line, and the tag would become markup if it were copied into the page.
    conn->doGeneralErrorResponse("Unable to fetch remote URL http://h/<b>\r\nSet-Cookie: evil=1", 504);
    EXPECT_EQ(conn->getResponse()->getResponseCode(), 504);
    const std::string reason = conn->getResponse()->getResponseMessage().value_or("");
    EXPECT_EQ(reason.find_first_of("\r\n"), std::string::npos);
    auto page = conn->getErrorStream();
    ASSERT_TRUE(page);
    const std::string html = readAll(*page);
    // The line break is dropped rather than replaced, so the text after it follows the escaped tag
    // directly.
    EXPECT_EQ(html.rfind("<html><h1>504 Unable to fetch remote URL http://h/&lt;b&gt;Set-Cookie: evil=1</h1>", 0), 0u)
        << html;
    EXPECT_NE(html.find("<b>http://127.0.0.1:1/a?&lt;script&gt;x&lt;/script&gt;&amp;b</b>"), std::string::npos) << html;
    EXPECT_EQ(html.find("<script>"), std::string::npos);

    // -1 is no usable status code, so the answer falls back to 500.
    conn->doGeneralErrorResponse("odd", -1);
    EXPECT_EQ(conn->getResponse()->getResponseCode(), 500);
    // An ordinary response on the same connection must discard the error page left by the call
    // before it.
    conn->doResponse(util::RangeSet(util::Range(int64_t{0}, true)), 0, headers({}), nullptr);
    EXPECT_FALSE(conn->getErrorStream());
}

// connect() itself does not throw for a refused method; it leaves a 501 answer, and the failure
// comes when the body is asked for.
TEST_F(DurovoVezizConnectionTest, OnlyGetAndHeadAreServed) {
    testsupport::TestOrigin origin;
    origin.putContent("/f", content1000());
    policy.installOn(*context);
    for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "TRACE"}) {
        SCOPED_TRACE(method);
        // Opens through the URL, as a caller would, so the connection comes from the handler that
        // createUrl() attached. The cast gives access to the cache connection's own methods.
        auto conn = std::dynamic_pointer_cast<DurovoVezizConnection>(
            DurovoVezizConnection::createUrl(context, origin.url("/f")).openConnection());
        ASSERT_TRUE(conn);
        conn->setRequestMethod(method);
        conn->connect();
        EXPECT_EQ(conn->getResponseCode(), 501);
        EXPECT_THROW(conn->getInputStream(), platform::IOException);
    }
    // The refusal comes before any other work: the origin sees no request and the cache selector
    // is not asked.
    EXPECT_EQ(origin.requestCount(), 0u);
    EXPECT_EQ(policy.selector->selections.load(), 0);
    EXPECT_THROW(connection()->getOutputStream(), platform::UnsupportedOperationException);
}

TEST_F(DurovoVezizConnectionTest, LockWaitEndsWith504AndLeavesTheHolderAlone) {
    policy.installOn(*context);
    context->setProperty(DurovoVezizConnection::LOCK_TIMEOUT_PROPERTY, "50");
    const std::string url = "http://127.0.0.1:1/held";
    // The lock belongs to the URL and not to a thread: this thread takes it, and connect() on the
    // same thread still has to wait.
    ASSERT_TRUE(context->acquireLock(url));
    // The fragment is not part of the lock's key, so this connection waits for the lock taken on
    // the plain URL.
    auto conn = connection(url + "#fragment");
    conn->connect();
    EXPECT_EQ(conn->getResponseCode(), 504);
    EXPECT_EQ(policy.selector->selections.load(), 0);
    // Still the holder's: another taker gives up too, the holder's release
    // frees it.
    EXPECT_FALSE(context->acquireLock(url, 1));
    // Had the connection that gave up released the lock, the short attempt just above would have
    // succeeded.
    context->releaseLock(url);
    EXPECT_TRUE(context->acquireLock(url, 1));
    context->releaseLock(url);
}

// The limit is read once per change of the properties: a serving after a
// change waits by the new value, also on a thread that served with the old
// one, and a new context never sees a value of an earlier one.
TEST_F(DurovoVezizConnectionTest, LockWaitFollowsAChangedProperty) {
    policy.installOn(*context);
    const std::string url = "http://127.0.0.1:1/changed";
    // Takes the lock, lets a second thread release it once a waiter is seen, and serves on the
    // calling thread. Returns true when the connection got the lock instead of running out of
    // time; how the serving ends after that does not matter.
    const auto waitsForTheRelease = [&](const std::shared_ptr<durovoveziz::DurovoVezizContext>& on) {
        EXPECT_TRUE(on->acquireLock(url));
        std::thread releaser([&] {
            // Waiting for the count to reach 1 makes sure that the pause below is spent with the
            // connection already in its lock wait.
            EXPECT_TRUE(testsupport::eventually([&] { return on->getUriLockWaiters(url) == 1; }));
            // Far past a limit of 1 ms kept from before: the waiter is still there.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_EQ(on->getUriLockWaiters(url), 1);
            on->releaseLock(url);
        });
        auto conn = std::make_shared<DurovoVezizConnection>(on, platform::URL(url));
        conn->connect();
        // The thread uses locals of this lambda by reference, and destroying a std::thread that is
        // still joinable ends the program, so it must finish before the return.
        releaser.join();
        // Not the answer of a lock wait given up.
        return conn->getResponseMessage().value_or("").rfind("Timed out waiting", 0) != 0;
    };
    // Serves once with the limit at 1 ms, so that this value has been read on this thread before
    // it changes. The 504 below confirms that it was in force.
    context->setProperty(DurovoVezizConnection::LOCK_TIMEOUT_PROPERTY, "1");
    ASSERT_TRUE(context->acquireLock(url));
    auto first = connection(url);
    first->connect();
    context->releaseLock(url);
    ASSERT_EQ(first->getResponseCode(), 504);
    EXPECT_EQ(policy.selector->selections.load(), 0);

    context->setProperty(DurovoVezizConnection::LOCK_TIMEOUT_PROPERTY, "60000");
    EXPECT_TRUE(waitsForTheRelease(context));
    // The selector is asked only after the lock is won: the timed-out serving added nothing, and
    // this one added the first selection.
    EXPECT_EQ(policy.selector->selections.load(), 1);

    // Makes 1 ms the last value this thread has used, so a limit remembered per thread would cut
    // short the wait on the new context below.
    context->setProperty(DurovoVezizConnection::LOCK_TIMEOUT_PROPERTY, "1");
    ASSERT_TRUE(context->acquireLock(url));
    connection(url)->connect();
    context->releaseLock(url);
    auto next = std::make_shared<durovoveziz::DurovoVezizContext>();
    testsupport::TestCachePolicy nextPolicy;
    nextPolicy.installOn(*next);
    next->setProperty(DurovoVezizConnection::LOCK_TIMEOUT_PROPERTY, "60000");
    EXPECT_TRUE(waitsForTheRelease(next));
    EXPECT_EQ(nextPolicy.selector->selections.load(), 1);
}

// Reading the body of an answer that has none depends on the code: the listed redirects and 304
// give an empty stream, 404 and 410 a file-not-found failure, and the rest a plain I/O failure.
// 301 is among the failing ones, unlike 302, 303 and 307.
TEST_F(DurovoVezizConnectionTest, BodyOfAResponseWithoutOne) {
    struct Case {
        int32_t code;
        bool empty;  // else the read fails
        bool notFound;
    };
    for (const Case& c : std::vector<Case>{{302, true, false}, {303, true, false}, {304, true, false},
                                           {307, true, false}, {404, false, true}, {410, false, true},
                                           {500, false, false}, {301, false, false}}) {
        SCOPED_TRACE(c.code);
        // A connection whose serving already happened: its lock time-out
        // answers without the road.
        policy.installOn(*context);
        context->setProperty(DurovoVezizConnection::LOCK_TIMEOUT_PROPERTY, "1");
        const std::string url = "http://127.0.0.1:1/b" + std::to_string(c.code);
        ASSERT_TRUE(context->acquireLock(url));
        auto conn = connection(url);
        conn->connect();
        context->releaseLock(url);
        // Replaces the 504 left by the lock time-out with the code under test, while the
        // connection still counts as served.
        conn->doGeneralErrorResponse("Reason", c.code);
        if (c.empty) {
            auto in = conn->getInputStream();
            uint8_t b[4];
            EXPECT_EQ(in->read(b, 0, 4), -1);
        } else {
            try {
                conn->getInputStream();
                // Without this, a call that returned normally would pass unnoticed.
                ADD_FAILURE() << "no failure";
            } catch (const platform::FileNotFoundException& e) {
                // This type is caught ahead of IOException, so a 404 that raised only the general
                // type would land in the next handler and fail its check.
                EXPECT_TRUE(c.notFound);
                EXPECT_EQ(std::string(e.what()), std::to_string(c.code) + " Reason");
            } catch (const platform::IOException& e) {
                EXPECT_FALSE(c.notFound);
                EXPECT_EQ(std::string(e.what()), std::to_string(c.code) + " Reason");
            }
        }
    }
}

class SizedEntry : public store::FileEntry {
public:
    SizedEntry(util::RangeSet available, int64_t size) : available_(std::move(available)), size_(size) {}
    util::RangeSet getAvailableBytes() override { return available_; }
    int64_t getFileSize() override { return size_; }
    std::shared_ptr<platform::InputStream> openStream() override { return nullptr; }
    std::string toString() const override { return "SizedEntry"; }

private:
    util::RangeSet available_;
    int64_t size_;
};

TEST_F(DurovoVezizConnectionTest, AvailableBytesAndBytesToFetch) {
    DurovoVezizConnection::FileData complete;
    // No ranges together with a known size means a complete file, which gives 0 to size - 1, here
    // 0-499. At size 0 there is no such range, and the set stays empty.
    complete.fileEntry = std::make_shared<SizedEntry>(util::RangeSet(), 500);
    EXPECT_EQ(DurovoVezizConnection::getAvailableBytes(complete).toString(), "0-499");
    DurovoVezizConnection::FileData empty;
    empty.fileEntry = std::make_shared<SizedEntry>(util::RangeSet(), 0);
    EXPECT_TRUE(DurovoVezizConnection::getAvailableBytes(empty).isEmpty());
    DurovoVezizConnection::FileData partial;
    partial.fileEntry = std::make_shared<SizedEntry>(util::RangeSet(util::Range(0, 99)), 500);
    // Ranges that the entry does report are taken as they are, whatever the size.
    EXPECT_EQ(DurovoVezizConnection::getAvailableBytes(partial).toString(), "0-99");

    using R = util::Range;
    // What is still to fetch is the request minus the stored bytes: 0-999 without 0-499 leaves
    // 500-999.
    EXPECT_EQ(DurovoVezizConnection::getRangesToSchedule(util::RangeSet(R(0, 999)), util::RangeSet(R(0, 499)), 1000)
                  .toString(),
              "500-999");
    const util::RangeSet open(R(int64_t{0}, true));
    // With the size unknown, nothing is subtracted: the open request comes back unchanged even
    // though 0-499 is stored.
    EXPECT_EQ(DurovoVezizConnection::getRangesToSchedule(open, util::RangeSet(R(0, 499)), -1), open);
    EXPECT_TRUE(
        DurovoVezizConnection::getRangesToSchedule(util::RangeSet(R(0, 99)), util::RangeSet(R(0, 499)), 1000).isEmpty());
}

// createUrl() ties the context to the URL through its handler, and openConnection() then builds a
// cache connection without connecting it. Text that is no URL and a null context are both refused
// with an exception.
TEST_F(DurovoVezizConnectionTest, UrlsOpenCacheConnectionsOnTheirContext) {
    platform::URL url = DurovoVezizConnection::createUrl(context, std::string("http://example.com/x#y"));
    EXPECT_EQ(url.toExternalForm(), "http://example.com/x#y");
    auto handler = std::dynamic_pointer_cast<DurovoVezizConnection::CacheUrlHandler>(url.getHandler());
    ASSERT_TRUE(handler);
    EXPECT_EQ(handler->getContext(), context);
    auto conn = url.openConnection();
    EXPECT_TRUE(std::dynamic_pointer_cast<DurovoVezizConnection>(conn));
    EXPECT_FALSE(conn->isConnected());
    EXPECT_THROW(DurovoVezizConnection::createUrl(context, std::string("no url")), platform::MalformedURLException);
    EXPECT_THROW(DurovoVezizConnection(nullptr, platform::URL("http://example.com/")), platform::NullPointerException);
}

}  // namespace
