/*
 * Checks the digests by feeding them known messages and comparing the hexadecimal results with
 * published values and with the rhash tool. A digest gathers bytes through its updates, and taking
 * the result puts it back to its starting state, so one object serves several messages in turn.
 * The factory turns a name into such an object, and the constant tables supply the names,
 * addresses and mode texts used around it.
 */
#include "thex/MessageDigestFactory.h"
#include "thex/ThexConstants.h"
#include "thex/TigerMessageDigest.h"

#include "ThexTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using thex::MessageDigestFactory;

namespace {

// Leaves the digest reset, so callers may use the same object again. Bytes fed before the call
// count as the start of the message, which the clone test relies on.
std::string digestHex(thex::MessageDigest& d, const std::string& text) {
    d.update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    return thextest::hex(d.digest());
}

TEST(MessageDigestTest, TigerGivesTheStandardBytes) {
    thex::TigerMessageDigest tiger;
    EXPECT_EQ(tiger.getAlgorithm(), "Tiger");
    EXPECT_EQ(tiger.getDigestLength(), 24);
    EXPECT_EQ(digestHex(tiger, ""), "3293ac630c13f0245f92bbb1766e16167a4e58492dde73f3");
    EXPECT_EQ(digestHex(tiger, "abc"), "2aab1484e8c158f2bfb8c5ff41b57a525129131c957b5f93");
    // The digest resets: the same message gives the same bytes again, also
    // fed byte by byte and written into a buffer.
    for (char c : std::string("abc")) tiger.update(static_cast<uint8_t>(c));
    // The buffer is larger than the digest and filled with 0xee. Written from offset 3, the 24
    // bytes take positions 3 to 26, so positions 2 and 27 must keep the filler.
    std::vector<uint8_t> out(30, 0xee);
    EXPECT_EQ(tiger.engineDigest(out.data(), 3, 0), 24);
    EXPECT_EQ(thextest::hex(std::span(out).subspan(3, 24)), "2aab1484e8c158f2bfb8c5ff41b57a525129131c957b5f93");
    EXPECT_EQ(out[2], 0xee);
    EXPECT_EQ(out[27], 0xee);
    EXPECT_THROW(tiger.clone(), thex::CloneNotSupportedException);
}

TEST(MessageDigestTest, TigerLeafMatchesRhash) {
    // The tree hash of the empty file is the leaf of one empty segment,
    // Tiger(0x00), which tells the byte order rhash uses.
    testsupport::TempDir dir;
    thex::TigerMessageDigest tiger;
    tiger.update(0);
    EXPECT_EQ(thextest::hex(tiger.digest()), thextest::rhashTth(dir, {}));
}

TEST(MessageDigestTest, FactoryByName) {
    struct Case {
        std::string name;
        int32_t length;
        std::string abc;
    };
    // Names are matched without regard to case, and SHA-1 also answers to two shorter spellings.
    // The digest of "abc" shows that each name leads to the right algorithm and not merely to one
    // of the right length.
    const Case cases[] = {
        {"TIGER", 24, "2aab1484e8c158f2bfb8c5ff41b57a525129131c957b5f93"},
        {"tiger", 24, "2aab1484e8c158f2bfb8c5ff41b57a525129131c957b5f93"},
        {"MD5", 16, "900150983cd24fb0d6963f7d28e17f72"},
        {"md5", 16, "900150983cd24fb0d6963f7d28e17f72"},
        {"SHA-1", 20, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"SHA", 20, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"sha1", 20, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    };
    for (const Case& c : cases) {
        auto d = MessageDigestFactory::getInstance(c.name);
        EXPECT_EQ(d->getDigestLength(), c.length) << c.name;
        EXPECT_EQ(digestHex(*d, "abc"), c.abc) << c.name;
    }
    for (const char* name : thex::ThexConstants::ALGORITHMS) EXPECT_NO_THROW(MessageDigestFactory::getInstance(name));
    try {
        MessageDigestFactory::getInstance("WHIRLPOOL");
        ADD_FAILURE() << "no failure";
    } catch (const thex::NoSuchAlgorithmException& e) {
        EXPECT_EQ(e.getMessage(), "WHIRLPOOL not found");
    }
    // A library digest clones with its state.
    auto sha = MessageDigestFactory::getInstance("SHA-1");
    sha->update('a');
    // The copy is taken after the first letter. Both objects then receive "bc" separately, and
    // each must give the digest of "abc", so neither may disturb the other's state.
    auto copy = sha->clone();
    EXPECT_EQ(digestHex(*sha, "bc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(digestHex(*copy, "bc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(MessageDigestTest, ConstantTables) {
    using thex::ThexConstants;
    EXPECT_EQ(ThexConstants::getAlgorithmForUri("http://www.w3.org/2000/09/xmldsig#SHA1"), "SHA-1");
    EXPECT_EQ(ThexConstants::getAlgorithmForUri("http://open-content.net/spec/digest/tiger"), "TIGER");
    // An unknown address gives no value, whereas an unknown mode number still gives a printable
    // text.
    EXPECT_EQ(ThexConstants::getAlgorithmForUri("urn:nothing"), std::nullopt);
    EXPECT_STREQ(ThexConstants::getModeString(2), "read/write");
    EXPECT_STREQ(ThexConstants::getModeString(7), "unknown");
    EXPECT_EQ(ThexConstants::INITIAL_RANGES.toString(), "0-1023");
}

}  // namespace
