/*
 * Checks a read-only header view laid over an HTTP connection, with a fake connection supplying
 * the status line and an ordered list of fields. The fields repeat a name in two spellings, which
 * brings out the two ways of matching: a lookup of one value ignores case, while the value
 * iterator and the header map keep the spellings apart. Other cases cover fields lacking a name or
 * a value, status reads that fail, and calls that try to modify the view.
 */
#include "net/URLConnectionResponseHeaders.h"

#include "FakeHttpURLConnection.h"
#include "HeaderTestSupport.h"
#include "net/HttpHeadersImpl.h"
#include "platform/Exception.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using headertest::failureOf;
using headertest::FakeHttpURLConnection;
using headertest::Pairs;
using headertest::pairsOf;
using net::HttpHeaders;
using net::URLConnectionResponseHeaders;
using platform::UnsupportedOperationException;

namespace {

std::shared_ptr<FakeHttpURLConnection> response() {
    // The cookie fields sit at positions 0, 2 and 5, with the middle one in lower case. Every call
    // builds a new connection, so tests share no state.
    return std::make_shared<FakeHttpURLConnection>(
        "HTTP/1.1 200 OK", std::vector<FakeHttpURLConnection::Field>{{"Set-Cookie", "a"},
                                                                     {"Date", "Sun, 06 Nov 1994 08:49:37 GMT"},
                                                                     {"set-cookie", "b"},
                                                                     {"Plain", "Sun, 06 Nov 1994 08:49:37"},
                                                                     {"Bad", "soon"},
                                                                     {"Set-Cookie", "c"}});
}

// Leaves the iterator exhausted, which the caller can use to test what happens past the end.
std::vector<std::string> drain(HttpHeaders::StringIterator& it) {
    std::vector<std::string> items;
    while (it.hasNext()) items.push_back(it.next());
    return items;
}

}  // namespace

TEST(URLConnectionResponseHeadersTest, PositionsAreTheNamedFieldsAfterTheStatusLine) {
    auto view = std::make_shared<URLConnectionResponseHeaders>(response());
    EXPECT_EQ(view->getResponseCode(), 200);
    EXPECT_EQ(view->getResponseMessage(), "OK");
    EXPECT_EQ(view->getRequestMethod(), "GET");
    // Position 0 is the first named field; the status line is not counted.
    EXPECT_EQ(view->getHeaderKey(0), "Set-Cookie");
    EXPECT_EQ(view->getHeader(0), "a");
    EXPECT_EQ(view->getHeaderKey(5), "Set-Cookie");
    EXPECT_EQ(view->getHeader(5), "c");
    // With six fields, 6 is the first position past the end. The two extremes would expose an
    // overflow in code that shifts the index by one to step over the status line.
    for (int32_t index : {6, -1, INT32_MAX, INT32_MIN}) {
        EXPECT_EQ(view->getHeaderKey(index), std::nullopt) << index;
        EXPECT_EQ(view->getHeader(index), std::nullopt) << index;
        EXPECT_FALSE(view->containsHeader(index)) << index;
    }
    // Of a, b and c, all matching when case is ignored, the last one wins.
    EXPECT_EQ(view->getHeader("SET-COOKIE"), "c");
    EXPECT_TRUE(view->containsHeader("date"));
    EXPECT_FALSE(view->containsHeader("Absent"));
    // The map files b under its own spelling, so only a and c appear here, in field order.
    EXPECT_EQ(view->getHeaders().at("Set-Cookie"), (std::vector<std::string>{"a", "c"}));

    // Copying the view into a set of our own gives the named fields in order.
    net::HttpHeadersImpl copy(*view);
    // Six pairs for six fields: repeated names are copied one by one, not merged.
    EXPECT_EQ(pairsOf(copy).size(), 6u);
    EXPECT_EQ(copy.getResponseCode(), 200);
}

