#pragma once
// The forward proxy over the cache: proxied http requests are opened
// through the cache connection (DurovoVezizConnection's CacheUrlHandler on
// the cache context), every other allowed scheme goes to the network. The
// upstream request and the answer carry one "Via" header with the engine's
// version, whatever the browser or the origin sent.
//
// Every answer releases its connection: a success by closing the
// connection's body stream, which ends the browser's use of a cache
// connection (and hands a finished download's statistics on), an error
// answer (4xx, 5xx) by closing the error stream it was sent from. An error
// answer is also logged at info level, status and headers, and its input
// stream is never asked for (for a cache connection that would be a failure,
// for a wrapped one a download that never was). A failure while the answer
// goes out is passed on after the stream is closed.
//
// One handler serves every worker; it holds no per-request state.

#include "httpcache/ForwardProxyHandler.h"

#include <memory>
#include <optional>
#include <string>

namespace durovoveziz {
class DurovoVezizContext;
}

namespace platform {
class URLStreamHandler;
}

namespace httpcache {

class HttpCacheParameters;

class CachingProxyHandler : public ForwardProxyHandler {
public:
    // Only the version string of params is used (the "Via" value); params
    // may be null, then "Via" carries nothing but what the derived handler
    // gives. platform::NullPointerException without a context.
    CachingProxyHandler(std::shared_ptr<durovoveziz::DurovoVezizContext> context, const HttpCacheParameters* params);

    std::string getName() const override { return "CachingProxyHandler"; }

    std::optional<platform::URL> isProxied(const std::string& pathInContext, const std::string& pathParams,
                                           httpserver::HttpRequest& request) override;
    void handleProxyResponse(const std::string& pathInContext, const std::string& pathParams,
                             httpserver::HttpRequest& request, httpserver::HttpResponse& response,
                             const Connection& connection) override;
    void customizeResponse(const std::string& pathInContext, const std::string& pathParams,
                           httpserver::HttpRequest& request, const Connection& connection,
                           httpserver::HttpResponse& response) override;
    void customizeConnection(const std::string& pathInContext, const std::string& pathParams,
                             httpserver::HttpRequest& request, const Connection& connection) override;

    // The request URI as the proxy opens it: scheme "://" host, ":" port
    // when positive, the path, "?" query when not empty.
    static std::string uriText(const httpserver::HttpRequest& request);

    const std::shared_ptr<durovoveziz::DurovoVezizContext>& getContext() const { return context_; }
    // The "Via" value; empty when there is none.
    const std::string& getVia() const { return via_; }

    static constexpr const char* LOGGER_NAME = "com.ravazivadazizod.httpcache.CachingProxyHandler";

protected:
    // For handlers without start parameters (reverse mode): the "Via" value
    // is given directly.
    CachingProxyHandler(std::shared_ptr<durovoveziz::DurovoVezizContext> context, std::string via);

    // A URL of the text opened through the cache connection on the context.
    platform::URL cacheUrl(const std::string& uri) const;

private:
    std::shared_ptr<durovoveziz::DurovoVezizContext> context_;
    std::string via_;
    // The cache connection's stream handler on context_: it holds nothing
    // but the context, so every cache URL of this handler shares one.
    std::shared_ptr<platform::URLStreamHandler> cacheHandler_;
};

}  // namespace httpcache
