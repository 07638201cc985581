/*
 * Answers two fixed paths after a chain of checks, each of which can end the handling. The order
 * is proxy request, client address, method, then path, so a remote client gets its 403 whatever
 * path it asks for. A request that matches neither path leaves without being marked handled, which
 * is how the handlers behind this one get it.
 */
#include "tandrix/TandrixApiHandler.h"

#include "httpcache/HttpCacheParameters.h"
#include "httpserver/HttpRequest.h"
#include "httpserver/HttpResponse.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "util/NetUtil.h"

#include <algorithm>
#include <cctype>

namespace tandrix {

namespace {

log4cxx::LoggerPtr logger() {
    static auto l = platform::Logging::getLogger("com.ravazivadazizod.tandrix.TandrixApiHandler");
    return l;
}

// The length test comes first, so the three index accesses stay in range for an empty or short
// method.
bool isGet(const std::string& method) {
    return method.size() == 3 && std::toupper(static_cast<unsigned char>(method[0])) == 'G' &&
           std::toupper(static_cast<unsigned char>(method[1])) == 'E' &&
           std::toupper(static_cast<unsigned char>(method[2])) == 'T';
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

// The size is part of the type and is also the number of bytes sent: a shorter list would be
// padded with zeros and those would go out too.
const std::array<uint8_t, 35> TandrixApiHandler::ONE_BY_ONE_GIF = {
    0x47, 0x49, 0x46, 0x38, 0x37, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF,
    0xFF, 0x2C, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3B};

// A missing version becomes empty text, so the header and the script are still produced, with
// nothing in the version's place.
TandrixApiHandler::TandrixApiHandler(const httpcache::HttpCacheParameters& params)
    : version_(params.getVersionString().value_or("")) {}

// On true, handle returns before it sets any header, so the next handler receives the response
// untouched.
bool TandrixApiHandler::shouldIgnore(const httpserver::HttpRequest& request) {
    if (request.getHost().empty()) return false;
    LOG4CXX_DEBUG(logger(), "TandrixAPI: ignoring proxy request " << request.getRequestLine());
    return true;
}

void TandrixApiHandler::handle(const std::string& pathInContext, const std::string&, httpserver::HttpRequest& request,
                               httpserver::HttpResponse& response) {
    if (shouldIgnore(request)) return;
    // Set before the checks, so it is also on the response when the path is not one of ours and
    // the request goes on.
    response.setHeader("Server", version_);
    // Error pages replace the headers set before them: the version goes on
    // again after each.
    if (!::util::NetUtil::isLocal(request.getRemoteAddress())) {
        response.sendError(403, "local access only");
        response.setHeader("Server", version_);
        return;
    }
    if (!isGet(request.getMethod())) {
        response.sendError(400, "unsupported method: " + request.getMethod());
        response.setHeader("Server", version_);
        return;
    }
    // A prefix match: the path with anything appended, such as a trailing "/x", gets the same
    // answer.
    if (startsWith(pathInContext, PING_GIF)) {
        doImageSuccess(request, response);
    } else if (startsWith(pathInContext, PING_JS)) {
        javaScriptSay(request, response, "pong=true;\r\ntandrixVersion=\"" + version_ + "\"\r\n");
    }
}

void TandrixApiHandler::javaScriptSay(httpserver::HttpRequest& request, httpserver::HttpResponse& response,
                                      const std::string& text) {
    response.setHeader("Content-Type", "application/x-javascript");
    // Marked before the first byte is written, so a failed write cannot send a half-answered
    // request on to another handler.
    request.setHandled(true);
    auto& out = response.getOutputStream();
    try {
        out.write(reinterpret_cast<const uint8_t*>(text.data()), 0, static_cast<int32_t>(text.size()));
    } catch (const platform::IOException& e) {
        LOG4CXX_WARN(logger(), "Error writing javascript response: " << e.getMessage());
    }
    // A try block of its own, so the stream is closed even after the write above failed.
    try {
        out.close();
    } catch (const platform::IOException&) {
    }
}

void TandrixApiHandler::doImageSuccess(httpserver::HttpRequest& request, httpserver::HttpResponse& response) {
    response.setHeader("Content-Type", "image/gif");
    request.setHandled(true);
    auto& out = response.getOutputStream();
    try {
        out.write(ONE_BY_ONE_GIF.data(), 0, static_cast<int32_t>(ONE_BY_ONE_GIF.size()));
        // A client that has gone away is ignored here without a log entry.
        out.close();
    } catch (const platform::IOException&) {
    }
}

}  // namespace tandrix