TEST(URLConnectionResponseHeadersTest, ValueIteratorMatchesTheNameExactly) {
    URLConnectionResponseHeaders view(response());
    auto cookies = view.headers("Set-Cookie");
    EXPECT_EQ(drain(*cookies), (std::vector<std::string>{"a", "c"}));
    // The iterator was emptied above, so another next has to throw instead of returning a value.
    EXPECT_EQ(failureOf<platform::NoSuchElementException>([&] { cookies->next(); }), "Iterator");
    EXPECT_THROW(cookies->remove(), UnsupportedOperationException);
    EXPECT_EQ(drain(*view.headers("set-cookie")), (std::vector<std::string>{"b"}));
    EXPECT_EQ(drain(*view.headers("Absent")), (std::vector<std::string>{}));

    // Fields with a missing value are passed over; the first nameless field ends the walk.
    URLConnectionResponseHeaders gaps(std::make_shared<FakeHttpURLConnection>(
        "HTTP/1.1 200 OK", std::vector<FakeHttpURLConnection::Field>{
                               {"V", std::nullopt}, {"V", "1"}, {std::nullopt, std::nullopt}, {"V", "2"}}));
    // The first V has no value and is skipped, the second gives 1, and the nameless third ends the
    // walk before 2 is reached.
    EXPECT_EQ(drain(*gaps.headers("V")), (std::vector<std::string>{"1"}));
    // Names are listed even where the value is missing, hence two here against one value above.
    EXPECT_EQ(drain(*gaps.headerKeys()), (std::vector<std::string>{"V", "V"}));
}

TEST(URLConnectionResponseHeadersTest, DatesAreReadAsGmtAndUnreadableOnesAreMinusOne) {
    URLConnectionResponseHeaders view(response());
    EXPECT_EQ(view.getHeaderDate("Date"), 784111777000);
    // The text names no zone, yet gives the same milliseconds since 1970 as the GMT one, so the
    // result must not depend on the machine's time zone.
    EXPECT_EQ(view.getHeaderDate("Plain"), 784111777000);
    EXPECT_EQ(view.getHeaderDate("Bad"), -1);
    // An absent field and an unreadable date give the same -1, so a caller cannot tell them apart
    // by this result.
    EXPECT_EQ(view.getHeaderDate("Absent"), -1);
}

TEST(URLConnectionResponseHeadersTest, StatusFailuresBecomeUnknownValues) {
    auto connection = response();
    connection->failStatusReads(2);
    URLConnectionResponseHeaders view(connection);
    EXPECT_EQ(view.getResponseCode(), -1);
    EXPECT_EQ(view.getResponseMessage(), std::nullopt);
    // The code and message reads above used up the two failures. This third read succeeds, which
    // shows that a failure is not remembered.
    EXPECT_EQ(view.getResponseCode(), 200);
}

TEST(URLConnectionResponseHeadersTest, IsReadOnlyAndItsOwnImmutableForm) {
    auto view = std::make_shared<URLConnectionResponseHeaders>(response());
    EXPECT_FALSE(view->isModifiable());
    // Compares the pointers, so a copy with equal content would not pass.
    EXPECT_EQ(view->getImmutable(), view);
    net::HttpHeadersImpl other;
    EXPECT_THROW(view->addHeader("A", "1"), UnsupportedOperationException);
    // The argument is empty, so the call is refused even when there is nothing to add.
    EXPECT_THROW(view->addHeaders(other), UnsupportedOperationException);
    EXPECT_THROW(view->setHeader("A", "1"), UnsupportedOperationException);
    EXPECT_THROW(view->setResponseCode(1), UnsupportedOperationException);
    EXPECT_THROW(view->setResponseMessage("x"), UnsupportedOperationException);
    EXPECT_THROW(view->setRequestMethod("HEAD"), UnsupportedOperationException);
    EXPECT_THROW(URLConnectionResponseHeaders(nullptr), platform::NullPointerException);
}

TEST(URLConnectionResponseHeadersTest, ToStringListsStatusAndFieldsUpToTheFirstNamelessOne) {
    URLConnectionResponseHeaders view(std::make_shared<FakeHttpURLConnection>(
        "HTTP/1.1 204", std::vector<FakeHttpURLConnection::Field>{
                            {"A", "1"}, {"B", std::nullopt}, {std::nullopt, "x"}, {"C", "3"}}));
    // The status line has no message and B has no value, and both print as null. The third field
    // has a value but no name, so the listing stops there and C is left out.
    EXPECT_EQ(view.toString(), "204 null\nA: 1\nB: null\n");
}
