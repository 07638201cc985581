// The one reader of decimal numbers that headers, property values and the
// lines of gateway messages go through: the whole text or nothing, every
// 64-bit value and none beyond.

#include "platform/Numbers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace {

TEST(NumbersTest, ParseLongReadsTheWholeTextOrNothing) {
    constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
    constexpr int64_t MIN = std::numeric_limits<int64_t>::min();
    struct Case {
        std::string text;
        std::optional<int64_t> expected;
    };
    const Case cases[] = {
        {"0", 0},
        {"42", 42},
        {"007", 7},
        {"+42", 42},
        {"-42", -42},
        {"-0", 0},
        // The ends of the range, and one past each.
        {"9223372036854775807", MAX},
        {"-9223372036854775808", MIN},
        {"+9223372036854775807", MAX},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"000000000000000000000000009223372036854775807", MAX},
        // Empty, a sign alone, a sign twice.
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-5", std::nullopt},
        {"-+5", std::nullopt},
        {"--5", std::nullopt},
        {"++5", std::nullopt},
        // Text around or inside the digits, blanks included: callers that
        // allow blanks take them off first.
        {"12abc", std::nullopt},
        {"abc12", std::nullopt},
        {"1 2", std::nullopt},
        {" 12", std::nullopt},
        {"12 ", std::nullopt},
        {"12\r\n", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
        {"1.0", std::nullopt},
        {"1,000", std::nullopt},
        {std::string("12\0", 3), std::nullopt},
        // Digits of other scripts are no ASCII digits.
        {"\xd9\xa3", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::Numbers::parseLong(c.text), c.expected) << '"' << c.text << '"';
    }
}

}  // namespace
