#pragma once
// The text of a double the way the page services write rates: the shortest
// decimal that reads back as the same value; plain digits with a decimal
// point and at least one digit after it from 0.001 up to (not including)
// 10000000, otherwise one digit, a point, digits, "E" and the exponent
// (12.5, 0.0625, 1.0E-4, 1.0E7); "NaN", "Infinity", "-Infinity".

#include <string>

namespace tandrix {

class DecimalText {
public:
    DecimalText() = delete;
    static std::string of(double value);
};

}  // namespace tandrix
