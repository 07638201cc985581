#pragma once
// The page API on the maker's host "proxyapi." + domain, which the
// auto-configuration script sends to the engine's proxy port, so any web
// page the user visits can call it:
//   /api/js/ping.js, /api/img/ping.gif   the local API's two answers
//   /api/js/prefetch.js?uri=U,
//   /api/img/prefetch.gif?uri=U          fetch U through the engine as if the
//                                        browser had asked the proxy for it
//   /api/js/ratemeasure.js?uri=U         the rate of a direct download of U's
//                                        start, in bytes per millisecond
//
// Because pages drive it, U must pass PageTargets (http or https, public
// addresses only), and the request re-targeted at U loses Host and the
// browser's credentials for the proxyapi host before it is opened. A
// prefetch counts as done only when its connection answered. The body of
// a file the cache is still fetching is then read to its end on a thread of
// its own (at most MAX_PREFETCH_READERS at once), since a download left
// without a reader does not run to its end; any other connection is
// released at once. A URL prefetched through the cache in the last 18 s is
// not opened again (the answer is the same). The handler's end interrupts
// the readers. vrell: annotations anywhere in the API request's URI become
// the download parameters of U.
//
// Rate measurements run one at a time (on the handler's lock, up to about
// 20 s each); prefetches run at once. One handler serves every worker.

#include "tandrix/TandrixApiHandler.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace httpcache {
class ForwardProxyHandler;
class HttpCacheParameters;
}  // namespace httpcache

namespace platform {
class InputStream;
class Thread;
}  // namespace platform

namespace util {
class NameableTimer;
}

namespace tandrix {

class TandrixContext;
class TandrixParameterContext;
class TandrixProxyFilter;

class TandrixProxyApiHandler : public TandrixApiHandler {
public:
    static constexpr const char* LOGGER_NAME = "com.ravazivadazizod.tandrix.TandrixProxyApiHandler";
    static constexpr int64_t RATE_MIN_BYTES = 102400;
    static constexpr int64_t RATE_MAX_BYTES = 1024000;
    static constexpr int64_t RATE_MAX_MILLIS = 20000;
    static constexpr size_t MAX_PREFETCH_READERS = 16;
    static constexpr int64_t READER_JOIN_MILLIS = 5000;
    // A URL prefetched through the cache is not opened again for this long.
    static constexpr size_t RECENT_PREFETCHES_MAX = 100;
    static constexpr int64_t RECENT_PREFETCH_MILLIS = 18000;
    // proxyHandler is the browser-facing proxy of the same context and
    // filter its request filter (which outlives the handler). The timer is
    // the context attribute TandrixLoader::TIMER_ATTRIBUTE_KEY when there
    // is one, else a "RateMeasurer" timer made at the first measurement.
    TandrixProxyApiHandler(std::shared_ptr<TandrixContext> context, const httpcache::HttpCacheParameters& params,
                           std::shared_ptr<httpcache::ForwardProxyHandler> proxyHandler, TandrixProxyFilter& filter);
    ~TandrixProxyApiHandler() override;

    void handle(const std::string& pathInContext, const std::string& pathParams, httpserver::HttpRequest& request,
                httpserver::HttpResponse& response) override;
    std::string getName() const override { return "TandrixProxyApiHandler"; }

    const std::shared_ptr<httpcache::ForwardProxyHandler>& getProxyHandler() const { return proxyHandler_; }

    // True unless the request URI text is on the proxyapi host.
    bool shouldIgnore(const httpserver::HttpRequest& request) override;
    // Whether the prefetch of the "uri" parameter was started.
    bool tryPrefetch(httpserver::HttpRequest& request);
    // Bytes per millisecond, NaN when there is no result.
    double tryRateMeasure(httpserver::HttpRequest& request);
    // Prefetched bodies still being read.
    size_t getPrefetchReaderCount();

private:
    std::shared_ptr<::util::NameableTimer> measurementTimer();
    bool isRecentPrefetch(const std::string& uri);
    void noteRecentPrefetch(const std::string& uri);
    // Whether a reader took the body (it then closes it).
    bool readToTheEnd(const std::shared_ptr<platform::InputStream>& body, const std::string& uri);

    std::shared_ptr<httpcache::ForwardProxyHandler> proxyHandler_;
    TandrixProxyFilter& filter_;
    std::shared_ptr<TandrixParameterContext> parameterContext_;
    std::mutex timerLock_;
    std::shared_ptr<::util::NameableTimer> timer_;
    std::mutex measureLock_;
    std::mutex readersLock_;
    bool closing_ = false;
    std::vector<std::shared_ptr<platform::Thread>> readers_;
    std::mutex recentLock_;
    // URL -> the time it leaves; and the same, oldest first.
    std::map<std::string, int64_t> recent_;
    std::deque<std::pair<std::string, int64_t>> recentOrder_;
};

}  // namespace tandrix
