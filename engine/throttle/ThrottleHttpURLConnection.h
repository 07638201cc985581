#pragma once
// An HTTP connection whose body is throttled and which connects only when its
// throttle has room for at least one byte; and the URL whose every
// connection is throttled so.

#include "net/FilterHttpURLConnection.h"
#include "platform/URL.h"
#include "throttle/Throttle.h"

#include <memory>

namespace throttle {

class ThrottleHttpURLConnection : public net::FilterHttpURLConnection {
public:
    ThrottleHttpURLConnection(std::shared_ptr<platform::HttpURLConnection> target, std::shared_ptr<Throttle> throttle);

    // Waits for one token, gives it back and connects the wrapped
    // connection. A throttle that refuses the token back is logged and the
    // connection goes on.
    void connect() override;
    // A ThrottleInputStream over the wrapped connection's body.
    std::shared_ptr<platform::InputStream> getInputStream() override;

    // A URL with url's text whose connections are opened by a new
    // ThrottledURLStreamHandler (url, throttle).
    static platform::URL createThrottledUrl(const platform::URL& url, std::shared_ptr<Throttle> throttle);

    // The throttle its body is read through.
    const std::shared_ptr<Throttle>& getThrottle() const { return throttle_; }

private:
    std::shared_ptr<Throttle> throttle_;
};

}  // namespace throttle
