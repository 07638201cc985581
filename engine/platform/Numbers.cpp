/*
 * Builds the number digit by digit with overflow-checked arithmetic, so text that is malformed or
 * out of range ends in nullopt.
 */
#include "platform/Numbers.h"

namespace platform {

std::optional<int64_t> Numbers::parseLong(std::string_view text) {
    size_t i = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        i = 1;
    }
    // Catches empty text (0 == 0) as well as a lone sign (1 == 1).
    if (i == text.size()) return std::nullopt;
    // Accumulated towards the sign, so that INT64_MIN reads as well.
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        if (__builtin_mul_overflow(value, 10, &value)) return std::nullopt;
        if (__builtin_add_overflow(value, negative ? -digit : digit, &value)) return std::nullopt;
    }
    return value;
}

}  // namespace platform
