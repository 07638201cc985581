#pragma once
// Texts and bytes that many tests need: the message of a failure, and
// recognisable content of a given length.

#include "platform/Exception.h"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace testsupport {

// The what() of the failure the action raises, or "<no failure>".
template <std::invocable F>
std::string messageOf(F&& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no failure>";
}

// The what() of a stored failure, or "<none>".
inline std::string messageOf(const std::exception_ptr& e) { return platform::whatOf(e, "<none>"); }

// n capital letters in an order that does not repeat with a short period, so
// that a byte out of place shows; seed shifts the sequence.
inline std::string pattern(size_t n, int seed = 0) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('A' + (i * 7 + i / 251 + static_cast<size_t>(seed) * 11) % 26);
    return s;
}

// n bytes that differ for different seeds.
inline std::vector<uint8_t> patternBytes(size_t n, int seed = 0) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 13 + static_cast<size_t>(seed) * 31 + 1) % 251);
    return v;
}

}  // namespace testsupport
