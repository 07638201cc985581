#pragma once
// The small HTTP API by which a page in the user's browser learns that the
// engine runs on this machine, and which version: below the main server's
// "protected" context, "/api/js/ping.js" answers a script setting
// pong=true and tandrixVersion, and "/api/img/ping.gif" a one-pixel image,
// for pages that probe by loading an image. Everything else goes on to the
// handlers behind it (the static files, which carry twins of both answers
// that are never served for these paths).
//
// Only GET (any letter case) from this machine is answered: another client
// gets 403 "local access only", another method 400 "unsupported method: "
// and the method. A proxy request (absolute URI naming a host) is left
// alone. Every answer carries the version as "Server".
//
// Holds no mutable state: one instance serves all workers.

#include "httpserver/AbstractHttpHandler.h"

#include <array>
#include <cstdint>
#include <string>

namespace httpcache {
class HttpCacheParameters;
}

namespace tandrix {

class TandrixApiHandler : public httpserver::AbstractHttpHandler {
public:
    // A complete GIF87a file of one pixel (two-colour table, black and white).
    static const std::array<uint8_t, 35> ONE_BY_ONE_GIF;
    static constexpr const char* PING_JS = "/api/js/ping.js";
    static constexpr const char* PING_GIF = "/api/img/ping.gif";

    // Reads the version text of params now.
    explicit TandrixApiHandler(const httpcache::HttpCacheParameters& params);

    void handle(const std::string& pathInContext, const std::string& pathParams, httpserver::HttpRequest& request,
                httpserver::HttpResponse& response) override;
    std::string getName() const override { return "TandrixApiHandler"; }

    // Whether handle must leave the request alone: here, a proxy request
    // whose URI names a host.
    virtual bool shouldIgnore(const httpserver::HttpRequest& request);

    // Answers with the text as "application/x-javascript"; a write failure
    // is logged and the request still counts as handled.
    static void javaScriptSay(httpserver::HttpRequest& request, httpserver::HttpResponse& response,
                              const std::string& text);
    // Answers with ONE_BY_ONE_GIF as "image/gif".
    void doImageSuccess(httpserver::HttpRequest& request, httpserver::HttpResponse& response);

    const std::string& getVersion() const { return version_; }

private:
    std::string version_;
};

}  // namespace tandrix
