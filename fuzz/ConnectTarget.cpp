// CONNECT targets come from the browser. Arbitrary target texts are split as
// the tunnel reads them: they either fail with the number format failure or
// give a port of decimal digits within 32 bits and a host cut out of the text
// (never longer than it), and the proxy's port rule decides on them without
// failing.
//
// Input: the target text.

#include "FuzzSupport.h"
#include "httpcache/ForwardProxyHandler.h"
#include "platform/Exception.h"

#include <string>

namespace {

class NoUrls : public httpcache::ForwardProxyHandler {
public:
    std::optional<platform::URL> isProxied(const std::string&, const std::string&, httpserver::HttpRequest&) override {
        return std::nullopt;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string target(reinterpret_cast<const char*>(data), size);
    static NoUrls handler;
    try {
        auto parsed = httpcache::ForwardProxyHandler::parseConnectTarget(target);
        fuzzsupport::check(parsed.port >= 0, "negative port", target);
        fuzzsupport::check(parsed.host.size() <= target.size(), "host longer than the target", target);
        fuzzsupport::check(target.find(parsed.host) != std::string::npos, "host not taken from the target", target);
        const bool forbidden = handler.isForbidden("https", parsed.host, parsed.port, false);
        const auto& allowed = httpcache::ForwardProxyHandler::defaultConnectPorts();
        fuzzsupport::check(forbidden == (parsed.port > 0 && allowed.count(parsed.port) == 0),
                           "port rule differs from the allowed ports", target);
    } catch (const platform::NumberFormatException&) {
    }
    return 0;
}
