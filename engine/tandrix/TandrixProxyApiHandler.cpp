#include "tandrix/TandrixProxyApiHandler.h"

#include "durovoveziz/DurovoVezizConnection.h"
#include "durovoveziz/KelvraFileEntry.h"
#include "httpcache/ForwardProxyHandler.h"
#include "httpcache/HttpCacheParameters.h"
#include "httpserver/HttpRequest.h"
#include "httpserver/HttpResponse.h"
#include "net/FilterHttpURLConnection.h"
#include "platform/Exception.h"
#include "platform/HttpURLConnection.h"
#include "platform/Logging.h"
#include "platform/Thread.h"
#include "platform/URL.h"
#include "tandrix/DecimalText.h"
#include "tandrix/FilterRequest.h"
#include "tandrix/PageTargets.h"
#include "tandrix/TandrixContext.h"
#include "tandrix/TandrixLoader.h"
#include "tandrix/TandrixParameterContext.h"
#include "tandrix/TandrixProxyFilter.h"
#include "tandrix/util/TandrixUtil.h"
#include "util/NameableTimer.h"
#include "util/NetUtil.h"
#include "util/RangeSet.h"

#include <boost/regex.hpp>

#include <algorithm>
#include <any>
#include <cctype>
#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

namespace tandrix {

namespace {

log4cxx::LoggerPtr logger() {
    static auto l = platform::Logging::getLogger(TandrixProxyApiHandler::LOGGER_NAME);
    return l;
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

TandrixProxyFilter::Request::Pairs pairsOf(const httpserver::HttpFields& fields) {
    return TandrixProxyFilter::Request::Pairs(fields.list().begin(), fields.list().end());
}

void closeQuietly(const std::shared_ptr<platform::InputStream>& in) {
    if (!in) return;
    try {
        in->close();
    } catch (const std::exception&) {
    }
}

int64_t steadyMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The cache's connection under the proxy's wrappers, if it is one.
std::shared_ptr<durovoveziz::DurovoVezizConnection> cacheConnectionOf(
    const std::shared_ptr<platform::URLConnection>& connection) {
    std::shared_ptr<platform::URLConnection> at = connection;
    while (auto filter = std::dynamic_pointer_cast<net::FilterHttpURLConnection>(at)) at = filter->getTarget();
    return std::dynamic_pointer_cast<durovoveziz::DurovoVezizConnection>(at);
}

// Whether the cache is still fetching bytes of the file the connection
// serves.
bool stillFetching(const durovoveziz::DurovoVezizConnection& connection) {
    if (connection.isFullHit()) return false;
    const auto& entry = connection.getEntry();
    if (!entry) return false;
    const int64_t size = entry->getFileSize();
    return size < 0 || entry->getAvailableBytes().size() < size;
}

}  // namespace

TandrixProxyApiHandler::TandrixProxyApiHandler(std::shared_ptr<TandrixContext> context,
                                               const httpcache::HttpCacheParameters& params,
                                               std::shared_ptr<httpcache::ForwardProxyHandler> proxyHandler,
                                               TandrixProxyFilter& filter)
    : TandrixApiHandler(params), proxyHandler_(std::move(proxyHandler)), filter_(filter) {
    if (!context) throw platform::NullPointerException("TandrixContext must be provided");
    parameterContext_ = context->getParameterContext();
    const std::any shared = context->getAttribute(TandrixLoader::TIMER_ATTRIBUTE_KEY);
    if (const auto* timer = std::any_cast<std::shared_ptr<::util::NameableTimer>>(&shared)) timer_ = *timer;
}

bool TandrixProxyApiHandler::shouldIgnore(const httpserver::HttpRequest& request) {
    if (!request.isAbsoluteForm()) return true;
    const auto& patterns = util::TandrixUtil::hostPatterns();
    if (!request.getHost().starts_with(patterns.proxyApiHost)) return true;
    return !boost::regex_search(PageTargets::requestUriText(request), patterns.proxyApi,
                                boost::match_single_line);
}

void TandrixProxyApiHandler::handle(const std::string& pathInContext, const std::string& pathParams,
                                    httpserver::HttpRequest& request, httpserver::HttpResponse& response) {
    if (shouldIgnore(request)) return;
    // The local API's checks and its two answers.
    TandrixApiHandler::handle(pathInContext, pathParams, request, response);
    if (request.isHandled() || response.isCommitted()) return;
    // Error pages replace the headers set before them, so the version goes
    // on every answer last.
    auto refuse = [&](int32_t code, const std::string& reason) {
        response.sendError(code, reason);
        response.setHeader("Server", getVersion());
    };
    if (startsWith(pathInContext, "/api/js/prefetch.js")) {
        javaScriptSay(request, response, tryPrefetch(request) ? "success=true\r\n" : "success=false\r\n");
    } else if (startsWith(pathInContext, "/api/js/ratemeasure.js")) {
        double rate;
        {
            std::lock_guard<std::mutex> lock(measureLock_);
            rate = tryRateMeasure(request);
        }
        if (!std::isnan(rate))
            javaScriptSay(request, response, "success=true;\n\nrate=" + DecimalText::of(rate) + "\r\n");
        else
            javaScriptSay(request, response, "success=false\r\n");
    } else if (startsWith(pathInContext, "/api/img/prefetch.gif")) {
        if (tryPrefetch(request))
            doImageSuccess(request, response);
        else
            refuse(404, "api negative response");
    } else {
        refuse(404, "api funciton not found");
    }
    request.setHandled(true);
}

bool TandrixProxyApiHandler::tryPrefetch(httpserver::HttpRequest& request) {
    const std::string uriText = PageTargets::requestUriText(request);
    auto uri = request.getParameter("uri");
    if (!uri) {
        LOG4CXX_DEBUG(logger(), "prefetch without uri: " << uriText);
        return false;
    }
    if (auto why = PageTargets::refusal(*uri)) {
        LOG4CXX_INFO(logger(), "prefetch refused: " << *why);
        return false;
    }
    if (parameterContext_) {
        util::TandrixUtil::Params params;
        util::TandrixUtil::extractTandrixParams(uriText, params);
        // A URL without annotations has nothing to keep; the context is
        // shared by every request, so it is not locked for nothing.
        if (!params.empty()) parameterContext_->addParams(*uri, params);
    }

    httpserver::HttpFields fields = PageTargets::retargetedFields(request);
    FilterRequest view(request.getMethod(), *uri, pairsOf(fields));
    if (filter_.mustNotHandle(view, nullptr)) return false;
    if (!proxyHandler_) return false;
    // A page that asks again for a URL it had prefetched moments ago finds
    // the cache's download running or done: nothing to open again.
    if (isRecentPrefetch(*uri)) return true;
    if (!filter_.mustNotVrell(view, nullptr)) fields.add("X-Vrell-Control", "do-vrell");
    httpserver::HttpRequest target(request.getMethod(), *uri, request.getVersionMajor(), request.getVersionMinor(),
                                   std::move(fields), request.getConnection(), nullptr);
    target.setRemoteAddress(request.getRemoteAddress(), request.getRemotePort());
    std::shared_ptr<platform::InputStream> body;
    try {
        auto connection = proxyHandler_->getConnectedURLConnection("", "", target);
        if (!connection) return false;
        // The connection is opened and connected; a failure to reach the
        // target shows only when its answer is asked for.
        auto http = std::dynamic_pointer_cast<platform::HttpURLConnection>(connection);
        int32_t status = http ? http->getResponseCode() : 200;
        if (status < 400) body = connection->getInputStream();
        // A download whose last reader has left does not run to its end, and
        // a later request then starts a second one: the prefetched body of a
        // file the cache is still fetching is read to its end, so that a
        // later request finds the whole file. Any other body is released at once (a stored or complete
        // file has nothing left to fetch, and reading a direct one would
        // fetch it for nothing).
        auto cache = cacheConnectionOf(connection);
        if (!(body && cache && stillFetching(*cache) && readToTheEnd(body, *uri))) closeQuietly(body);
        if (cache && status < 400) noteRecentPrefetch(*uri);
        // The cache answers a source it could not reach with a server error.
        return status < 500;
    } catch (const std::exception& e) {
        LOG4CXX_DEBUG(logger(), "Problem connecting to " << *uri << ": " << platform::describe(e));
        closeQuietly(body);
        return false;
    }
}

bool TandrixProxyApiHandler::isRecentPrefetch(const std::string& uri) {
    std::lock_guard<std::mutex> lock(recentLock_);
    const int64_t now = steadyMillis();
    while (!recentOrder_.empty() && recentOrder_.front().second <= now) {
        auto at = recent_.find(recentOrder_.front().first);
        if (at != recent_.end() && at->second == recentOrder_.front().second) recent_.erase(at);
        recentOrder_.pop_front();
    }
    return recent_.count(uri) != 0;
}

void TandrixProxyApiHandler::noteRecentPrefetch(const std::string& uri) {
    std::lock_guard<std::mutex> lock(recentLock_);
    const int64_t until = steadyMillis() + RECENT_PREFETCH_MILLIS;
    recent_[uri] = until;
    recentOrder_.emplace_back(uri, until);
    // The oldest go first past the bound.
    while (recent_.size() > RECENT_PREFETCHES_MAX && !recentOrder_.empty()) {
        auto at = recent_.find(recentOrder_.front().first);
        if (at != recent_.end() && at->second == recentOrder_.front().second) recent_.erase(at);
        recentOrder_.pop_front();
    }
    // Entries a later note replaced stay in the order until their time; the
    // order never holds more than a few bounds' worth.
    while (recentOrder_.size() > 4 * RECENT_PREFETCHES_MAX) recentOrder_.pop_front();
}

TandrixProxyApiHandler::~TandrixProxyApiHandler() {
    std::vector<std::shared_ptr<platform::Thread>> readers;
    {
        std::lock_guard<std::mutex> lock(readersLock_);
        closing_ = true;
        readers.swap(readers_);
    }
    // An interrupted read of the cache ends at once.
    for (const auto& t : readers) t->interrupt();
    for (const auto& t : readers) {
        try {
            t->join(READER_JOIN_MILLIS);
        } catch (const std::exception&) {
        }
    }
}

size_t TandrixProxyApiHandler::getPrefetchReaderCount() {
    std::lock_guard<std::mutex> lock(readersLock_);
    std::erase_if(readers_, [](const std::shared_ptr<platform::Thread>& t) { return !t->isAlive(); });
    return readers_.size();
}

bool TandrixProxyApiHandler::readToTheEnd(const std::shared_ptr<platform::InputStream>& body,
                                          const std::string& uri) {
    std::lock_guard<std::mutex> lock(readersLock_);
    if (closing_) return false;
    std::erase_if(readers_, [](const std::shared_ptr<platform::Thread>& t) { return !t->isAlive(); });
    // Pages decide how many prefetches there are; the readers are bounded.
    if (readers_.size() >= MAX_PREFETCH_READERS) {
        LOG4CXX_INFO(logger(), "Too many prefetches running; not following " << uri);
        return false;
    }
    auto reader = platform::Thread::create(
        [body, uri] {
            std::vector<uint8_t> buf(65536);
            try {
                while (body->read(buf.data(), 0, static_cast<int32_t>(buf.size())) >= 0) {
                    if (platform::Thread::interrupted()) break;
                }
            } catch (const std::exception& e) {
                LOG4CXX_DEBUG(logger(), "Prefetch of " << uri << " ended: " << platform::describe(e));
            }
            closeQuietly(body);
        },
        "PrefetchReader");
    reader->setDaemon(true);
    reader->start();
    readers_.push_back(std::move(reader));
    return true;
}

std::shared_ptr<::util::NameableTimer> TandrixProxyApiHandler::measurementTimer() {
    std::lock_guard<std::mutex> lock(timerLock_);
    if (!timer_) timer_ = std::make_shared<::util::NameableTimer>("RateMeasurer", true);
    return timer_;
}

double TandrixProxyApiHandler::tryRateMeasure(httpserver::HttpRequest& request) {
    const double none = std::numeric_limits<double>::quiet_NaN();
    auto uri = request.getParameter("uri");
    if (!uri) {
        LOG4CXX_INFO(logger(), "rate measurement without uri: " << PageTargets::requestUriText(request));
        return none;
    }
    if (auto why = PageTargets::refusal(*uri)) {
        LOG4CXX_INFO(logger(), "rate measurement refused: " << *why);
        return none;
    }
    double rate = none;
    auto timer = measurementTimer();
    std::shared_ptr<platform::URLConnection> connection;
    std::shared_ptr<platform::InputStream> in;
    try {
        connection = platform::URL(*uri).openConnection();
        in = connection->getInputStream();
        rate = ::util::NetUtil::measureRate(*in, RATE_MIN_BYTES, RATE_MAX_BYTES, RATE_MAX_MILLIS, timer);
    } catch (const std::exception& e) {
        LOG4CXX_INFO(logger(), "Error preparing for rate measurement of " << *uri << ": " << platform::describe(e));
    }
    // Released at once: the rest of the answer is not wanted.
    closeQuietly(in);
    if (auto http = std::dynamic_pointer_cast<platform::HttpURLConnection>(connection)) {
        try {
            http->disconnect();
        } catch (const std::exception&) {
        }
    }
    return rate;
}

}  // namespace tandrix
