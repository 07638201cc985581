/*
 * Pins down how a URN is built from an identifier and a string, and which HTTP header names count
 * as content identity headers. The constructor checks and lower-cases the identifier, then escapes
 * the string; the resulting text form is what equality and hashing go by. The cases therefore
 * state exact texts, including those where two different inputs give the same one.
 */
#include "mesh/Urn.h"

#include "mesh/Caw.h"
#include "platform/Exception.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

namespace {

using mesh::Urn;

TEST(UrnTest, TextFormLowerCasesTheIdentifierAndEscapesTheString) {
    struct Case {
        const char* nid;
        std::string nss;
        const char* text;
    };
    // Hex digits of an escape are lower case, so '/' becomes %2f. The literal "a\xff" "b" is split
    // because a hex escape takes in every hex digit that follows, and 'b' is one.
    const Case cases[] = {
        {"DURI", "a b", "urn:duri:a%20b"},
        {"x", "()+,-.:=@;$_!*'", "urn:x:()+,-.:=@;$_!*'"},
        {"x", "azAZ09", "urn:x:azAZ09"},
        {"x", "%/?#", "urn:x:%25%2f%3f%23"},
        {"x", "\"<>\\^`{|}~&", "urn:x:%22%3c%3e%5c%5e%60%7b%7c%7d%7e%26"},
        {"x", "\x01\x7f", "urn:x:%01%7f"},
        // ISO-8859-1 characters as their byte.
        {"x", "\xc3\xa9\xc3\xbf", "urn:x:%e9%ff"},
        // Above U+00FF only the low byte of the UTF-16 unit is written.
        {"x", "\xc5\x81", "urn:x:%41"},   // U+0141
        {"x", "\xc9\x81", "urn:x:%41"},   // U+0241
        {"x", "\xe2\x82\xac", "urn:x:%ac"},  // U+20AC
        // A character above U+FFFF is a surrogate pair: D83D DE00.
        {"x", "\xf0\x9f\x98\x80", "urn:x:%3d%00"},
        // A byte that is no UTF-8 reads as U+FFFD, one per malformed sequence.
        {"x", "a\xff" "b", "urn:x:a%fdb"},
        {"x", "\xe2\x82", "urn:x:%fd"},
        {"x", "", "urn:x:"},
        {"Ab-9", "A", "urn:ab-9:A"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Urn(c.nid, c.nss).toString(), c.text) << c.nid << " " << c.nss;
    }
}

TEST(UrnTest, InvalidIdentifiersAreRefusedWithTheIdentifierAsGiven) {
    // One character over the limit of 32, which the checks at the end of this test show to be
    // accepted.
    const std::string tooLong(33, 'A');
    for (const std::string& nid : {tooLong, std::string(), std::string("-ab"), std::string("a_b"),
                                   std::string("a b"), std::string("\xc3\xa9"), std::string("a:b")}) {
        try {
            Urn(nid, "x");
            // Reached when the constructor throws nothing, so a wrongly accepted identifier fails
            // the test by name.
            ADD_FAILURE() << "accepted '" << nid << "'";
        } catch (const platform::IllegalArgumentException& e) {
            EXPECT_EQ(std::string(e.what()), "Invalid nid: '" + nid + "'");
        }
    }
    EXPECT_TRUE(Urn::isNidValid(std::string(32, 'a')));
    // A digit may come first and a hyphen may come last; the refused "-ab" shows that a hyphen may
    // not lead.
    EXPECT_TRUE(Urn::isNidValid("9-"));
    EXPECT_FALSE(Urn::isNidValid(std::string(33, 'a')));
}

TEST(UrnTest, NullCharacterIsRefused) {
    // The length is given because construction from the bare literal would stop at the null and
    // leave "a".
    const std::string withNull("a\0b", 3);
    EXPECT_THROW(Urn::encode(withNull), platform::IllegalArgumentException);
    try {
        Urn("x", withNull);
        ADD_FAILURE();
    } catch (const platform::IllegalArgumentException& e) {
        EXPECT_STREQ(e.what(), "Illegal null character");
    }
    // U+0100 has a zero low byte but is not the null character.
    EXPECT_EQ(Urn::encode("\xc4\x80"), "%00");
}

TEST(UrnTest, EqualityAndHashFollowTheTextForm) {
    const Urn a("DURI", "a b");
    const Urn b("duri", "a b");
    EXPECT_EQ(a, b);
    // Equal URNs must have equal hash codes, or the unordered set below could keep both.
    EXPECT_EQ(a.hashCode(), b.hashCode());
    // The 31-based hash of "urn:duri:a%20b".
    EXPECT_EQ(a.hashCode(), 132668855);
    EXPECT_NE(a, Urn("duri", "a  b"));
    EXPECT_NE(a, Urn("durj", "a b"));
    // Different texts meet only through characters above U+00FF.
    EXPECT_EQ(Urn("x", "\xc5\x81"), Urn("x", "\xc9\x81"));
    // U+0141 is written as the escape %41, whereas a plain 'A' stays as it is, so the texts differ
    // although the byte is the same.
    EXPECT_NE(Urn("x", "\xc5\x81"), Urn("x", "A"));

    std::unordered_set<Urn> set{a, b, Urn("x", "y")};
    // The first two are equal and take one place. The lookup that follows finds them under yet
    // another spelling of the identifier.
    EXPECT_EQ(set.size(), 2u);
    EXPECT_EQ(set.count(Urn("Duri", "a b")), 1u);
}

TEST(CawTest, TheFiveContentIdentityHeadersInOrder) {
    ASSERT_EQ(mesh::Caw::HEADERS.size(), 5u);
    EXPECT_EQ(mesh::Caw::HEADERS[0], "X-Content-URN");
    EXPECT_EQ(mesh::Caw::HEADERS[1], "X-Observed-IP");
    EXPECT_EQ(mesh::Caw::HEADERS[2], "X-Thex-URI");
    EXPECT_EQ(mesh::Caw::HEADERS[3], "X-First-Bytes");
    EXPECT_EQ(mesh::Caw::HEADERS[4], "X-URI-RES");
    // Header names match without regard to case but as a whole: one extra letter at the end is
    // enough for a refusal.
    EXPECT_TRUE(mesh::Caw::isHeader("x-content-urn"));
    EXPECT_TRUE(mesh::Caw::isHeader("X-URI-RES"));
    EXPECT_FALSE(mesh::Caw::isHeader("X-Content-URNs"));
    EXPECT_FALSE(mesh::Caw::isHeader("Content-Length"));
}

}  // namespace
