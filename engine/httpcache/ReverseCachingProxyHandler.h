#pragma once
// The proxy of reverse mode: requests name a proxied host in their Host
// header, and the reverse-mode configuration maps each proxied host to the
// target that really serves it. A request for a mapped host is fetched from
// its target over http on the target's HTTP port (TLS ends here), with its
// path and query, through the cache connection; the target sees its own
// name in Host. A request without a Host header, for a host that is not
// mapped, or a CONNECT (a reverse proxy is no tunnel) is refused with 403
// "Forbidden for Proxy". The answer and the upstream request carry "Via"
// with the engine's version.
//
// The configuration lists numbered mappings under
// "belmoor.httpcache.reverse.": n = 1, 2, ... names a mapping until the
// first gap; the mapping <name> has "<name>.proxyHost", "<name>.targetHost",
// "<name>.http.targetPort" and "<name>.https.targetPort" (parsed, not
// kept). A host that does not resolve skips its mapping (its failure on the
// error output); a port that is absent or no port number fails the
// construction.
//
// The map is filled by the constructor and read-only afterwards; one handler
// serves every worker.

#include "httpcache/CachingProxyHandler.h"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace httpcache {

class ReverseCachingProxyHandler : public CachingProxyHandler {
public:
    using Address = boost::asio::ip::address;
    using Properties = std::map<std::string, std::string>;
    // A host's addresses; platform::UnknownHostException when it has none.
    using Resolver = std::function<std::vector<Address>(const std::string& host)>;

    static constexpr const char* PREFIX = "belmoor.httpcache.reverse.";

    // A mapping's target: its address (none without a target host), the
    // HTTP port, and whether it was given as a host name (first character
    // not a decimal digit), in which case the name is what requests use.
    class ProxyInetAddrPort {
    public:
        ProxyInetAddrPort(std::optional<Address> address, std::string host, int32_t port, bool hostName)
            : address_(std::move(address)), host_(std::move(host)), port_(port), hostName_(hostName) {}
        const std::optional<Address>& getAddress() const { return address_; }
        const std::string& getHost() const { return host_; }
        int32_t getPort() const { return port_; }
        bool isHostName() const { return hostName_; }
        // "host:port" as a URL authority: the name, else the address
        // (IPv6 in brackets).
        std::string authority() const;

    private:
        std::optional<Address> address_;
        std::string host_;
        int32_t port_;
        bool hostName_;
    };

    // The system's name resolution.
    static std::vector<Address> resolveSystem(const std::string& host);

    // via: the "Via" value (the engine's version).
    ReverseCachingProxyHandler(std::shared_ptr<durovoveziz::DurovoVezizContext> context, const Properties& properties,
                               std::string via, Resolver resolver = resolveSystem);

    std::string getName() const override { return "ReverseCachingProxyHandler"; }

    void handle(const std::string& pathInContext, const std::string& pathParams, httpserver::HttpRequest& request,
                httpserver::HttpResponse& response) override;
    std::optional<platform::URL> isProxied(const std::string& pathInContext, const std::string& pathParams,
                                           httpserver::HttpRequest& request) override;
    void customizeConnection(const std::string& pathInContext, const std::string& pathParams,
                             httpserver::HttpRequest& request, const Connection& connection) override;

    // The target URL of a request: none when its host is not mapped.
    std::optional<std::string> targetUri(const httpserver::HttpRequest& request) const;
    // The mapping of the request's host (Host header, else the request URI's
    // host), letter case ignored.
    const ProxyInetAddrPort* targetOf(const httpserver::HttpRequest& request) const;

    const std::unordered_map<std::string, ProxyInetAddrPort>& getHostMap() const { return hostMap_; }

private:
    void readProps(const Properties& properties);

    Resolver resolver_;
    std::unordered_map<std::string, ProxyInetAddrPort> hostMap_;
};

}  // namespace httpcache
