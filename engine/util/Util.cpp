/*
 * Stateless helpers for hex text, big-endian bytes, range comparison, integer and version
 * arithmetic, log names and assertions. The functions that take an offset and a length pass them
 * through one range check before touching a byte, and all hex output goes through one digit
 * writer. Version text is split into integers by a strict parser, and the resulting vectors can
 * then be compared component by component. Bad ranges, a zero divisor and failed assertions
 * surface as platform exceptions, while an unreadable version piece just ends the parsing.
 */
#include "util/Util.h"

#include "platform/Exception.h"
#include "platform/SystemProperties.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace util {

namespace {

void checkRange(size_t size, int32_t offset, int32_t length) {
    // Negatives are ruled out first because the unsigned casts would make them huge. The 64-bit
    // sum keeps offset 2147483647 plus length 1 at 2147483648 instead of wrapping past the check.
    if (offset < 0 || length < 0 ||
        static_cast<uint64_t>(offset) + static_cast<uint64_t>(length) > size) {
        throw platform::IndexOutOfBoundsException("offset " + std::to_string(offset) + ", length " +
                                                  std::to_string(length) + ", size " +
                                                  std::to_string(size));
    }
}

void appendHex(std::string& out, uint8_t b) {
    out.push_back(Util::hexDigit[b >> 4]);
    out.push_back(Util::hexDigit[b & 0x0f]);
}

// A decimal int with an optional sign, nothing else; none when the piece is
// not such a number or does not fit.
bool parseInt(const std::string& piece, int32_t& value) {
    const char* begin = piece.data();
    const char* end = begin + piece.size();
    bool negative = false;
    if (begin != end && (*begin == '+' || *begin == '-')) {
        negative = *begin == '-';
        ++begin;
    }
    // Rejects a lone sign and a second sign, and stops from_chars from accepting just the leading
    // digits of a piece such as "0-beta".
    if (begin == end || !std::all_of(begin, end, [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    uint64_t magnitude = 0;
    auto [p, ec] = std::from_chars(begin, end, magnitude);
    if (ec != std::errc() || p != end) return false;
    constexpr uint64_t maxPositive = std::numeric_limits<int32_t>::max();
    // A minus sign allows one more: 2147483648 passes only as -2147483648. The negation below is
    // done in 64 bits because that magnitude has no positive int32_t form.
    if (magnitude > maxPositive + (negative ? 1 : 0)) return false;
    value = negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude))
                     : static_cast<int32_t>(magnitude);
    return true;
}

}  // namespace

std::string Util::bytesToHex(std::span<const uint8_t> bytes, int32_t offset, int32_t length) {
    checkRange(bytes.size(), offset, length);
    std::string out;
    out.reserve(2 * static_cast<size_t>(length));
    for (int32_t i = 0; i < length; ++i) appendHex(out, bytes[static_cast<size_t>(offset + i)]);
    return out;
}

std::string Util::bytesToHex(std::span<const uint8_t> bytes) {
    std::string out;
    out.reserve(2 * bytes.size());
    for (uint8_t b : bytes) appendHex(out, b);
    return out;
}

std::array<uint8_t, 8> Util::getBytes(int64_t value) {
    auto u = static_cast<uint64_t>(value);
    std::array<uint8_t, 8> out{};
    // Fills from the last index with the lowest byte, so the result is big-endian: 0x0102 gives
    // six zero bytes, then 1, 2.
    for (int i = 7; i >= 0; --i, u >>= 8) out[static_cast<size_t>(i)] = static_cast<uint8_t>(u);
    return out;
}

std::array<uint8_t, 4> Util::getBytes(int32_t value) {
    auto u = static_cast<uint32_t>(value);
    std::array<uint8_t, 4> out{};
    for (int i = 3; i >= 0; --i, u >>= 8) out[static_cast<size_t>(i)] = static_cast<uint8_t>(u);
    return out;
}

bool Util::arraysEqual(std::span<const uint8_t> a, int32_t offA, std::span<const uint8_t> b,
                       int32_t offB, int32_t length) {
    // Both ranges are checked before the shortcuts, so a bad offset throws even when length is 0.
    checkRange(a.size(), offA, length);
    checkRange(b.size(), offB, length);
    if (length == 0 || (a.data() == b.data() && offA == offB)) return true;
    for (int32_t i = length - 1; i >= 0; --i) {
        if (a[static_cast<size_t>(offA + i)] != b[static_cast<size_t>(offB + i)]) return false;
    }
    return true;
}

int32_t Util::divideCeil(int64_t a, int64_t b) {
    if (b == 0) throw platform::ArithmeticException("/ by zero");
    // INT64_MIN / -1 does not fit; its true quotient 2^63 is 0 in the low 32
    // bits, which the wrapping negation yields too. The remainder is 0 then.
    if (b == -1) return static_cast<int32_t>(0 - static_cast<uint64_t>(a));
    int64_t quotient = a / b;
    // |b| >= 2 here, so the quotient is far from the int64 limits.
    if (a % b != 0) ++quotient;
    return static_cast<int32_t>(quotient);
}

double Util::log2(double x) { return std::log(x) / LOG_2; }

// Missing components count as 0, so {1, 2} equals {1, 2, 0}. The first difference decides: {1, 2}
// against {1, 3, 5} returns -1.
int32_t Util::compareVersions(const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
    size_t n = std::max(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        int64_t x = i < a.size() ? a[i] : 0;
        int64_t y = i < b.size() ? b[i] : 0;
        if (x != y) {
            // The 64-bit difference can exceed int32_t, as with 2147483647 against -1; clamping
            // keeps its sign, which a plain cast would flip.
            int64_t diff = std::clamp<int64_t>(x - y, std::numeric_limits<int32_t>::min(),
                                               std::numeric_limits<int32_t>::max());
            return static_cast<int32_t>(diff);
        }
    }
    return 0;
}

// Splits at dots and underscores: "1.8.0_292" gives 1, 8, 0, 292. The first piece that is not an
// int ends the list, so "1.8.0-beta_3" gives 1, 8.
std::vector<int32_t> Util::versionToIntArray(const std::string& version) {
    std::vector<int32_t> out;
    size_t start = 0;
    while (start <= version.size()) {
        size_t end = version.find_first_of("._", start);
        if (end == std::string::npos) end = version.size();
        // Empty pieces add nothing, so "1..2" gives 1, 2.
        if (end > start) {
            int32_t value = 0;
            if (!parseInt(version.substr(start, end - start), value)) break;
            out.push_back(value);
        }
        start = end + 1;
    }
    return out;
}

// Inserts the element before the last name part: "a.b.C" with "verbose" becomes "a.b.verbose.C",
// and a name without a dot gets it as a prefix.
std::string Util::getNestedLogName(const std::string& fullClassName, const std::string& element) {
    size_t dot = fullClassName.rfind('.');
    if (dot == std::string::npos) return element + "." + fullClassName;
    return fullClassName.substr(0, dot) + "." + element + fullClassName.substr(dot);
}

std::string Util::getVerboseLogName(const std::string& fullClassName) {
    return getNestedLogName(fullClassName, "verbose");
}

void Util::doAssert(bool condition, const std::string& message) {
    if (condition) return;
    std::string contact =
        platform::SystemProperties::getProperty(SUPPORT_CONTACT_PROPERTY, DEFAULT_SUPPORT_CONTACT);
    throw platform::IllegalStateException("Assertion Failed! Report to " + contact + " -" + message);
}

void Util::doAssert(bool condition) { doAssert(condition, std::string()); }

std::string Util::getHexDump(std::span<const uint8_t> bytes) {
    std::string out;
    // Large enough for any 64-bit offset: 22 octal digits, a space and the terminator.
    char offset[32];
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Each row holds 16 bytes in groups of four, led by its octal offset, so the second row
        // starts with 0000020. The newline comes before a row, leaving none at the end.
        if (i % 16 == 0) {
            if (i > 0) out.push_back('\n');
            // Offsets past 7 octal digits simply print wider.
            int len = std::snprintf(offset, sizeof offset, "%07llo ", static_cast<unsigned long long>(i));
            out.append(offset, static_cast<size_t>(len));
        } else if (i % 4 == 0) {
            out.push_back(' ');
        }
        appendHex(out, bytes[i]);
    }
    return out;
}

}  // namespace util
