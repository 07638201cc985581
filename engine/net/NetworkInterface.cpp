/*
 * Lists the machine's network interfaces by merging the flat list from getifaddrs, which has an
 * entry per address, into one NetworkInterface per name. Each entry's socket address is converted
 * to an Asio address, and those of other families are dropped. Lookup by name takes a fresh
 * listing on every call; nothing is cached.
 */
#include "net/NetworkInterface.h"

#include "platform/Exception.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

namespace net {

namespace {

std::optional<boost::asio::ip::address> addressOf(const sockaddr* sa) {
    // An interface without an address can have a null ifa_addr.
    if (!sa) return std::nullopt;
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        return boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
    }
    if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        boost::asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, bytes.size());
        // The scope id is kept because a link-local address is ambiguous without the interface it
        // belongs to.
        return boost::asio::ip::address_v6(bytes, in6->sin6_scope_id);
    }
    return std::nullopt;
}

}  // namespace

std::string NetworkInterface::toString() const {
    std::string text = "name:" + name + " (index " + std::to_string(index) + ") addresses:";
    for (const auto& a : addresses) text += " " + a.to_string();
    return text;
}

std::vector<NetworkInterface> NetworkInterface::getNetworkInterfaces() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        throw platform::IOException(std::string("getifaddrs failed: ") + std::strerror(errno));
    }
    // Frees the system's list on every way out, including an exception while the result is built.
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(list, ::freeifaddrs);
    std::vector<NetworkInterface> result;
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_name) continue;
        NetworkInterface* entry = nullptr;
        for (NetworkInterface& known : result) {
            if (known.name == i->ifa_name) entry = &known;
        }
        if (!entry) {
            // The entry is added even if its address is then skipped, so an interface without IP
            // addresses still appears. The pointer is taken after push_back, which may move the
            // elements, and is not kept for the next round.
            result.push_back(NetworkInterface{i->ifa_name, ::if_nametoindex(i->ifa_name), {}});
            entry = &result.back();
        }
        if (std::optional<boost::asio::ip::address> a = addressOf(i->ifa_addr)) entry->addresses.push_back(*a);
    }
    return result;
}

NetworkInterface NetworkInterface::getByName(const std::string& name) {
    for (NetworkInterface& i : getNetworkInterfaces()) {
        if (i.name == name) return i;
    }
    throw platform::IOException("No network interface named " + name);
}

}  // namespace net
