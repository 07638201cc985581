/*
 * Keeps each of the three answers in an optional, filled by the subclass's process operation when
 * first needed.
 */
#include "durovoveziz/AbstractCacheRules.h"

#include "durovoveziz/HttpCacheRulesState.h"
#include "platform/Exception.h"

namespace durovoveziz {

AbstractCacheRules::AbstractCacheRules(std::shared_ptr<HttpCacheRulesState> state) : state_(std::move(state)) {
    if (!state_) throw platform::NullPointerException("state");
}

bool AbstractCacheRules::mayUseCachedResponse() {
    // A stored false counts as an answer. If the process operation throws, nothing is stored and
    // the next call tries again.
    if (!mayUseCachedResponse_) mayUseCachedResponse_ = processMayUseCachedResponse();
    return *mayUseCachedResponse_;
}

bool AbstractCacheRules::requiresRevalidation() {
    if (!mayUseCachedResponse_)
        throw platform::IllegalStateException("mayUseCachedResponse() must be called prior to requiresRevalidation()");
    // The may-use rules can fill mustRevalidate_ themselves, and processMustRevalidate is then not
    // called.
    if (!mustRevalidate_) mustRevalidate_ = processMustRevalidate();
    return *mustRevalidate_;
}

bool AbstractCacheRules::mayCacheResponse() {
    if (!mayCacheResponse_) mayCacheResponse_ = processMayCacheResponse();
    return *mayCacheResponse_;
}

}  // namespace durovoveziz
