#pragma once
// A request handler of an HttpContext's chain. The context runs its
// handlers in the order they were added; a handler that answers marks the
// request handled (sendError does) and the chain stops; one that leaves it
// unhandled lets the next handler try.
//
// handle runs on the server's worker threads, several at once: handlers
// keep no per-request state in their fields. A handler that throws ends its
// request with a 500 answer when nothing was committed yet, else the
// connection closes.

#include <memory>
#include <string>

namespace httpserver {

class HttpContext;
class HttpRequest;
class HttpResponse;

class AbstractHttpHandler {
public:
    virtual ~AbstractHttpHandler() = default;

    // pathInContext: the decoded request path below the context's path
    // (for the root context the whole path); pathParams: the path's ";"
    // parameters.
    virtual void handle(const std::string& pathInContext, const std::string& pathParams, HttpRequest& request,
                        HttpResponse& response) = 0;

    // Called once when the handler is added to a context; the context
    // outlives every request it hands to the handler.
    virtual void initialize(HttpContext& context) { context_ = &context; }
    HttpContext* getHttpContext() const { return context_; }

    virtual void start() { started_ = true; }
    virtual void stop() { started_ = false; }
    bool isStarted() const { return started_; }

    // The handler's kind, for logs.
    virtual std::string getName() const { return "AbstractHttpHandler"; }

private:
    HttpContext* context_ = nullptr;
    bool started_ = false;
};

}  // namespace httpserver
