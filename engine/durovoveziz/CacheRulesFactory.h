#pragma once
// A component of the cache context: makes the cache-rules evaluator of a request.
//
// createCacheRulesEvaluator(uri, requestHeaders, metadata): a new evaluator
// for one request; headers and metadata may be null. The caller applies the
// request (and the metadata) to it next.
//
// setContext(context) is called once by the context after its
// initialisation filled the defaults. The context owns its components, so an
// implementation that keeps the context keeps it weakly.

#include <memory>
#include <string>

namespace net {
class HttpHeaders;
}

namespace durovoveziz {

class CacheRulesEvaluator;
class DurovoVezizContext;
class Metadata;

class CacheRulesFactory {
public:
    virtual ~CacheRulesFactory() = default;

    virtual void setContext(const std::shared_ptr<DurovoVezizContext>& context) = 0;
    virtual std::shared_ptr<CacheRulesEvaluator> createCacheRulesEvaluator(
        const std::string& uri, const std::shared_ptr<net::HttpHeaders>& requestHeaders,
        const std::shared_ptr<Metadata>& metadata) = 0;

protected:
    CacheRulesFactory() = default;
    CacheRulesFactory(const CacheRulesFactory&) = default;
    CacheRulesFactory& operator=(const CacheRulesFactory&) = default;
};

}  // namespace durovoveziz
