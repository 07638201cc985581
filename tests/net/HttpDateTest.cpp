/*
 * Tests HttpDate::parse, which turns date texts of several styles into milliseconds since the
 * epoch and throws for anything else. The optional second argument is the year against which
 * two-digit years are placed; most tests pin it, so their results do not shift with the calendar.
 */
#include "net/HttpDate.h"

#include "platform/Exception.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>

using net::HttpDate;

namespace {

constexpr int64_t RFC_EXAMPLE = 784111777000;  // Sun, 06 Nov 1994 08:49:37 GMT

}  // namespace

TEST(HttpDateTest, ZonedFormsTable) {
    struct Case {
        const char* text;
        int64_t expected;
    };
    // An offset is subtracted from the clock time: 09:49:37 +0100 and 03:49:37 EST are both
    // 08:49:37 GMT. When an offset is followed by GMT, the offset counts. Fractions of a second
    // and comments in parentheses are dropped, PM adds twelve hours to 8:49:37, and a date without
    // a time means midnight. Times before 1970 are negative.
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", RFC_EXAMPLE},
        {"Sunday, 06-Nov-94 08:49:37 GMT", RFC_EXAMPLE},
        {"Sun Nov  6 08:49:37 1994 GMT", RFC_EXAMPLE},
        {"sun, 06 nov 1994 08:49:37 utc", RFC_EXAMPLE},
        {"06 November 1994 08:49:37 UT", RFC_EXAMPLE},
        {"Sun, 06 Nov 1994 09:49:37 +0100", RFC_EXAMPLE},
        {"Sun, 06 Nov 1994 03:49:37 -05:00", RFC_EXAMPLE},
        {"Sun, 06 Nov 1994 03:49:37 EST", RFC_EXAMPLE},
        {"Sun, 06 Nov 1994 10:49:37 GMT+2", RFC_EXAMPLE},
        {"Sun, 06 Nov 1994 09:49:37 +0100 GMT", RFC_EXAMPLE},
        {"Sun, 06 Nov 1994 08:49:37.250 GMT (comment (nested))", RFC_EXAMPLE},
        {"Sun, 06 Nov 1994 08:49:37 Z", RFC_EXAMPLE},
        {"Sun, 06 Nov 1994 8:49:37 AM GMT", RFC_EXAMPLE},
        {"Sun, 06 Nov 1994 8:49:37 PM GMT", RFC_EXAMPLE + 12 * 3600000},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Wed, 31 Dec 1969 23:59:59 GMT", -1000},
        {"Thu, 01-Jan-70 00:00:00 GMT", 0},
        {"Sat, 29 Feb 2020 12:00:00 GMT", 1582977600000},
        {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799000},
        {"06 Nov 1994 GMT", RFC_EXAMPLE - (8 * 3600 + 49 * 60 + 37) * 1000},
    };
    for (const auto& c : cases) EXPECT_EQ(HttpDate::parse(c.text, 2026), c.expected) << c.text;
}

TEST(HttpDateTest, TwoDigitYearsLieAtMostNineteenYearsAhead) {
    // Seen from 2026, 45 means 2045, nineteen years ahead, while 46 would be twenty ahead and
    // falls back to 1946. Seen from 2090, 94 becomes 2094.
    EXPECT_EQ(HttpDate::parse("01-Jan-45 00:00:00 GMT", 2026), HttpDate::parse("01 Jan 2045 00:00:00 GMT", 2026));
    EXPECT_EQ(HttpDate::parse("01-Jan-46 00:00:00 GMT", 2026), HttpDate::parse("01 Jan 1946 00:00:00 GMT", 2026));
    EXPECT_EQ(HttpDate::parse("01-Jan-94 00:00:00 GMT", 2090), HttpDate::parse("01 Jan 2094 00:00:00 GMT", 2090));
}

TEST(HttpDateTest, DatesWithoutZoneAreLocalTime) {
    const int64_t local = HttpDate::parse("Sun, 06 Nov 1994 08:49:37");
    EXPECT_EQ(HttpDate::parse("Sun Nov  6 08:49:37 1994"), local);
    // Takes the zone offset for that very instant, since daylight saving may make it differ from
    // today's. One hour east of UTC, tm_gmtoff is 3600 and the local reading lies 3600000 ms
    // before the GMT one.
    std::time_t t = static_cast<std::time_t>(local / 1000);
    std::tm parts{};
    localtime_r(&t, &parts);
    EXPECT_EQ(RFC_EXAMPLE - local, parts.tm_gmtoff * 1000);
}

TEST(HttpDateTest, TextsThatAreNotDatesAreRefused) {
    // Each text breaks one rule: a part is missing, repeated, out of range, unknown or left open.
    // 2100 is no leap year, as it divides by 100 but not by 400, so its 29 February is refused.
    // 13:00 PM lies outside the twelve-hour clock, "Ma" does not settle on one month, and the
    // twenty-digit year must be refused instead of overflowing.
    const char* cases[] = {"",
                           "soon",
                           "120",
                           "Sun, 06 1994 08:49:37 GMT",
                           "Sun, 06 Nov 08:49:37 GMT",
                           "Sun, 32 Nov 1994 08:49:37 GMT",
                           "Sun, 31 Nov 1994 08:49:37 GMT",
                           "Tue, 29 Feb 2100 08:49:37 GMT",
                           "Sun, 06 Nov 1994 24:00:00 GMT",
                           "Sun, 06 Nov 1994 08:60:00 GMT",
                           "Sun, 06 Nov 1994 08:49:61 GMT",
                           "Sun, 06 Nov 1994 08:49:37 +2400",
                           "Sun, 06 Nov 1994 08:49:37 +123456",
                           "Sun, 06 Nov 1994 08:49:37 XYZ",
                           "Sun, 06 Nov 1994 08:49:37 GMT (open",
                           "Sun, 06 Nov 1994 08:49: GMT",
                           "Sun, 06 Nov 1994 08:49:37:12 GMT",
                           "Sun, 06 Nov 1994 08:49:37 08:49:37 GMT",
                           "Sun, 06 Nov Dec 1994 GMT",
                           "Sun, 06 Nov 19940 GMT",
                           "Sun, 06 Nov 1994 1995 GMT",
                           "Sun, 06 Nov 99999999999999999999 GMT",
                           "Sun, 06 Nov 000 GMT",
                           "Sun, 06 Ma 1994 GMT",
                           "Sun, 06 Nov 1994 13:00 PM GMT",
                           "Sun, 06 Nov 1994 \xC3\xA9 GMT",
                           "Sun; 06 Nov 1994 GMT"};
    for (const char* text : cases) EXPECT_THROW(HttpDate::parse(text, 2026), platform::IllegalArgumentException) << text;
}
