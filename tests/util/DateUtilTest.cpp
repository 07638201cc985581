#include "util/DateUtil.h"

#include "platform/Exception.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using util::DateUtil;

constexpr int64_t DAY = DateUtil::DAY_MILLIS;
constexpr int64_t HOUR = 3600000;
// 2007-03-14T00:00:00Z and 2007-03-14T15:26:00Z.
constexpr int64_t MARCH_14 = 1173830400000;
constexpr int64_t MARCH_14_1526 = 1173885960000;
// An instant no test asks about, to drop whatever day another test cached.
constexpr int64_t YEAR_1900 = -2208988800000;

// Runs each test in a chosen time zone (POSIX rule texts, so no zone files are
// needed) and restores the process's zone afterwards.
class DateUtilTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) oldTz_ = tz;
        useZone("UTC0");
    }
    void TearDown() override {
        if (oldTz_)
            setenv("TZ", oldTz_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        DateUtil::updateyyyyMMddCached(YEAR_1900);
    }
    static void useZone(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
        DateUtil::updateyyyyMMddCached(YEAR_1900);
    }

private:
    std::optional<std::string> oldTz_;
};

TEST_F(DateUtilTest, UtcMinuteTexts) {
    struct Case {
        int64_t t;
        const char* minute;
        const char* withMillis;
    };
    const Case cases[] = {
        {MARCH_14_1526 + 123, "200703141526", "20070314152600123"},
        {MARCH_14_1526, "200703141526", "20070314152600000"},
        {MARCH_14_1526 + 59999, "200703141526", "20070314152659999"},
        {MARCH_14_1526 + 60000, "200703141527", "20070314152700000"},
        {0, "197001010000", "19700101000000000"},
        // Before 1970 the minute is the one holding the instant, not the next.
        {-1, "196912312359", "19691231235959999"},
        {-60000, "196912312359", "19691231235900000"},
        {-60001, "196912312358", "19691231235859999"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DateUtil::fastFormatUTCyyyyMMddHHmm(c.t), c.minute) << c.t;
        EXPECT_EQ(DateUtil::fastFormatUTCyyyyMMddHHmmssSSS(c.t), c.withMillis) << c.t;
    }
}

TEST_F(DateUtilTest, UtcMinuteIgnoresTheLocalZone) {
    useZone("JST-9");
    EXPECT_EQ(DateUtil::fastFormatUTCyyyyMMddHHmmssSSS(MARCH_14_1526 + 123 + 60000), "20070314152700123");
}

TEST_F(DateUtilTest, TimePointOverloads) {
    auto tp = std::chrono::system_clock::time_point(std::chrono::milliseconds(MARCH_14_1526 + 123)) +
              std::chrono::microseconds(999);
    EXPECT_EQ(DateUtil::fastFormatUTCyyyyMMddHHmmssSSS(tp), "20070314152600123");
    EXPECT_EQ(DateUtil::fastFormatUTCyyyyMMddHHmm(tp), "200703141526");
    EXPECT_EQ(DateUtil::fastFormatyyyyMMdd(tp), "20070314");
    auto before1970 = std::chrono::system_clock::time_point(std::chrono::microseconds(-1));
    EXPECT_EQ(DateUtil::fastFormatUTCyyyyMMddHHmmssSSS(before1970), "19691231235959999");
}

TEST_F(DateUtilTest, LocalDayAndItsWindow) {
    struct Case {
        const char* zone;
        int64_t t;
        const char* day;
        int64_t floor;
    };
    const Case cases[] = {
        {"UTC0", MARCH_14 + 5 * HOUR, "20070314", MARCH_14},
        {"UTC0", MARCH_14, "20070314", MARCH_14},
        {"UTC0", MARCH_14 - 1, "20070313", MARCH_14 - DAY},
        {"UTC0", -1, "19691231", -DAY},
        {"UTC0", -DAY, "19691231", -DAY},
        {"UTC0", -DAY - 1, "19691230", -2 * DAY},
        // 15:00 UTC is already the next day in Tokyo.
        {"JST-9", MARCH_14 + 15 * HOUR, "20070315", MARCH_14 + 15 * HOUR},
        {"JST-9", MARCH_14 + 15 * HOUR - 1, "20070314", MARCH_14 - 9 * HOUR},
        // Noon on the day clocks spring forward (2007-03-11) and fall back
        // (2007-11-04) in New York: midnight is at the offset then in force.
        {"EST5EDT,M3.2.0,M11.1.0", 1173628800000, "20070311", 1173589200000},
        {"EST5EDT,M3.2.0,M11.1.0", 1194195600000, "20071104", 1194148800000},
    };
    for (const auto& c : cases) {
        useZone(c.zone);
        EXPECT_EQ(DateUtil::fastFormatyyyyMMdd(c.t), c.day) << c.zone << " " << c.t;
        EXPECT_EQ(DateUtil::dayFloor(c.t), c.floor) << c.zone << " " << c.t;
        // The window is a fixed 24 hours, also on the 23- and 25-hour days.
        EXPECT_EQ(DateUtil::dayCeil(c.t), c.floor + DAY) << c.zone << " " << c.t;
    }
}

