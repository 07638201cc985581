#pragma once
// A token bucket: tokens accrue at the rate (per millisecond) up to two
// seconds' worth; a reader takes what it needs and waits on the throttle's
// monitor when the bucket is empty. A new bucket starts empty, so the first
// getTokens waits at least 100 ms.
//
// Time is a monotonic millisecond clock, so a wall clock set backwards never
// stalls the bucket. Clock and wait are injectable for tests.

#include "throttle/Throttle.h"

#include "platform/Monitor.h"

#include <cstdint>
#include <functional>

namespace throttle {

class BasicThrottle : public Throttle {
public:
    // The current time in milliseconds.
    using Clock = std::function<int64_t()>;
    // Waits on the monitor (held by the caller) for at most the given ms;
    // may return early. The default is the monitor's timed wait.
    using Waiter = std::function<void(platform::Monitor&, int64_t)>;

    // platform::IllegalArgumentException "No non-positive rates allowed" for
    // a rate that is not greater than 0.
    explicit BasicThrottle(double rate);
    BasicThrottle(double rate, Clock clock, Waiter waiter);

    // platform::IllegalArgumentException "No non-positive rates allowed".
    void setMaxRate(double rate) override;
    void putTokens(int64_t count) override;
    // platform::IllegalArgumentException "Negative desired un cool" for a
    // negative count. Grants at least 1, at most count and the capacity.
    int64_t getTokens(int64_t wanted) override;
    double getMaxRate() override;

    int64_t getCapacity();
    // The whole tokens in the bucket after a refill (for tests).
    double getAvailableTokens();

private:
    void refill();
    int64_t waitMillis() const;

    platform::Monitor monitor_;
    Clock clock_;
    Waiter waiter_;
    int64_t capacity_ = 1;
    double rate_ = 0;
    double tokens_ = 0;
    int64_t lastFill_ = -1;
};

}  // namespace throttle
