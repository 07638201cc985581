/*
 * Checks a view of part of a byte vector: which offsets and lengths its constructor accepts, how
 * two views compare, and how one is printed.
 */
#include "util/Buffer.h"

#include "platform/Exception.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using util::Buffer;

TEST(BufferTest, BoundsAreCheckedOnce) {
    std::vector<uint8_t> b(10);
    struct Case {
        int32_t off, len;
        bool ok;
    };
    // An empty range at the very end is allowed, since 10 + 0 is still 10, while 3 + 8 = 11 goes
    // past it. The sum of the INT32_MAX pair does not fit in 32 bits, and it must be refused all
    // the same.
    const Case cases[] = {
        {0, 10, true}, {10, 0, true}, {3, 7, true}, {3, 8, false}, {-1, 2, false}, {2, -1, false},
        {INT32_MAX, INT32_MAX, false},
    };
    for (const auto& c : cases) {
        if (c.ok) {
            EXPECT_NO_THROW(Buffer(b, c.off, c.len));
            continue;
        }
        try {
            Buffer buf(b, c.off, c.len);
            ADD_FAILURE() << c.off << "," << c.len;
        } catch (const platform::IndexOutOfBoundsException& e) {
            EXPECT_EQ(std::string(e.what()),
                      "b.length=10,off=" + std::to_string(c.off) + ",len=" + std::to_string(c.len));
        }
    }
    Buffer whole(b);
    EXPECT_EQ(whole.getOff(), 0);
    EXPECT_EQ(whole.getLen(), 10);
}

TEST(BufferTest, EqualityComparesCoveredBytesOnly) {
    std::vector<uint8_t> a{9, 1, 2, 3};
    std::vector<uint8_t> b{1, 2, 3, 7, 7};
    EXPECT_EQ(Buffer(a, 1, 3), Buffer(b, 0, 3));
    EXPECT_NE(Buffer(a, 1, 3), Buffer(b, 0, 4));
    EXPECT_NE(Buffer(a, 0, 3), Buffer(b, 0, 3));
    // Two empty ranges are equal whatever their offsets and vectors.
    EXPECT_EQ(Buffer(a, 4, 0), Buffer(b, 2, 0));
}

TEST(BufferTest, TextListsIndexAndSignedByte) {
    std::vector<uint8_t> a{0, 0xFF, 5, 128};
    // Indices count from the start of the vector, not of the view, and bytes print as signed: 0xFF
    // as -1, 128 as -128.
    EXPECT_EQ(Buffer(a, 1, 3).toString(), "Buffer{length: 3; offset: 1; 1: -1, 2: 5, 3: -128}");
    EXPECT_EQ(Buffer(a, 2, 0).toString(), "Buffer{length: 0; offset: 2; }");
}
