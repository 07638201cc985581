#pragma once
// The throttle factory of strategies that never limit: no throttle,
// whatever the URL's annotations say.

#include "durovoveziz/strategy/ThrottleFactory.h"

namespace tandrix {

class NopThrottleFactory : public durovoveziz::strategy::ThrottleFactory {
public:
    std::shared_ptr<throttle::Throttle> createDownloadThrottle(const std::string&) override { return nullptr; }
    std::shared_ptr<throttle::Throttle> createClientThrottle(const std::string&) override { return nullptr; }
};

}  // namespace tandrix
