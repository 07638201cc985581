#pragma once
// The cache context's default rules factory, for content that never
// changes: every stored copy is used and never revalidated, every response
// is stored. The evaluator it makes belongs to the cache connection.

#include "durovoveziz/CacheRulesEvaluator.h"
#include "durovoveziz/CacheRulesFactory.h"

#include <memory>
#include <string>

namespace durovoveziz {

class ImmutableContentCacheRulesFactory : public CacheRulesFactory {
public:
    // Asks nothing of the request: the apply operations do nothing, and the
    // answers never change.
    class ImmutableContentCacheRulesEvaluator : public CacheRulesEvaluator {
    public:
        void applyRequest(const std::string&, const std::shared_ptr<net::HttpHeaders>&) override {}
        void applyCachedMetaData(const std::shared_ptr<Metadata>&) override {}
        void applyResponse(const std::shared_ptr<net::HttpHeaders>&) override {}
        bool mayUseCachedResponse() override { return true; }
        bool requiresRevalidation() override { return false; }
        bool requestContainsValidators() override { return false; }
        bool mayCacheResponse() override { return true; }
    };

    void setContext(const std::shared_ptr<DurovoVezizContext>&) override {}
    std::shared_ptr<CacheRulesEvaluator> createCacheRulesEvaluator(const std::string&,
                                                                   const std::shared_ptr<net::HttpHeaders>&,
                                                                   const std::shared_ptr<Metadata>&) override {
        return std::make_shared<ImmutableContentCacheRulesEvaluator>();
    }
};

}  // namespace durovoveziz
