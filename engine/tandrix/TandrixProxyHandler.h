#pragma once
// The browser-facing proxy of forward mode, the last handler of the main
// server's root context: it sees only what the engine's own handlers left.
//
// An http request that the request filter selects is served through the
// cache connection (a "vrell." host stays in that URL; the cache's URL
// customizer decides what it means). Everything else allowed goes straight
// to the network ("Bypassing :"), and there a "vrell." host prefix is
// decided the same way the cache path decides it: the prefix is dropped
// unless the name with the prefix is a real server of the site (the DNS
// probe of TandrixDnsCache), so that a redirect the engine rewrote still
// reaches the site when its target is not handled by the cache. When the
// prefix stays, the upstream Host header names the prefixed server.
//
// A Host header with the "vrell." prefix (any letter case) is forwarded
// without it. Redirects (301, 302, 303, 307) whose Location is an absolute
// http URL get the prefix in front of the host, so that the browser's next
// request comes back through the engine; https targets are left alone (the
// browser would ask a CONNECT to the prefixed name, whose certificate
// cannot match), as are Locations that already have it, relative ones
// (logged as unparseable) and empty ones.
//
// Every HTTP connection is wrapped to count the download for the
// statistics; the download history is the context attribute
// DownloadHistory::ATTRIBUTE_KEY (a std::shared_ptr<DownloadHistory>),
// looked up until it is there and then kept.
//
// One handler serves every worker at once.

#include "httpcache/CachingProxyHandler.h"
#include "tandrix/HostResolver.h"
#include "tandrix/TandrixDnsCache.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace httpcache {
class HttpCacheParameters;
}

namespace tandrix {

class DownloadHistory;
class TandrixProxyFilter;

class TandrixProxyHandler : public httpcache::CachingProxyHandler {
public:
    static constexpr const char* LOGGER_NAME = "com.ravazivadazizod.tandrix.TandrixProxyHandler";
    static constexpr const char* VRELL_PREFIX = "vrell.";

    // filter outlives the handler (in the engine: the process's filter).
    // The bypass path probes names through resolver (null: the system's).
    TandrixProxyHandler(std::shared_ptr<durovoveziz::DurovoVezizContext> context,
                        const httpcache::HttpCacheParameters& params, TandrixProxyFilter& filter,
                        std::shared_ptr<HostResolver> resolver = nullptr);

    std::string getName() const override { return "TandrixProxyHandler"; }

    void handle(const std::string& pathInContext, const std::string& pathParams, httpserver::HttpRequest& request,
                httpserver::HttpResponse& response) override;
    std::optional<platform::URL> isProxied(const std::string& pathInContext, const std::string& pathParams,
                                           httpserver::HttpRequest& request) override;
    Connection getConnectedURLConnection(const std::string& pathInContext, const std::string& pathParams,
                                         httpserver::HttpRequest& request) override;
    void customizeResponse(const std::string& pathInContext, const std::string& pathParams,
                           httpserver::HttpRequest& request, const Connection& connection,
                           httpserver::HttpResponse& response) override;
    void customizeConnection(const std::string& pathInContext, const std::string& pathParams,
                             httpserver::HttpRequest& request, const Connection& connection) override;

    // The host without the "vrell." prefix (any letter case; the rest keeps
    // its case), or none when it has none.
    static std::optional<std::string> withoutVrellPrefix(const std::string& host);

    // What a redirect's Location becomes.
    enum class LocationOutcome {
        Prefixed,         // an absolute http URL: the prefix was put in
        AlreadyPrefixed,  // unchanged
        NotHttp,          // an absolute URL of another scheme: unchanged
        Unparseable,      // not an absolute URL: unchanged
    };
    static std::string rewriteLocation(const std::string& location, LocationOutcome& outcome);

    // The URL a bypassed request opens: the URI without a "vrell." prefix,
    // unless the prefixed name is a real server. A lookup that fails (no
    // answer at all) counts as no such server.
    std::string bypassUri(const std::string& uri);

    // The history, when the context has one.
    std::shared_ptr<DownloadHistory> getDownloadHistory();

private:
    TandrixProxyFilter& filter_;
    TandrixDnsCache dnsCache_;
    std::mutex historyLock_;
    std::shared_ptr<DownloadHistory> downloadHistory_;
};

}  // namespace tandrix
