/*
 * Covers a header set that drops excluded fields as they are added, and the parser that builds
 * such a set from a connection's response. The filter sits in the two-argument addHeader, so a
 * pair that enters by a route around it stays in the set. Copies and clones take over both the
 * pairs and the exclusions, and getImmutable gives a frozen set that still knows its exclusions.
 * The parser adds the names listed in Connection fields to the default ones and returns its result
 * frozen. Results are read back with pairsOf, which checks names, values and order together.
 */
#include "net/EndToEndHeaders.h"

#include "FakeHttpURLConnection.h"
#include "HeaderTestSupport.h"
#include "platform/ByteArrayInputStream.h"
#include "platform/Exception.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

using headertest::failureOf;
using headertest::FakeHttpURLConnection;
using headertest::Pairs;
using headertest::pairsOf;
using net::EndToEndHeaders;
using net::HttpHeaders;

TEST(EndToEndHeadersTest, DefaultListIsTheEightHopByHopNames) {
    const std::vector<std::string_view> expected = {"Connection", "Keep-Alive", "Proxy-Authenticate",
                                                    "Proxy-Authorization", "TE", "Trailers",
                                                    "Transfer-Encoding", "Upgrade"};
    // Both vectors are compared element by element, so the order of the list is fixed as well as
    // its content.
    EXPECT_EQ(std::vector<std::string_view>(EndToEndHeaders::DEFAULT_HOP_BY_HOP_HEADERS.begin(),
                                            EndToEndHeaders::DEFAULT_HOP_BY_HOP_HEADERS.end()),
              expected);
}

TEST(EndToEndHeadersTest, DefaultFilteredSetDropsHopByHopNamesInAnyCase) {
    struct Case {
        const char* name;
        bool kept;
    };
    // Names match as a whole and without regard to case: Trailers is dropped while Trailer stays,
    // and X-Connection is not caught by Connection.
    const Case cases[] = {
        {"Keep-Alive", false},        {"keep-alive", false},        {"TRANSFER-ENCODING", false},
        {"Connection", false},        {"te", false},                {"Trailers", false},
        {"Proxy-Authenticate", false}, {"proxy-authorization", false}, {"Upgrade", false},
        {"Trailer", true},            {"Content-Type", true},       {"X-Connection", true},
    };
    // Without a list of names, this constructor applies the default one.
    EndToEndHeaders headers(200, "OK", std::nullopt);
    Pairs expected;
    for (const auto& c : cases) {
        headers.addHeader(c.name, "v");
        if (c.kept) expected.emplace_back(c.name, "v");
    }
    EXPECT_EQ(pairsOf(headers), expected);
}

TEST(EndToEndHeadersTest, SetWithoutArgumentsExcludesNothing) {
    // Unlike the constructor with a status, this one does not apply the default list, so even
    // Connection passes. The response code is -1 until one is set.
    EndToEndHeaders headers;
    headers.addHeader("Connection", "close");
    headers.addHeader("Upgrade", "h2c");
    EXPECT_EQ(pairsOf(headers), (Pairs{{"Connection", "close"}, {"Upgrade", "h2c"}}));
    EXPECT_EQ(headers.getResponseCode(), -1);
}

TEST(EndToEndHeadersTest, GivenNamesAreExcludedInAnyCase) {
    // A given list takes the place of the default names instead of adding to them.
    const std::vector<std::string_view> names = {"X-Secret", "via"};
    EndToEndHeaders headers(200, "OK", "GET", names);
    headers.addHeader("x-secret", "1");
    headers.addHeader("VIA", "2");
    headers.addHeader("Connection", "close");  // not in this list
    EXPECT_EQ(pairsOf(headers), (Pairs{{"Connection", "close"}}));
}

