#pragma once
// A component of the cache context: makes the cache-rules evaluator of a request.
//
// setContext(context) is called once by the context after its
// initialisation filled the defaults. The context owns its components, so an
// implementation that keeps the context keeps it weakly.

#include <memory>

namespace durovoveziz {

class DurovoVezizContext;

class CacheRulesFactory {
public:
    virtual ~CacheRulesFactory() = default;

    virtual void setContext(const std::shared_ptr<DurovoVezizContext>& context) = 0;

protected:
    CacheRulesFactory() = default;
    CacheRulesFactory(const CacheRulesFactory&) = default;
    CacheRulesFactory& operator=(const CacheRulesFactory&) = default;
};

}  // namespace durovoveziz
