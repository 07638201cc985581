#pragma once
// The base of the browser-facing proxy handlers: forwards a proxy request
// (absolute URI) to its origin through a URL connection and copies the
// answer back, and turns a CONNECT into a byte tunnel. Which URL a request
// opens, and how the upstream request and the answer are adjusted, are the
// hooks of the derived handlers; this class owns what they share: which
// schemes and ports may be proxied, which headers never cross the proxy, how
// headers and bodies go upstream, how the answer comes back and how failures
// are answered.
//
// A request body goes upstream whenever the browser sent one (a positive
// Content-Length or a chunked body) with any method but GET, whether or not
// it names a Content-Type; the browser's Content-Length is never copied
// (the upstream connection frames the body it was given, so an origin never
// waits for bytes that will not come). Log lines show the values of Cookie,
// Set-Cookie, Authorization and Proxy-Authorization as "********".
//
// One handler serves every worker at once; its tables are fixed at
// construction.

#include "httpserver/AbstractHttpHandler.h"
#include "platform/URL.h"
#include "platform/URLConnection.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace httpserver {
class HttpFields;
}

namespace httpcache {

class ForwardProxyHandler : public httpserver::AbstractHttpHandler {
public:
    using Connection = std::shared_ptr<platform::URLConnection>;

    // Bodies are copied in reads of this size, both ways: large enough that
    // a cached body's shared file lock and the socket writes come a few
    // times per answer, not once per 8 KiB.
    static constexpr int32_t BUFFER_SIZE = 65536;
    static constexpr int32_t DEFAULT_TUNNEL_TIMEOUT_MS = 250;
    static constexpr const char* FORBIDDEN_REASON = "Forbidden for Proxy";
    // The two fixed pages of a failed forward (no Content-Type).
    static const std::string UNKNOWN_HOST_PAGE;
    static const std::string EXCEPTION_PAGE;

    // The ports a CONNECT may reach: 80, 8000, 8080, 8888, 443, 8443.
    static const std::set<int32_t>& defaultConnectPorts();

    explicit ForwardProxyHandler(std::set<int32_t> allowedConnectPorts = defaultConnectPorts());

    void handle(const std::string& pathInContext, const std::string& pathParams, httpserver::HttpRequest& request,
                httpserver::HttpResponse& response) override;
    std::string getName() const override { return "ForwardProxyHandler"; }

    // The URL to open for the request, or none (hook).
    virtual std::optional<platform::URL> isProxied(const std::string& pathInContext, const std::string& pathParams,
                                                   httpserver::HttpRequest& request) = 0;
    // Copies status, headers and body of the upstream connection to the browser.
    virtual void handleProxyResponse(const std::string& pathInContext, const std::string& pathParams,
                                     httpserver::HttpRequest& request, httpserver::HttpResponse& response,
                                     const Connection& connection);
    // The opened and connected upstream connection, or null when isProxied
    // gives no URL. A failure to connect shows when the response is read.
    virtual Connection getConnectedURLConnection(const std::string& pathInContext, const std::string& pathParams,
                                                 httpserver::HttpRequest& request);
    // Hook: after the response headers are copied, before the body.
    virtual void customizeResponse(const std::string& pathInContext, const std::string& pathParams,
                                   httpserver::HttpRequest& request, const Connection& connection,
                                   httpserver::HttpResponse& response);
    // Hook: after the request headers are copied, before the connect.
    virtual void customizeConnection(const std::string& pathInContext, const std::string& pathParams,
                                     httpserver::HttpRequest& request, const Connection& connection);

    void handleConnect(const std::string& pathInContext, const std::string& pathParams,
                       httpserver::HttpRequest& request, httpserver::HttpResponse& response);

    // Whether the target may not be proxied: a port outside the allowed
    // CONNECT ports (unless openNonPrivilegedPorts and above 1024), or a
    // scheme that is none of http, https, ftp. The host takes no part.
    bool isForbidden(const std::string& scheme, const std::string& host, int32_t port,
                     bool openNonPrivilegedPorts) const;
    // The same on the request URI's scheme, host and port, the flag true.
    bool isForbidden(const httpserver::HttpRequest& request) const;
    void sendForbid(httpserver::HttpRequest& request, httpserver::HttpResponse& response, const std::string& uri);

    int32_t getTunnelTimeoutMs() const { return tunnelTimeoutMs_; }
    // Tests shorten it; 0 or less leaves the sockets' waits as they are.
    void setTunnelTimeoutMs(int32_t millis) { tunnelTimeoutMs_ = millis; }

    // A CONNECT target "host:port" as the tunnel reads it: split at the
    // first ":" (an IPv6 literal in brackets keeps its colons); a host with
    // a "/" after its first character loses everything up to its first "/";
    // without ":" the whole text is the port. The port must be decimal
    // digits (NumberFormatException otherwise); the host may come out empty.
    struct ConnectTarget {
        std::string host;
        int32_t port = -1;
    };
    static ConnectTarget parseConnectTarget(const std::string& target);

    static bool isDontProxyHeader(const std::string& name);
    // Header lines for a log, secrets masked.
    static std::string describeFields(const httpserver::HttpFields& fields);

protected:
    const std::set<int32_t>& getAllowedConnectPorts() const { return allowedConnectPorts_; }
    // handleProxyResponse's work; body is set to the stream the answer is
    // sent from as soon as it is taken (the error stream of an error
    // answer, else the input stream), so that a caller can close it even
    // when sending fails.
    void sendProxyResponse(const std::string& pathInContext, const std::string& pathParams,
                           httpserver::HttpRequest& request, httpserver::HttpResponse& response,
                           const Connection& connection, std::shared_ptr<platform::InputStream>& body);

private:
    int32_t tunnelTimeoutMs_ = DEFAULT_TUNNEL_TIMEOUT_MS;
    std::set<int32_t> allowedConnectPorts_;
};

}  // namespace httpcache
