/*
 * Checks the geometry HashTreeParameters derives from file size, segment size, digest size and an
 * optional depth limit: nodes per level, level offsets and the span of each level. Level 0 is the
 * top and the last level holds the leaves; nodes are numbered from the top down. Further tests
 * cover the messages for refused arguments, the limits of the number range, and how levels of
 * trees of different depth are matched by the bytes they span.
 */
#include "thex/HashTreeParameters.h"

#include "platform/Exception.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using thex::HashTreeParameters;

namespace {

std::vector<int64_t> counts(const HashTreeParameters& p) {
    std::vector<int64_t> c;
    for (int32_t l = 0; l < p.getTreeDepth(); ++l) c.push_back(p.getHashCount(l));
    return c;
}

std::vector<int64_t> finishes(const HashTreeParameters& p) {
    std::vector<int64_t> f;
    for (int32_t l = 0; l < p.getTreeDepth(); ++l) f.push_back(p.getFinishIndex(l));
    return f;
}

// Returns the message so that a test can compare its exact text. Only IllegalArgumentException is
// caught; any other exception leaves the helper and fails the test.
template <typename F>
std::string argumentFailure(F&& action) {
    try {
        action();
    } catch (const platform::IllegalArgumentException& e) {
        return e.getMessage();
    }
    return "(no failure)";
}

TEST(HashTreeParametersTest, GeometryOfSmallFiles) {
    struct Case {
        int64_t fileSize;
        int32_t depthLimit;
        int32_t depth;
        std::vector<int64_t> counts;
        std::vector<int64_t> offsets;
        int64_t nodes;
        std::vector<int64_t> finishes;
    };
    // Leaf counts that are a power of two get one level more than halving needs: 4 leaves give 1,
    // 1, 2, 4, while 5 leaves give 1, 2, 3, 5. A limit of -1 means none. A limit of 3 cuts levels
    // off at the top, and the offsets then start again from 0.
    const Case cases[] = {
        {0, -1, 2, {1, 1}, {0, 1}, 2, {1, 1}},
        {1, -1, 2, {1, 1}, {0, 1}, 2, {1, 1}},
        {1024, -1, 2, {1, 1}, {0, 1}, 2, {1, 1}},
        {1025, -1, 3, {1, 1, 2}, {0, 1, 2}, 4, {2, 2, 2}},
        {4096, -1, 4, {1, 1, 2, 4}, {0, 1, 2, 4}, 8, {4, 4, 4, 6}},
        {5000, -1, 4, {1, 2, 3, 5}, {0, 1, 3, 6}, 11, {6, 6, 10, 10}},
        {5000, 3, 3, {2, 3, 5}, {0, 2, 5}, 10, {5, 9, 9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.fileSize) + " limit " + std::to_string(c.depthLimit));
        const HashTreeParameters p(c.fileSize, 1024, 24, c.depthLimit);
        EXPECT_EQ(p.getTreeDepth(), c.depth);
        EXPECT_EQ(counts(p), c.counts);
        EXPECT_EQ(p.getLevelOffsets(), c.offsets);
        EXPECT_EQ(p.getHashCount(), c.nodes);
        EXPECT_EQ(finishes(p), c.finishes);
    }
}

TEST(HashTreeParametersTest, NodesPositionsAndEquality) {
    const HashTreeParameters p(5000, 1024, 24);
    // Node 7: level 3, level index 1, byte 168 of the 264-byte serialised tree.
    EXPECT_EQ(p.getHashIndex(3, 1), 7);
    EXPECT_EQ(p.getHashCount() * p.getDigestSize(), 264);
    EXPECT_EQ(p.getHashIndex(3, 1) * 24, 168);
    EXPECT_EQ(p.getSegmentSize(1), 4096);
    // A level 1 node spans 4 leaves, so node 1 of that level begins at leaf 1 * 4 = 4.
    EXPECT_EQ(p.getMaxLevelLevelIndex(1, 1), 4);
    // Level 2 spans 2048 bytes and the division rounds up: 4096 gives 2, and one byte more gives
    // 3.
    EXPECT_EQ(p.getLevelIndex(2, 4096), 2);
    EXPECT_EQ(p.getLevelIndex(2, 4097), 3);

    // The depth limit counts neither for equality nor for the hash code; only the three sizes do.
    const HashTreeParameters limited(5000, 1024, 24, 3);
    EXPECT_EQ(p, limited);
    EXPECT_EQ(p.hashCode(), limited.hashCode());
    EXPECT_NE(p, HashTreeParameters(5001, 1024, 24));
    EXPECT_NE(p, HashTreeParameters(5000, 2048, 24));
    EXPECT_NE(p, HashTreeParameters(5000, 1024, 20));
    EXPECT_EQ(p.toString(), "segmentSize=1024:digestSize=24:fileSize=5000");
    EXPECT_EQ(p.hashCode(), 24 ^ 5000 ^ 1024);

    // 1000000 / 1024 rounds up to 977 leaves. Halving with rounding up gives 11 levels with 1958
    // nodes in total, so the leaves start at 1958 - 977 = 981.
    const HashTreeParameters mb(1000000, 1024, 24);
    EXPECT_EQ(mb.getSegmentCount(), 977);
    EXPECT_EQ(mb.getTreeDepth(), 11);
    EXPECT_EQ(mb.getHashCount(), 1958);
    EXPECT_EQ(mb.getLevelOffsets().back(), 981);
    // 65536 is 1024 doubled six times, so the level is six above the leaves: 10 - 6 = 4.
    EXPECT_EQ(mb.getLevelForSegmentSize(65536), 4);
    // Sizes beyond the tree are clamped: a huge one gives level 1, not the root, and 0 gives the
    // leaf level.
    EXPECT_EQ(mb.getLevelForSegmentSize(int64_t{1} << 40), 1);
    EXPECT_EQ(mb.getLevelForSegmentSize(0), 10);
}

TEST(HashTreeParametersTest, LevelsOutsideTheTreeAreRefused) {
    const HashTreeParameters p(5000, 1024, 24);
    EXPECT_EQ(argumentFailure([&] { p.getHashCount(4); }), "Level 4 does not exist");
    EXPECT_EQ(argumentFailure([&] { p.getHashCount(-1); }), "Level -1 does not exist");
    EXPECT_EQ(argumentFailure([&] { p.getSegmentSize(9); }), "Level 9 does not exist");
    EXPECT_EQ(argumentFailure([&] { p.getFinishIndex(4); }), "Level 4 does not exist");
    EXPECT_EQ(argumentFailure([&] { p.getHashIndex(4, 0); }), "Level 4 does not exist");
}

TEST(HashTreeParametersTest, AbsurdParametersAreRefused) {
    struct Case {
        int64_t fileSize;
        int64_t segmentSize;
        int32_t digestSize;
        int32_t depth;
        std::string message;
    };
    // The segment count is rounded up and may not exceed INT32_MAX. For INT64_MAX bytes that is
    // 2^53 segments, and adding 1023 before dividing would already overflow.
    const Case cases[] = {
        {5000, 0, 24, -1, "Segment size must be positive: 0"},
        {5000, -1024, 24, -1, "Segment size must be positive: -1024"},
        {5000, 1024, 0, -1, "Digest size must be positive: 0"},
        {5000, 1024, -24, -1, "Digest size must be positive: -24"},
        {-1, 1024, 24, -1, "File size must not be negative: -1"},
        {5000, 1024, 24, 0, "Invalid tree depth: 0"},
        {5000, 1024, 24, -2, "Invalid tree depth: -2"},
        {INT64_MAX, 1024, 24, -1, "Too many segments: 9007199254740992"},
        {int64_t{INT32_MAX} + 1, 1, 24, -1, "Too many segments: 2147483648"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(argumentFailure([&] { HashTreeParameters(c.fileSize, c.segmentSize, c.digestSize, c.depth); }),
                  c.message);
    }
    // The largest accepted tree still has sane numbers.
    const HashTreeParameters big(int64_t{INT32_MAX}, 1, 24);
    EXPECT_EQ(big.getSegmentCount(), INT32_MAX);
    // 2^31 - 1 leaves need 31 halvings to reach one node, which makes 32 levels.
    EXPECT_EQ(big.getTreeDepth(), 32);
    EXPECT_EQ(big.getHashCount(0), 1);
    // Two segments of 2^62 - 1 bytes leave one byte over, hence three. The root would span four
    // segments, more than int64_t can hold, so its size is capped at INT64_MAX.
    const HashTreeParameters huge(INT64_MAX, INT64_MAX / 2, 24);
    EXPECT_EQ(huge.getSegmentCount(), 3);
    EXPECT_EQ(huge.getSegmentSize(0), INT64_MAX);
}

TEST(HashTreeParametersTest, LevelsPairBySpan) {
    // A 64-leaf file: the calculated tree has 8 levels, a standard serialised
    // tree 7, whose root spans the 64 KiB of the calculated level 1.
    const HashTreeParameters calculated(65536, 1024, 24);
    const HashTreeParameters received(65536, 1024, 24, 7);
    ASSERT_EQ(calculated.getTreeDepth(), 8);
    ASSERT_EQ(received.getTreeDepth(), 7);
    const int32_t kept = calculated.getLevelForSegmentSize(65536);
    EXPECT_EQ(kept, 1);
    // Levels are matched by their distance from the leaves, so the difference in depth is added: 1
    // + 7 - 8 = 0, and the other way 0 + 8 - 7 = 1.
    EXPECT_EQ(calculated.getPairedLevel(kept, received), 0);
    EXPECT_EQ(received.getSegmentSize(0), calculated.getSegmentSize(kept));
    EXPECT_EQ(received.getPairedLevel(0, calculated), kept);
    // The top calculated level has no partner in the shorter tree: 0 + 7 - 8 = -1.
    EXPECT_EQ(argumentFailure([&] { calculated.getPairedLevel(0, received); }), "Level -1 does not exist");

    // Power-of-two and other leaf counts, full and shortened documents: the
    // paired levels always span the same bytes.
    for (int64_t fileSize : {int64_t{1} << 20, (int64_t{1} << 20) + 1, int64_t{3} << 20, int64_t{1} << 16,
                             int64_t{1} << 17, int64_t{100000}}) {
        const HashTreeParameters calc(fileSize, 1024, 24);
        const int32_t level = calc.getLevelForSegmentSize(65536);
        // A power of two has a single bit set, so n & (n - 1) is 0. Just these trees have the
        // extra top level that the standard depth leaves out.
        const bool powerOfTwo = (calc.getSegmentCount() & (calc.getSegmentCount() - 1)) == 0;
        const int32_t standardDepth = calc.getTreeDepth() - (powerOfTwo ? 1 : 0);
        // Stops at the depth where the paired level is the root of the received tree. For 1 MiB
        // the calculated depth is 12 and the level 5, so depths 11 down to 7 are tried.
        for (int32_t depth = standardDepth; depth >= calc.getTreeDepth() - level; --depth) {
            const HashTreeParameters rec(fileSize, 1024, 24, depth);
            const int32_t paired = calc.getPairedLevel(level, rec);
            EXPECT_EQ(rec.getSegmentSize(paired), 65536) << fileSize << " depth " << depth;
            // Equal counts as well as equal spans mean that a level index names the same bytes in
            // both trees.
            EXPECT_EQ(rec.getHashCount(paired), calc.getHashCount(level)) << fileSize << " depth " << depth;
        }
        // The same depth: the same level.
        EXPECT_EQ(calc.getPairedLevel(level, HashTreeParameters(fileSize, 1024, 24)), level);
    }
    // With different segment sizes, distance from the leaves no longer stands for the same span,
    // so such trees are refused.
    EXPECT_EQ(argumentFailure([&] { calculated.getPairedLevel(1, HashTreeParameters(65536, 2048, 24)); }),
              "Trees of segment sizes 1024 and 2048 do not pair");
}

}  // namespace
