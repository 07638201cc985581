/*
 * Turns the configured mappings into a table from lower-case proxied host to target, and rewrites
 * matching requests into URLs of that target. The constructor runs readProps, which resolves the
 * names and fills hostMap_; from then on handle, targetUri and customizeConnection rest on the
 * lookup in targetOf. handle turns away a request without a target before the base class sees it,
 * isProxied makes the rewritten address a cache URL, and customizeConnection sets the upstream
 * Host. targetOf returns pointers into hostMap_, so the map must not change once requests run.
 */
#include "httpcache/ReverseCachingProxyHandler.h"

#include "httpserver/HttpRequest.h"
#include "httpserver/HttpResponse.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/URLConnection.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

namespace httpcache {

namespace {

log4cxx::LoggerPtr logger() {
    static auto l = platform::Logging::getLogger("com.ravazivadazizod.httpcache.ReverseCachingProxyHandler");
    return l;
}

// Map keys and looked-up hosts both pass through here, so "Shop.Example" finds "shop.example". The
// lambda takes unsigned char because std::tolower is undefined for negative values.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Every byte up to 0x20 counts as blank, so tabs and carriage returns go too. A text of blanks
// alone comes back empty.
std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
    return s.substr(b, e - b);
}

// A port property: a decimal port number, or the failure that ends the
// configuration.
int32_t readPort(const ReverseCachingProxyHandler::Properties& properties, const std::string& key) {
    auto it = properties.find(key);
    if (it == properties.end()) throw platform::NumberFormatException("No value for " + key);
    const std::string text = trim(it->second);
    int32_t port = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    // from_chars stops at the first character that does not fit: "80a" yields 80 and is caught
    // only by the end check. A number too large for int32_t sets ec; "-1" parses and falls to the
    // range check below.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        throw platform::NumberFormatException("For input string: \"" + text + "\" (" + key + ")");
    if (port < 1 || port > 65535) throw platform::NumberFormatException("Port out of range: " + text + " (" + key + ")");
    return port;
}

// Keeps an absent key (nullopt) apart from a blank value (empty string): readProps ends its
// numbering on the first only.
std::optional<std::string> property(const ReverseCachingProxyHandler::Properties& properties, const std::string& key) {
    auto it = properties.find(key);
    if (it == properties.end()) return std::nullopt;
    return trim(it->second);
}

// The host part of a Host header value ("name", "name:port", "[v6]:port").
std::string hostOfHeader(const std::string& value) {
    const std::string text = trim(value);
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        // For "[::1]:8080" the bracket closes at index 4, so substr(1, 3) gives "::1". A proxied
        // IPv6 host therefore matches only when its key has no brackets. An unclosed bracket
        // leaves the text whole.
        return close == std::string::npos ? text : text.substr(1, close - 1);
    }
    return text.substr(0, text.find(':'));
}

}  // namespace

std::string ReverseCachingProxyHandler::ProxyInetAddrPort::authority() const {
    std::string host = host_;
    // A target given as a number is written from the resolved address: "2001:db8::1" with port
    // 8080 becomes "[2001:db8::1]:8080", since the colons would otherwise run into the port.
    if (!hostName_ && address_) host = address_->is_v6() ? "[" + address_->to_string() + "]" : address_->to_string();
    return host + ":" + std::to_string(port_);
}

std::vector<ReverseCachingProxyHandler::Address> ReverseCachingProxyHandler::resolveSystem(const std::string& host) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::resolver resolver(io);
    boost::system::error_code ec;
    // This call blocks and needs no running io_context. The error_code form keeps failures from
    // surfacing as Boost exceptions, so callers have just UnknownHostException to catch. The
    // service is empty because only the addresses are kept.
    auto results = resolver.resolve(host, "", ec);
    if (ec || results.empty()) throw platform::UnknownHostException(host);
    std::vector<Address> addresses;
    for (const auto& entry : results) addresses.push_back(entry.endpoint().address());
    return addresses;
}

ReverseCachingProxyHandler::ReverseCachingProxyHandler(std::shared_ptr<durovoveziz::DurovoVezizContext> context,
                                                       const Properties& properties, std::string via,
                                                       Resolver resolver)
    : CachingProxyHandler(std::move(context), std::move(via)), resolver_(std::move(resolver)) {
    // Must precede readProps, which calls the resolver; an empty function would fail there with an
    // exception its handler does not catch.
    if (!resolver_) throw platform::NullPointerException("resolver");
    readProps(properties);
}

