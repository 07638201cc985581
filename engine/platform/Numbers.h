#pragma once
// Reading numbers out of outside text (headers, property values, the lines
// of peers' messages) without exceptions or undefined behaviour.

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

class Numbers {
public:
    Numbers() = delete;
    // A signed decimal 64-bit number that is the whole text: an optional "+"
    // or "-", then one or more ASCII digits, nothing else (no blanks, no
    // second sign). Every value from INT64_MIN to INT64_MAX reads; anything
    // out of that range, empty or with other characters gives none.
    static std::optional<int64_t> parseLong(std::string_view text);
};

}  // namespace platform
