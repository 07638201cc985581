/*
 * Pins down the observable contract of util::Range, an interval of int64_t values with both ends
 * included, either of which may be flagged as unbounded. Most tests walk a table of cases, so a
 * new rule usually means a new row. The refusal tests compare whole exception messages, which
 * makes the wording part of what callers may rely on. Text and parsing are checked against the
 * same rows, so toString() and parse() have to change together.
 */
#include "util/Range.h"

#include "platform/Exception.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <unordered_set>

using util::Range;

namespace {

// Returns the message of the E that the action throws. An exception of another type passes through
// and fails the test in the framework. When nothing is thrown, the returned text makes the
// caller's comparison fail as well.
template <typename E, typename F>
std::string failureOf(F&& action) {
    try {
        action();
    } catch (const E& e) {
        return e.getMessage();
    }
    ADD_FAILURE() << "expected a failure";
    return "<no failure>";
}

}  // namespace

TEST(RangeTest, ConstructorsStoreBoundsAndFlags) {
    struct Case {
        Range range;
        int64_t min, max;
        bool negInf, posInf;
    };
    // An unbounded end is stored as the extreme int64_t value plus its flag, so Range(true, 99)
    // reports INT64_MIN as its minimum. The flags can also be given beside ordinary bounds, which
    // are then kept as they are: -5 stays -5.
    const Case cases[] = {
        {Range(0, 999), 0, 999, false, false},
        {Range(-5, 7, true, false), -5, 7, true, false},
        {Range(true, true), INT64_MIN, INT64_MAX, true, true},
        {Range(true, 99), INT64_MIN, 99, true, false},
        {Range(500, true), 500, INT64_MAX, false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.range.getMin(), c.min);
        EXPECT_EQ(c.range.getMax(), c.max);
        EXPECT_EQ(c.range.isMinNegInf(), c.negInf);
        EXPECT_EQ(c.range.isMaxPosInf(), c.posInf);
    }
}

TEST(RangeTest, ConstructorsRefuseBadArguments) {
    using platform::IllegalArgumentException;
    const std::string minMax = "min cannot be greater than max";
    EXPECT_EQ(failureOf<IllegalArgumentException>([] { (void)Range(5, 4); }), minMax);
    EXPECT_EQ(failureOf<IllegalArgumentException>([] { (void)Range(5, 4, false, false); }), minMax);
    // A bool argument marks an unbounded end and has to be true; false is refused and not taken as
    // the number 0.
    EXPECT_EQ(failureOf<IllegalArgumentException>([] { (void)Range(true, false); }),
              "negInf && posInf must be true");
    EXPECT_EQ(failureOf<IllegalArgumentException>([] { (void)Range(false, true); }),
              "negInf && posInf must be true");
    EXPECT_EQ(failureOf<IllegalArgumentException>([] { (void)Range(false, int64_t{5}); }), "negInf must be true");
    EXPECT_EQ(failureOf<IllegalArgumentException>([] { (void)Range(int64_t{5}, false); }), "posInf must be true");
}

TEST(RangeTest, SizeCountsPositionsAndSaturatesAtTheExtremes) {
    struct Case {
        Range range;
        int64_t size;
    };
    // The size is max - min + 1, so -5 to -3 gives 3. A flagged end gives -1 whatever the other
    // bound is, while unflagged extremes are counted and capped at INT64_MAX.
    const Case cases[] = {
        {Range(0, 999), 1000},
        {Range(7, 7), 1},
        {Range(-5, -3), 3},
        {Range(true, 99), -1},
        {Range(500, true), -1},
        {Range(true, true), -1},
        {Range(INT64_MIN, -2), INT64_MAX},  // exactly 2^63 - 1 positions
        {Range(INT64_MIN, -1), INT64_MAX},  // 2^63: saturated
        {Range(INT64_MIN, INT64_MAX), INT64_MAX},
    };
    for (const auto& c : cases) EXPECT_EQ(c.range.size(), c.size) << c.range.toString();
}