void ReverseCachingProxyHandler::readProps(const Properties& properties) {
    for (int64_t n = 1;; ++n) {
        const auto name = property(properties, PREFIX + std::to_string(n));
        if (!name) return;
        LOG4CXX_DEBUG(logger(), "Processing key : " << *name);
        const std::string base = PREFIX + *name + ".";
        const std::string proxyHost = property(properties, base + "proxyHost").value_or("");
        std::string targetHost = property(properties, base + "targetHost").value_or("");
        // The ports are read outside the try block, so a bad one leaves the constructor even when
        // the mapping's host would not have resolved.
        const int32_t httpPort = readPort(properties, base + "http.targetPort");
        const int32_t httpsPort = readPort(properties, base + "https.targetPort");
        LOG4CXX_INFO(logger(), "Proxying: " << proxyHost << " --> " << targetHost << ":" << httpPort << ":" << httpsPort);
        try {
            if (proxyHost.empty()) throw platform::UnknownHostException("No proxyHost for " + *name);
            // Only success matters here: the addresses are dropped, and a failure skips the
            // mapping before it reaches the map.
            resolver_(proxyHost);
            const size_t slash = targetHost.find('/');
            // Keeps the host of a value that carries a path: "app.local/shop" becomes "app.local".
            if (slash != std::string::npos && slash > 0) targetHost = targetHost.substr(0, slash);
            std::optional<Address> address;
            // Resolved once, at construction, and the first address is kept. An empty target host
            // leaves the address unset, and targetOf then treats the mapping as absent.
            if (!targetHost.empty()) address = resolver_(targetHost).front();
            const bool hostName = !targetHost.empty() && !std::isdigit(static_cast<unsigned char>(targetHost.front()));
            // When two mappings share a proxied host, whatever its letter case, the later one
            // replaces the earlier.
            hostMap_.insert_or_assign(lower(proxyHost), ProxyInetAddrPort(address, targetHost, httpPort, hostName));
        } catch (const platform::UnknownHostException& e) {
            std::fprintf(stderr, "%s\n", platform::describe(e).c_str());
            std::fflush(stderr);
        }
    }
}

const ReverseCachingProxyHandler::ProxyInetAddrPort* ReverseCachingProxyHandler::targetOf(
    const httpserver::HttpRequest& request) const {
    std::string host;
    if (auto header = request.getHeader("Host")) host = hostOfHeader(*header);
    // Reached when the header is absent or holds no host, as in ":8080".
    if (host.empty()) host = request.getHost();
    if (host.empty()) return nullptr;
    // The port the client named plays no part in the match: hostOfHeader has already cut it off.
    auto it = hostMap_.find(lower(host));
    // A mapping without a target host has nowhere to go.
    if (it == hostMap_.end() || !it->second.getAddress()) return nullptr;
    return &it->second;
}

std::optional<std::string> ReverseCachingProxyHandler::targetUri(const httpserver::HttpRequest& request) const {
    const ProxyInetAddrPort* target = targetOf(request);
    if (!target) return std::nullopt;
    std::string path = request.getPath();
    if (path.empty() || path.front() != '/') path = "/" + path;
    std::string uri = "http://" + target->authority() + path;
    if (request.getQuery() && !request.getQuery()->empty()) uri += "?" + *request.getQuery();
    return uri;
}

void ReverseCachingProxyHandler::handle(const std::string& pathInContext, const std::string& pathParams,
                                        httpserver::HttpRequest& request, httpserver::HttpResponse& response) {
    // CONNECT is tested on its own because its host may well be mapped, and the lookup would then
    // let it through.
    if (request.getMethod() == "CONNECT" || !targetOf(request)) {
        LOG4CXX_DEBUG(logger(), "Not a proxied host: " << request.getRequestLine() << " Host: "
                                                       << request.getHeader("Host").value_or("<none>"));
        sendForbid(request, response, request.getRequestURI());
        return;
    }
    CachingProxyHandler::handle(pathInContext, pathParams, request, response);
}

std::optional<platform::URL> ReverseCachingProxyHandler::isProxied(const std::string&, const std::string&,
                                                                   httpserver::HttpRequest& request) {
    const auto uri = targetUri(request);
    if (!uri) return std::nullopt;
    LOG4CXX_DEBUG(logger(), "isProxied: " << *uri);
    return cacheUrl(*uri);
}

void ReverseCachingProxyHandler::customizeConnection(const std::string& pathInContext, const std::string& pathParams,
                                                     httpserver::HttpRequest& request, const Connection& connection) {
    // The base class goes first so that the Host set below is the last one written.
    CachingProxyHandler::customizeConnection(pathInContext, pathParams, request, connection);
    // The target serves its own name, not the proxied one.
    if (const ProxyInetAddrPort* target = targetOf(request)) connection->setRequestProperty("Host", target->authority());
}

}  // namespace httpcache
