/*
 * Pins the edge cases of the integer logarithm and power helpers and of the widening of inclusive
 * byte ranges to span boundaries. The range test runs a table of accepted inputs first and then
 * matches the exact message of each refused one.
 */
#include "thex/ThexUtil.h"

#include "platform/Exception.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using thex::ThexUtil;
using util::Range;

namespace {

TEST(ThexUtilTest, Log2AndPow2) {
    EXPECT_EQ(ThexUtil::log2(0), 0);
    EXPECT_EQ(ThexUtil::log2(-5), 0);
    EXPECT_EQ(ThexUtil::log2(1), 0);
    EXPECT_EQ(ThexUtil::log2(2), 1);
    EXPECT_EQ(ThexUtil::log2(3), 1);
    EXPECT_EQ(ThexUtil::log2(1023), 9);
    EXPECT_EQ(ThexUtil::log2(1024), 10);
    EXPECT_EQ(ThexUtil::log2(int64_t{1} << 43), 43);
    EXPECT_EQ(ThexUtil::log2((int64_t{1} << 43) + 1), 43);
    EXPECT_EQ(ThexUtil::log2(int64_t{1} << 50), 50);
    // The exact floor would be 62, but INT64_MAX converted to a double rounds up to 2^63, whose
    // logarithm is 63.
    EXPECT_EQ(ThexUtil::log2(INT64_MAX), 63);
    EXPECT_EQ(ThexUtil::pow2(0), 1);
    EXPECT_EQ(ThexUtil::pow2(43), int64_t{1} << 43);
    EXPECT_EQ(ThexUtil::pow2(50), int64_t{1} << 50);
    EXPECT_EQ(ThexUtil::pow2(62), int64_t{1} << 62);
    // Beyond what 64 bits hold: saturated, never undefined.
    EXPECT_EQ(ThexUtil::pow2(63), INT64_MAX);
    EXPECT_EQ(ThexUtil::pow2(1000), INT64_MAX);
    EXPECT_EQ(ThexUtil::pow2(-1), 0);
}

TEST(ThexUtilTest, AlignRange) {
    struct Case {
        Range in;
        int64_t span;
        int64_t limit;
        Range out;
    };
    // With span 1024 the start rounds down and the end up to the last byte of its span, so
    // 1000-1500 becomes 0-2047. A limit caps the end: 5000 lies in 4096-5119, cut to 4999. A limit
    // of -1 means none. In the last row the end must reach INT64_MAX without overflowing.
    const Case cases[] = {
        {Range(1000, 1500), 1024, 4999, Range(0, 2047)},
        {Range(5000, 5000), 1024, 4999, Range(4096, 4999)},
        {Range(2048, 2048), 1024, -1, Range(2048, 3071)},
        {Range(1024, 2047), 1024, -1, Range(1024, 2047)},
        {Range(0, INT64_MAX - 1), 1024, -1, Range(0, INT64_MAX)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ThexUtil::alignRange(c.in, c.span, c.limit), c.out) << c.in.toString();
    }
    auto failure = [](const Range& r, int64_t span, int64_t limit) -> std::string {
        try {
            ThexUtil::alignRange(r, span, limit);
        } catch (const platform::IllegalArgumentException& e) {
            return e.getMessage();
        }
        // Returned when nothing was thrown, so a missing exception shows up as a message mismatch.
        return "(no failure)";
    };
    // 6000 aligns down to 5120, which already lies past the limit of 4999.
    EXPECT_EQ(failure(Range(6000, 6000), 1024, 4999), "min cannot be greater than max");
    EXPECT_EQ(failure(Range(0, true), 1024, -1), "Infinite ranges are not supported");
    EXPECT_EQ(failure(Range(true, 5), 1024, -1), "Negative ranges are not supported");
    EXPECT_EQ(failure(Range(-5, 5), 1024, -1), "Negative ranges are not supported");
    EXPECT_EQ(failure(Range(0, 5), 0, -1), "Span must be positive");
}

}  // namespace
