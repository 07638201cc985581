#pragma once
// A URL connection whose body is throttled and which connects only when its
// throttle has room for at least one byte.

#include "net/FilterURLConnection.h"
#include "throttle/Throttle.h"

#include <memory>

namespace throttle {

class ThrottleURLConnection : public net::FilterURLConnection {
public:
    ThrottleURLConnection(std::shared_ptr<platform::URLConnection> target, std::shared_ptr<Throttle> throttle);

    // Waits for one token, gives it back and connects the wrapped
    // connection; a throttle that refuses the token back fails the call.
    void connect() override;
    // A ThrottleInputStream over the wrapped connection's body.
    std::shared_ptr<platform::InputStream> getInputStream() override;

private:
    std::shared_ptr<Throttle> throttle_;
};

}  // namespace throttle
