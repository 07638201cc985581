#pragma once
// A request as the server received it.
//
// The request URI is kept exactly as sent. Scheme, host and port come only
// from a URI in absolute form ("http://host:port/path", a proxy request) or
// in authority form ("host:port", CONNECT); an origin-form request
// ("/path") has none, whatever its Host line says, so a handler can tell a
// request meant for this server from one it is to pass on.
//
// Parameters are decoded from the query string only; the body is never read
// for them, so it reaches the handler whole (the proxy passes it on).

#include "httpserver/HttpFields.h"
#include "platform/InputStream.h"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace httpserver {

class HttpConnection;

class HttpRequest {
public:
    using Address = boost::asio::ip::address;

    // connection may be null (requests made in tests); body null means none.
    HttpRequest(std::string method, std::string uri, int32_t versionMajor, int32_t versionMinor, HttpFields fields,
                HttpConnection* connection, std::shared_ptr<platform::InputStream> body);

    const std::string& getMethod() const { return method_; }
    const std::string& getRequestURI() const { return uri_; }
    // "HTTP/1.1"
    std::string getVersion() const;
    int32_t getVersionMajor() const { return major_; }
    int32_t getVersionMinor() const { return minor_; }
    bool isAbsoluteForm() const { return absolute_; }
    // Lower case; empty unless the URI is in absolute form.
    const std::string& getScheme() const { return scheme_; }
    // Empty unless the URI is in absolute or authority form.
    const std::string& getHost() const { return host_; }
    // -1 unless the URI names one.
    int32_t getPort() const { return port_; }
    // The path as sent, without the query ("/" for an absolute URI without
    // one; empty for authority form and "*").
    const std::string& getPath() const { return path_; }
    // The path with percent escapes decoded and path parameters (";...")
    // removed.
    const std::string& getDecodedPath() const { return decodedPath_; }
    // The text after the first ";" of the path's last element, or empty.
    const std::string& getPathParams() const { return pathParams_; }
    const std::optional<std::string>& getQuery() const { return query_; }

    const HttpFields& getFields() const { return fields_; }
    std::optional<std::string> getHeader(const std::string& name) const { return fields_.get(name); }
    std::vector<std::string> getHeaderValues(const std::string& name) const { return fields_.getValues(name); }
    std::vector<std::string> getHeaderNames() const { return fields_.getNames(); }
    // Replaces every line of the name with one line (a handler that
    // rewrites the request before it passes it on). Fails like
    // HttpResponse::setHeader on names and values that are no header text.
    void setHeader(const std::string& name, const std::string& value);
    // Content-Length, or -1.
    int64_t getContentLength() const;

    std::optional<std::string> getParameter(const std::string& name) const;
    std::vector<std::string> getParameterValues(const std::string& name) const;
    std::vector<std::string> getParameterNames() const;
    const std::vector<std::pair<std::string, std::string>>& getParameters() const { return parameters_; }

    // The client's address; unspecified when there is no connection.
    const Address& getRemoteAddress() const { return remote_; }
    std::string getRemoteAddr() const;
    int32_t getRemotePort() const { return remotePort_; }
    // For requests made without a connection (tests, internal requests).
    void setRemoteAddress(const Address& address, int32_t port) {
        remote_ = address;
        remotePort_ = port;
    }
    // The connection, or null for a request made without one.
    HttpConnection* getConnection() const { return connection_; }

    // The body; an empty stream when the request has none.
    platform::InputStream& getInputStream();

    bool isHandled() const { return handled_; }
    void setHandled(bool handled) { handled_ = handled; }
    // Milliseconds since the epoch at which the request head was read.
    int64_t getTimeStamp() const { return timeStamp_; }
    void setTimeStamp(int64_t millis) { timeStamp_ = millis; }

    // The request line: method, URI and version with blanks between.
    std::string getRequestLine() const;

    // Query-string parameters: "a=1&b=%20x&c" gives (a,1), (b, x), (c,"").
    static std::vector<std::pair<std::string, std::string>> parseQuery(const std::string& query);

private:
    void parseUri();

    std::string method_;
    std::string uri_;
    int32_t major_;
    int32_t minor_;
    HttpFields fields_;
    HttpConnection* connection_;
    Address remote_;
    int32_t remotePort_ = -1;
    std::shared_ptr<platform::InputStream> body_;
    bool absolute_ = false;
    std::string scheme_;
    std::string host_;
    int32_t port_ = -1;
    std::string path_;
    std::string decodedPath_;
    std::string pathParams_;
    std::optional<std::string> query_;
    std::vector<std::pair<std::string, std::string>> parameters_;
    bool handled_ = false;
    int64_t timeStamp_ = 0;
};

}  // namespace httpserver
