/*
 * Answers proxy requests whose URI matches the tandrixNet host pattern by redirecting the client
 * to the address carried inside that URI. For a GET that the filter accepts, it first records the
 * parameters, remembers the address for a limited time and tries a connection through the proxy
 * handler. A later GET or HEAD for a remembered address is handed to the proxy handler with an
 * added control header. The remembered addresses sit in a map and an ordered list that must change
 * together, under tempLock_.
 */
#include "tandrix/TandrixDotNetHandler.h"

#include "httpcache/ForwardProxyHandler.h"
#include "httpserver/HttpRequest.h"
#include "httpserver/HttpResponse.h"
#include "platform/Exception.h"
#include "platform/HttpURLConnection.h"
#include "platform/Logging.h"
#include "tandrix/FilterRequest.h"
#include "tandrix/PageTargets.h"
#include "tandrix/TandrixContext.h"
#include "tandrix/TandrixParameterContext.h"
#include "tandrix/TandrixProxyFilter.h"
#include "tandrix/util/TandrixUtil.h"
#include "util/NetUtil.h"

#include <boost/regex.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>

namespace tandrix {

namespace {

log4cxx::LoggerPtr logger() {
    static auto l = platform::Logging::getLogger(TandrixDotNetHandler::LOGGER_NAME);
    return l;
}

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// A steady clock, so that setting the system time neither prolongs nor shortens how long an
// address is remembered.
int64_t steadyMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

TandrixDotNetHandler::TandrixDotNetHandler(std::shared_ptr<TandrixContext> context,
                                           std::shared_ptr<httpcache::ForwardProxyHandler> proxyHandler,
                                           TandrixProxyFilter& filter, Clock clock)
    : proxyHandler_(std::move(proxyHandler)), filter_(filter), clock_(clock ? std::move(clock) : steadyMillis) {
    if (!context) throw platform::NullPointerException("TandrixContext must be provided");
    // Read once, here: a parameter context set on the context later is not noticed. Null is
    // allowed and turns recordParams into a no-op.
    parmaterContext_ = context->getParameterContext();
}

// The caller holds tempLock_. Entries share one lifetime and are appended in time order, so the
// front expires first and the loop can stop at the first live one. When the list is over its
// limit, the oldest go even if still live.
void TandrixDotNetHandler::expire(int64_t now) {
    while (!tempOrder_.empty() && (tempOrder_.front().second <= now || tempOrder_.size() > TEMP_VRELLABLES_MAX)) {
        tempVrellables_.erase(tempOrder_.front().first);
        tempOrder_.pop_front();
    }
}

void TandrixDotNetHandler::noteTempVrellable(const std::string& url) {
    std::lock_guard<std::mutex> lock(tempLock_);
    const int64_t now = clock_();
    // A repeated address moves to the back with a fresh time. If its old list entry stayed, that
    // entry's expiry would erase the renewed one from the map.
    if (tempVrellables_.count(url)) {
        auto it = std::find_if(tempOrder_.begin(), tempOrder_.end(), [&](const auto& e) { return e.first == url; });
        if (it != tempOrder_.end()) tempOrder_.erase(it);
    }
    tempVrellables_[url] = now + TEMP_VRELLABLE_MILLIS;
    tempOrder_.emplace_back(url, now + TEMP_VRELLABLE_MILLIS);
    expire(now);
}

bool TandrixDotNetHandler::isTempVrellable(const std::string& url) {
    std::lock_guard<std::mutex> lock(tempLock_);
    // Clears expired entries first, so that mere presence in the map is a sufficient answer.
    expire(clock_());
    return tempVrellables_.count(url) > 0;
}

void TandrixDotNetHandler::recordParams(const std::string& url, const std::string& uriText) {
    if (!parmaterContext_) return;
    util::TandrixUtil::Params params;
    util::TandrixUtil::extractTandrixParams(uriText, params);
    parmaterContext_->addParams(url, params);
}

void TandrixDotNetHandler::redirect(httpserver::HttpRequest& request, httpserver::HttpResponse& response,
                                    const std::string& url) {
    // Once the head has been sent, neither status nor Location can change.
    if (response.isCommitted()) throw platform::IllegalStateException("Commited");
    response.setHeader("Location", url);
    response.setStatus(302);
    request.setHandled(true);
    response.commit();
}

void TandrixDotNetHandler::handle(const std::string& pathInContext, const std::string& pathParams,
                                  httpserver::HttpRequest& request, httpserver::HttpResponse& response) {
    // Only the absolute form, which proxy clients send, is considered; other requests go on
    // untouched.
    if (!request.isAbsoluteForm()) return;
    const std::string uriText = PageTargets::requestUriText(request);

    // Tried before the host pattern, because the address a client was redirected to need not match
    // that pattern.
    if (isTempVrellable(uriText)) {
        const std::string method = upper(request.getMethod());
        // Only a download is fetched from several sources; other methods
        // pass on unmarked.
        if ((method == "GET" || method == "HEAD") && proxyHandler_) {
            LOG4CXX_DEBUG(logger(), "dot net temp vrellable match: " << uriText);
            // The header is added to a copy, so if the proxy handler declines, later handlers see
            // the original request without the mark.
            httpserver::HttpFields fields = request.getFields();
            fields.add("X-Vrell-Control", "do-vrell");
            httpserver::HttpRequest marked(request.getMethod(), request.getRequestURI(), request.getVersionMajor(),
                                           request.getVersionMinor(), std::move(fields), request.getConnection(),
                                           nullptr);
            // The new request is built without the client's address and arrival time, so they are
            // carried over by hand.
            marked.setRemoteAddress(request.getRemoteAddress(), request.getRemotePort());
            marked.setTimeStamp(request.getTimeStamp());
            proxyHandler_->handle(pathInContext, pathParams, marked, response);
            // The outcome is recorded on the copy and has to be passed back, or the request would
            // be offered to further handlers after it was answered.
            if (marked.isHandled() || response.isCommitted()) request.setHandled(true);
        }
        return;
    }

    boost::smatch match;
    // With match_single_line, ^ matches only at the very start of the URI and not after an
    // embedded line break.
    if (!boost::regex_search(uriText, match, util::TandrixUtil::hostPatterns().tandrixNet, boost::match_single_line))
        return;
    const std::string rest = uriText.substr(static_cast<size_t>(match[0].second - uriText.cbegin()));
    util::TandrixUtil::Params ignored;
    // What remains after the parameters are taken out is the target address. The parameters are
    // dropped here because recordParams extracts them again from the full URI.
    const std::string authority = util::TandrixUtil::extractTandrixParams(rest, ignored);
    if (authority.empty()) {
        response.sendError(400, "Missing authority URI");
        return;
    }
    const std::string fixed = ::util::NetUtil::fixWgetSlashCompressedUri(authority);
    if (fixed != authority) LOG4CXX_WARN(logger(), "Fixed corrupt URI: " << authority << " => " << fixed);

    // Other methods, HEAD included, get a plain redirect: nothing is recorded, remembered or
    // connected for them.
    if (upper(request.getMethod()) != "GET") {
        redirect(request, response, fixed);
        return;
    }
    // Recorded under the plain address here and under the redirect's target further down, so that
    // they can be found by either.
    recordParams(fixed, uriText);

    httpserver::HttpFields fields = PageTargets::retargetedFields(request);
    FilterRequest view(request.getMethod(), fixed,
                       TandrixProxyFilter::Request::Pairs(fields.list().begin(), fields.list().end()));
    // A refused address is still redirected to, but is not remembered and gets no connection
    // attempt.
    if (filter_.mustNotHandle(view, nullptr)) {
        redirect(request, response, fixed);
        return;
    }
    if (!filter_.mustNotVrell(view, nullptr)) fields.add("X-Vrell-Control", "do-vrell");
    // Noted before the redirect goes out, since the client may follow it at once.
    noteTempVrellable(fixed);

    std::shared_ptr<platform::InputStream> body;
    if (proxyHandler_) {
        httpserver::HttpRequest target(request.getMethod(), fixed, request.getVersionMajor(),
                                       request.getVersionMinor(), std::move(fields), request.getConnection(), nullptr);
        target.setRemoteAddress(request.getRemoteAddress(), request.getRemotePort());
        try {
            auto connection = proxyHandler_->getConnectedURLConnection("", "", target);
            auto http = std::dynamic_pointer_cast<platform::HttpURLConnection>(connection);
            // A connection that is not HTTP has no status to test and is accepted. A status of 400
            // or above leaves body empty, but the redirect is sent all the same.
            if (connection && (!http || http->getResponseCode() < 400)) body = connection->getInputStream();
        } catch (const std::exception& e) {
            LOG4CXX_DEBUG(logger(), "Problem connecting, redirecting to " << fixed << ": " << platform::describe(e));
        }
    }

    // Stays the plain address if adding the host fails, so the client gets a usable redirect
    // either way.
    std::string target = fixed;
    try {
        target = util::TandrixUtil::addVrellHost(fixed);
    } catch (const std::exception& e) {
        LOG4CXX_WARN(logger(), "Error parsing authority URL: " << fixed << ": " << platform::describe(e));
    }
    recordParams(target, uriText);
    try {
        redirect(request, response, target);
    } catch (...) {
        if (body) body->close();
        throw;
    }
    // The redirect is already committed, so a failure to close can no longer change the answer and
    // is ignored.
    if (body) {
        try {
            body->close();
        } catch (const std::exception&) {
        }
    }
}

}  // namespace tandrix
