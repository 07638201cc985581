#pragma once
// Opens the connections of a throttled URL: the real URL's connection,
// wrapped so that its body is throttled (an HTTP connection in a
// ThrottleHttpURLConnection, any other in a ThrottleURLConnection).

#include "platform/URL.h"
#include "platform/URLStreamHandler.h"
#include "throttle/Throttle.h"

#include <memory>

namespace throttle {

class ThrottledURLStreamHandler : public platform::URLStreamHandler {
public:
    ThrottledURLStreamHandler(platform::URL url, std::shared_ptr<Throttle> throttle);

    // Opens a connection for the stored URL with that URL's own opener (the
    // argument is not used) and wraps it.
    std::shared_ptr<platform::URLConnection> openConnection(const platform::URL& ignored) override;

private:
    platform::URL url_;
    std::shared_ptr<Throttle> throttle_;
};

}  // namespace throttle
