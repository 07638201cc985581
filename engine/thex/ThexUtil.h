#pragma once
// Integer helpers of the tree geometry: powers of two, the floor of the
// base-2 logarithm, and widening a byte range to whole node spans.

#include "util/Range.h"

#include <array>
#include <cstdint>

namespace thex {

class ThexUtil {
public:
    // Entry k is 2^k.
    static const std::array<int64_t, 44> POWERS_OF_2;

    ThexUtil() = delete;

    // Widens range to whole spans: its start down to a span boundary, its end
    // up to the last byte of the span that holds it, then cut to limit when
    // limit >= 0. platform::IllegalArgumentException "Infinite ranges are not
    // supported" (unbounded above), "Negative ranges are not supported"
    // (start unbounded or below 0), "Span must be positive" (span <= 0), and
    // the range's own "min cannot be greater than max" when the limit cuts
    // below the start.
    static util::Range alignRange(const util::Range& range, int64_t span, int64_t limit);

    // The largest k with 2^k <= n; 0 for n <= 0.
    static int32_t log2(int64_t n);

    // 2^k; 0 for k < 0, INT64_MAX for k >= 63 (no 64-bit value holds more).
    static int64_t pow2(int32_t k);
};

}  // namespace thex
