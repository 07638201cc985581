#include "platform/CurlHttpURLStreamHandler.h"

#include "platform/CurlHttpURLConnection.h"
#include "platform/URL.h"

namespace platform {

std::shared_ptr<URLConnection> CurlHttpURLStreamHandler::openConnection(const URL& u) {
    return CurlHttpURLConnection::create(u);
}

namespace {

// Runs while the library's statics are initialised, before any URL of the
// program is opened.
[[maybe_unused]] const bool registered = [] {
    auto handler = std::make_shared<CurlHttpURLStreamHandler>();
    URL::setProtocolHandler("http", handler);
    URL::setProtocolHandler("https", handler);
    return true;
}();

}  // namespace

}  // namespace platform
