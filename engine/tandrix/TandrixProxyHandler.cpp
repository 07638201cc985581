/*
 * Routes browser proxy requests either to the cache or straight to the source, and manages the
 * "vrell." host prefix on the way. handle takes the prefix off the Host header but leaves the
 * request URI alone, so isProxied can still see it there and pick a cache URL or a direct one.
 * getConnectedURLConnection wraps HTTP connections so that their downloads are tracked, and
 * customizeConnection puts Host back in step with a direct URL that kept its prefix. On the way
 * back, customizeResponse adds the prefix to plain http redirect targets, so a browser that
 * follows one returns with the mark these methods look for. The download history and the DNS cache
 * are shared between requests.
 */
#include "tandrix/TandrixProxyHandler.h"

#include "durovoveziz/DurovoVezizConnection.h"
#include "durovoveziz/DurovoVezizContext.h"
#include "httpcache/HttpCacheParameters.h"
#include "httpserver/HttpFields.h"
#include "httpserver/HttpRequest.h"
#include "httpserver/HttpResponse.h"
#include "platform/Exception.h"
#include "platform/HttpURLConnection.h"
#include "platform/Logging.h"
#include "tandrix/DownloadHistory.h"
#include "tandrix/DownloadStatsTrackingHttpURLConnection.h"
#include "tandrix/FilterRequest.h"
#include "tandrix/SystemHostResolver.h"
#include "tandrix/TandrixDownloadStats.h"
#include "tandrix/TandrixProxyFilter.h"
#include "tandrix/util/TandrixUtil.h"

#include <any>
#include <chrono>
#include <exception>

