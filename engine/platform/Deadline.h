#pragma once
// The one way a wait's end is computed: "now plus a duration" that never
// overflows. Callers pass time-outs from configuration and from peers, and a
// time-out of many years (or INT64_MAX as "practically never") must give a
// wait that sleeps, not a wrapped-around deadline in the past that wakes at
// once and spins.
//
// Every result saturates at the clock's ends: a deadline beyond the
// representable range is the last representable instant, which the standard
// waits treat as "no end in sight".

#include <chrono>
#include <cstdint>
#include <limits>

namespace platform {

class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    // now + millis on the steady clock. A negative time-out gives a deadline
    // in the past (the wait ends at once).
    static Clock::time_point after(int64_t millis);
    static Clock::time_point after(std::chrono::nanoseconds timeout);

    // t + d, saturating at the time point type's ends.
    template <class C, class D, class Rep, class Period>
    static std::chrono::time_point<C, D> add(std::chrono::time_point<C, D> t, std::chrono::duration<Rep, Period> d) {
        const D step = saturatingCast<D>(d);
        typename D::rep sum{};
        if (__builtin_add_overflow(t.time_since_epoch().count(), step.count(), &sum))
            return step.count() > 0 ? std::chrono::time_point<C, D>::max() : std::chrono::time_point<C, D>::min();
        return std::chrono::time_point<C, D>(D(sum));
    }

    // A duration in another unit, saturating instead of wrapping (10^13 ms
    // does not fit in 64-bit nanoseconds).
    template <class To, class Rep, class Period>
    static To saturatingCast(std::chrono::duration<Rep, Period> d) {
        using Wide = std::chrono::duration<long double, typename To::period>;
        const long double wide = std::chrono::duration_cast<Wide>(d).count();
        if (wide >= static_cast<long double>(To::max().count())) return To::max();
        if (wide <= static_cast<long double>(To::min().count())) return To::min();
        return std::chrono::duration_cast<To>(d);
    }

    // The steady-clock instant `millis` ms after the clock's epoch, as the
    // millisecond counters of timers and pools keep their due times.
    static Clock::time_point atMillis(int64_t millis) {
        return add(Clock::time_point(), std::chrono::milliseconds(millis));
    }

    // base + millis for clocks kept as plain millisecond counts, saturating.
    static int64_t addMillis(int64_t base, int64_t millis) {
        int64_t sum = 0;
        if (__builtin_add_overflow(base, millis, &sum))
            return millis > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
        return sum;
    }
    // Whether base + millis lies beyond what a millisecond count can hold.
    static bool overflows(int64_t base, int64_t millis) {
        int64_t sum = 0;
        return __builtin_add_overflow(base, millis, &sum);
    }
};

}  // namespace platform
