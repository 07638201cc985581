/*
 * Checks how a position becomes a tree level, an index within that level and a node index, for
 * 5000 bytes in 1024-byte segments with 24-byte digests. One translator takes content offsets, the
 * other byte offsets in the serialised tree; with both, setPos comes first and the getters answer
 * for that position.
 */
#include "thex/ReadOnlyHashIndexTranslator.h"
#include "thex/ReadWriteHashIndexTranslator.h"

#include <gtest/gtest.h>

using thex::HashTreeParameters;

namespace {

TEST(HashIndexTranslatorTest, ContentPositionsOfACalculatedTree) {
    const HashTreeParameters p(5000, 1024, 24);
    thex::ReadWriteHashIndexTranslator t(p);
    // Offset 3072 is leaf 3, and level 3 starts at node 6: 6 + 3 = 9.
    t.setPos(3072);
    EXPECT_EQ(t.getLevel(), 3);
    EXPECT_EQ(t.getLevelIndex(), 3);
    EXPECT_EQ(t.getHashIndex(), 9);
    EXPECT_EQ(t.hashIndexToPos(9), 3072);
    EXPECT_EQ(t.hashIndexToPos(1), 0);
    EXPECT_EQ(t.hashIndexToPos(2), 4096);
    EXPECT_EQ(t.hashIndexToPos(5), 4096);
    EXPECT_EQ(t.hashIndexToLevel(0), 0);
    EXPECT_EQ(t.hashIndexToLevel(2), 1);
    EXPECT_EQ(t.hashIndexToLevel(5), 2);
    EXPECT_EQ(t.hashIndexToLevel(10), 3);
    EXPECT_EQ(t.hashIndexToLevel(99), 3);
}

TEST(HashIndexTranslatorTest, BytePositionsOfASerialisedTree) {
    const HashTreeParameters p(5000, 1024, 24);
    thex::ReadOnlyHashIndexTranslator t(p, 24);
    struct Case {
        int64_t pos;
        int32_t level;
        int64_t levelIndex;
        int64_t hashIndex;
    };
    // A node takes 24 bytes, so 263 / 24 gives node 10, whose last byte this is.
    const Case cases[] = {{0, 0, 0, 0}, {23, 0, 0, 0}, {24, 1, 0, 1}, {168, 3, 1, 7}, {263, 3, 4, 10}};
    for (const Case& c : cases) {
        t.setPos(c.pos);
        EXPECT_EQ(t.getLevel(), c.level) << c.pos;
        EXPECT_EQ(t.getLevelIndex(), c.levelIndex) << c.pos;
        EXPECT_EQ(t.getHashIndex(), c.hashIndex) << c.pos;
    }
    EXPECT_EQ(t.hashIndexToPos(7), 168);
}

}  // namespace
