#pragma once
// Serves the proxy auto-configuration script at "/proxy.pac" of the main
// server to programs on this machine: the template proxy.pac of the static
// directory with the engine's port, the maker's domain, the local host name
// and one test per URI pattern of the current download strategies filled
// in, built anew for every request (the script follows the remote strategy
// policy without a new installation) and sent already expired.
//
// The strategy patterns come from a remote document and land in
// JavaScript, so each one passes a check before it stands in the script as
// "|| url.match(/" + pattern + "/)": escape pairs stay as they are (an
// escaped "\/" stays one), each bare "/" becomes "\/"; a pattern that is
// empty, begins with "*" (either would open a comment), holds a line
// terminator or ends in a lone "\", or that is no valid ECMAScript regular
// expression, is left out with a warning. Settings that land in the script
// are host names; one holding anything else is replaced by its default.

#include "httpserver/AbstractHttpHandler.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace durovoveziz {
class DurovoVezizContext;
}

namespace httpcache {
class HttpCacheParameters;
}

namespace tandrix {

class ProxyPacHandler : public httpserver::AbstractHttpHandler {
public:
    static constexpr const char* PATH = "/proxy.pac";
    static constexpr const char* PORT_MARKER = "@PORT@";
    static constexpr const char* CUSTOM_EXPRESSION_MARKER = "@CUSTOM_ACCELERATOR_EXPRESSION@";
    static constexpr const char* MAKER_DOMAIN_MARKER = "@MAKER_DOMAIN_PATTERN@";
    static constexpr const char* LOCAL_HOST_NAME_MARKER = "@LOCAL_HOST_NAME@";

    // The version string and the port are taken from params now (they do
    // not change after the command line); context may be null (no
    // strategy patterns).
    ProxyPacHandler(const httpcache::HttpCacheParameters& params, std::string proxyPacUrl,
                    std::shared_ptr<durovoveziz::DurovoVezizContext> context);

    void handle(const std::string& pathInContext, const std::string& pathParams, httpserver::HttpRequest& request,
                httpserver::HttpResponse& response) override;
    std::string getName() const override { return "ProxyPacHandler"; }

    // The built script, or none when the template cannot be read. One build
    // at a time.
    std::optional<std::string> getProxyPacBuf();

    // The script from the template text: the markers replaced (the custom
    // expression only at its first place), one test per pattern that passes
    // the check, in order.
    static std::string buildScript(const std::string& templateText, int32_t port,
                                   const std::vector<std::string>& patterns, const std::string& makerDomain,
                                   const std::string& localHostName);
    // The pattern as it stands between "url.match(/" and "/)", or none when
    // it cannot stand there (the reason in why).
    static std::optional<std::string> toScriptPattern(const std::string& pattern, std::string* why = nullptr);

    const std::string& getProxyPacUrl() const { return proxyPacUrl_; }

private:
    std::vector<std::string> strategyPatterns();

    std::string version_;
    int32_t port_;
    std::string proxyPacUrl_;
    std::shared_ptr<durovoveziz::DurovoVezizContext> context_;
    std::mutex buildLock_;
};

}  // namespace tandrix
