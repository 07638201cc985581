#pragma once
// The cache context's default rules factory, for content that never
// changes: every stored copy is used and never revalidated, every response
// is stored. The evaluator it makes belongs to the cache connection.

#include "durovoveziz/CacheRulesFactory.h"

namespace durovoveziz {

class ImmutableContentCacheRulesFactory : public CacheRulesFactory {
public:
    void setContext(const std::shared_ptr<DurovoVezizContext>&) override {}
};

}  // namespace durovoveziz
