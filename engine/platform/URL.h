#pragma once
// A URL value: protocol, authority (user info, host, port), path, query and
// fragment ("ref"), parsed from text or resolved against another URL.
//
// A URL may carry a stream handler: the opener its connections come from.
// Without one, openConnection() uses the opener registered for the protocol
// (setProtocolHandler; the platform's HTTP connection registers itself for
// http and https, so URL itself names no connection kind). Handlers let a URL
// stand for "this address, but opened through a wrapper" (throttled,
// redirect-policy or header-adding URLs) while its text stays the plain one.
//
// Equality and hashing look at the address only, never at the handler:
// protocol and host without regard to letter case, the port with the
// protocol's default put in for a missing one, then path, query and ref.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform {

class URLConnection;
class URLStreamHandler;

class URL {
public:
    // Parses an absolute URL. Fails with MalformedURLException: "no protocol: "
    // + text without a scheme, "unknown protocol: " + scheme for a scheme the
    // platform has no opener for (http, https, file, ftp are known), and
    // "Invalid port number: " + text for a port that is not a number in 0-65535.
    explicit URL(const std::string& spec);
    // Parses spec, which may be relative, against context (RFC 3986
    // reference resolution; dot segments of the merged path are removed).
    // An absolute spec is parsed on its own. The result keeps the context's
    // handler when the protocol stays the same.
    URL(const URL& context, const std::string& spec);
    // An absolute URL whose connections are opened by handler. Any scheme is
    // accepted when a handler is given.
    URL(const std::string& spec, std::shared_ptr<URLStreamHandler> handler);
    // The parts given one by one; port -1 for none; file is path plus an
    // optional "?query".
    URL(const std::string& protocol, const std::string& host, int32_t port, const std::string& file);

    const std::string& getProtocol() const { return protocol_; }
    // As written, with brackets around an IPv6 literal; empty when absent.
    const std::string& getHost() const { return host_; }
    // -1 when the text names no port.
    int32_t getPort() const { return port_; }
    // 80 for http, 443 for https, 21 for ftp, -1 for others.
    int32_t getDefaultPort() const;
    // The port to connect to: getPort(), or the default when none was given.
    int32_t getEffectivePort() const { return port_ != -1 ? port_ : getDefaultPort(); }
    const std::optional<std::string>& getUserInfo() const { return userInfo_; }
    // [user info "@"] host [":" port], as written; empty when absent.
    std::string getAuthority() const;
    // The path; empty when the text has none (http://host).
    const std::string& getPath() const { return path_; }
    const std::optional<std::string>& getQuery() const { return query_; }
    // Path plus "?" and the query when there is one.
    std::string getFile() const;
    const std::optional<std::string>& getRef() const { return ref_; }

    // The full text form.
    std::string toExternalForm() const;
    std::string toString() const { return toExternalForm(); }

    // Same address apart from the ref.
    bool sameFile(const URL& other) const;
    bool operator==(const URL& other) const;
    bool operator!=(const URL& other) const { return !(*this == other); }
    size_t hashCode() const;

    // The handler given at construction (or inherited from a context), or null.
    const std::shared_ptr<URLStreamHandler>& getHandler() const { return handler_; }
    // A new, unconnected connection for this URL from its handler, or from
    // the platform's opener for the protocol. Fails with IOException when the
    // protocol has none.
    std::shared_ptr<URLConnection> openConnection() const;

    // The opener of the connections of URLs without a handler of their own
    // for protocol (lower case); null removes it. A connection kind registers
    // itself when its component is loaded; tests may put a stand-in in place.
    static void setProtocolHandler(const std::string& protocol, std::shared_ptr<URLStreamHandler> handler);
    // The registered opener for protocol, or null.
    static std::shared_ptr<URLStreamHandler> getProtocolHandler(const std::string& protocol);

private:
    URL() = default;
    void parseAbsolute(const std::string& spec, bool requireKnownProtocol);
    void parseAuthority(const std::string& authority, const std::string& spec);

    std::string protocol_;
    std::optional<std::string> userInfo_;
    std::string host_;
    int32_t port_ = -1;
    bool hasAuthority_ = false;
    std::string path_;
    std::optional<std::string> query_;
    std::optional<std::string> ref_;
    std::shared_ptr<URLStreamHandler> handler_;
};

}  // namespace platform

template <>
struct std::hash<platform::URL> {
    size_t operator()(const platform::URL& u) const noexcept { return u.hashCode(); }
};
