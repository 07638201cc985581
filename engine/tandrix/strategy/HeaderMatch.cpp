/*
 * Ties a header name to a pattern compiled once at construction, and leaves both compiling and
 * searching to UriMatch's functions.
 */
#include "tandrix/strategy/HeaderMatch.h"

#include "tandrix/strategy/UriMatch.h"

#include <utility>

namespace tandrix::strategy {

HeaderMatch::HeaderMatch(std::string headerName, const std::string& pattern)
    : headerName_(std::move(headerName)), text_(pattern), pattern_(UriMatch::compile(pattern)) {}

bool HeaderMatch::find(const std::string& value) const { return UriMatch::find(pattern_, text_, value); }

}  // namespace tandrix::strategy
