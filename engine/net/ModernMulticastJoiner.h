#pragma once
// Joins the group on every network interface that has an address, one socket
// per interface, in the order the interface source lists them. Without an
// interface list (the source fails with an I/O error) it falls back to the
// legacy joiner. Stateless apart from its interface source.

#include "net/MulticastJoiner.h"
#include "net/NetworkInterface.h"

#include <vector>

namespace net {

class ModernMulticastJoiner : public MulticastJoiner {
public:
    // The machine's interfaces (NetworkInterface::getNetworkInterfaces).
    ModernMulticastJoiner();
    // Interfaces from elsewhere: tests join the loopback interface alone.
    explicit ModernMulticastJoiner(NetworkInterfaceSource interfaces);

    Sockets join(const MulticastSocket::Address& group, int32_t port) override;

    // Whether the interface has at least one address.
    static bool isBound(const NetworkInterface& iface);
    // One socket on the interface: joined when the group is a multicast
    // address, and sending by that interface. platform::IOException on failure.
    static std::unique_ptr<MulticastSocket> join(const NetworkInterface& iface, const MulticastSocket::Address& group,
                                                 int32_t port);
    // The loop over the list; an empty list fails with
    // platform::IllegalArgumentException.
    static Sockets join(const std::vector<NetworkInterface>& interfaces, const MulticastSocket::Address& group,
                        int32_t port);

private:
    NetworkInterfaceSource interfaces_;
};

}  // namespace net
