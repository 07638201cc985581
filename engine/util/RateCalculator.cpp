#include "util/RateCalculator.h"

#include "platform/Exception.h"

#include <chrono>
#include <cstdint>
#include <limits>

namespace util {

namespace {

// a - b, saturated: callers may pass any times, and a jump between extreme
// values must not overflow.
int64_t subtract(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_sub_overflow(a, b, &r)) return a < b ? INT64_MIN : INT64_MAX;
    return r;
}

int64_t add(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b < 0 ? INT64_MIN : INT64_MAX;
    return r;
}

}  // namespace

RateCalculator::RateCalculator(int32_t intervalLength, int32_t historySize, float historyWeight, Clock clock)
    : intervalLength_(intervalLength), historyWeight_(historyWeight), clock_(std::move(clock)) {
    // A zero-length interval would divide by zero and an empty ring would
    // take a position modulo zero.
    if (intervalLength < 1) throw platform::IllegalArgumentException("intervalLength must be at least 1");
    if (historySize < 1) throw platform::IllegalArgumentException("historySize must be at least 1");
    history_.assign(static_cast<size_t>(historySize), -1.0);
}

RateCalculator::RateCalculator()
    : RateCalculator(DEFAULT_INTERVAL_LENGTH, DEFAULT_HISTORY_SIZE, DEFAULT_HISTORY_WEIGHT) {}

int64_t RateCalculator::steadyMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t RateCalculator::now() const { return clock_ ? clock_() : steadyMillis(); }

void RateCalculator::update(double events, int64_t time) {
    currentIntervalEvents_ += events;
    if (pauseTime_) {
        if (lastIntervalTime_) lastIntervalTime_ = add(*lastIntervalTime_, subtract(time, *pauseTime_));
        pauseTime_ = time;
    }
    if (!lastIntervalTime_) {
        lastIntervalTime_ = time;
        return;
    }
    int64_t elapsed = subtract(time, *lastIntervalTime_);
    if (elapsed < intervalLength_) return;

    // elapsed >= intervalLength_ >= 1, so the division is safe.
    auto size = static_cast<int32_t>(history_.size());
    history_[static_cast<size_t>(historyPos_)] = currentIntervalEvents_ / static_cast<double>(elapsed);
    if (filled_ < size) ++filled_;
    historyPos_ = (historyPos_ + 1) % size;
    if (historyPos_ == 0) ++historyWraps_;
    lastIntervalTime_ = time;
    currentIntervalEvents_ = 0.0;
}

void RateCalculator::update(double events) { update(events, now()); }

double RateCalculator::getRate(int64_t time) {
    update(0, time);
    auto size = static_cast<int32_t>(history_.size());
    if (filled_ > 0) {
        const auto weight = static_cast<double>(historyWeight_);
        double w = 1.0;
        double sum = 0.0;
        double total = 0.0;
        // From the newest sample (just before historyPos_) back to the oldest.
        for (int32_t k = 1; k <= filled_; ++k) {
            int32_t slot = (historyPos_ - k + size) % size;
            sum += history_[static_cast<size_t>(slot)] * w;
            total += w;
            w *= weight;
        }
        if (total != 0.0) return sum / total;
        return 0.0;
    }
    // No interval has closed: the open interval alone, the + 1 keeping the
    // divisor positive right after the first update. A time before the
    // interval's start counts as no time at all.
    int64_t elapsed = subtract(time, *lastIntervalTime_);
    if (elapsed < 0) elapsed = 0;
    return currentIntervalEvents_ / (static_cast<double>(elapsed) + 1.0);
}

double RateCalculator::getRate() { return getRate(now()); }

void RateCalculator::pause() {
    if (pauseTime_) throw platform::IllegalStateException("RateCalculator already paused");
    pauseTime_ = now();
}

void RateCalculator::resume() {
    if (!pauseTime_) throw platform::IllegalStateException("RateCalculator not paused");
    update(0, now());
    pauseTime_.reset();
}

int64_t RateCalculator::getElapsedIntervalCount() const {
    return historyWraps_ * static_cast<int64_t>(history_.size()) + historyPos_;
}

}  // namespace util
