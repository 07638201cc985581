/*
 * Formats a double by taking its shortest scientific form from std::to_chars, splitting that into
 * a digit string and an exponent, and placing the point again by hand. Special values and zero
 * return early, so the splitting sees only finite, positive magnitudes.
 */
#include "tandrix/DecimalText.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tandrix {

std::string DecimalText::of(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    std::string sign = std::signbit(value) ? "-" : "";
    double magnitude = std::fabs(value);
    if (magnitude == 0) return sign + "0.0";
    // The shortest digits and their exponent: d.ddde[+-]x.
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
    std::string sci(buf, end);
    size_t e = sci.find('e');
    std::string digits = sci.substr(0, 1) + (e > 2 ? sci.substr(2, e - 2) : "");
    int exponent = std::atoi(sci.c_str() + e + 1);
    if (magnitude >= 1e-3 && magnitude < 1e7) {
        std::string text;
        if (exponent >= 0) {
            // 12.5 has digits "125" and exponent 1, giving "12" and "5"; 1200 has "12" and 3, so
            // two zeros are appended: "1200.0".
            std::string whole = digits.substr(0, std::min<size_t>(digits.size(), exponent + 1));
            whole.append(exponent + 1 > static_cast<int>(digits.size()) ? exponent + 1 - digits.size() : 0, '0');
            std::string fraction = static_cast<int>(digits.size()) > exponent + 1 ? digits.substr(exponent + 1) : "0";
            text = whole + "." + fraction;
        } else {
            // 0.0625 has digits "625" and exponent -2, so one zero precedes them.
            text = "0." + std::string(-exponent - 1, '0') + digits;
        }
        return sign + text;
    }
    std::string mantissa = digits.substr(0, 1) + "." + (digits.size() > 1 ? digits.substr(1) : "0");
    return sign + mantissa + "E" + std::to_string(exponent);
}

}  // namespace tandrix
