/*
 * Pins the text form of the two hash URNs: what parsing accepts, what printing gives back, and the
 * exact message of each refusal. Sample digests come from a fixed byte pattern encoded as Base32,
 * and bad texts are made from them by changing single characters. Each refused URN goes through
 * two calls, the parser, whose exception text is compared, and the yes/no query, which has to
 * answer false without throwing.
 */
#include "kelvrautil/ContentHashUrn.h"
#include "kelvrautil/TreeHashUrn.h"
#include "util/Base32.h"

#include "platform/Exception.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using kelvrautil::ContentHashUrn;
using kelvrautil::TreeHashUrn;

namespace {

// Byte i is i * 29 + 7 modulo 256, so pattern(3) is 7, 36, 65 and index 9 wraps from 268 to 12. As
// 29 is odd, no value repeats within 256 bytes, and a shifted or swapped byte shows up in a
// comparison.
std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 29 + 7);
    return v;
}

// Catches ParseException only; another exception type escapes and fails the test. An action that
// returns normally yields "(no failure)", which matches none of the expected messages.
template <typename F>
std::string parseFailure(F&& action) {
    try {
        action();
    } catch (const platform::ParseException& e) {
        return e.getMessage();
    }
    return "(no failure)";
}

// 24 bytes are 192 bits, which take 39 characters of 5 bits, and 20 bytes take exactly 32. The
// indexes 38 and 31 damaged below are therefore the last characters.
const std::string ROOT = util::Base32::encode(pattern(24));
const std::string SHA1 = util::Base32::encode(pattern(20));

// The text with the character at i replaced: the decoder skips the
// replacement but counts it, so the length still fits the digest.
std::string damaged(std::string text, size_t i, char c) {
    text[i] = c;
    return text;
}

TEST(TreeHashUrnTest, ParsesTheForms) {
    const TreeHashUrn plain = TreeHashUrn::parse("urn:tree:tiger:" + ROOT);
    EXPECT_EQ(plain.getAlgorithm(), "tiger");
    // With no size in the text the segment size is 1024, and toString leaves that default out
    // again.
    EXPECT_EQ(plain.getSegmentSize(), 1024);
    EXPECT_EQ(plain.getHash(), pattern(24));
    EXPECT_EQ(plain.toString(), "urn:tree:tiger:" + ROOT);

    const TreeHashUrn capitals = TreeHashUrn::parse("urn:tree:TIGER/1024:" + ROOT);
    EXPECT_EQ(capitals.getSegmentSize(), 1024);
    // The algorithm keeps the case it was written in, while an explicit 1024 disappears from the
    // printed form.
    EXPECT_EQ(capitals.toString(), "urn:tree:TIGER:" + ROOT);

    // "/" and ":" separate alike.
    for (const std::string& text : {"urn:tree:tiger/2048:" + ROOT, "urn:tree:tiger:2048:" + ROOT}) {
        const TreeHashUrn wide = TreeHashUrn::parse(text);
        EXPECT_EQ(wide.getSegmentSize(), 2048);
        EXPECT_EQ(wide.toString(), "urn:tree:tiger/2048:" + ROOT);
    }

    std::string lower = ROOT;
    // The cast to unsigned char is needed because tolower is undefined for negative char values
    // other than EOF.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(TreeHashUrn::parse("urn:tree:tiger:" + lower).toString(), "urn:tree:tiger:" + ROOT);
}

