// The whole-file hash verifier: which header names the hash, a match, a
// mismatch that has the file fetched again, and the bound on re-fetches.

#include "kelvrautil/FullFileHashVerifier.h"

#include "VerifierTestSupport.h"
#include "kelvrautil/ContentHashUrn.h"
#include "kelvrautil/TreeHashUrn.h"
#include "net/EndToEndHeaders.h"
#include "thex/HashTreeDigest.h"
#include "thex/MessageDigestFactory.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

using kelvrautil::FullFileHashVerifier;
using util::Range;
using util::RangeSet;

namespace {

// Both values are Base64 text, the form in which Content-MD5 carries a digest.
const char* const MD5_OF_NOTHING = "1B2M2Y8AsgTpgAmY7PhCfg==";
const char* const MD5_OF_A = "DMF1ucDxtqgxw5niaXcmYQ==";

// The standard fixes the output of mt19937 for a given seed, so the same seed gives the same
// content on every platform, and different seeds stand for different files.
std::vector<uint8_t> bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> out(n);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

// The high half of each byte comes first and zeros are kept, so 0x0A gives "0a".
std::string hex(const std::vector<uint8_t>& h) {
    static const char* const HEX = "0123456789abcdef";
    std::string s;
    for (uint8_t b : h) {
        s += HEX[b >> 4];
        s += HEX[b & 15];
    }
    return s;
}

std::vector<uint8_t> digestOf(const std::string& name, const std::vector<uint8_t>& content) {
    auto md = thex::MessageDigestFactory::getInstance(name);
    md->update(content);
    return md->digest();
}

// The 1024-byte segments have to agree with the size written into the URNs below, since another
// segment size gives another root for the same content.
std::vector<uint8_t> treeRootOf(const std::vector<uint8_t>& content) {
    thex::HashTreeDigest md(thex::MessageDigestFactory::getInstance("TIGER"), 1024);
    md.update(content);
    return md.digest();
}

// Lines are added one by one in the given order, so a name may be repeated; the cases below depend
// on that.
net::EndToEndHeaders headers(std::vector<std::pair<std::string, std::string>> lines) {
    net::EndToEndHeaders h(200, std::string("OK"), std::string("GET"));
    for (auto& [name, value] : lines) h.addHeader(name, value);
    return h;
}

// Gives the verifier what it works with; each test calls it before startVerification. Ranges
// include both ends, so 100 bytes become 0-99. An empty file has no such range, and 0-0 stands in
// as its goal.
void configure(FullFileHashVerifier& v, verifiertest::Rig& r, int64_t size) {
    v.setDispatch(r.dispatch);
    v.setEventSource(r.source);
    v.setRepairRaf(r.raf);
    v.setGoal(size > 0 ? RangeSet(Range(int64_t{0}, size - 1)) : RangeSet(Range(int64_t{0}, int64_t{0})));
    v.setPrivilegedReaderKey(r.key);
}

TEST(FullFileHashVerifierTest, TheHeadersChooseTheHash) {
    const std::vector<uint8_t> content = bytes(5000, 1);
    const std::string tree = kelvrautil::TreeHashUrn("TIGER", 1024, treeRootOf(content)).toString();
    const std::string sha1 = kelvrautil::ContentHashUrn("sha1", digestOf("sha1", content)).toString();
    // Tiger's 24 bytes do not fit in 16-byte segments: skipped, next value.
    const std::string tree16 = kelvrautil::TreeHashUrn("TIGER", 16, treeRootOf(content)).toString();
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> lines;
        int64_t size;
        std::string hash;  // empty: no verifier
    };
    // Shows the order of preference: a usable tree hash wins even when listed after a content
    // hash, and among several Content-MD5 lines the last one counts. Without a known size, or
    // without a readable hash, no verifier is made.
    const std::vector<Case> cases = {
        {"tree before content", {{"X-Content-URN", sha1}, {"X-Content-URN", tree}}, 5000, hex(treeRootOf(content))},
        {"bad segment size falls back", {{"X-Content-URN", tree16}, {"X-Content-URN", sha1}}, 5000,
         hex(digestOf("sha1", content))},
        {"last Content-MD5", {{"Content-MD5", MD5_OF_A}, {"Content-MD5", MD5_OF_NOTHING}}, 5000,
         "d41d8cd98f00b204e9800998ecf8427e"},
        {"unknown size", {{"X-Content-URN", tree}}, -1, ""},
        {"no hash", {{"X-Content-URN", "urn:nothing"}}, 5000, ""},
    };
    for (const Case& c : cases) {
        auto v = FullFileHashVerifier::createContentVerifier(headers(c.lines), c.size);
        if (c.hash.empty()) {
            EXPECT_FALSE(v) << c.name;
        } else {
            ASSERT_TRUE(v) << c.name;
            EXPECT_EQ(v->toString(), "FullFileHashVerifier( " + c.hash + " )") << c.name;
        }
    }
    // The prefix up to the hash is 22 characters, so 26 take in the first two bytes, 0x0A and
    // 0xFF, with the leading zero kept.
    EXPECT_EQ(FullFileHashVerifier(thex::MessageDigestFactory::getInstance("md5"), 0,
                                   std::vector<uint8_t>{0x0A, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})
                  .toString()
                  .substr(0, 26),
              "FullFileHashVerifier( 0aff");
    // A negative size is refused even though the hash has the right 16 bytes for MD5.
    EXPECT_THROW(FullFileHashVerifier(thex::MessageDigestFactory::getInstance("md5"), -1, std::vector<uint8_t>(16)),
                 platform::IllegalArgumentException);
    // Here the size is valid, and the two-byte hash is what does not fit MD5.
    EXPECT_THROW(FullFileHashVerifier(thex::MessageDigestFactory::getInstance("md5"), 0, std::vector<uint8_t>(2)),
                 platform::IllegalArgumentException);
}

