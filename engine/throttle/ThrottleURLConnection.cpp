/*
 * Does for a general URL connection what ThrottleHttpURLConnection does for HTTP: it waits for
 * room before connecting and meters the body through the same throttle.
 */
#include "throttle/ThrottleURLConnection.h"

#include "platform/Exception.h"
#include "throttle/ThrottleInputStream.h"

namespace throttle {

ThrottleURLConnection::ThrottleURLConnection(std::shared_ptr<platform::URLConnection> target,
                                             std::shared_ptr<Throttle> throttle)
    : net::FilterURLConnection(std::move(target)), throttle_(std::move(throttle)) {
    if (!throttle_) throw platform::NullPointerException("throttle is null");
}

void ThrottleURLConnection::connect() {
    while (throttle_->getTokens(1) < 1) {
    }
    // An exception from putTokens passes to the caller here, and the target is then left
    // unconnected.
    throttle_->putTokens(1);
    target_->connect();
}

std::shared_ptr<platform::InputStream> ThrottleURLConnection::getInputStream() {
    return std::make_shared<ThrottleInputStream>(target_->getInputStream(), throttle_);
}

}  // namespace throttle
