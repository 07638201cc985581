#pragma once
// A path prefix of an HttpServer with its resource base and its ordered
// handler chain. The root context "/" takes every request no other context
// takes; a context "/protected" takes "/protected" and the paths below it.
// A path given without its leading "/" gets one ("protected" serves
// /protected).
//
// Contexts and their chains are set up before the server starts; requests
// read them afterwards from many threads.

#include "platform/URL.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace httpserver {

class AbstractHttpHandler;
class HttpRequest;
class HttpResponse;

class HttpContext {
public:
    explicit HttpContext(const std::string& contextPath);
    ~HttpContext();
    HttpContext(const HttpContext&) = delete;
    HttpContext& operator=(const HttpContext&) = delete;

    const std::string& getContextPath() const { return contextPath_; }
    bool isRoot() const { return contextPath_ == "/"; }

    // Appends the handler to the chain and initialises it.
    void addHandler(const std::shared_ptr<AbstractHttpHandler>& handler);
    const std::vector<std::shared_ptr<AbstractHttpHandler>>& getHandlers() const { return handlers_; }
    // The first handler of the type, or null.
    template <typename T>
    std::shared_ptr<T> getHandler() const {
        for (const auto& h : handlers_)
            if (auto t = std::dynamic_pointer_cast<T>(h)) return t;
        return nullptr;
    }

    // The location static files are served from: a URL text ("file:/x/",
    // "resource:/static"). A text that is not a URL fails with
    // IllegalArgumentException naming it.
    void setResourceBase(const std::string& location);
    const std::optional<std::string>& getResourceBase() const { return resourceBase_; }

    // Whether the decoded path lies in this context.
    bool matches(const std::string& decodedPath) const;
    // The part of the decoded path below the context ("/" for the context
    // path itself).
    std::string getPathInContext(const std::string& decodedPath) const;

    // Runs the chain until a handler marks the request handled.
    void handle(HttpRequest& request, HttpResponse& response);

    void start();
    void stop();

private:
    std::string contextPath_;
    std::optional<std::string> resourceBase_;
    std::vector<std::shared_ptr<AbstractHttpHandler>> handlers_;
};

}  // namespace httpserver
