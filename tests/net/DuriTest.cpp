/*
 * Checks that Duri turns an instant and an optional URI into a dated URN, and that equality and
 * hash depend on just those two values. The instant is given in milliseconds since the epoch and
 * appears in the text as seventeen UTC digits, year first and milliseconds last.
 */
#include "net/Duri.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <unordered_set>

namespace {

using net::Duri;

// 15:26:00.123 UTC on 14 March 2007.
constexpr int64_t T = 1173885960123;

TEST(DuriTest, TextFormIsTheDatedUrnWithTheUriEscaped) {
    struct Case {
        int64_t date;
        std::optional<std::string> uri;
        const char* text;
    };
    // Colons stay as they are, while slash, space, question mark and hash become lower-case
    // percent escapes. An absent URI is written as null; an empty one leaves nothing after the
    // last colon.
    const Case cases[] = {
        {T, "x/y z", "urn:duri:20070314152600123:x%2fy%20z"},
        {T, "http://h:8080/a?b#c", "urn:duri:20070314152600123:http:%2f%2fh:8080%2fa%3fb%23c"},
        {T, std::nullopt, "urn:duri:20070314152600123:null"},
        {T, "", "urn:duri:20070314152600123:"},
        // The start of a minute and its last millisecond.
        {T - 123, "u", "urn:duri:20070314152600000:u"},
        {T - 123 + 59999, "u", "urn:duri:20070314152659999:u"},
        {0, "u", "urn:duri:19700101000000000:u"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Duri(c.date, c.uri).toString(), c.text) << c.date;
    }
    const auto point = std::chrono::system_clock::time_point(std::chrono::milliseconds(T));
    EXPECT_EQ(Duri(point, "x/y z").toString(), "urn:duri:20070314152600123:x%2fy%20z");
}

TEST(DuriTest, EqualityIsSameInstantAndUri) {
    const Duri a(T, "x/y z");
    const Duri b(T, "x/y z");
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.toString(), b.toString());
    EXPECT_EQ(a.hashCode(), b.hashCode());

    const Duri later(T + 1, "x/y z");
    EXPECT_NE(a, later);
    const std::string ta = a.toString(), tl = later.toString();
    ASSERT_EQ(ta.size(), tl.size());
    // Nine characters of prefix plus sixteen digits give index 25, the last millisecond digit: 3
    // for T and 4 for T + 1.
    const size_t lastDateDigit = std::string("urn:duri:").size() + 16;
    EXPECT_EQ(ta.substr(0, lastDateDigit), tl.substr(0, lastDateDigit));
    EXPECT_EQ(ta[lastDateDigit], '3');
    EXPECT_EQ(tl[lastDateDigit], '4');
    EXPECT_EQ(ta.substr(lastDateDigit + 1), tl.substr(lastDateDigit + 1));

    EXPECT_NE(a, Duri(T, "x/y  z"));
    EXPECT_NE(a, Duri(T, std::nullopt));
    EXPECT_EQ(Duri(T, std::nullopt), Duri(T, std::nullopt));

    // The equal values a and b collapse into one element, which needs equality and hash to agree.
    std::unordered_set<Duri> set{a, b, later};
    EXPECT_EQ(set.size(), 2u);
}

TEST(DuriTest, HashIsTheDateHashTimesTheUriHash) {
    // (t ^ (t >>> 32)) times the 31-based hash over the UTF-16 units.
    EXPECT_EQ(Duri(T, "x/y z").hashCode(), 1138725464);
    // These four UTF-8 bytes are two characters, so the hash runs over two units, 233 * 31 + 321 =
    // 7544, and not over four bytes.
    EXPECT_EQ(Duri(T, "\xc3\xa9\xc5\x81").hashCode(), -1681481296);
    // An absent URI hashes to 0, which makes the product 0 whatever the date.
    EXPECT_EQ(Duri(T, std::nullopt).hashCode(), 0);
    EXPECT_EQ(Duri(-1, "x").hashCode(), 0);  // -1 ^ (-1 >>> 32) has no low bits set
}

}  // namespace
