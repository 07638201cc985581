#pragma once
// The cache rules of one request: whether a stored response may be used,
// whether it must first be revalidated with the authority, whether the
// client's own validators allow a local 304, and whether a new response may
// be stored. The serving road asks in a fixed order:
//   applyRequest, [applyCachedMetaData, mayUseCachedResponse,
//   requiresRevalidation], requestContainsValidators, applyResponse,
//   mayCacheResponse
// An implementation may refuse questions asked out of that order with
// platform::IllegalStateException.

#include <memory>
#include <string>

namespace net {
class HttpHeaders;
}

namespace durovoveziz {

class Metadata;

class CacheRulesEvaluator {
public:
    virtual ~CacheRulesEvaluator() = default;

    virtual void applyRequest(const std::string& uri, const std::shared_ptr<net::HttpHeaders>& requestHeaders) = 0;
    virtual void applyCachedMetaData(const std::shared_ptr<Metadata>& metadata) = 0;
    virtual void applyResponse(const std::shared_ptr<net::HttpHeaders>& responseHeaders) = 0;
    virtual bool mayUseCachedResponse() = 0;
    virtual bool requiresRevalidation() = 0;
    virtual bool requestContainsValidators() = 0;
    virtual bool mayCacheResponse() = 0;

protected:
    CacheRulesEvaluator() = default;
    CacheRulesEvaluator(const CacheRulesEvaluator&) = default;
    CacheRulesEvaluator& operator=(const CacheRulesEvaluator&) = default;
};

}  // namespace durovoveziz
