// The page layout byte for byte, the hash, and the validity test that keeps
// scribbled pages from being interpreted.

#include "platform/Exception.h"
#include "sdbm/Hash.h"
#include "sdbm/Page.h"
#include "support/TestText.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using sdbm::Hash;
using sdbm::Page;
using testsupport::messageOf;

namespace {

// These two turn text into bytes and back, so that keys and values can be written as plain strings
// below.
std::vector<uint8_t> b(const std::string& s) { return {s.begin(), s.end()}; }
std::string s(const std::vector<uint8_t>& v) { return {v.begin(), v.end()}; }

constexpr int32_t P = 8192;

// The hash takes h = x + 65599 * h for each byte x, modulo 2^32, with x signed. For "abc": 97,
// then 98 + 65599 * 97 = 6363201, then 99 + 65599 * 6363201, which leaves 807794786. The byte 0x80
// counts as -128, not 128; reading it unsigned would give other hashes and so other places for
// keys.
TEST(HashTest, SignedBytesAndKnownValues) {
    struct Case {
        std::vector<uint8_t> bytes;
        int32_t expected;
    };
    const Case cases[] = {
        {{}, 0},
        {b("a"), 97},
        {b("abc"), 807794786},
        {{0x80}, -128},
        // Two bytes per step gives the same: b1 + 65599 * b0.
        {{0xFF, 0x01}, static_cast<int32_t>(1u + 65599u * static_cast<uint32_t>(-1))},
    };
    for (const auto& c : cases) EXPECT_EQ(Hash::hash(c.bytes), c.expected) << s(c.bytes);
    EXPECT_EQ(static_cast<uint32_t>(Hash::hash(std::vector<uint8_t>{0x80})), 4294967168u);
}

TEST(HashTest, EveryLengthAgreesWithOneByteAStep) {
    // The hash takes several bytes a step; each length, with bytes of every
    // sign, must give what one byte a step gives.
    std::vector<uint8_t> bytes;
    for (int length = 0; length <= 70; ++length) {
        uint32_t expected = 0;
        // The cast through int8_t extends the sign before the value becomes unsigned, where
        // overflow wraps as the hash needs.
        for (uint8_t x : bytes) expected = static_cast<uint32_t>(static_cast<int8_t>(x)) + 65599u * expected;
        EXPECT_EQ(Hash::hash(bytes), static_cast<int32_t>(expected)) << length;
        // Added after the check, so the pass for a length hashes exactly that many bytes, starting
        // with none. The first byte is 0x7D, the second 0xA2, which is negative.
        bytes.push_back(static_cast<uint8_t>(length * 37 + 0x7D));
    }
}

TEST(PageTest, EmptyPageIsValidWithRoomForTheLargestPair) {
    Page page(P);
    EXPECT_TRUE(page.isValid());
    EXPECT_EQ(page.size(), 0);
    // The count word takes 2 of the 8192 bytes. A pair needs 4 more for its two offset words, so
    // at most 8186 bytes of key and value fit and 8187 is refused.
    EXPECT_EQ(page.freeBytes(), 8190);
    EXPECT_TRUE(page.hasRoom(8008));
    EXPECT_FALSE(page.hasRoom(8187));
    EXPECT_FALSE(page.remove(b("x")).has_value());
}

// Words are little-endian 16-bit numbers. Word 0 counts the offset words, two per pair, and then
// come the key and value offsets. Data fills the page from its end downwards: k1 at 8190, ab at
// 8188, key2 at 8184, wxyz at 8180. That uses 12 bytes of data and 10 of words, which leaves 8170
// free.
TEST(PageTest, WorkedExampleBytesAndReplacement) {
    Page page(P);
    page.put(b("k1"), b("ab"));
    page.put(b("key2"), b("wxyz"));
    const std::vector<uint8_t> head(page.bytes().begin(), page.bytes().begin() + 10);
    EXPECT_EQ(head, (std::vector<uint8_t>{0x04, 0x00, 0xFE, 0x1F, 0xFC, 0x1F, 0xF8, 0x1F, 0xF4, 0x1F}));
    EXPECT_EQ(page.freeBytes(), 8170);
    EXPECT_EQ(s(std::vector<uint8_t>(page.bytes().begin() + 8180, page.bytes().end())), "wxyzkey2abk1");
    // The result is a word index: key2 is the second pair, its key offset is in word 3 and its
    // value offset in word 4. The search for "key" must not match on a prefix.
    EXPECT_EQ(page.indexOfValue(b("key2")), 3);
    EXPECT_EQ(page.indexOfValue(b("key")), -1);

    // Replacing k1 moves key2 up and appends k1 after it.
    page.put(b("k1"), b("x"));
    EXPECT_EQ(page.getIno(0), 4);
    EXPECT_EQ(page.getIno(1), 8188);
    EXPECT_EQ(page.getIno(2), 8184);
    EXPECT_EQ(page.getIno(3), 8182);
    EXPECT_EQ(page.getIno(4), 8181);
    EXPECT_EQ(s(page.getKeyAt(0)), "key2");
    EXPECT_EQ(s(page.getElementAt(0)), "wxyz");
    EXPECT_EQ(s(page.getKeyAt(1)), "k1");
    EXPECT_EQ(s(page.getElementAt(1)), "x");
    EXPECT_TRUE(page.isValid());
}

TEST(PageTest, RemovalClosesTheGapAndKeepsOrder) {
    Page page(P);
    page.put(b("one"), b("1111"));
    page.put(b("two"), b("22"));
    page.put(b("three"), b("333333"));
    // The last pair only lowers the count.
    const std::vector<uint8_t> before = page.bytes();
    EXPECT_EQ(s(*page.remove(b("three"))), "333333");
    EXPECT_EQ(page.getIno(0), 4);
    // Everything after the count word is unchanged; the removed pair's bytes stay in the page,
    // beyond what the count covers.
    EXPECT_TRUE(std::equal(before.begin() + 2, before.end(), page.bytes().begin() + 2));

    page.put(b("three"), b("333333"));
    // Pair 0 is 7 bytes: the others move up by 7.
    EXPECT_EQ(s(*page.remove(b("one"))), "1111");
    EXPECT_EQ(page.size(), 2);
    EXPECT_EQ(page.getIno(1), 8192 - 3);
    EXPECT_EQ(page.getIno(2), 8192 - 5);
    EXPECT_EQ(page.getIno(3), 8192 - 10);
    EXPECT_EQ(page.getIno(4), 8192 - 16);
    EXPECT_EQ(s(page.getKeyAt(0)), "two");
    EXPECT_EQ(s(page.getElementAt(1)), "333333");
    // 16 bytes of data remain, and 10 bytes of words: the count and four offsets.
    EXPECT_EQ(page.freeBytes(), 8192 - 16 - 10);
}

TEST(PageTest, EmptyValueAndIndexErrors) {
    Page page(P);
    // With an empty value the key and value offsets are equal, both 8191 here; the pair still
    // counts and is still listed.
    page.put(b("k"), {});
    ASSERT_EQ(page.size(), 1);
    EXPECT_TRUE(page.getElementAt(0).empty());
    EXPECT_EQ(messageOf([&] { page.getKeyAt(1); }), "1");
    EXPECT_THROW(page.getElementAt(1), platform::IndexOutOfBoundsException);
    auto values = page.elements();
    ASSERT_TRUE(values.hasMoreElements());
    EXPECT_TRUE(values.nextElement().empty());
    EXPECT_FALSE(values.hasMoreElements());
    EXPECT_EQ(messageOf([&] { values.nextElement(); }), "Enumerator");
}

TEST(PageTest, PutWithoutRoomFailsAndLosesTheOldPair) {
    Page page(P);
    page.put(b("k"), std::vector<uint8_t>(8000, 'v'));
    page.put(b("other"), b("1"));
    // put removes the old pair before it looks for room. Without "other" 185 bytes are free, but
    // the new pair needs 5 + 200 + 4 = 209, so it fails with the old value already gone. A caller
    // that must keep the old pair has to know beforehand that the new one fits.
    EXPECT_EQ(messageOf([&] { page.put(b("other"), std::vector<uint8_t>(200, 'w')); }),
              "Not enough room for : key=other,val=" + std::string(200, 'w'));
    EXPECT_EQ(page.indexOfValue(b("other")), -1);
}

TEST(PageTest, SplitByHashBit) {
    Page page(P);
    std::vector<std::string> keys;
    for (int i = 0; i < 40; ++i) keys.push_back("key" + std::to_string(i));
    for (const auto& k : keys) page.put(b(k), b("v" + k));
    Page other(P);
    // The second argument is a mask, not a bit number. Keys whose hash has that bit set move to
    // the other page, which starts out empty, and the rest stay.
    page.split(other, 1);
    for (const auto& k : keys) {
        const bool up = (Hash::hash(b(k)) & 1) != 0;
        EXPECT_EQ(other.indexOfValue(b(k)) >= 0, up) << k;
        EXPECT_EQ(page.indexOfValue(b(k)) >= 0, !up) << k;
    }
    EXPECT_EQ(page.size() + other.size(), 40);
    EXPECT_TRUE(page.isValid());
    EXPECT_TRUE(other.isValid());

    // A bit no hash has leaves everything here and other all zeros.
    Page small(P);
    small.put(b("a"), b("1"));  // hash 97: bit 1 clear
    Page empty(P);
    small.split(empty, 2);
    EXPECT_EQ(small.size(), 1);
    EXPECT_EQ(empty, Page(P));
}

// Writes raw words into an empty page, past the checks of put, so that a page can hold offsets put
// would not produce.
Page pageWith(std::initializer_list<std::pair<int32_t, int32_t>> words) {
    Page page(P);
    for (const auto& [index, value] : words) page.setIno(index, static_cast<int16_t>(value));
    return page;
}

// Offsets may not rise from one word to the next, and they must stay between the end of the offset
// words and the page end. A count of 4096 needs 4097 words, or 8194 bytes, more than the page has.
// With a count of 2 the words end at byte 6, so a value offset of 3 lies inside them. Equal
// offsets are fine, as they mean an empty value.
TEST(PageTest, ValidityTest) {
    struct Case {
        const char* what;
        Page page;
        bool valid;
    };
    Page written(P);
    written.put(b("k1"), b("ab"));
    written.put(b("key2"), b("wxyz"));
    const Case cases[] = {
        {"written page", written, true},
        {"count with the top bit set", pageWith({{0, -32768}}), false},
        {"count above P/2", pageWith({{0, 4098}}), false},
        {"value above its key", pageWith({{0, 2}, {1, 8190}, {2, 8191}}), false},
        {"key above the page end bound", pageWith({{0, 4}, {1, 8190}, {2, 8188}, {3, 8189}, {4, 8180}}), false},
        // Not caught by the classic test, and each one sends a read or move
        // outside the page.
        {"odd count", pageWith({{0, 1}, {1, 8190}}), false},
        {"offset words past the page end", pageWith({{0, 4096}}), false},
        {"value inside the offset area", pageWith({{0, 2}, {1, 8190}, {2, 3}}), false},
        {"negative offset", pageWith({{0, 2}, {1, 8190}, {2, -4}}), false},
        {"pair of an empty value at the free end", pageWith({{0, 2}, {1, 8190}, {2, 8190}}), true},
    };
    for (const auto& c : cases) EXPECT_EQ(c.page.isValid(), c.valid) << c.what;
}

}  // namespace

namespace {

// find works on raw page bytes and gives the value as a range from "from" up to but not including
// "to". The return value is what tells an empty value, where both are equal, from a missing key.
TEST(PageTest, InPlaceSearchAgreesWithThePage) {
    Page page(P);
    page.put(b("k1"), b("ab"));
    page.put(b("key2"), {});
    int32_t from = 0, to = 0;
    ASSERT_TRUE(Page::find(page.bytes().data(), P, b("k1"), from, to));
    EXPECT_EQ(std::string(page.bytes().begin() + from, page.bytes().begin() + to), "ab");
    ASSERT_TRUE(Page::find(page.bytes().data(), P, b("key2"), from, to));
    EXPECT_EQ(from, to);
    EXPECT_FALSE(Page::find(page.bytes().data(), P, b("k"), from, to));
    // A later pair that breaks the test makes the whole page count as empty.
    Page broken = page;
    // Word 4 is the value offset of key2, and 3 lies within the ten bytes of words. The words of
    // k1 are intact, yet k1 is no longer found.
    broken.setIno(4, 3);
    EXPECT_FALSE(broken.isValid());
    EXPECT_FALSE(Page::find(broken.bytes().data(), P, b("k1"), from, to));
}

}  // namespace
