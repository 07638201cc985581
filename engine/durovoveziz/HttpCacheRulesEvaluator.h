#pragma once
// The HTTP cache rules of one request: a subset of the HTTP/1.1 caching
// rules, asked in the serving road's order. Every question goes to the
// current evaluator, which is replaced as the request advances: the request
// rules at creation, the cached-response rules after applyCachedMetaData
// (keeping the request rules), the new-response rules after applyResponse.
//
// What counts: the request's Cache-Control no-cache, no-store, max-age and
// s-maxage, If-None-Match, If-Modified-Since and Authorization, and a "?" in
// its URI; the cached response's Cache-Control max-age, s-maxage and
// no-cache, Expires, ETag and Last-Modified, and the time its entry was
// stored; the new response's Cache-Control no-store and s-maxage,
// Transfer-Encoding and status. Nothing else has an effect (no Vary, Age,
// Date or Pragma, no heuristic freshness, no freshening by a 304).
//
// Freshness is measured from when the cache stored the response; s-maxage
// of either side takes precedence over max-age; an Expires date in the past
// makes a copy stale whatever its max-age says. A copy without freshness
// information is used only with a validator and only after revalidation;
// so is a copy stored with no-cache. A response to a request that carried
// Authorization is stored only when it has s-maxage (this cache serves
// other machines, so it is a shared cache); a request with no-store stores
// nothing.
//
// Questions out of order fail with platform::IllegalStateException (texts
// below); the serving road never asks out of order. One request's thread
// uses an evaluator.

#include "durovoveziz/AbstractCacheRules.h"
#include "durovoveziz/CacheRulesEvaluator.h"

#include <cstdint>
#include <memory>
#include <string>

namespace durovoveziz {

class HttpCacheRulesState;

class HttpCacheRulesEvaluator : public CacheRulesEvaluator {
public:
    // Rules of the request alone.
    class RequestEvaluator : public AbstractCacheRules {
    public:
        using AbstractCacheRules::AbstractCacheRules;

    protected:
        bool processMayUseCachedResponse() override;
        bool processMustRevalidate() override;
        bool processMayCacheResponse() override;
    };

    // Rules of the cached response, over the request's.
    class MetadataEvaluator : public AbstractCacheRules {
    public:
        MetadataEvaluator(std::shared_ptr<HttpCacheRulesState> state, std::shared_ptr<AbstractCacheRules> requestEvaluator);

        // Two freshness limits in seconds combined: an absent (negative) one
        // yields to the other; of two present ones the smaller counts.
        static int64_t checkMaxAge(int64_t a, int64_t b);

    protected:
        bool processMayUseCachedResponse() override;
        bool processMustRevalidate() override;
        bool processMayCacheResponse() override;

    private:
        const std::shared_ptr<AbstractCacheRules> requestEvaluator_;
    };

    // Rules of the new response; only whether it may be stored.
    class ResponseEvaluator : public AbstractCacheRules {
    public:
        ResponseEvaluator(std::shared_ptr<HttpCacheRulesState> state, std::shared_ptr<AbstractCacheRules> previous);

    protected:
        // platform::IllegalStateException: a response was already applied.
        bool processMayUseCachedResponse() override;
        bool processMustRevalidate() override;
        bool processMayCacheResponse() override;

    private:
        const std::shared_ptr<AbstractCacheRules> previous_;
    };

    // platform::NullPointerException without a state.
    explicit HttpCacheRulesEvaluator(std::shared_ptr<HttpCacheRulesState> state);

    // A parser over a copy of the request headers.
    void applyRequest(const std::string& uri, const std::shared_ptr<net::HttpHeaders>& requestHeaders) override;
    // "Request must be applied prior to applying cached metadata."
    void applyCachedMetaData(const std::shared_ptr<Metadata>& metadata) override;
    // "Request must be applied prior to applying response."
    void applyResponse(const std::shared_ptr<net::HttpHeaders>& responseHeaders) override;
    bool mayUseCachedResponse() override;
    // "mayUseCachedResponse() must be called prior to requiresRevalidation()"
    bool requiresRevalidation() override;
    // "Request must be applied prior to calling isSpecificEntoToEndRevalidation";
    // true when the request has If-None-Match, or an If-Modified-Since date.
    bool requestContainsValidators() override;
    bool mayCacheResponse() override;

    const std::shared_ptr<HttpCacheRulesState>& getState() const { return state_; }

private:
    const std::shared_ptr<HttpCacheRulesState> state_;
    std::shared_ptr<AbstractCacheRules> evaluator_;
};

}  // namespace durovoveziz
