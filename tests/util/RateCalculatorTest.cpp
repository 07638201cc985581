#include "util/RateCalculator.h"

#include "platform/Exception.h"

#include <gtest/gtest.h>

#include <cstdint>

using util::RateCalculator;

namespace {

// A calculator with the default settings reading a clock the test moves.
struct RateCalculatorTest : ::testing::Test {
    int64_t now = 1'000'000;
    RateCalculator calc{300, 100, 0.8f, [this] { return now; }};
};

}  // namespace

TEST_F(RateCalculatorTest, OpenIntervalOnlyDividesByElapsedPlusOne) {
    calc.update(1000, now);
    EXPECT_DOUBLE_EQ(calc.getRate(now + 99), 10.0);
    EXPECT_EQ(calc.getElapsedIntervalCount(), 0);
    // Right after the first update the divisor is 1, and a time before the
    // interval's start must not divide by zero or go negative.
    RateCalculator fresh(300, 100, 0.8f, [] { return 0; });
    fresh.update(5, 1000);
    EXPECT_DOUBLE_EQ(fresh.getRate(1000), 5.0);
    EXPECT_DOUBLE_EQ(fresh.getRate(998), 5.0);
}

TEST_F(RateCalculatorTest, ClosedIntervalsGiveDecayWeightedMean) {
    calc.update(3000, now);
    calc.update(0, now + 300);
    EXPECT_DOUBLE_EQ(calc.getRate(now + 300), 10.0);

    calc.update(6000, now + 300);
    // An interval closes at its real length: 6000 over 300 ms is 20.0.
    EXPECT_EQ(calc.getElapsedIntervalCount(), 1);
    double rate = calc.getRate(now + 600);
    EXPECT_EQ(calc.getElapsedIntervalCount(), 2);
    const double w = static_cast<double>(0.8f);
    EXPECT_DOUBLE_EQ(rate, (20.0 * 1 + 10.0 * w) / (1 + w));
    // Asking again at a time that closes nothing leaves the result alone.
    EXPECT_DOUBLE_EQ(calc.getRate(now + 700), rate);
}

TEST_F(RateCalculatorTest, LongSilenceClosesOneLongInterval) {
    calc.update(5000, now);
    calc.update(0, now + 5000);
    EXPECT_EQ(calc.getElapsedIntervalCount(), 1);
    EXPECT_DOUBLE_EQ(calc.getRate(now + 5000), 1.0);
    // A stall pulls the estimate down: the next sample is 0.
    const double w = static_cast<double>(0.8f);
    EXPECT_DOUBLE_EQ(calc.getRate(now + 5300), (0.0 + 1.0 * w) / (1 + w));
}

TEST_F(RateCalculatorTest, PausedTimeIsTakenOutOfTheOpenInterval) {
    calc.update(0, now);        // interval opens at t1 = now
    calc.update(3000, now + 100);
    now += 200;                 // pause at t0 = t1 + 200
    calc.pause();
    EXPECT_TRUE(calc.isPaused());
    now += 10'000;
    calc.resume();
    EXPECT_FALSE(calc.isPaused());
    // The interval now counts as opened at t1 + 10000: 200 ms have elapsed.
    calc.update(0, now + 99);
    EXPECT_EQ(calc.getElapsedIntervalCount(), 0);
    calc.update(0, now + 100);
    EXPECT_EQ(calc.getElapsedIntervalCount(), 1);
    EXPECT_DOUBLE_EQ(calc.getRate(now + 100), 10.0);
}

TEST_F(RateCalculatorTest, EventsWhilePausedCountAndUpdatesKeepTakingTimeOut) {
    calc.update(0, now);
    calc.pause();
    calc.update(600, now + 5000);   // paused: no interval closes
    calc.update(0, now + 9000);
    EXPECT_EQ(calc.getElapsedIntervalCount(), 0);
    now += 9000;
    calc.resume();
    calc.update(0, now + 300);
    EXPECT_DOUBLE_EQ(calc.getRate(now + 300), 2.0);
}

TEST_F(RateCalculatorTest, PauseStateErrorsLeaveStateUnchanged) {
    try {
        calc.resume();
        FAIL();
    } catch (const platform::IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "RateCalculator not paused");
    }
    EXPECT_FALSE(calc.isPaused());
    calc.pause();
    try {
        calc.pause();
        FAIL();
    } catch (const platform::IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "RateCalculator already paused");
    }
    EXPECT_TRUE(calc.isPaused());
}

TEST_F(RateCalculatorTest, RingWrapsAfterHistorySizeIntervals) {
    calc.update(0, now);
    for (int i = 1; i <= 100; ++i) calc.update(300, now + 300 * i);
    EXPECT_EQ(calc.getElapsedIntervalCount(), 100);
    EXPECT_DOUBLE_EQ(calc.getRate(now + 300 * 100), 1.0);
    calc.update(0, now + 300 * 101);
    EXPECT_EQ(calc.getElapsedIntervalCount(), 101);
}

TEST(RateCalculatorMeanTest, OnlyTheLastHistorySizeSamplesCount) {
    // Decay 1.0 is the plain mean; a ring of 3 forgets older samples.
    int64_t t = 0;
    RateCalculator calc(10, 3, 1.0f, [] { return 0; });
    calc.update(0, t);
    const double samples[] = {100, 1, 2, 3};
    for (double s : samples) {
        t += 10;
        calc.update(s * 10, t);
    }
    EXPECT_DOUBLE_EQ(calc.getRate(t), 2.0);
}

TEST(RateCalculatorMeanTest, NegativeSamplesAreSamplesToo) {
    // -1.0 is an ordinary value, not an empty slot.
    RateCalculator calc(10, 4, 1.0f, [] { return 0; });
    calc.update(0, 0);
    calc.update(-10, 10);
    calc.update(30, 20);
    EXPECT_DOUBLE_EQ(calc.getRate(20), 1.0);
}

TEST(RateCalculatorMeanTest, RefusesSettingsThatWouldDivideByZero) {
    EXPECT_THROW(RateCalculator(0, 100, 0.8f), platform::IllegalArgumentException);
    EXPECT_THROW(RateCalculator(300, 0, 0.8f), platform::IllegalArgumentException);
}

TEST(RateCalculatorMeanTest, ExtremeTimesDoNotOverflow) {
    RateCalculator calc(300, 10, 0.8f, [] { return 0; });
    calc.update(1, INT64_MIN);
    calc.update(1, INT64_MAX);
    EXPECT_EQ(calc.getElapsedIntervalCount(), 1);
    EXPECT_GE(calc.getRate(INT64_MAX), 0.0);
}
