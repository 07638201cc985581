#pragma once
// Throttles from a URL's rate annotations in the parameter context:
// "goalkbps" caps the whole download, "clientkbps" (and the goal) the stream
// to the browser. Rates are kilobits per second; a throttle takes bytes per
// millisecond, so the rate is divided by 8. A missing value, one that is not
// a finite number, and a rate at or below 0 all mean no throttle.
//
// The download throttle of a URI is made once and shared by every source
// connection that asks for it, so their reads together keep to the goal; up
// to MAX_THROTTLE_CACHE_SIZE URIs are remembered, idle ones age out over
// about an hour. A later change of a URI's goal does not change a throttle
// already made for it. Client throttles are new for each stream.

#include "durovoveziz/strategy/ThrottleFactory.h"
#include "tandrix/TandrixParameterContext.h"
#include "util/NameableTimer.h"
#include "util/TimedLruMap.h"

#include "platform/Monitor.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace tandrix {

class DefaultThrottleFactory : public durovoveziz::strategy::ThrottleFactory {
public:
    static constexpr int32_t MAX_THROTTLE_CACHE_SIZE = 100;
    static constexpr int64_t SCRUB_PERIOD = 3600000;

    // Without a parameter context no rate can be read, so no throttle is
    // made until one is set. timer: where the cache ages its entries (none: a
    // timer of its own).
    explicit DefaultThrottleFactory(std::shared_ptr<TandrixParameterContext> parameterContext = nullptr,
                                    std::shared_ptr<::util::NameableTimer> timer = nullptr);
    ~DefaultThrottleFactory() override;

    void setParameterContext(std::shared_ptr<TandrixParameterContext> parameterContext);

    std::shared_ptr<throttle::Throttle> createDownloadThrottle(const std::string& uri) override;
    std::shared_ptr<throttle::Throttle> createClientThrottle(const std::string& uri) override;

private:
    double getRate(const std::string& uri, const std::string& name);

    mutable std::mutex contextLock_;  // guards parameterContext_
    std::shared_ptr<TandrixParameterContext> parameterContext_;
    std::shared_ptr<platform::Monitor> cacheLock_;
    std::unique_ptr<::util::TimedLruMap<std::string, std::shared_ptr<throttle::Throttle>>> tempThrottles_;
};

}  // namespace tandrix