TEST(EndToEndHeadersTest, OnlyTheTwoArgumentAddAndWhatAddsThroughItFilter) {
    EndToEndHeaders headers(200, "OK", std::nullopt);
    net::HttpHeadersImpl other;
    other.addHeader("Upgrade", "h2c");
    // Copies the pairs without passing through the filter, so Upgrade gets in although it is
    // excluded by default.
    headers.addHeaders(other);
    // The three-argument form goes around the filter too, so Keep-Alive is stored.
    headers.addHeader("Keep-Alive", "timeout=5", false);
    EXPECT_EQ(pairsOf(headers), (Pairs{{"Upgrade", "h2c"}, {"Keep-Alive", "timeout=5"}}));

    // setHeader removes the old pairs and adds nothing in their place.
    headers.setHeader("upgrade", "websocket");
    EXPECT_EQ(pairsOf(headers), (Pairs{{"Keep-Alive", "timeout=5"}}));

    platform::ByteArrayInputStream in(std::string("HTTP/1.1 200 OK\r\nConnection: close\r\nA: 1\r\nTE: x\r\n\r\n"));
    // Replaces the content, since the earlier Keep-Alive pair is gone, and adds through the
    // filter, so Connection and TE from the stream are dropped.
    headers.fromStream(in);
    EXPECT_EQ(pairsOf(headers), (Pairs{{"A", "1"}}));
}

TEST(EndToEndHeadersTest, CopiesKeepPairsAndShareTheExclusions) {
    EndToEndHeaders source(200, "OK", "GET");
    source.addHeader("A", "1");
    // Connection would be dropped by source.addHeader, so it is brought in through a plain set.
    // Its presence in the copy shows that copying does not filter again.
    net::HttpHeadersImpl hop;
    hop.addHeader("Connection", "close");
    source.addHeaders(hop);

    EndToEndHeaders copy(source);
    EXPECT_EQ(pairsOf(copy), (Pairs{{"A", "1"}, {"Connection", "close"}}));
    EXPECT_EQ(copy.getResponseMessage(), "OK");
    // The copy has inherited the exclusions, so this adds nothing and the size stays at two.
    copy.addHeader("Keep-Alive", "x");
    EXPECT_EQ(copy.size(), 2);

    std::shared_ptr<net::HttpHeadersImpl> clone = source.clone();
    // clone hands back a base pointer, so the cast proves that the filtering type survived. With a
    // plain HttpHeadersImpl the TE pair below would be stored.
    ASSERT_NE(dynamic_cast<EndToEndHeaders*>(clone.get()), nullptr);
    clone->addHeader("TE", "x");
    clone->addHeader("B", "2");
    EXPECT_EQ(pairsOf(*clone), (Pairs{{"A", "1"}, {"Connection", "close"}, {"B", "2"}}));
    // B went into the clone alone: the pairs are separate even though the exclusions are the same.
    EXPECT_EQ(source.size(), 2);
}

TEST(EndToEndHeadersTest, ImmutableCopyRefusesChangesAndKeepsItsExclusions) {
    EndToEndHeaders source(200, "OK", std::nullopt);
    source.addHeader("A", "1");
    std::shared_ptr<HttpHeaders> frozen = source.getImmutable();
    auto* copy = dynamic_cast<EndToEndHeaders::ImmutableCopy*>(frozen.get());
    ASSERT_NE(copy, nullptr);
    EXPECT_FALSE(frozen->isModifiable());
    EXPECT_TRUE(copy->isExcluded("keep-alive"));
    // A frozen set returns itself here instead of making another copy.
    EXPECT_EQ(frozen->getImmutable(), frozen);
    using platform::UnsupportedOperationException;
    // On a modifiable set an excluded name is dropped silently. Here it throws like any other, so
    // the refusal comes before the filter.
    EXPECT_THROW(frozen->addHeader("Keep-Alive", "x"), UnsupportedOperationException);
    EXPECT_THROW(frozen->addHeader("B", "x"), UnsupportedOperationException);
    EXPECT_THROW(frozen->setHeader("A", "x"), UnsupportedOperationException);
    EXPECT_THROW(frozen->setResponseCode(1), UnsupportedOperationException);
    EXPECT_THROW(frozen->setResponseMessage("x"), UnsupportedOperationException);
    EXPECT_THROW(frozen->setRequestMethod("x"), UnsupportedOperationException);
    EXPECT_THROW(copy->removeHeader("A"), UnsupportedOperationException);
    // Cloning is refused as well, so a frozen set cannot be turned back into a modifiable one this
    // way.
    EXPECT_THROW((void)copy->clone(), UnsupportedOperationException);
    EXPECT_EQ(pairsOf(*frozen), (Pairs{{"A", "1"}}));
}

// ---- from a live response ----

