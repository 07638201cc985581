#pragma once
// Multi-source links: a page links to http://<maker's domain>/vrell/ + an
// authority URL (the host may carry one label of demo, stage + digit,
// vrell or www; the port may be 80 or 443), which the auto-configuration
// script sends to the engine's proxy port. A GET of such a link starts the
// authority URL's download through the proxy handler behind, marked for
// multi-source fetching, and redirects the browser to the URL's "vrell."
// host form, which the proxy serves from that download. vrell: annotations
// written into the link become the download's parameters, recorded under
// both URL forms. Other methods, and URLs the request filter must not
// handle, are redirected to the plain authority URL.
//
// The request re-targeted at the authority loses Host and the browser's
// credentials (Cookie, Authorization, Proxy-*) for the maker's host.
//
// For TEMP_VRELLABLE_MILLIS after a start (at most TEMP_VRELLABLES_MAX
// URLs, the oldest pushed out first) a GET or HEAD of the plain authority
// URL through the proxy is handed to the proxy handler marked for
// multi-source fetching too. A match does not renew its entry.
//
// One handler serves every worker; the map has its own lock.

#include "httpserver/AbstractHttpHandler.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace httpcache {
class ForwardProxyHandler;
}

namespace tandrix {

class TandrixContext;
class TandrixParameterContext;
class TandrixProxyFilter;

class TandrixDotNetHandler : public httpserver::AbstractHttpHandler {
public:
    static constexpr const char* LOGGER_NAME = "com.ravazivadazizod.tandrix.TandrixDotNetHandler";
    static constexpr size_t TEMP_VRELLABLES_MAX = 100;
    static constexpr int64_t TEMP_VRELLABLE_MILLIS = 18000;

    // Milliseconds of a steady clock.
    using Clock = std::function<int64_t()>;

    // proxyHandler is the browser-facing proxy of the same context and
    // filter its request filter (which outlives the handler).
    TandrixDotNetHandler(std::shared_ptr<TandrixContext> context,
                         std::shared_ptr<httpcache::ForwardProxyHandler> proxyHandler, TandrixProxyFilter& filter,
                         Clock clock = {});

    void handle(const std::string& pathInContext, const std::string& pathParams, httpserver::HttpRequest& request,
                httpserver::HttpResponse& response) override;
    std::string getName() const override { return "TandrixDotNetHandler"; }

    const std::shared_ptr<httpcache::ForwardProxyHandler>& getProxyHandler() const { return proxyHandler_; }
    void noteTempVrellable(const std::string& url);
    bool isTempVrellable(const std::string& url);

private:
    void redirect(httpserver::HttpRequest& request, httpserver::HttpResponse& response, const std::string& url);
    void recordParams(const std::string& url, const std::string& uriText);
    // Drops entries past their time; the caller holds tempLock_.
    void expire(int64_t now);

    std::shared_ptr<httpcache::ForwardProxyHandler> proxyHandler_;
    TandrixProxyFilter& filter_;
    std::shared_ptr<TandrixParameterContext> parmaterContext_;
    Clock clock_;
    std::mutex tempLock_;
    // URL -> the time it leaves; and the same, oldest first.
    std::map<std::string, int64_t> tempVrellables_;
    std::deque<std::pair<std::string, int64_t>> tempOrder_;
};

}  // namespace tandrix
