#pragma once
// The rules factory that the engine's start-up installs: HTTP cache rules
// (HttpCacheRulesEvaluator) for every request. The clock that ages are
// measured by is the system clock unless a test gives one.

#include "durovoveziz/CacheRulesFactory.h"
#include "durovoveziz/HttpCacheRulesState.h"

#include <memory>
#include <string>

namespace durovoveziz {

class HttpCacheRulesFactory : public CacheRulesFactory {
public:
    explicit HttpCacheRulesFactory(HttpCacheRulesState::Clock clock = {}) : clock_(std::move(clock)) {}

    // Nothing to keep.
    void setContext(const std::shared_ptr<DurovoVezizContext>&) override {}
    // A new evaluator with a new empty state; the arguments are applied by
    // the caller.
    std::shared_ptr<CacheRulesEvaluator> createCacheRulesEvaluator(const std::string& uri,
                                                                   const std::shared_ptr<net::HttpHeaders>& requestHeaders,
                                                                   const std::shared_ptr<Metadata>& metadata) override;

private:
    const HttpCacheRulesState::Clock clock_;
};

}  // namespace durovoveziz
