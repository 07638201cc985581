/*
 * Tests the URI first and then the headers, stopping at the first condition that fails. The fields
 * are read without a lock, so setUriMatch and addHeaderMatch must be finished before other threads
 * call matches.
 */
#include "tandrix/strategy/RequestMatcherImpl.h"

#include "net/HttpHeaders.h"
#include "platform/Exception.h"
#include "tandrix/strategy/HeaderMatch.h"
#include "tandrix/strategy/UriMatch.h"

namespace tandrix::strategy {

bool RequestMatcherImpl::matches(const std::string& uri, const std::shared_ptr<net::HttpHeaders>& headers) const {
    if (!uriMatch_)
        throw platform::IllegalStateException(
            "The UriMatch property has not been specified for this RequestMatcher");
    if (!uriMatch_->find(uri)) return false;
    if (!headers) return true;
    for (const auto& match : headerMatchers_) {
        if (!headers->containsHeader(match->getHeaderName())) return false;
        auto value = headers->getHeader(match->getHeaderName());
        if (!value) return false;
        if (!match->find(*value)) return false;
    }
    return true;
}

}  // namespace tandrix::strategy
