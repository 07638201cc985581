/*
 * Answers lookups in the fixed tables; names and URIs are paired by position, so both arrays must
 * keep the same order.
 */
#include "thex/ThexConstants.h"

#include <boost/algorithm/string/predicate.hpp>

namespace thex {

const char* ThexConstants::getModeString(int32_t mode) {
    if (mode < 0 || mode >= static_cast<int32_t>(MODE_STRINGS.size())) return "unknown";
    return MODE_STRINGS[mode];
}

std::optional<std::string> ThexConstants::getAlgorithmForUri(const std::string& uri) {
    for (size_t i = 0; i < ALGORITHM_URIS.size(); ++i) {
        // The first match wins: the SHA-1 URI stands at three positions and yields "SHA-1", not an
        // alias.
        if (boost::algorithm::iequals(uri, ALGORITHM_URIS[i])) return std::string(ALGORITHMS[i]);
    }
    return std::nullopt;
}

std::optional<std::string> ThexConstants::getUriForAlgorithm(const std::string& name) {
    for (size_t i = 0; i < ALGORITHMS.size(); ++i) {
        if (boost::algorithm::iequals(name, ALGORITHMS[i])) return std::string(ALGORITHM_URIS[i]);
    }
    return std::nullopt;
}

}  // namespace thex
