/*
 * Turns relative time-outs into steady-clock instants by reading the clock once and saturating
 * through add.
 */
#include "platform/Deadline.h"

namespace platform {

// The count stays in milliseconds until add converts it, so INT64_MAX gives time_point::max().
Deadline::Clock::time_point Deadline::after(int64_t millis) {
    return add(Clock::now(), std::chrono::milliseconds(millis));
}

Deadline::Clock::time_point Deadline::after(std::chrono::nanoseconds timeout) { return add(Clock::now(), timeout); }

}  // namespace platform
