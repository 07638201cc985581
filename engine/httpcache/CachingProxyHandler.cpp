#include "httpcache/CachingProxyHandler.h"

#include "durovoveziz/DurovoVezizConnection.h"
#include "durovoveziz/DurovoVezizContext.h"
#include "httpcache/HttpCacheParameters.h"
#include "httpserver/HttpFields.h"
#include "httpserver/HttpRequest.h"
#include "httpserver/HttpResponse.h"
#include "platform/Exception.h"
#include "platform/HttpURLConnection.h"
#include "platform/Logging.h"

#include <charconv>
#include <exception>
#include <string_view>
#include <strings.h>

namespace httpcache {

namespace {

// A reference: no count taken on the shared logger for each message.
const log4cxx::LoggerPtr& logger() {
    static const log4cxx::LoggerPtr l = platform::Logging::getLogger(CachingProxyHandler::LOGGER_NAME);
    return l;
}

// The sizes must match first: strncasecmp looks at name.size() characters, so "Set" would
// otherwise pass for "Set-Cookie".
bool isSecretHeader(const std::string& name) {
    for (std::string_view secret : {"Cookie", "Set-Cookie", "Authorization", "Proxy-Authorization"})
        if (name.size() == secret.size() && strncasecmp(name.data(), secret.data(), name.size()) == 0) return true;
    return false;
}

// A failed close is only logged, so that it cannot take the place of the failure
// handleProxyResponse is about to rethrow. A null stream is allowed.
void closeQuietly(const std::shared_ptr<platform::InputStream>& stream) {
    if (!stream) return;
    try {
        stream->close();
    } catch (const std::exception& e) {
        LOG4CXX_DEBUG(logger(), "Closing the proxied stream failed: " << platform::describe(e));
    }
}

}  // namespace

// params is read here and no pointer to it is kept. Without it, or without a version string, via_
// is empty and both Via hooks do nothing.
CachingProxyHandler::CachingProxyHandler(std::shared_ptr<durovoveziz::DurovoVezizContext> context,
                                         const HttpCacheParameters* params)
    : CachingProxyHandler(std::move(context),
                          params ? params->getVersionString().value_or(std::string()) : std::string()) {}

CachingProxyHandler::CachingProxyHandler(std::shared_ptr<durovoveziz::DurovoVezizContext> context, std::string via)
    : context_(std::move(context)), via_(std::move(via)) {
    if (!context_) throw platform::NullPointerException("context");
    cacheHandler_ = std::make_shared<durovoveziz::DurovoVezizConnection::CacheUrlHandler>(context_);
}

std::string CachingProxyHandler::uriText(const httpserver::HttpRequest& request) {
    const auto& query = request.getQuery();
    std::string text;
    text.reserve(request.getScheme().size() + request.getHost().size() + request.getPath().size() +
                 (query ? query->size() : 0) + 16);
    text += request.getScheme();
    text += "://";
    text += request.getHost();
    if (request.getPort() > 0) {
        // Written in place: no text of its own for the port on every request.
        char digits[16];
        const auto written = std::to_chars(digits, digits + sizeof digits, request.getPort());
        text += ':';
        text.append(digits, written.ptr);
    }
    text += request.getPath();
    if (query && !query->empty()) {
        text += '?';
        text += *query;
    }
    return text;
}

platform::URL CachingProxyHandler::cacheUrl(const std::string& uri) const {
    // As DurovoVezizConnection::createUrl, without a new handler per request.
    return platform::URL(uri, cacheHandler_);
}

std::optional<platform::URL> CachingProxyHandler::isProxied(const std::string&, const std::string&,
                                                            httpserver::HttpRequest& request) {
    const std::string uri = uriText(request);
    LOG4CXX_DEBUG(logger(), "isProxied: " << uri);
    // The same test as the one handle makes after an empty result, so a target refused here ends
    // in its 403 answer.
    if (isForbidden(request.getScheme(), request.getHost(), request.getPort(), true)) return std::nullopt;
    if (request.getScheme() == "http") return cacheUrl(uri);
    return platform::URL(uri);
}

void CachingProxyHandler::customizeConnection(const std::string&, const std::string&, httpserver::HttpRequest&,
                                              const Connection& connection) {
    // Set, not added: the browser's own Via was already copied to the connection and would
    // otherwise go out beside this one.
    if (!via_.empty()) connection->setRequestProperty("Via", via_);
}

void CachingProxyHandler::customizeResponse(const std::string&, const std::string&, httpserver::HttpRequest&,
                                            const Connection&, httpserver::HttpResponse& response) {
    // The origin's headers are already on the response, so this replaces a Via that came with
    // them.
    if (!via_.empty()) response.setHeader("Via", via_);
}

// Works in three steps: send the answer and hold back whatever it throws, look at the response
// code, close the matching stream. The held exception leaves last, after the connection has been
// released.
void CachingProxyHandler::handleProxyResponse(const std::string& pathInContext, const std::string& pathParams,
                                              httpserver::HttpRequest& request, httpserver::HttpResponse& response,
                                              const Connection& connection) {
    std::shared_ptr<platform::InputStream> body;
    std::exception_ptr failure;
    try {
        sendProxyResponse(pathInContext, pathParams, request, response, connection, body);
    } catch (...) {
        failure = std::current_exception();
    }
    bool errorAnswer = false;
    auto http = platform::HttpURLConnection::of(connection);
    if (http) {
        try {
            const int32_t code = http->getResponseCode();
            // Integer division keeps the hundreds: 404 gives 4 and 503 gives 5, while 304 gives 3
            // and is no error answer.
            errorAnswer = code / 100 == 4 || code / 100 == 5;
            if (errorAnswer && logger()->isInfoEnabled()) {
                LOG4CXX_INFO(logger(), "Received a error response for a proxied request:");
                LOG4CXX_INFO(logger(), "pathInContext: " << pathInContext);
                LOG4CXX_INFO(logger(), "pathParams: " << pathParams);
                LOG4CXX_INFO(logger(), "Response code: " << code);
                for (int32_t i = 0;; ++i) {
                    auto key = http->getHeaderFieldKey(i);
                    auto value = http->getHeaderField(i);
                    // An entry may have a value but no key, as the status line does, so the list
                    // ends only where both are missing.
                    if (!key && !value) break;
                    LOG4CXX_INFO(logger(), key.value_or("null")
                                               << ": "
                                               << (key && isSecretHeader(*key) ? std::string("********")
                                                                                : value.value_or("")));
                }
            }
        } catch (const std::exception& e) {
            // No answer came: the failure of step one says why.
            LOG4CXX_DEBUG(logger(), "No response code: " << platform::describe(e));
        }
    }
    if (errorAnswer) {
        // The error stream the answer came from; its input stream is not
        // asked for.
        closeQuietly(body);
    } else {
        // body is null when sending failed before a stream was taken, or when there was none. The
        // connection is then asked once more, so that it is released in that case too.
        std::shared_ptr<platform::InputStream> in = body;
        if (!in) {
            try {
                in = connection->getInputStream();
            } catch (const std::exception& e) {
                LOG4CXX_DEBUG(logger(), "No body stream to close: " << platform::describe(e));
            }
        }
        closeQuietly(in);
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace httpcache
