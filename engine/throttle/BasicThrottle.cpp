/*
 * Keeps a token bucket that has no timer: each operation that needs the level first calls
 * refill(), which credits the time elapsed since the last credit. Takers loop between refilling
 * and waiting until a whole token is there, while returned tokens and rate changes wake them
 * early. The bucket's level, rate and capacity are guarded by the monitor, so refill() must be
 * called with it held.
 */
#include "throttle/BasicThrottle.h"

#include "platform/Exception.h"
#include "platform/Thread.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace throttle {

namespace {

int64_t steadyMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void monitorWait(platform::Monitor& monitor, int64_t millis) { monitor.wait(millis); }

// A double cut toward zero into int64, saturated.
int64_t saturatingTrunc(double v) {
    // Written as a negation so that NaN gives 0, as negative values do.
    if (!(v > 0)) return 0;
    // 9.2e18 lies just below 2^63; casting a double beyond the int64 range would be undefined.
    if (v >= 9.2e18) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(v);
}

void checkRate(double rate) {
    // NaN fails the comparison and so counts as not positive.
    if (!(rate > 0)) throw platform::IllegalArgumentException("No non-positive rates allowed");
}

}  // namespace

BasicThrottle::BasicThrottle(double rate) : BasicThrottle(rate, &steadyMillis, &monitorWait) {}

BasicThrottle::BasicThrottle(double rate, Clock clock, Waiter waiter)
    : clock_(std::move(clock)), waiter_(std::move(waiter)) {
    checkRate(rate);
    rate_ = rate;
    // Two seconds are 2000 ms, so a rate of 0.5 gives 1000. A rate of 0.0001 gives 0.2, cut to 0
    // and raised to 1; with a capacity of 0 every request would shrink to nothing.
    capacity_ = std::max<int64_t>(1, saturatingTrunc(rate * 2000));
    lastFill_ = -1;
}

void BasicThrottle::refill() {
    int64_t now = clock_();
    // -1 means never filled: the first call only starts the clock and adds nothing.
    if (lastFill_ == -1) lastFill_ = now;
    double added = static_cast<double>(now - lastFill_) * rate_;
    // When the clock has not moved forward, lastFill_ stays as it is, so no time is credited
    // twice.
    if (added > 0) {
        lastFill_ = now;
        tokens_ = std::min(tokens_ + added, static_cast<double>(capacity_));
    }
}

// The reciprocal of the rate is the milliseconds one token takes: 0.002 waits about 500 ms, while
// a rate of 5 would give 0 and is raised to 100.
int64_t BasicThrottle::waitMillis() const { return std::max<int64_t>(100, saturatingTrunc(1.0 / rate_)); }

int64_t BasicThrottle::getTokens(int64_t wanted) {
    if (wanted < 0) throw platform::IllegalArgumentException("Negative desired un cool");
    platform::Synchronized sync(monitor_);
    // The bucket can't hold more than its capacity, so a larger request is cut to it and the
    // caller must ask again for the rest.
    const int64_t want = std::min(wanted, capacity_);
    if (want == 0) return 0;
    bool interrupted = false;
    for (;;) {
        refill();
        if (tokens_ < 1.0) {
            try {
                waiter_(monitor_, waitMillis());
            } catch (const platform::InterruptedException&) {
                // The wait goes on, but the caller still learns of the
                // interruption: the flag is set again before returning.
                interrupted = true;
            }
            // A wait may end early or bring too little, so the level is worked out again before
            // anything is granted.
            continue;
        }
        // Only whole tokens are given: with 3.7 in the bucket and 10 wanted, 3 are granted and 0.7
        // stays for later.
        int64_t granted = std::min(want, saturatingTrunc(tokens_));
        tokens_ -= static_cast<double>(granted);
        if (interrupted) platform::Thread::currentThread()->interrupt();
        return granted;
    }
}

void BasicThrottle::putTokens(int64_t count) {
    platform::Synchronized sync(monitor_);
    refill();
    tokens_ = std::min(tokens_ + static_cast<double>(count), static_cast<double>(capacity_));
    monitor_.notifyAll();
}

void BasicThrottle::setMaxRate(double rate) {
    checkRate(rate);
    platform::Synchronized sync(monitor_);
    refill();  // the time before the change is paid at the old rate
    rate_ = rate;
    capacity_ = std::max<int64_t>(1, saturatingTrunc(rate * 2000));
    // A lower rate shrinks the bucket, and tokens above the new capacity are dropped.
    tokens_ = std::min(tokens_, static_cast<double>(capacity_));
    monitor_.notifyAll();
}

double BasicThrottle::getMaxRate() {
    platform::Synchronized sync(monitor_);
    return rate_;
}

int64_t BasicThrottle::getCapacity() {
    platform::Synchronized sync(monitor_);
    return capacity_;
}

double BasicThrottle::getAvailableTokens() {
    platform::Synchronized sync(monitor_);
    refill();
    return tokens_;
}

}  // namespace throttle
