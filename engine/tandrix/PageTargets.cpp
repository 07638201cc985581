/*
 * Decides whether a URL named by a web page may be fetched, and prepares requests that are sent on
 * to such a URL. refusal works from checks on the text to the name lookup and gives the first
 * reason it meets; no reason means the URL may be fetched. Each address found goes through
 * isNonPublic, and one hit refuses the whole host. The request helpers filter the header fields
 * and rebuild the URI as text.
 */
#include "tandrix/PageTargets.h"

#include "httpserver/HttpRequest.h"
#include "platform/Exception.h"
#include "platform/SystemProperties.h"
#include "platform/URL.h"
#include "util/NetUtil.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <cctype>

namespace tandrix {

namespace {

bool equalsIgnoreCase(const std::string& a, const std::string& b) {
    // The size test comes first because std::equal reads as many characters from b as a has. The
    // casts matter since tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool startsWithIgnoreCase(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && equalsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

bool isNonPublicV4(const boost::asio::ip::address_v4& a) {
    const uint32_t v = a.to_uint();
    auto in = [v](uint32_t net, int bits) { return (v >> (32 - bits)) == (net >> (32 - bits)); };
    return in(0x00000000, 8)           // "this network", 0.0.0.0
           || in(0x0A000000, 8)        // 10/8
           || in(0x64400000, 10)       // 100.64/10, shared address space
           || in(0x7F000000, 8)        // loopback
           || in(0xA9FE0000, 16)       // link-local
           || in(0xAC100000, 12)       // 172.16/12
           || in(0xC0A80000, 16)       // 192.168/16
           || in(0xE0000000, 4)        // multicast
           || in(0xF0000000, 4);       // reserved, broadcast
}

}  // namespace

bool PageTargets::isNonPublic(const Address& address) {
    if (address.is_v4()) {
        if (isNonPublicV4(address.to_v4())) return true;
    } else {
        const auto v6 = address.to_v6();
        if (v6.is_v4_mapped()) return isNonPublic(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
        const auto bytes = v6.to_bytes();
        if (v6.is_loopback() || v6.is_unspecified() || v6.is_link_local() || v6.is_site_local() ||
            v6.is_multicast() || (bytes[0] & 0xFE) == 0xFC)  // fc00::/7, unique-local
            return true;
    }
    // Reached by addresses outside the listed ranges, so that this machine's own public address is
    // refused too.
    return util::NetUtil::isLocal(address);
}

std::vector<PageTargets::Address> PageTargets::systemLookup(const std::string& host) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::resolver resolver(io);
    boost::system::error_code error;
    // Blocks the calling thread until the name service answers. An error becomes an exception,
    // which refusal turns into a reason.
    auto results = resolver.resolve(host, "", error);
    if (error) throw platform::UnknownHostException(host);
    std::vector<Address> out;
    for (const auto& entry : results) out.push_back(entry.endpoint().address());
    return out;
}

bool PageTargets::isCredentialHeader(const std::string& name) {
    return equalsIgnoreCase(name, "Cookie") || equalsIgnoreCase(name, "Authorization") ||
           startsWithIgnoreCase(name, "Proxy-");
}

std::optional<std::string> PageTargets::refusal(const std::string& url) {
    return refusal(url, systemLookup, platform::SystemProperties::getBoolean(PRIVATE_TARGETS_PROPERTY, false));
}

std::optional<std::string> PageTargets::refusal(const std::string& url, const Lookup& lookup,
                                                bool privateTargetsAllowed) {
    // The cast keeps bytes above 0x7F, as in UTF-8 text, from counting as control characters where
    // char is signed.
    if (std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7F; }))
        return "blanks or control characters in " + url;
    std::string scheme, host;
    try {
        platform::URL parsed(url);
        scheme = parsed.getProtocol();
        host = parsed.getHost();
    } catch (const std::exception&) {
        return "not a URL: " + url;
    }
    if (!equalsIgnoreCase(scheme, "http") && !equalsIgnoreCase(scheme, "https"))
        return "not an http or https URL: " + url;
    if (host.empty()) return "no host in " + url;
    if (privateTargetsAllowed) return std::nullopt;
    std::string name = host;
    // An IPv6 literal loses its brackets for the lookup: "[::1]" becomes "::1". The messages keep
    // the form from the URL.
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    std::vector<Address> addresses;
    try {
        // A lookup that throws refuses the URL, so a failing name service does not let a host
        // through.
        addresses = lookup(name);
    } catch (const std::exception& e) {
        return "host " + host + " does not resolve: " + platform::describe(e);
    }
    if (addresses.empty()) return "host " + host + " has no address";
    for (const auto& a : addresses)
        if (isNonPublic(a)) return "host " + host + " resolves to the non-public address " + a.to_string();
    return std::nullopt;
}

httpserver::HttpFields PageTargets::retargetedFields(const httpserver::HttpRequest& request) {
    httpserver::HttpFields fields;
    for (const auto& [name, value] : request.getFields().list()) {
        // Host goes because it names the server the request was first meant for.
        if (equalsIgnoreCase(name, "Host") || isCredentialHeader(name)) continue;
        fields.add(name, value);
    }
    return fields;
}

std::string PageTargets::requestUriText(const httpserver::HttpRequest& request) {
    std::string text = request.getScheme() + "://" + request.getHost();
    if (request.getPort() > 0) text += ":" + std::to_string(request.getPort());
    text += request.getPath();
    if (request.getQuery() && !request.getQuery()->empty()) text += "?" + *request.getQuery();
    return text;
}

}  // namespace tandrix