TEST(TreeHashUrnTest, RefusesWithTheMessages) {
    struct Case {
        std::string text;
        std::string message;
    };
    // The length is judged from the character count: 39 characters plus "=" are 40 * 5 / 8 = 25
    // bytes, and a lone "A" gives 5 / 8 = 0. The number with twenty nines does not fit even 64
    // bits and gets the same message as "abc".
    const Case cases[] = {
        {"URN:tree:tiger:" + ROOT, "Expected \"urn\""},
        {"urn:TREE:tiger:" + ROOT, "Expected \"tree\""},
        {"urn:tree:tiger", "Expected 4 or 5 tokens, got 3"},
        {"urn:tree:tiger:1:2:" + ROOT, "Expected 4 or 5 tokens, got 6"},
        {"urn:tree:whirl:" + ROOT, "Algorithm whirl is not a validmessage digest algorithm"},
        {"urn:tree:tiger/abc:" + ROOT, "For input string: \"abc\""},
        {"urn:tree:tiger/99999999999999999999:" + ROOT, "For input string: \"99999999999999999999\""},
        {"urn:tree:tiger:" + ROOT + "=", "Incorrect hash length, expected 24, got 25"},
        {"urn:tree:tiger:A", "Incorrect hash length, expected 24, got 0"},
        // Characters outside the alphabet in a root of the right length.
        {"urn:tree:tiger:" + damaged(ROOT, 10, '='), "Not a Base32 hash: " + damaged(ROOT, 10, '=')},
        {"urn:tree:tiger:" + damaged(ROOT, 0, '1'), "Not a Base32 hash: " + damaged(ROOT, 0, '1')},
        {"urn:tree:tiger/2048:" + damaged(ROOT, 38, '+'), "Not a Base32 hash: " + damaged(ROOT, 38, '+')},
        {"", "Expected 4 or 5 tokens, got 0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseFailure([&] { TreeHashUrn::parse(c.text); }), c.message) << c.text;
        EXPECT_FALSE(TreeHashUrn::isTreeHashUrn(c.text)) << c.text;
    }
    EXPECT_TRUE(TreeHashUrn::isTreeHashUrn("urn:tree:tiger:" + ROOT));
}

TEST(ContentHashUrnTest, ParsesAndRefuses) {
    const std::string text = "urn:sha1:" + SHA1;
    const ContentHashUrn urn = ContentHashUrn::parse(text);
    EXPECT_EQ(urn.getAlgorithm(), "sha1");
    EXPECT_EQ(urn.getHash(), pattern(20));
    EXPECT_EQ(urn.toString(), text);
    EXPECT_TRUE(ContentHashUrn::isContentHashUrn(text));
    EXPECT_FALSE(TreeHashUrn::isTreeHashUrn(text));
    EXPECT_FALSE(ContentHashUrn::isContentHashUrn("urn:tree:tiger:" + ROOT));

    struct Case {
        std::string text;
        std::string message;
    };
    // The algorithm in the text sets the expected length, so the same 20 bytes that suit sha1 are
    // refused for md5 (16) and tiger (24).
    const Case cases[] = {
        {"urn:tree:tiger:" + ROOT, "Expected 3 tokens, got 4"},
        {"Urn:sha1:" + SHA1, "Expected \"urn\""},
        {"urn:crc32:" + SHA1, "Algorithm crc32 is not a validmessage digest algorithm"},
        {"urn:md5:" + SHA1, "Incorrect hash length, expected 16, got 20"},
        {"urn:tiger:" + SHA1, "Incorrect hash length, expected 24, got 20"},
        {"urn:sha1:" + damaged(SHA1, 5, '8'), "Not a Base32 hash: " + damaged(SHA1, 5, '8')},
        {"urn:sha1:" + damaged(SHA1, 31, ' '), "Not a Base32 hash: " + damaged(SHA1, 31, ' ')},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseFailure([&] { ContentHashUrn::parse(c.text); }), c.message) << c.text;
        EXPECT_FALSE(ContentHashUrn::isContentHashUrn(c.text)) << c.text;
    }
}

TEST(ContentHashUrnTest, ContentMd5) {
    // The MD5 of "abc" in standard Base64.
    const ContentHashUrn md5 = ContentHashUrn::parseContentMd5("kAFQmDzST7DWlj99KOF/cg==");
    EXPECT_EQ(md5.getAlgorithm(), "md5");
    const std::vector<uint8_t> expected = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                           0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
    EXPECT_EQ(md5.getHash(), expected);
    EXPECT_EQ(md5.toString(), "urn:md5:" + util::Base32::encode(expected));
    // "YWJj" is valid Base64 for the three bytes of "abc", so it is the length check that refuses
    // it.
    EXPECT_EQ(parseFailure([] { ContentHashUrn::parseContentMd5("YWJj"); }),
              "Incorrect hash length, expected 16, got 3");
    EXPECT_EQ(parseFailure([] { ContentHashUrn::parseContentMd5(""); }), "Incorrect hash length, expected 16, got 0");
}

}  // namespace
