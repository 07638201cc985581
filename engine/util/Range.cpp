/*
 * Measures, prints and parses inclusive 64-bit intervals. The bounded constructor delegates to the
 * four-value one, which enforces min <= max, and parse() ends in the constructors as well. An
 * unbounded end keeps a flag beside its stored number, so size() and the text form look at the
 * flags before the numbers.
 */
#include "util/Range.h"

#include "platform/Exception.h"
#include "platform/Numbers.h"

#include <exception>
#include <optional>

namespace util {

namespace {

// Strict signed decimal: no spaces, no plus sign, the whole text, in range.
int64_t parseLong(std::string_view text) {
    // A leading plus is turned away here, before the library parser sees the text.
    const std::optional<int64_t> value =
        !text.empty() && text.front() == '+' ? std::nullopt : platform::Numbers::parseLong(text);
    if (!value) throw platform::NumberFormatException("For input string: \"" + std::string(text) + "\"");
    return *value;
}

}  // namespace

Range::Range(int64_t min, int64_t max) : Range(min, max, false, false) {}

Range::Range(int64_t min, int64_t max, bool negInf, bool posInf)
    : min_(min), max_(max), negInf_(negInf), posInf_(posInf) {
    if (min > max) throw platform::IllegalArgumentException("min cannot be greater than max");
}

void Range::checkFlag(bool ok, const char* message) {
    if (!ok) throw platform::IllegalArgumentException(message);
}

int64_t Range::size() const {
    if (negInf_ || posInf_) return -1;
    // max >= min, so the unsigned difference is exact.
    uint64_t span = static_cast<uint64_t>(max_) - static_cast<uint64_t>(min_);
    // A span of INT64_MAX, as in [0, INT64_MAX], stands for 2^63 positions, one more than int64_t
    // holds, so the cap comes before the addition.
    if (span >= static_cast<uint64_t>(INT64_MAX)) return INT64_MAX;
    return static_cast<int64_t>(span + 1);
}

int32_t Range::hashCode() const {
    uint64_t h = 23u * static_cast<uint64_t>(max_) + static_cast<uint64_t>(min_);
    return static_cast<int32_t>(static_cast<uint32_t>(h));
}

std::string Range::toString() const {
    std::string text;
    return toString(text);
}

std::string& Range::toString(std::string& buffer) const {
    if (negInf_)
        buffer += '(';
    else
        buffer += std::to_string(min_);
    // A single position prints as one number; the flags are tested too, so that an unbounded end
    // keeps its dash.
    if (!negInf_ && !posInf_ && min_ == max_) return buffer;
    buffer += '-';
    if (posInf_)
        buffer += ')';
    else
        buffer += std::to_string(max_);
    return buffer;
}

Range Range::parse(std::string_view text) {
    try {
        // A minus sign in the first place belongs to the first number.
        size_t dash = text.find('-', 1);
        // In "-5--3" the search from index 1 finds the dash at index 2, giving "-5" and "-3"; "-5"
        // alone has no such dash and is a single position.
        if (dash == std::string_view::npos) {
            int64_t value = parseLong(text);
            return Range(value, value);
        }
        bool negInf = text.find('(') != std::string_view::npos;
        bool posInf = text.find(')') != std::string_view::npos;
        int64_t min = negInf ? 0 : parseLong(text.substr(0, dash));
        int64_t max = posInf ? 0 : parseLong(text.substr(dash + 1));
        if (negInf && posInf) return Range(true, true);
        if (negInf) return Range(true, max);
        if (posInf) return Range(min, true);
        return Range(min, max);
    } catch (const platform::IllegalArgumentException& e) {
        // Reversed ends, as in "9-5", fail in the constructor and are reported from here as a
        // parse failure too.
        throw platform::ParseException(e.getMessage(), -1, std::current_exception());
    }
}

}  // namespace util