TEST(EndToEndHeadersTest, ParseDropsDefaultsAndTheNamesTheConnectionFieldLists) {
    // X-Foo and x-bar stand before the Connection field that lists them, so the names must be
    // known before fields are chosen. The list is split at commas, blanks and tabs around names
    // are ignored, and X-BAR matches x-bar. The first Connection field must not hide the second.
    FakeHttpURLConnection connection("HTTP/1.1 200 OK", {{"Connection", "keep-alive"},
                                                         {"X-Foo", "1"},
                                                         {"Keep-Alive", "timeout=5"},
                                                         {"Content-Type", "text/plain"},
                                                         {"x-bar", "2"},
                                                         {"Connection", "close, X-Foo,\tX-BAR"},
                                                         {"X-Kept", "3"}});
    std::shared_ptr<HttpHeaders> headers = EndToEndHeaders::parseEndToEndHeaders(connection);
    EXPECT_FALSE(headers->isModifiable());
    EXPECT_NE(dynamic_cast<EndToEndHeaders::ImmutableCopy*>(headers.get()), nullptr);
    EXPECT_EQ(headers->getResponseCode(), 200);
    EXPECT_EQ(headers->getResponseMessage(), "OK");
    EXPECT_EQ(headers->getRequestMethod(), "GET");
    EXPECT_EQ(pairsOf(*headers), (Pairs{{"Content-Type", "text/plain"}, {"X-Kept", "3"}}));
}

TEST(EndToEndHeadersTest, ConnectionValueOfBlanksAndCommasExcludesOnlyTheDefaults) {
    // Splitting this value yields only blank pieces, which must not count as names. TE still goes
    // because of the default list.
    FakeHttpURLConnection connection("HTTP/1.1 200 OK", {{"Connection", " , ,\t,"}, {"X-Foo", "1"}, {"TE", "x"}});
    EXPECT_EQ(pairsOf(*EndToEndHeaders::parseEndToEndHeaders(connection)), (Pairs{{"X-Foo", "1"}}));
}

TEST(EndToEndHeadersTest, ParseSkipsNamelessFieldsAndStopsAtTheEnd) {
    // The stray value has no name and is skipped, and Upgrade is excluded before its missing value
    // matters. The fourth field has neither part and ends the list, so B is not reached.
    FakeHttpURLConnection connection(
        "HTTP/1.1 404 Not Found",
        {{"A", "1"}, {std::nullopt, "stray"}, {"Upgrade", std::nullopt}, {std::nullopt, std::nullopt}, {"B", "2"}});
    // An excluded field may lack its value; the field without name and value ends the list.
    std::shared_ptr<HttpHeaders> headers = EndToEndHeaders::parseEndToEndHeaders(connection);
    EXPECT_EQ(pairsOf(*headers), (Pairs{{"A", "1"}}));
    EXPECT_EQ(headers->getResponseCode(), 404);

    // A field that would be kept must have a value; here the parse fails instead of leaving A out.
    FakeHttpURLConnection valueless("HTTP/1.1 200 OK", {{"A", std::nullopt}});
    EXPECT_EQ(failureOf<platform::IllegalArgumentException>([&] { EndToEndHeaders::parseEndToEndHeaders(valueless); }),
              "Null value specified.");
}

TEST(EndToEndHeadersTest, ParseRetriesTheStatusOnce) {
    FakeHttpURLConnection flaky("HTTP/1.1 200 OK", {{"A", "1"}});
    // One failed read is absorbed by the second attempt.
    flaky.failStatusReads(1);
    EXPECT_EQ(EndToEndHeaders::parseEndToEndHeaders(flaky)->getResponseCode(), 200);

    FakeHttpURLConnection broken("HTTP/1.1 200 OK", {});
    // Two failures use up both attempts. The I/O failure then surfaces as a ParseException that
    // carries its text, with offset -1 because no text position applies.
    broken.failStatusReads(2);
    try {
        EndToEndHeaders::parseEndToEndHeaders(broken);
        ADD_FAILURE() << "expected a parse failure";
    } catch (const platform::ParseException& e) {
        EXPECT_EQ(e.getMessage(), "Unable to get headers: connection reset");
        EXPECT_EQ(e.getErrorOffset(), -1);
    }
}
