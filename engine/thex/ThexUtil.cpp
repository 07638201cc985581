/*
 * Does the power-of-two and span arithmetic in 64-bit integers, using a table for common sizes and
 * saturating where a result would overflow.
 */
#include "thex/ThexUtil.h"

#include "platform/Exception.h"

#include <algorithm>
#include <cmath>

namespace thex {

namespace {

constexpr std::array<int64_t, 44> makePowers() {
    std::array<int64_t, 44> powers{};
    for (size_t k = 0; k < powers.size(); ++k) powers[k] = int64_t{1} << k;
    return powers;
}

}  // namespace

// Computed at compile time, so it is ready before other static initialisers run. The last entry is
// 2^43.
const std::array<int64_t, 44> ThexUtil::POWERS_OF_2 = makePowers();

util::Range ThexUtil::alignRange(const util::Range& range, int64_t span, int64_t limit) {
    if (range.isMaxPosInf()) throw platform::IllegalArgumentException("Infinite ranges are not supported");
    if (range.isMinNegInf() || range.getMin() < 0) {
        throw platform::IllegalArgumentException("Negative ranges are not supported");
    }
    if (span <= 0) throw platform::IllegalArgumentException("Span must be positive");
    // With a span of 1024, the range 1500 to 2100 becomes 1024 to 3071, and a limit of 2499 then
    // cuts the end to 2499.
    const int64_t min = range.getMin() - range.getMin() % span;
    const int64_t max = range.getMax();
    int64_t newMax;
    if (max % span == span - 1) {
        newMax = max;
    } else {
        // The last byte of the span holding max, saturated at the largest position.
        const int64_t spanStart = max - max % span;
        // The comparison is arranged as a subtraction because testing the sum itself could
        // overflow.
        newMax = spanStart > INT64_MAX - (span - 1) ? INT64_MAX : spanStart + (span - 1);
    }
    if (limit >= 0) newMax = std::min(newMax, limit);
    return util::Range(min, newMax);
}

int32_t ThexUtil::log2(int64_t n) {
    if (n <= 0) return 0;
    if (n <= POWERS_OF_2.back()) {
        // The largest k with 2^k <= n.
        auto it = std::upper_bound(POWERS_OF_2.begin(), POWERS_OF_2.end(), n);
        return static_cast<int32_t>(it - POWERS_OF_2.begin()) - 1;
    }
    return static_cast<int32_t>(std::log(static_cast<double>(n)) / std::log(2.0));
}

int64_t ThexUtil::pow2(int32_t k) {
    if (k >= 0 && k < static_cast<int32_t>(POWERS_OF_2.size())) return POWERS_OF_2[k];
    if (k < 0) return 0;
    if (k >= 63) return INT64_MAX;
    // Reached for 44 to 62; a double holds a power of two exactly, so the conversion loses
    // nothing.
    return static_cast<int64_t>(std::ldexp(1.0, k));
}

}  // namespace thex