TEST(FullFileHashVerifierTest, AMatchingFileIsVerifiedWholeAndCompletes) {
    const std::vector<uint8_t> content = bytes(100000, 2);
    verifiertest::Rig r(100000);
    auto v = FullFileHashVerifier::createContentVerifier(
        headers({{"X-Content-URN", kelvrautil::TreeHashUrn("TIGER", 1024, treeRootOf(content)).toString()}}), 100000);
    ASSERT_TRUE(v);
    configure(*v, r, 100000);
    // Started before anything is written, so the verifier has to wait for data instead of reading
    // a file that is already complete.
    v->startVerification();
    // Its reads wait for the bytes.
    r.write(0, std::vector<uint8_t>(content.begin(), content.begin() + 50000), "http://127.0.0.1:1/f");
    // The halves come from different addresses, yet the expected verdict is one range over the
    // whole file, 0-99999.
    r.write(50000, std::vector<uint8_t>(content.begin() + 50000, content.end()), "http://127.0.0.2:1/f");
    ASSERT_TRUE(r.verdicts->waitFor(2));
    EXPECT_EQ(r.verdicts->all(), (std::vector<std::string>{"bytesVerified 0-99999", "verificationCompleted"}));
    // The hash was right the first time, so the file was read through once.
    EXPECT_EQ(v->getPasses(), 1);
}

TEST(FullFileHashVerifierTest, AWrongHashStopsAfterItsBoundedRefetches) {
    const std::vector<uint8_t> content = bytes(100, 3);
    verifiertest::Rig r(100);
    // The expected digest belongs to content from seed 4 while the file holds seed 3, so no pass
    // can match.
    auto v = std::make_shared<FullFileHashVerifier>(thex::MessageDigestFactory::getInstance("sha1"), 100,
                                                    digestOf("sha1", bytes(100, 4)));
    // Two re-fetches allow three passes in all, the first one and one after each re-fetch.
    v->setMaxRefetches(2);
    configure(*v, r, 100);
    r.write(0, content, "http://127.0.0.2:1/f");
    v->startVerification();
    // Each turn waits for the next corruption report, then plays the part of the download by
    // writing the same wrong bytes again, which starts another mismatch.
    for (size_t n = 1; n <= 2; ++n) {
        ASSERT_TRUE(r.verdicts->waitFor(n));
        // Un-written before the report: the download can fetch it again.
        EXPECT_FALSE(r.raf->isCommitted(Range(int64_t{0}, int64_t{99})));
        r.write(0, content, "http://127.0.0.3:1/f");
    }
    // The third mismatch has no re-fetch left, so the verdict is a final failure instead of
    // another bytesCorrupted.
    ASSERT_TRUE(r.verdicts->waitFor(3));
    EXPECT_EQ(r.verdicts->all(),
              (std::vector<std::string>{"bytesCorrupted 0-99", "bytesCorrupted 0-99", "verificationFailed"}));
    EXPECT_EQ(v->getPasses(), 3);
    // The last copy stays for the engine's failure handling.
    EXPECT_TRUE(r.raf->isCommitted(Range(int64_t{0}, int64_t{99})));
}

// With size 0 no write is needed before a verdict, and there is just one: no bytesVerified comes
// first, as there are no bytes to report.
TEST(FullFileHashVerifierTest, AnEmptyFileMatchesOnlyTheDigestOfNothing) {
    for (const char* md5 : {MD5_OF_NOTHING, MD5_OF_A}) {
        verifiertest::Rig r(0);
        auto v = FullFileHashVerifier::createContentVerifier(headers({{"Content-MD5", md5}}), 0);
        ASSERT_TRUE(v);
        configure(*v, r, 0);
        v->startVerification();
        ASSERT_TRUE(r.verdicts->waitFor(1));
        // Wrapping md5 in a string compares the text; comparing the two char pointers would
        // compare addresses.
        EXPECT_EQ(r.verdicts->all(), (std::vector<std::string>{std::string(md5) == MD5_OF_NOTHING
                                                                   ? "verificationCompleted"
                                                                   : "verificationFailed"}));
    }
}

}  // namespace
