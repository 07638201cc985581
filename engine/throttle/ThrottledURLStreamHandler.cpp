/*
 * Couples one stored URL with one throttle: each opened connection is wrapped around that same
 * throttle object, so all of them draw on it together.
 */
#include "throttle/ThrottledURLStreamHandler.h"

#include "platform/Exception.h"
#include "throttle/ThrottleHttpURLConnection.h"
#include "throttle/ThrottleURLConnection.h"

namespace throttle {

ThrottledURLStreamHandler::ThrottledURLStreamHandler(platform::URL url, std::shared_ptr<Throttle> throttle)
    : url_(std::move(url)), throttle_(std::move(throttle)) {
    if (!throttle_) throw platform::NullPointerException("throttle is null");
}

std::shared_ptr<platform::URLConnection> ThrottledURLStreamHandler::openConnection(const platform::URL&) {
    auto c = url_.openConnection();
    // The cast yields null for a connection of another kind, which then takes the general wrapper
    // below.
    if (auto http = std::dynamic_pointer_cast<platform::HttpURLConnection>(c))
        return std::make_shared<ThrottleHttpURLConnection>(http, throttle_);
    return std::make_shared<ThrottleURLConnection>(c, throttle_);
}

}  // namespace throttle
