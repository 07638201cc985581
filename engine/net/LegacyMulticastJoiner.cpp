/*
 * Opens one UDP socket on the port and joins it to the group without naming an interface; an
 * IOException from either step is logged as a warning and leaves the result empty.
 */
#include "net/LegacyMulticastJoiner.h"

#include "platform/Logging.h"

namespace net {

namespace {
log4cxx::LoggerPtr logger() {
    static const log4cxx::LoggerPtr l = platform::Logging::getLogger("com.ravazivadazizod.net.LegacyMulticastJoiner");
    return l;
}
}  // namespace

MulticastJoiner::Sockets LegacyMulticastJoiner::join(const MulticastSocket::Address& group, int32_t port) {
    Sockets result;
    try {
        // Passing the group as the family argument makes an IPv6 group get an IPv6 socket. If the
        // join then throws, the unique_ptr closes the socket.
        std::unique_ptr<MulticastSocket> socket = MulticastSocket::open(port, true, group);
        socket->joinGroup(group);
        LOG4CXX_DEBUG(logger(), "Multicast joined " << socket->toString());
        result.push_back(std::move(socket));
    } catch (const platform::IOException& e) {
        LOG4CXX_WARN(logger(), "Couldn't join multicast socket" << " " << e.toString());
    }
    return result;
}

}  // namespace net