TEST(RangeTest, ContainsComparesBoundsOnly) {
    Range r(10, 20);
    // Both ends are included, and the whole of the asked interval has to lie inside: one position
    // too far on either side is enough for false.
    EXPECT_TRUE(r.contains(10, 20));
    EXPECT_TRUE(r.contains(12, 15));
    EXPECT_FALSE(r.contains(9, 15));
    EXPECT_FALSE(r.contains(15, 21));
    EXPECT_TRUE(Range(true, 5).contains(INT64_MIN, 5));
    EXPECT_TRUE(Range(INT64_MIN, 5).contains(INT64_MIN, 0)) << "flags are not consulted";
}

TEST(RangeTest, EqualityIncludesFlagsAndHashFollowsTheFormula) {
    EXPECT_EQ(Range(1, 2), Range(1, 2));
    EXPECT_NE(Range(1, 2), Range(1, 3));
    EXPECT_NE(Range(INT64_MIN, 5), Range(true, 5));
    // The hash is 23 * max + min cut to a signed 32-bit value, here 47.
    EXPECT_EQ(Range(1, 2).hashCode(), 23 * 2 + 1);
    // 23 * (2^63 - 1) - 2^63 wraps to -23 in 64 bits.
    EXPECT_EQ(Range(INT64_MIN, INT64_MAX).hashCode(), -23);
    EXPECT_EQ(Range(0, 0x100000000LL).hashCode(), 0) << "only the low 32 bits count";

    // The second look-up misses although its bounds equal those of the stored Range(true, 5),
    // because equality tells the flags apart.
    std::unordered_set<Range> seen{Range(1, 2), Range(true, 5)};
    EXPECT_EQ(seen.count(Range(1, 2)), 1u);
    EXPECT_EQ(seen.count(Range(INT64_MIN, 5)), 0u);
}

TEST(RangeTest, TextFormRoundTrips) {
    struct Case {
        Range range;
        const char* text;
    };
    // Equal bounds shrink to one number, and a parenthesis stands for an unbounded end. In "-5--3"
    // the separator is the second dash, since a dash in first place is a sign.
    const Case cases[] = {
        {Range(0, 999), "0-999"},
        {Range(7, 7), "7"},
        {Range(500, true), "500-)"},
        {Range(true, 99), "(-99"},
        {Range(true, true), "(-)"},
        {Range(-5, -3), "-5--3"},
        {Range(-5, -5), "-5"},
        {Range(INT64_MIN, INT64_MAX), "-9223372036854775808-9223372036854775807"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.range.toString(), c.text);
        EXPECT_EQ(Range::parse(c.text), c.range) << c.text;
    }
    std::string buffer = "bytes ";
    // The address is compared because this overload appends to the caller's string and returns
    // that same string.
    EXPECT_EQ(&Range(3, 4).toString(buffer), &buffer);
    EXPECT_EQ(buffer, "bytes 3-4");
}

TEST(RangeTest, ParseIgnoresTheTextOfAnUnboundedEnd) {
    EXPECT_EQ(Range::parse("(x-5"), Range(true, 5));
    EXPECT_EQ(Range::parse("5-y)"), Range(5, true));
}

TEST(RangeTest, ParseFailuresCarryTheUnderlyingMessage) {
    struct Case {
        const char* text;
        const char* message;
    };
    // A dash in first place does not separate: "--5" splits into "-" and "5", and the first part
    // is refused. A lone "-" is read as one number, while "5-" has an empty maximum.
    const Case cases[] = {
        {"7-3", "min cannot be greater than max"},
        {"a-3", "For input string: \"a\""},
        {" 5", "For input string: \" 5\""},
        {"+5", "For input string: \"+5\""},
        {"", "For input string: \"\""},
        {"-", "For input string: \"-\""},
        {"5-", "For input string: \"\""},
        {"5-6 ", "For input string: \"6 \""},
        {"9223372036854775808", "For input string: \"9223372036854775808\""},
        {"--5", "For input string: \"-\""},
    };
    for (const auto& c : cases) {
        // Both a malformed number and a refused pair of bounds have to arrive as ParseException;
        // an exception of another type would escape this loop.
        try {
            (void)Range::parse(c.text);
            ADD_FAILURE() << "parsed: \"" << c.text << '"';
        } catch (const platform::ParseException& e) {
            EXPECT_EQ(e.getMessage(), c.message) << c.text;
            EXPECT_EQ(e.getErrorOffset(), -1);
        }
    }
}
