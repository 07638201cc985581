#pragma once
// What the services that web pages drive may fetch on a page's behalf. Any
// site the user visits can reach those services (the auto-configuration
// script sends the maker's hosts to the engine), so a page could otherwise
// use the engine to reach this machine or its network: a page-named URL
// must be http or https, and its host must resolve only to public
// addresses: no loopback, unspecified, link-local, private (RFC 1918, the
// shared 100.64.0.0/10), unique-local, multicast or own address. The
// setting "tandrix.pageApi.privateTargets" = true lifts the address rule
// (for tests against local origins); the scheme rule stays.
//
// The check looks the name up itself; the connection then looks it up
// again, so a name service that answers differently the second time is not
// caught here.
//
// A request re-targeted at a page-named URL also loses the browser's
// credentials for the host it was sent to (isCredentialHeader).
//
// Stateless; any thread.

#include "httpserver/HttpFields.h"

#include <boost/asio/ip/address.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace httpserver {
class HttpRequest;
}

namespace tandrix {

class PageTargets {
public:
    using Address = boost::asio::ip::address;
    // The addresses of a host name; empty when it has none. May throw.
    using Lookup = std::function<std::vector<Address>(const std::string& host)>;

    static constexpr const char* PRIVATE_TARGETS_PROPERTY = "tandrix.pageApi.privateTargets";

    PageTargets() = delete;

    // Why the URL text may not be fetched for a page, or none when it may.
    static std::optional<std::string> refusal(const std::string& url);
    static std::optional<std::string> refusal(const std::string& url, const Lookup& lookup,
                                              bool privateTargetsAllowed);
    static bool isAllowed(const std::string& url) { return !refusal(url); }

    // Loopback, unspecified, link-local, private, unique-local, multicast or
    // one of this machine's (IPv4-mapped IPv6 addresses as their IPv4 form).
    static bool isNonPublic(const Address& address);
    // getaddrinfo.
    static std::vector<Address> systemLookup(const std::string& host);
    // Cookie, Authorization and the Proxy-* headers (any letter case).
    static bool isCredentialHeader(const std::string& name);

    // The header lines a request keeps when it is turned into a request for
    // another URL: all but Host and the credentials.
    static httpserver::HttpFields retargetedFields(const httpserver::HttpRequest& request);
    // The request's URI as the page services match it: scheme, "://", host,
    // ":" and the port when it is positive, the path, "?" and the query
    // when it is not empty.
    static std::string requestUriText(const httpserver::HttpRequest& request);
};

}  // namespace tandrix
