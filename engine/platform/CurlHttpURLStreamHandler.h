#pragma once
// The opener of http and https URLs: the platform's HTTP connection over
// libcurl. Registered with URL for both protocols when the run-time layer is
// loaded, so that URL needs no knowledge of the connection kinds.

#include "platform/URLStreamHandler.h"

#include <memory>

namespace platform {

class CurlHttpURLStreamHandler : public URLStreamHandler {
public:
    // A new, unconnected CurlHttpURLConnection for u.
    std::shared_ptr<URLConnection> openConnection(const URL& u) override;
};

}  // namespace platform
