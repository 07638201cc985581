#pragma once
// Estimates a transfer rate in events (bytes) per millisecond. Time is cut
// into measuring intervals of at least intervalLength ms; each closed interval
// becomes one sample (events of the interval / its real length), kept in a
// ring. The rate is a weighted mean in which the newest sample has weight 1
// and each older one the weight of its successor times historyWeight.
//
// The clock can be paused: paused time does not count towards the interval
// being measured, while events added during the pause still do.
//
// Not thread-safe: an owner that shares a calculator guards it.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace util {

class RateCalculator {
public:
    // Milliseconds; only differences between its readings matter.
    using Clock = std::function<int64_t()>;

    static constexpr int32_t DEFAULT_INTERVAL_LENGTH = 300;
    static constexpr int32_t DEFAULT_HISTORY_SIZE = 100;
    static constexpr float DEFAULT_HISTORY_WEIGHT = 0.8f;

    // intervalLength and historySize must be at least 1
    // (platform::IllegalArgumentException otherwise). An empty clock means
    // the steady clock.
    RateCalculator(int32_t intervalLength, int32_t historySize, float historyWeight, Clock clock = {});
    RateCalculator();

    void update(double events, int64_t time);
    void update(double events);

    // Events per millisecond as of the given time; performs update(0, time) first.
    double getRate(int64_t time);
    double getRate();

    // platform::IllegalStateException "RateCalculator already paused".
    void pause();
    // platform::IllegalStateException "RateCalculator not paused".
    void resume();
    bool isPaused() const { return pauseTime_.has_value(); }

    // Intervals closed since construction.
    int64_t getElapsedIntervalCount() const;

    static int64_t steadyMillis();

private:
    int64_t now() const;

    int32_t intervalLength_;
    int64_t historyWraps_ = 0;
    // Start of the interval being measured; absent before the first update.
    std::optional<int64_t> lastIntervalTime_;
    double currentIntervalEvents_ = 0.0;
    // While paused, the time up to which paused time has been taken out.
    std::optional<int64_t> pauseTime_;
    float historyWeight_;
    std::vector<double> history_;
    int32_t historyPos_ = 0;
    // Slots holding a sample. Counted rather than marked with a sentinel
    // value, because any double (also -1.0) can be a real sample.
    int32_t filled_ = 0;
    Clock clock_;
};

}  // namespace util
