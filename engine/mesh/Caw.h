#pragma once
// The response headers that carry content identity between engines, gateways
// and the cache. The cache strips every header of these names (any letter
// case) from the header sets it derives for its own use.

#include <array>
#include <string_view>

namespace mesh {

class Caw {
public:
    Caw() = delete;

    static constexpr std::array<std::string_view, 5> HEADERS = {
        "X-Content-URN", "X-Observed-IP", "X-Thex-URI", "X-First-Bytes", "X-URI-RES"};

    // Whether name is one of HEADERS, compared without regard to ASCII case.
    static bool isHeader(std::string_view name) noexcept;
};

}  // namespace mesh
