#pragma once
// An HTTP connection: request method, response code and message, redirect
// following, disconnect, and the process-wide settings of the platform's HTTP
// client. Concrete connections are the platform's (CurlHttpURLConnection,
// opened through URL::openConnection for http and https URLs), decorators of
// another connection and synthetic ones that the engine answers itself.
//
// Process-wide settings (system properties; read when a connection is made,
// so a change applies to later connections):
//   CONNECT_TIMEOUT_PROPERTY, READ_TIMEOUT_PROPERTY  see the defaults below
//   "http.proxyHost", "http.proxyPort" (default 80)  proxy for plain http
//   "http.nonProxyHosts"  "|"-separated host patterns with "*" that go direct;
//                         default "localhost|127.*|[::1]"
//   "http.maxRedirects"   most redirects one connection follows (default 20)
//   "http.keepAlive"      "false" switches persistent connections off
//   "http.maxConnections" idle persistent connections kept per server (default 5)
//   HTTPS_CA_FILE_PROPERTY  a PEM file of further trusted certificates
// Time-outs always apply: a connection whose own time-out is 0 or less uses
// the process-wide default, which is never unlimited.

#include "platform/URLConnection.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace platform {

class HttpURLConnection : public URLConnection {
public:
    static constexpr int32_t HTTP_OK = 200;
    static constexpr int32_t HTTP_NO_CONTENT = 204;
    static constexpr int32_t HTTP_PARTIAL = 206;
    static constexpr int32_t HTTP_MULT_CHOICE = 300;
    static constexpr int32_t HTTP_MOVED_PERM = 301;
    static constexpr int32_t HTTP_MOVED_TEMP = 302;
    static constexpr int32_t HTTP_SEE_OTHER = 303;
    static constexpr int32_t HTTP_NOT_MODIFIED = 304;
    static constexpr int32_t HTTP_USE_PROXY = 305;
    static constexpr int32_t HTTP_TEMP_REDIRECT = 307;
    static constexpr int32_t HTTP_BAD_REQUEST = 400;
    static constexpr int32_t HTTP_FORBIDDEN = 403;
    static constexpr int32_t HTTP_NOT_FOUND = 404;
    static constexpr int32_t HTTP_GONE = 410;
    static constexpr int32_t HTTP_RANGE_NOT_SATISFIABLE = 416;
    static constexpr int32_t HTTP_INTERNAL_ERROR = 500;
    static constexpr int32_t HTTP_UNAVAILABLE = 503;

    HttpURLConnection* asHttp() override { return this; }
    // The connection as an HTTP connection sharing its ownership, or null.
    static std::shared_ptr<HttpURLConnection> of(const std::shared_ptr<URLConnection>& connection) {
        HttpURLConnection* http = connection ? connection->asHttp() : nullptr;
        return http ? std::shared_ptr<HttpURLConnection>(connection, http) : nullptr;
    }

    // Milliseconds; a positive value sets the starting process-wide default.
    static constexpr const char* CONNECT_TIMEOUT_PROPERTY = "http.defaultConnectTimeout";
    static constexpr const char* READ_TIMEOUT_PROPERTY = "http.defaultReadTimeout";
    // Used when neither the property nor setDefault...Timeout gave a value.
    static constexpr int32_t DEFAULT_TIMEOUT_MILLIS = 30000;
    // A PEM file whose certificates are trusted in addition to the system's
    // trust store (tests name their self-signed origin here).
    static constexpr const char* HTTPS_CA_FILE_PROPERTY = "https.trustedCertificates";

    // Closes the connection (or, when its transfer finished cleanly, keeps
    // it for reuse). May be called from any thread: a connect or read blocked
    // in another thread then fails at once with IOException.
    virtual void disconnect() = 0;
    virtual bool usingProxy() = 0;

    // One of GET, POST, HEAD, OPTIONS, PUT, DELETE, TRACE (exact text), else
    // ProtocolException "Invalid HTTP method: " + method; after connecting
    // ProtocolException "Can't reset method: already connected".
    virtual void setRequestMethod(const std::string& method);
    virtual std::string getRequestMethod() const { return method_; }

    // Connects when needed. -1 when the response has no valid status line.
    // The base class reads it from getHeaderField(0).
    virtual int32_t getResponseCode();
    // The reason phrase; none when the status line has none.
    virtual std::optional<std::string> getResponseMessage();

    // Whether this connection follows redirects itself (starts as the
    // process-wide flag).
    virtual void setInstanceFollowRedirects(bool follow);
    virtual bool getInstanceFollowRedirects() const { return instanceFollowRedirects_; }
    static void setFollowRedirects(bool follow);
    static bool getFollowRedirects();

    // The body of an error response (status 400 or above) once connected;
    // null otherwise. The base class has none.
    virtual std::shared_ptr<InputStream> getErrorStream();

    // The process-wide default time-outs (ms, always positive): first from
    // the properties above, else DEFAULT_TIMEOUT_MILLIS. Setting a value of
    // 0 or less is refused with IllegalArgumentException.
    static int32_t getDefaultConnectTimeout();
    static void setDefaultConnectTimeout(int32_t millis);
    static int32_t getDefaultReadTimeout();
    static void setDefaultReadTimeout(int32_t millis);

    // The method is one of the seven that setRequestMethod accepts.
    static bool isValidMethod(const std::string& method);

protected:
    explicit HttpURLConnection(URL url);

    std::string method_ = "GET";
    // Cached once the response is known; -1 before.
    int32_t responseCode_ = -1;
    std::optional<std::string> responseMessage_;
    bool instanceFollowRedirects_;
};

}  // namespace platform