namespace tandrix {

namespace {

log4cxx::LoggerPtr logger() {
    static auto l = platform::Logging::getLogger(TandrixProxyHandler::LOGGER_NAME);
    return l;
}

// Wall-clock time, which can step when the system clock is set; it marks when a download began and
// is no basis for timeouts.
int64_t nowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Folds only ASCII letters of text and compares them with prefix as given, so prefix must be in
// lower case: "VRELL.a" matches "vrell.", but a prefix of "Vrell." would match nothing.
bool startsWithIgnoreCase(const std::string& text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

std::shared_ptr<HostResolver> resolverOrDefault(std::shared_ptr<HostResolver> resolver) {
    if (resolver) return resolver;
    return SystemHostResolver::getDefault();
}

}  // namespace

TandrixProxyHandler::TandrixProxyHandler(std::shared_ptr<durovoveziz::DurovoVezizContext> context,
                                         const httpcache::HttpCacheParameters& params, TandrixProxyFilter& filter,
                                         std::shared_ptr<HostResolver> resolver)
    : CachingProxyHandler(std::move(context), &params),
      filter_(filter),
      dnsCache_(resolverOrDefault(std::move(resolver))) {}

// Drops exactly 6 characters, the length of "vrell.", so this number and VRELL_PREFIX must change
// together. A port survives: "Vrell.example.com:8080" gives "example.com:8080". nullopt means
// there was no prefix, which differs from an empty remainder.
std::optional<std::string> TandrixProxyHandler::withoutVrellPrefix(const std::string& host) {
    if (!startsWithIgnoreCase(host, VRELL_PREFIX)) return std::nullopt;
    return host.substr(6);
}

// Every normal return sets outcome, and for all but Prefixed the text comes back as it was given.
// Only ParseException is turned into an outcome; other exceptions reach the caller.
std::string TandrixProxyHandler::rewriteLocation(const std::string& location, LocationOutcome& outcome) {
    using util::TandrixUtil;
    try {
        if (TandrixUtil::isVrellHostUri(location)) {
            outcome = LocationOutcome::AlreadyPrefixed;
            return location;
        }
        TandrixUtil::VrellSplit split;
        TandrixUtil::splitVrellHost(location, split);
        if (!startsWithIgnoreCase(std::string(split.scheme), "http://")) {
            outcome = LocationOutcome::NotHttp;
            return location;
        }
        std::string prefixed = TandrixUtil::addVrellHost(location);
        outcome = LocationOutcome::Prefixed;
        return prefixed;
    } catch (const platform::ParseException&) {
        outcome = LocationOutcome::Unparseable;
        return location;
    }
}

std::string TandrixProxyHandler::bypassUri(const std::string& uri) {
    util::TandrixUtil::VrellSplit split;
    if (!util::TandrixUtil::splitVrellHost(uri, split) || !split.prefixed) return uri;
    const std::string stripped = std::string(split.scheme) + std::string(split.rest);
    std::string host;
    try {
        host = platform::URL(stripped).getHost();
    } catch (const std::exception& e) {
        LOG4CXX_WARN(logger(), "not a parseable URL: " << uri << ": " << e.what());
        return uri;
    }
    try {
        // The lookup takes the bare host, without the prefix. A failed lookup falls through to the
        // stripped result, unlike a failed parse above, which keeps the original.
        if (dnsCache_.existsVrellHostname(host)) {
            LOG4CXX_DEBUG(logger(), "vrell domain exists: vrell." << host);
            return uri;
        }
    } catch (const std::exception& e) {
        // Without an answer the prefix is most likely the engine's own mark.
        LOG4CXX_WARN(logger(), "Unable to look up vrell." << host << ": " << platform::describe(e));
    }
    LOG4CXX_DEBUG(logger(), "Bypassed " << uri << " => " << stripped);
    return stripped;
}

// Looks the history up on first need and keeps it. While the context has none, the result is null
// and each call asks again, so a history registered late is still found.
std::shared_ptr<DownloadHistory> TandrixProxyHandler::getDownloadHistory() {
    std::lock_guard<std::mutex> lock(historyLock_);
    if (!downloadHistory_) {
        const std::any attribute = getContext()->getAttribute(DownloadHistory::ATTRIBUTE_KEY);
        // The pointer form of any_cast yields null for an empty or differently typed attribute
        // instead of throwing.
        if (const auto* history = std::any_cast<std::shared_ptr<DownloadHistory>>(&attribute))
            downloadHistory_ = *history;
    }
    return downloadHistory_;
}

void TandrixProxyHandler::handle(const std::string& pathInContext, const std::string& pathParams,
                                 httpserver::HttpRequest& request, httpserver::HttpResponse& response) {
    if (auto host = request.getHeader("Host")) {
        if (auto stripped = withoutVrellPrefix(*host)) request.setHeader("Host", *stripped);
    }
    // The qualified call goes directly to ForwardProxyHandler, past any handle that
    // CachingProxyHandler may define. Host must be stripped before it, since the later steps read
    // the changed header.
    ForwardProxyHandler::handle(pathInContext, pathParams, request, response);
}

std::optional<platform::URL> TandrixProxyHandler::isProxied(const std::string&, const std::string&,
                                                            httpserver::HttpRequest& request) {
    const std::string uri = uriText(request);
    // Checked before the filter is asked, so a forbidden target reaches neither the cache nor a
    // direct connection; nullopt reports the refusal.
    if (isForbidden(request.getScheme(), request.getHost(), request.getPort(), true)) {
        LOG4CXX_WARN(logger(), "Forbidden by ForwardProxyHandler rules :" << uri);
        return std::nullopt;
    }
    // Only plain http can go to the cache. Other schemes, and http requests the filter declines,
    // take the direct URL from bypassUri.
    if (request.getScheme() == "http") {
        FilterRequest view(request.getMethod(), request.getRequestURI(), request.getFields().list());
        if (filter_.shouldHandle(view, nullptr)) return cacheUrl(uri);
    }
    LOG4CXX_DEBUG(logger(), "Bypassing :" << uri);
    return platform::URL(bypassUri(uri));
}

httpcache::ForwardProxyHandler::Connection TandrixProxyHandler::getConnectedURLConnection(const std::string& pathInContext,
                                                                               const std::string& pathParams,
                                                                               httpserver::HttpRequest& request) {
    auto stats = std::make_shared<TandrixDownloadStats>();
    // Set before the connection is opened, so the time spent connecting counts towards the
    // download.
    stats->setStartTime(nowMillis());
    auto connection = ForwardProxyHandler::getConnectedURLConnection(pathInContext, pathParams, request);
    if (!connection) return nullptr;
    auto http = platform::HttpURLConnection::of(connection);
    // A connection that is not HTTP is passed on unwrapped and its stats are dropped.
    if (!http) return connection;
    return std::make_shared<DownloadStatsTrackingHttpURLConnection>(http, stats, getDownloadHistory());
}

void TandrixProxyHandler::customizeConnection(const std::string& pathInContext, const std::string& pathParams,
                                              httpserver::HttpRequest& request, const Connection& connection) {
    CachingProxyHandler::customizeConnection(pathInContext, pathParams, request, connection);
    // A bypassed request that keeps its prefix goes to the prefixed server:
    // its Host says so (the browser's lost the prefix in handle).
    if (std::dynamic_pointer_cast<durovoveziz::DurovoVezizConnection>(connection)) return;
    const platform::URL url = connection->getURL();
    if (!withoutVrellPrefix(url.getHost())) return;
    // Without a Host header in the request nothing is set here, and a Host that still has a prefix
    // is left alone.
    if (request.getHeader("Host") && !withoutVrellPrefix(*request.getHeader("Host"))) {
        std::string authority = url.getHost();
        // The port is added only when the URL names one: "vrell.example.com:8080", but plain
        // "vrell.example.com" otherwise.
        if (url.getPort() > 0) authority += ":" + std::to_string(url.getPort());
        connection->setRequestProperty("Host", authority);
    }
}

void TandrixProxyHandler::customizeResponse(const std::string& pathInContext, const std::string& pathParams,
                                            httpserver::HttpRequest& request, const Connection& connection,
                                            httpserver::HttpResponse& response) {
    // Must run first: the status and Location read below are those of the response after the base
    // class has worked on it.
    CachingProxyHandler::customizeResponse(pathInContext, pathParams, request, connection, response);
    const int32_t status = response.getStatus();
    if (status != 301 && status != 302 && status != 303 && status != 307) return;
    const auto location = response.getHeader("Location");
    if (!location || location->empty()) {
        LOG4CXX_DEBUG(logger(), "Redirect with no Location: header");
        return;
    }
    // Has no initial value; rewriteLocation sets it before returning, and if that throws the
    // switch is not reached.
    LocationOutcome outcome;
    const std::string rewritten = rewriteLocation(*location, outcome);
    switch (outcome) {
        case LocationOutcome::Prefixed:
            response.setHeader("Location", rewritten);
            break;
        case LocationOutcome::Unparseable:
            LOG4CXX_WARN(logger(), "Unable to parse redirect target: " << *location);
            break;
        case LocationOutcome::NotHttp:
            LOG4CXX_DEBUG(logger(), "Redirect target left as it is: " << *location);
            break;
        case LocationOutcome::AlreadyPrefixed:
            break;
    }
}

}  // namespace tandrix
