#pragma once
// The opener of a URL's connections. A URL built with a handler hands every
// openConnection() to it; wrappers (throttled, redirect-policy, header-adding
// URLs) are handlers that open the real URL's connection and decorate it.

#include <memory>

namespace platform {

class URL;
class URLConnection;

class URLStreamHandler {
public:
    virtual ~URLStreamHandler() = default;
    // A new, unconnected connection for u.
    virtual std::shared_ptr<URLConnection> openConnection(const URL& u) = 0;
};

}  // namespace platform
