#pragma once
// Decides, for one request that reaches the browser-facing proxy, whether the
// engine handles it (through the cache and, on a miss, a multi-source
// download) and whether it may be multi-sourced ("vrell").

#include <string>
#include <utility>
#include <vector>

namespace tandrix {

class TandrixProxyFilter {
public:
    // Whatever the caller wants to pass along; the filter never reads it.
    class Context {
    public:
        virtual ~Context() = default;
    };

    // What the filter reads of a request: the narrow view the web server's
    // request supplies. A form body is no part of it: the proxy forwards
    // the request, body and all, and reading the body here would consume it.
    class Request {
    public:
        using Pairs = std::vector<std::pair<std::string, std::string>>;

        virtual ~Request() = default;
        virtual const std::string& getMethod() const = 0;
        // For a proxy request the absolute URL as the browser sent it.
        virtual const std::string& getRequestUri() const = 0;
        // Every header in the order received, names as the server reports them.
        virtual const Pairs& getHeaders() const = 0;
        // The parameters of the query string, decoded, in order.
        virtual const Pairs& getQueryParameters() const = 0;
        // For log lines.
        virtual std::string toString() const = 0;
    };

    virtual ~TandrixProxyFilter() = default;

    virtual bool shouldVrell(const Request& request, Context* context) = 0;
    virtual bool shouldHandle(const Request& request, Context* context) = 0;
    virtual bool mustNotVrell(const Request& request, Context* context) = 0;
    virtual bool mustNotHandle(const Request& request, Context* context) = 0;
};

}  // namespace tandrix
