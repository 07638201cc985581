#include "durovoveziz/DurovoVezizUtil.h"

#include "platform/Logging.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>
#include <system_error>

namespace durovoveziz {

namespace {

const log4cxx::LoggerPtr& logger() {
    static const log4cxx::LoggerPtr log = platform::Logging::getLogger("com.ravazivadazizod.durovoveziz.DurovoVezizUtil");
    return log;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal number: blanks and control characters around it, an optional
// sign, digits with an optional fraction (or a fraction alone), an optional
// exponent and an optional "d"/"f" type letter. Hexadecimal forms, NaN and
// infinities are refused, and so is a value beyond the range of a double
// (too large or too small: either way no usable rate).
std::optional<double> parseDecimal(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
    if (!text.empty() && (text.back() == 'd' || text.back() == 'D' || text.back() == 'f' || text.back() == 'F'))
        text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    size_t i = 0, digits = 0;
    while (i < text.size() && isDigit(text[i])) ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && isDigit(text[i])) ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        size_t exponentDigits = 0;
        while (i < text.size() && isDigit(text[i])) ++i, ++exponentDigits;
        if (exponentDigits == 0) return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return negative ? -value : value;
}

}  // namespace

double DurovoVezizUtil::getRate(const std::map<std::string, std::vector<std::string>>& params, const std::string& name) {
    auto it = params.find(name);
    if (it == params.end() || it->second.empty()) return 0.0;
    const std::string& text = it->second.back();
    if (auto value = parseDecimal(text)) return *value;
    LOG4CXX_DEBUG(logger(), "Caught exception parsing rate string " << text);
    return 0.0;
}

}  // namespace durovoveziz
