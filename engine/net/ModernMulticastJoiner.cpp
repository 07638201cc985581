/*
 * Turns a list of network interfaces into one listening socket per usable interface. The public
 * join fetches the list from the interface source and passes it to the loop over interfaces, which
 * calls the single-interface join for each bound entry. Failures are contained at two levels: an
 * unreadable list hands the whole job to LegacyMulticastJoiner, while an IOException on one
 * interface costs only that interface's socket.
 */
#include "net/ModernMulticastJoiner.h"

#include "net/LegacyMulticastJoiner.h"
#include "platform/Logging.h"

namespace net {

namespace {
log4cxx::LoggerPtr logger() {
    static const log4cxx::LoggerPtr l = platform::Logging::getLogger("com.ravazivadazizod.net.ModernMulticastJoiner");
    return l;
}
}  // namespace

ModernMulticastJoiner::ModernMulticastJoiner() : interfaces_(&NetworkInterface::getNetworkInterfaces) {}

ModernMulticastJoiner::ModernMulticastJoiner(NetworkInterfaceSource interfaces) : interfaces_(std::move(interfaces)) {
    // An empty std::function would otherwise fail only when join first calls it.
    if (!interfaces_) throw platform::NullPointerException("interfaces");
}

MulticastJoiner::Sockets ModernMulticastJoiner::join(const MulticastSocket::Address& group, int32_t port) {
    std::vector<NetworkInterface> interfaces;
    try {
        // Only the listing is inside the try block, so an IOException raised later by joining
        // cannot trigger the fallback.
        interfaces = interfaces_();
    } catch (const platform::IOException& e) {
        LOG4CXX_ERROR(logger(), "Unable to get Network interface list. Falling back to LegacyMulticastJoiner"
                                    << " " << e.toString());
        return LegacyMulticastJoiner().join(group, port);
    }
    return join(interfaces, group, port);
}

bool ModernMulticastJoiner::isBound(const NetworkInterface& iface) {
    return !iface.addresses.empty();
}

std::unique_ptr<MulticastSocket> ModernMulticastJoiner::join(const NetworkInterface& iface,
                                                             const MulticastSocket::Address& group, int32_t port) {
    // Address reuse is needed because every interface's socket binds the same wildcard address and
    // port; without it the second bind would fail.
    std::unique_ptr<MulticastSocket> socket = MulticastSocket::open(port, true, group);
    // A group that is not multicast still yields a bound socket here, whereas the legacy joiner
    // returns none.
    if (group.is_multicast()) {
        socket->joinGroup(group, iface);
        LOG4CXX_DEBUG(logger(), "Multicast Join: port=" << port << ", group=" << group.to_string()
                                                        << ", interface=" << iface.toString());
    } else {
        LOG4CXX_DEBUG(logger(), "Address " << group.to_string() << " is not a multicast address; no group joined");
    }
    socket->setOutgoingInterface(iface);
    return socket;
}

MulticastJoiner::Sockets ModernMulticastJoiner::join(const std::vector<NetworkInterface>& interfaces,
                                                     const MulticastSocket::Address& group, int32_t port) {
    // An empty list is a caller's error, but a list whose interfaces all lack addresses passes and
    // gives an empty result.
    if (interfaces.empty()) {
        throw platform::IllegalArgumentException("At least one network interface must be given");
    }
    Sockets result;
    for (const NetworkInterface& iface : interfaces) {
        if (!isBound(iface)) {
            LOG4CXX_WARN(logger(), "Multicast Join: port=" << port << ", group=" << group.to_string()
                                                           << ", interface=" << iface.toString()
                                                           << " failed because it is not bound to an IP address.");
            continue;
        }
        // The try block sits inside the loop so that one failing interface does not discard the
        // sockets already collected or stop the remaining ones.
        try {
            result.push_back(join(iface, group, port));
        } catch (const platform::IOException& e) {
            LOG4CXX_WARN(logger(), "Couldn't join multicast socket on interface " << iface.toString() << " "
                                                                                  << e.toString());
        }
    }
    return result;
}

}  // namespace net
