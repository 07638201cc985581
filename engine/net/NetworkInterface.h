#pragma once
// One network interface of this machine as the multicast joiners see it: its
// name, its index and its addresses. getNetworkInterfaces() lists them from
// the system (getifaddrs), in the order the system gives them.

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace net {

struct NetworkInterface {
    std::string name;
    uint32_t index = 0;
    std::vector<boost::asio::ip::address> addresses;

    // "name:lo (index 1) addresses: 127.0.0.1 ::1"
    std::string toString() const;

    // Every interface of the machine, each once, with all of its addresses.
    // Fails with platform::IOException (a socket error) when the system
    // cannot list them.
    static std::vector<NetworkInterface> getNetworkInterfaces();
    // The interface of that name, without addresses when it has none. Fails
    // with platform::IOException when the system has no such interface.
    static NetworkInterface getByName(const std::string& name);
};

// Where the joiners get the interface list from; tests give a list of their own.
using NetworkInterfaceSource = std::function<std::vector<NetworkInterface>()>;

}  // namespace net
