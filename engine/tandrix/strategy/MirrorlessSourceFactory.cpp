/*
 * Gives empty lists for mirrors and gateway sources, which leaves a download with its authority,
 * and keeps one multiplicity for all source types. The multiplicity has a lock separate from the
 * one the list methods take, so reading it doesn't wait for them.
 */
#include "tandrix/strategy/MirrorlessSourceFactory.h"

#include "tandrix/CookiePassingUrlCustomizer.h"
#include "tandrix/NopThrottleFactory.h"

namespace tandrix::strategy {

MirrorlessSourceFactory::MirrorlessSourceFactory()
    : urlCustomizer_(std::make_shared<CookiePassingUrlCustomizer>(std::make_shared<NopThrottleFactory>())) {}

// The text is parsed before the lock is taken and the field is written last, so a text that makes
// parseMultiplicity throw leaves the old number in place.
void MirrorlessSourceFactory::setMultiplicity(const std::string& text) {
    const int32_t n = parseMultiplicity(text);
    std::lock_guard<std::mutex> guard(multiplicityLock_);
    multiplicity_ = n;
}

int32_t MirrorlessSourceFactory::getMultiplicity(const DataSourceType&) {
    std::lock_guard<std::mutex> guard(multiplicityLock_);
    return multiplicity_;
}

MirrorlessSourceFactory::SourceList MirrorlessSourceFactory::getSupplementalMirrorsFor(const std::string&,
                                                                                       const UrlContext&) {
    std::lock_guard<std::mutex> guard(lock_);
    return {};
}

MirrorlessSourceFactory::SourceList MirrorlessSourceFactory::getGatewaySourcesFor(const UrlContext&) {
    std::lock_guard<std::mutex> guard(lock_);
    return {};
}

MirrorlessSourceFactory::SourceList MirrorlessSourceFactory::getExplictMirrorsFor(const std::string&,
                                                                                  const UrlContext&) {
    std::lock_guard<std::mutex> guard(lock_);
    return {};
}

}  // namespace tandrix::strategy
