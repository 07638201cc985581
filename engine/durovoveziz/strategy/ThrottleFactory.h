#pragma once
// The bandwidth limits of one download strategy: one throttle shared by the
// connections of all sources of a download, and one for the stream the
// cache hands the browser. None means no limit.

#include "throttle/Throttle.h"

#include <memory>
#include <string>

namespace durovoveziz::strategy {

class ThrottleFactory {
public:
    virtual ~ThrottleFactory() = default;
    // For reading the sources of the download of that authority URI.
    virtual std::shared_ptr<throttle::Throttle> createDownloadThrottle(const std::string& uri) = 0;
    // For the response stream to the browser.
    virtual std::shared_ptr<throttle::Throttle> createClientThrottle(const std::string& uri) = 0;

protected:
    ThrottleFactory() = default;
    ThrottleFactory(const ThrottleFactory&) = default;
    ThrottleFactory& operator=(const ThrottleFactory&) = default;
};

}  // namespace durovoveziz::strategy
