/*
 * Matches a header name against a fixed list by length first, then letter by letter with an
 * ASCII-only, locale-independent fold.
 */
#include "mesh/Caw.h"

namespace mesh {

bool Caw::isHeader(std::string_view name) noexcept {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::string_view header : HEADERS) {
        // Equal lengths keep header[i] in bounds below.
        if (header.size() != name.size()) continue;
        bool same = true;
        for (size_t i = 0; i < name.size() && same; ++i) same = lower(header[i]) == lower(name[i]);
        if (same) return true;
    }
    return false;
}

}  // namespace mesh
