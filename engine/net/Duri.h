#pragma once
// A dated URI: the URN of one download of one URI at one instant,
// "urn:duri:" + the UTC instant as yyyyMMddHHmm and five digits of
// milliseconds into that minute + ":" + the URI, escaped as a URN string.
// Every new download is named by one.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace net {

class Duri {
public:
    // date: milliseconds since 1970 (UTC); uri: absent reads as "null".
    Duri(int64_t date, std::optional<std::string> uri);
    Duri(std::chrono::system_clock::time_point date, std::optional<std::string> uri);

    int64_t getDate() const noexcept { return d_; }
    const std::optional<std::string>& getUri() const noexcept { return uri_; }

    // Computed on every call; IllegalArgumentException for an instant the
    // calendar cannot format, or a URI holding U+0000.
    std::string toString() const;

    // The date's hash ((t ^ (t >>> 32)) to 32 bits) times the URI's 31-based
    // hash over its UTF-16 units (0 when absent), wrapping.
    int32_t hashCode() const noexcept;

    friend bool operator==(const Duri& a, const Duri& b) noexcept { return a.d_ == b.d_ && a.uri_ == b.uri_; }

private:
    int64_t d_;
    std::optional<std::string> uri_;
};

}  // namespace net

template <>
struct std::hash<net::Duri> {
    size_t operator()(const net::Duri& duri) const noexcept { return static_cast<size_t>(duri.hashCode()); }
};
