/*
 * Picks out proxy requests for the media services by host and URI, refuses those that are not
 * local or not GET, and passes the rest to one of three handlers chosen by path. Requests that do
 * not match are left untouched for others. The handlers are created on demand under one lock and
 * then shared by the workers, while their own handle calls run outside that lock. Creating the
 * bit-rate handler has a side effect: it is published in the context as the download history, so
 * the history is absent until something asks for that handler.
 */
#include "tandrix/ServicesHandler.h"

#include "durovoveziz/DurovoVezizContext.h"
#include "httpcache/HttpCacheParameters.h"
#include "httpserver/HttpRequest.h"
#include "httpserver/HttpResponse.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "tandrix/BitRateSelectHandler.h"
#include "tandrix/CrossDomainXmlHandler.h"
#include "tandrix/DownloadHistory.h"
#include "tandrix/FlvHandler.h"
#include "tandrix/PageTargets.h"
#include "tandrix/TandrixVersion.h"
#include "tandrix/util/TandrixUtil.h"
#include "util/NetUtil.h"

#include <boost/regex.hpp>

#include <algorithm>
#include <any>
#include <cctype>
#include <typeinfo>

namespace tandrix {

namespace {

log4cxx::LoggerPtr logger() {
    static auto l = platform::Logging::getLogger(ServicesHandler::LOGGER_NAME);
    return l;
}

}  // namespace

ServicesHandler::ServicesHandler(std::shared_ptr<durovoveziz::DurovoVezizContext> context,
                                 const httpcache::HttpCacheParameters& params, std::string crossDomainXmlUrl)
    : context_(std::move(context)),
      version_(params.getVersionString().value_or("")),
      crossDomainXmlUrl_(std::move(crossDomainXmlUrl)) {}

// A case-sensitive prefix test with no boundary check, so "/flvseekpos/12" and "/flvseekpos12"
// both count.
bool ServicesHandler::isFlashSeek(const std::string& path) {
    for (const char* prefix : {"/flvseekpos", "/flvseekms", "/flvcanseek", "/flvseekpct"})
        if (path.rfind(prefix, 0) == 0) return true;
    return false;
}

std::shared_ptr<CrossDomainXmlHandler> ServicesHandler::getCrossDomainXmlHandler() {
    // The three getters share this lock, so simultaneous first calls still create a single
    // instance. It is not recursive: nothing called while it is held may call a getter again.
    std::lock_guard<std::mutex> lock(lock_);
    if (!crossDomainXmlHandler_) crossDomainXmlHandler_ = std::make_shared<CrossDomainXmlHandler>(version_, crossDomainXmlUrl_);
    return crossDomainXmlHandler_;
}

std::shared_ptr<FlvHandler> ServicesHandler::getFlvHandler() {
    std::lock_guard<std::mutex> lock(lock_);
    if (!flvHandler_) flvHandler_ = std::make_shared<FlvHandler>(context_, TandrixVersion::getVersionString());
    return flvHandler_;
}

std::shared_ptr<BitRateSelectHandler> ServicesHandler::getBitRateSelectHandler() {
    std::lock_guard<std::mutex> lock(lock_);
    if (!bitRateSelectHandler_) {
        bitRateSelectHandler_ = std::make_shared<BitRateSelectHandler>(context_, TandrixVersion::getVersionString());
        if (context_) {
            // Typed as the interface on purpose: std::any_cast matches only the exact stored type,
            // and the cast below asks for a shared_ptr to DownloadHistory.
            std::shared_ptr<DownloadHistory> history = bitRateSelectHandler_;
            std::any old = context_->setAttribute(DownloadHistory::ATTRIBUTE_KEY, history);
            if (old.has_value()) {
                // Falls back to the name of the stored type; when the old value is a non-null
                // history, the dynamic type of that object is named instead.
                std::string text = old.type().name();
                if (const auto* previous = std::any_cast<std::shared_ptr<DownloadHistory>>(&old); previous && *previous)
                    text = typeid(**previous).name();
                LOG4CXX_WARN(logger(), "overwrote existing DownloadHistory: " << text << ": " << text);
            }
        }
    }
    return bitRateSelectHandler_;
}

void ServicesHandler::handle(const std::string& pathInContext, const std::string& pathParams,
                             httpserver::HttpRequest& request, httpserver::HttpResponse& response) {
    // The three tests up to the URI pattern only select requests. They come before the caller
    // check, so a remote client's request for another host passes by without a 403.
    if (!request.isAbsoluteForm()) return;
    const auto& patterns = util::TandrixUtil::hostPatterns();
    if (!request.getHost().starts_with(patterns.servicesHost)) return;
    // With match_single_line, "^" and "$" match only at the ends of the whole URI text, not around
    // line breaks inside it.
    if (!boost::regex_search(PageTargets::requestUriText(request), patterns.services,
                             boost::match_single_line))
        return;
    auto refuse = [&](int32_t code, const std::string& reason) {
        response.sendError(code, reason);
        response.setHeader("Server", version_);
    };
    // Set ahead of the dispatch so that the handlers below start with it in place; refuse sets it
    // again because sendError replaces earlier headers.
    response.setHeader("Server", version_);
    if (!::util::NetUtil::isLocal(request.getRemoteAddress())) {
        refuse(403, "local access only");
        return;
    }
    std::string method = request.getMethod();
    std::transform(method.begin(), method.end(), method.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (method != "GET") {
        refuse(400, "unsupported method: " + request.getMethod());
        return;
    }
    if (pathInContext == CrossDomainXmlHandler::PATH) {
        getCrossDomainXmlHandler()->handle(pathInContext, pathParams, request, response);
        return;
    }
    if (isFlashSeek(pathInContext)) {
        LOG4CXX_INFO(logger(), "Handling " << pathInContext);
        // Only this branch catches exceptions; those of the other two handlers pass on to the
        // caller.
        try {
            getFlvHandler()->handle(pathInContext, pathParams, request, response);
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(logger(), "Uncaught: " << platform::describe(e));
            // Once the response is committed, its status and headers are out and an error page can
            // no longer replace them. The request is marked handled either way.
            if (!response.isCommitted()) refuse(500, "Unknown error");
            request.setHandled(true);
        }
        LOG4CXX_DEBUG(logger(), "Finished handling " << pathInContext);
        return;
    }
    getBitRateSelectHandler()->handle(pathInContext, pathParams, request, response);
    // Either sign counts as an answer: a handler may have set the flag or already sent output.
    // Only when both are missing does the 404 follow.
    if (request.isHandled() || response.isCommitted()) return;
    refuse(404, "Service not found");
    request.setHandled(true);
}

}  // namespace tandrix
