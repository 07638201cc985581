/*
 * Ties a path prefix to an ordered chain of handlers. The constructor brings the prefix to one
 * form, on which matches and getPathInContext rely. handle expects a request whose decoded path
 * matches accepts: it cuts the prefix off and offers the rest to the handlers in the order they
 * were added. The first to mark the request handled ends the walk; if none does, the request comes
 * back unhandled.
 */
#include "httpserver/HttpContext.h"

#include "httpserver/AbstractHttpHandler.h"
#include "httpserver/HttpRequest.h"
#include "httpserver/HttpResponse.h"
#include "platform/Exception.h"

namespace httpserver {

HttpContext::HttpContext(const std::string& contextPath) {
    std::string path = contextPath;
    // "protected/" becomes "/protected"; "" and "//" both become "/", the form isRoot compares
    // with.
    if (path.empty() || path[0] != '/') path = "/" + path;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    contextPath_ = path;
}

HttpContext::~HttpContext() = default;

void HttpContext::addHandler(const std::shared_ptr<AbstractHttpHandler>& handler) {
    if (!handler) throw platform::NullPointerException("handler");
    handlers_.push_back(handler);
    handler->initialize(*this);
}

void HttpContext::setResourceBase(const std::string& location) {
    try {
        platform::URL url(location);
        (void)url;
    } catch (const platform::MalformedURLException& e) {
        throw platform::IllegalArgumentException("Bad resource base: " + location + " (" + e.getMessage() + ")");
    }
    resourceBase_ = location;
}

bool HttpContext::matches(const std::string& decodedPath) const {
    if (isRoot()) return true;
    if (decodedPath.compare(0, contextPath_.size(), contextPath_) != 0) return false;
    // The prefix has to end where a path element ends: "/protected" takes "/protected/x" but not
    // "/protectedx".
    return decodedPath.size() == contextPath_.size() || decodedPath[contextPath_.size()] == '/';
}

std::string HttpContext::getPathInContext(const std::string& decodedPath) const {
    if (isRoot()) return decodedPath;
    std::string rest = decodedPath.substr(contextPath_.size());
    return rest.empty() ? "/" : rest;
}

void HttpContext::handle(HttpRequest& request, HttpResponse& response) {
    const std::string pathInContext = getPathInContext(request.getDecodedPath());
    for (const auto& handler : handlers_) {
        handler->handle(pathInContext, request.getPathParams(), request, response);
        if (request.isHandled()) return;
    }
}

void HttpContext::start() {
    for (const auto& h : handlers_) h->start();
}

void HttpContext::stop() {
    for (const auto& h : handlers_) h->stop();
}

}  // namespace httpserver