TEST_F(DateUtilTest, LastAndFirstMillisecondOfADayDiffer) {
    useZone("JST-9");
    int64_t localMidnight = MARCH_14 + 15 * HOUR;
    EXPECT_EQ(DateUtil::fastFormatyyyyMMdd(localMidnight - 1), "20070314");
    EXPECT_EQ(DateUtil::fastFormatyyyyMMdd(localMidnight), "20070315");
    EXPECT_EQ(DateUtil::fastFormatyyyyMMdd(localMidnight - 1), "20070314");
}

TEST_F(DateUtilTest, SameDayIsAnsweredFromTheCache) {
    // The day is cached in UTC; a zone change stays invisible as long as the
    // cached day holds the instant, which shows that nothing was formatted.
    int64_t evening = MARCH_14 + 20 * HOUR;
    EXPECT_EQ(DateUtil::fastFormatyyyyMMdd(evening), "20070314");
    setenv("TZ", "JST-9", 1);
    tzset();
    EXPECT_EQ(DateUtil::fastFormatyyyyMMdd(evening + HOUR), "20070314");
    EXPECT_EQ(DateUtil::dayFloor(evening + HOUR), MARCH_14);

    DateUtil::updateyyyyMMddCached(evening + HOUR);
    EXPECT_EQ(DateUtil::fastFormatyyyyMMdd(evening + HOUR), "20070315");
    EXPECT_EQ(DateUtil::dayFloor(evening + HOUR), MARCH_14 + 15 * HOUR);
}

TEST_F(DateUtilTest, ExtremeInstantsFailCleanlyOrSaturate) {
    constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
    constexpr int64_t MIN = std::numeric_limits<int64_t>::min();
    // The last day's window would end past the millisecond range.
    EXPECT_EQ(DateUtil::dayCeil(MAX), MAX);
    EXPECT_LE(DateUtil::dayFloor(MAX), MAX);
    EXPECT_EQ(DateUtil::fastFormatUTCyyyyMMddHHmmssSSS(MAX).substr(DateUtil::fastFormatUTCyyyyMMddHHmm(MAX).size()),
              "55807");
    // The minute and day holding the first millisecond start before it.
    try {
        DateUtil::fastFormatUTCyyyyMMddHHmm(MIN);
        FAIL() << "no failure";
    } catch (const platform::IllegalArgumentException& e) {
        EXPECT_EQ(std::string(e.what()), "Date out of range: " + std::to_string(MIN));
    }
    EXPECT_THROW(DateUtil::dayFloor(MIN), platform::IllegalArgumentException);
}

TEST_F(DateUtilTest, ConcurrentCallersSeeATextWithItsOwnWindow) {
    // Two instants in different minutes and days: a text paired with the
    // other instant's window would show as a wrong millisecond part or day.
    const int64_t a = MARCH_14_1526 + 1234;
    const int64_t b = MARCH_14_1526 + 3 * DAY + 60000 + 4321;
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            for (int k = 0; k < 2000; ++k) {
                int64_t t = ((k + i) % 2) ? a : b;
                std::string s = DateUtil::fastFormatUTCyyyyMMddHHmmssSSS(t);
                std::string d = DateUtil::fastFormatyyyyMMdd(t);
                if (s != (t == a ? "20070314152601234" : "20070317152704321") ||
                    d != (t == a ? "20070314" : "20070317"))
                    ++failures[static_cast<size_t>(i)];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
