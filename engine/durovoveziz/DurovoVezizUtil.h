#pragma once
// Class-wide helpers of the cache.

#include <map>
#include <string>
#include <vector>

namespace durovoveziz {

class DurovoVezizUtil {
public:
    DurovoVezizUtil() = delete;

    // The rate recorded under name in a URL's annotations (name -> values,
    // least recent first): the last value read as a decimal number. 0 when
    // there is no value, and when the value is not a finite decimal number
    // (logged at debug level "Caught exception parsing rate string " + value).
    static double getRate(const std::map<std::string, std::vector<std::string>>& params, const std::string& name);
};

}  // namespace durovoveziz
