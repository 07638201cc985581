/*
 * Checks the root hash that HashTreeDigest computes from a stream of bytes. Small trees are
 * compared with roots put together by hand, larger ones with thextest::root and with rhash. Other
 * tests show that the way the input is cut up does not matter, that digest() leaves the engine
 * ready for new input, and that a clone carries on independently.
 */
#include "thex/HashTreeDigest.h"

#include "thex/MessageDigestFactory.h"
#include "thex/TigerMessageDigest.h"

#include "ThexTestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

using thex::HashTreeDigest;

namespace {

// Uses a new engine for each call and passes the content in one update, so it is the plain
// reference case.
std::vector<uint8_t> treeDigest(std::span<const uint8_t> content) {
    HashTreeDigest d(std::make_unique<thex::TigerMessageDigest>(), 1024);
    d.update(content);
    return d.digest();
}

TEST(HashTreeDigestTest, RootsOfSmallTrees) {
    using namespace thextest;
    const std::vector<uint8_t> none;
    EXPECT_EQ(treeDigest(none), tiger(std::vector<uint8_t>{0}));

    const auto bytes = randomBytes(5 * 1024, 1);
    const std::span<const uint8_t> all(bytes);
    EXPECT_EQ(treeDigest(all.first(1)), leaf(all.first(1)));
    EXPECT_EQ(treeDigest(all.first(1024)), leaf(all.first(1024)));
    // One byte past a segment makes a second leaf of that single byte.
    EXPECT_EQ(treeDigest(all.first(1025)), parent(leaf(all.first(1024)), leaf(all.subspan(1024, 1))));

    const auto a = leaf(all.subspan(0, 1024)), b = leaf(all.subspan(1024, 1024)), c = leaf(all.subspan(2048, 1024)),
               d = leaf(all.subspan(3072, 1024)), e = leaf(all.subspan(4096, 1024));
    // An unpaired node is carried up without being hashed again: c joins at the root, and with
    // five leaves e rises two levels before it is paired.
    EXPECT_EQ(treeDigest(all.first(3072)), parent(parent(a, b), c));
    EXPECT_EQ(treeDigest(all), parent(parent(parent(a, b), parent(c, d)), e));
}

TEST(HashTreeDigestTest, PiecesOfAnySizeGiveTheSameRoot) {
    const auto bytes = thextest::randomBytes(70000, 2);
    const auto expected = thextest::root(bytes);
    std::mt19937 rng(3);
    HashTreeDigest d(std::make_unique<thex::TigerMessageDigest>(), 1024);
    for (int round = 0; round < 3; ++round) {
        size_t pos = 0;
        while (pos < bytes.size()) {
            // Pieces ending on segment boundaries, single bytes and long runs.
            size_t n;
            switch (rng() % 4) {
                // The distance to the next boundary, from 1 to 1024 and never 0, so this case
                // always moves forward.
                case 0: n = 1024 - pos % 1024; break;
                case 1: n = 1; break;
                // This case and the default can yield 0, so an empty update has to leave the state
                // as it is. Runs of up to 4999 bytes cross several segments in one call.
                case 2: n = rng() % 5000; break;
                default: n = rng() % 100; break;
            }
            n = std::min(n, bytes.size() - pos);
            // Single bytes go through either overload of update, which must share the same partial
            // segment.
            if (n == 1 && rng() % 2 == 0) {
                d.update(bytes[pos]);
            } else {
                d.update(std::span(bytes).subspan(pos, n));
            }
            pos += n;
        }
        // The engine is reusable after each digest.
        EXPECT_EQ(d.digest(), expected) << round;
    }
}

TEST(HashTreeDigestTest, CloneInTheMiddle) {
    const auto bytes = thextest::randomBytes(10000, 4);
    // Tiger refuses to clone, so the clone is shown over SHA-1.
    HashTreeDigest d(thex::MessageDigestFactory::getInstance("SHA-1"), 1024);
    // 3500 bytes are three whole segments and 428 bytes more, so the clone has to copy both the
    // finished hashes and the partly filled segment.
    d.update(std::span(bytes).first(3500));
    auto copy = d.clone();
    d.update(std::span(bytes).subspan(3500));
    // The original has already taken the rest; the copy can only match if the two share no state.
    copy->update(std::span(bytes).subspan(3500));
    const auto root = d.digest();
    EXPECT_EQ(copy->digest(), root);
    HashTreeDigest whole(thex::MessageDigestFactory::getInstance("SHA-1"), 1024);
    whole.update(bytes);
    EXPECT_EQ(whole.digest(), root);

    HashTreeDigest tiger(std::make_unique<thex::TigerMessageDigest>(), 1024);
    EXPECT_THROW(tiger.clone(), thex::CloneNotSupportedException);
}

TEST(HashTreeDigestTest, RefusesMisuse) {
    // Tiger digests have 24 bytes, and a segment must be at least as long: 23 is refused, 24 is
    // the smallest accepted.
    EXPECT_THROW(HashTreeDigest(std::make_unique<thex::TigerMessageDigest>(), 23), platform::IllegalArgumentException);
    EXPECT_NO_THROW(HashTreeDigest(std::make_unique<thex::TigerMessageDigest>(), 24));
    HashTreeDigest d(std::make_unique<thex::TigerMessageDigest>(), 1024);
    d.update(1);
    try {
        // The single byte above is still pending, and ready-made hashes may only be added to an
        // empty engine.
        d.addHash(0, std::vector<uint8_t>(24));
        ADD_FAILURE() << "no failure";
    } catch (const platform::IllegalStateException& e) {
        EXPECT_EQ(e.getMessage(), " Digest must be empty before calling addHash");
    }
}

TEST(HashTreeDigestTest, AgreesWithRhashAroundEveryBoundary) {
    testsupport::TempDir dir;
    std::vector<size_t> sizes = {0, 1, 1023, 1024, 1025, 2047, 2048, 2049, 3071, 3072, 3073};
    // For 4 to 256 leaves, takes one byte less, the exact size, one byte more, and an extra full
    // leaf plus 513 bytes. For k = 2 that is 4095, 4096, 4097 and 5633.
    for (size_t k = 2; k <= 8; ++k) {
        const size_t leaves = size_t{1} << k;
        for (size_t s : {leaves * 1024 - 1, leaves * 1024, leaves * 1024 + 1, (leaves + 1) * 1024 + 513}) {
            sizes.push_back(s);
        }
    }
    std::mt19937 rng(5);
    for (int i = 0; i < 8; ++i) sizes.push_back(rng() % 600000);
    for (size_t size : sizes) {
        const auto bytes = thextest::randomBytes(size, static_cast<uint32_t>(size));
        const auto root = treeDigest(bytes);
        EXPECT_EQ(root, thextest::root(bytes)) << size;
        EXPECT_EQ(thextest::hex(root), thextest::rhashTth(dir, bytes)) << size;
    }
}

}  // namespace
