#pragma once
// One interval of byte positions of a file, both ends inclusive. Either end
// may be unbounded; an unbounded end is flagged and also holds the extreme
// 64-bit value, so plain comparisons of min and max keep working on it.

#include <concepts>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace util {

class Range {
public:
    // [min, max]
    Range(int64_t min, int64_t max);
    // The four values as given (min <= max is still enforced).
    Range(int64_t min, int64_t max, bool negInf, bool posInf);

    // The flag forms are templates over exactly bool so that Range(0, 5)
    // picks the bounded form instead of being ambiguous with them.

    // (-inf, +inf); both flags must be true.
    template <std::same_as<bool> B>
    Range(B negInf, B posInf) : Range(INT64_MIN, INT64_MAX, negInf, posInf) {
        checkFlag(negInf && posInf, "negInf && posInf must be true");
    }
    // (-inf, max]; negInf must be true.
    template <std::same_as<bool> B>
    Range(B negInf, int64_t max) : Range(INT64_MIN, max, negInf, false) {
        checkFlag(negInf, "negInf must be true");
    }
    // [min, +inf); posInf must be true.
    template <std::same_as<bool> B>
    Range(int64_t min, B posInf) : Range(min, INT64_MAX, false, posInf) {
        checkFlag(posInf, "posInf must be true");
    }

    int64_t getMin() const { return min_; }
    int64_t getMax() const { return max_; }
    bool isMinNegInf() const { return negInf_; }
    bool isMaxPosInf() const { return posInf_; }

    // -1 when either end is unbounded, else max - min + 1. The one bounded
    // range too large for a signed 64-bit count, [INT64_MIN, INT64_MAX] with
    // 2^64 positions, reports INT64_MAX rather than overflowing.
    int64_t size() const;

    // Whether [min, max] lies inside this range; an unbounded end counts as
    // its extreme value.
    bool contains(int64_t min, int64_t max) const { return min_ <= min && max <= max_; }

    bool operator==(const Range& other) const = default;
    // Low 32 bits of 23 * max + min, computed with 64-bit wrap-around.
    int32_t hashCode() const;

    // "0-999", "7", "500-)", "(-99", "(-)", "-5--3".
    std::string toString() const;
    // Appends the text form to buffer and returns it.
    std::string& toString(std::string& buffer) const;

    // The range a text form denotes; platform::ParseException (offset -1)
    // carrying the underlying failure's message on bad text.
    static Range parse(std::string_view text);

private:
    static void checkFlag(bool ok, const char* message);

    int64_t min_;
    int64_t max_;
    bool negInf_;
    bool posInf_;
};

}  // namespace util

template <>
struct std::hash<util::Range> {
    size_t operator()(const util::Range& range) const noexcept {
        return static_cast<uint32_t>(range.hashCode());
    }
};
