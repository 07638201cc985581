#pragma once
// Base of the cache-rules evaluators: each of the three answers is computed
// once, by the subclass's process operation, and then kept. The
// must-revalidate answer may only be asked once the may-use answer is known
// (platform::IllegalStateException "mayUseCachedResponse() must be called
// prior to requiresRevalidation()"), since the may-use rules may settle it.

#include <memory>
#include <optional>

namespace durovoveziz {

class HttpCacheRulesState;

class AbstractCacheRules {
public:
    // platform::NullPointerException without a state.
    explicit AbstractCacheRules(std::shared_ptr<HttpCacheRulesState> state);
    virtual ~AbstractCacheRules() = default;
    AbstractCacheRules(const AbstractCacheRules&) = delete;
    AbstractCacheRules& operator=(const AbstractCacheRules&) = delete;

    bool mayUseCachedResponse();
    bool requiresRevalidation();
    bool mayCacheResponse();

protected:
    virtual bool processMayUseCachedResponse() = 0;
    virtual bool processMustRevalidate() = 0;
    virtual bool processMayCacheResponse() = 0;

    const std::shared_ptr<HttpCacheRulesState> state_;
    std::optional<bool> mayUseCachedResponse_;
    std::optional<bool> mustRevalidate_;
    std::optional<bool> mayCacheResponse_;
};

}  // namespace durovoveziz
