/*
 * Spends throttle tokens on the body rather than on connecting: connect() only probes for room,
 * and the stream from getInputStream() pays for the bytes. Connections given the same throttle
 * share its rate.
 */
#include "throttle/ThrottleHttpURLConnection.h"

#include "platform/Exception.h"
#include "platform/Logging.h"
#include "throttle/ThrottleInputStream.h"
#include "throttle/ThrottledURLStreamHandler.h"

namespace throttle {

namespace {
const log4cxx::LoggerPtr& logger() {
    static const log4cxx::LoggerPtr log =
        platform::Logging::getLogger("com.ravazivadazizod.throttle.ThrottleHttpURLConnection");
    return log;
}
}  // namespace

ThrottleHttpURLConnection::ThrottleHttpURLConnection(std::shared_ptr<platform::HttpURLConnection> target,
                                                     std::shared_ptr<Throttle> throttle)
    : net::FilterHttpURLConnection(std::move(target)), throttle_(std::move(throttle)) {
    if (!throttle_) throw platform::NullPointerException("throttle is null");
}

void ThrottleHttpURLConnection::connect() {
    // BasicThrottle blocks inside getTokens and grants at least 1, so the loop repeats only for a
    // throttle that returns 0 early.
    while (throttle_->getTokens(1) < 1) {
    }
    try {
        // The token goes back before connecting, since no body byte has been delivered for it.
        throttle_->putTokens(1);
    } catch (const platform::UnsupportedOperationException&) {
        LOG4CXX_DEBUG(logger(), "Unable to push a single token back to the throttle");
    }
    target_->connect();
}

std::shared_ptr<platform::InputStream> ThrottleHttpURLConnection::getInputStream() {
    return std::make_shared<ThrottleInputStream>(target_->getInputStream(), throttle_);
}

platform::URL ThrottleHttpURLConnection::createThrottledUrl(const platform::URL& url,
                                                            std::shared_ptr<Throttle> throttle) {
    // The new URL keeps the text of the original, while its handler receives the original URL
    // itself.
    return platform::URL(url.toExternalForm(), std::make_shared<ThrottledURLStreamHandler>(url, std::move(throttle)));
}

}  // namespace throttle
