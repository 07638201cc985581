/*
 * Wraps one UDP socket whose address family is fixed when open creates it; the group, interface
 * and send calls then choose their form by that family. Most options go through Asio, but the IPv4
 * calls that name an interface use setsockopt directly with an ip_mreqn. Errors from the system,
 * whether an Asio error code or errno, become platform::IOException. Shutting down and closing are
 * separate steps: shutdown sets a flag and wakes receivers while the descriptor stays open, and
 * the destructor closes it.
 */
#include "net/MulticastSocket.h"

#include <boost/asio/ip/multicast.hpp>
#include <boost/system/system_error.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace net {

namespace {

[[noreturn]] void fail(const std::string& what, const boost::system::error_code& ec) {
    throw platform::IOException(what + ": " + ec.message());
}

// Serves the direct setsockopt calls, which report through errno instead of an error_code.
[[noreturn]] void failErrno(const std::string& what) {
    throw platform::IOException(what + ": " + std::strerror(errno));
}

// The interface's first IPv4 address, or 0.0.0.0 when it has none.
in_addr firstV4(const NetworkInterface& iface) {
    in_addr a{};
    for (const auto& address : iface.addresses) {
        if (address.is_v4()) {
            // to_uint gives the address in host byte order, while s_addr holds network order.
            a.s_addr = htonl(address.to_v4().to_uint());
            break;
        }
    }
    return a;
}

}  // namespace

std::unique_ptr<MulticastSocket> MulticastSocket::open(int32_t port, bool reuseAddress, const Address& family) {
    // The check must come before the cast to uint16_t below, which would turn 65536 into 0 and so
    // bind to a free port of the system's choice.
    if (port < 0 || port > 65535) throw platform::IllegalArgumentException("port out of range:" + std::to_string(port));
    std::unique_ptr<MulticastSocket> s(new MulticastSocket());
    s->v6_ = family.is_v6();
    const auto protocol = s->v6_ ? boost::asio::ip::udp::v6() : boost::asio::ip::udp::v4();
    boost::system::error_code ec;
    s->socket_.open(protocol, ec);
    if (ec) fail("Cannot open a UDP socket", ec);
    if (reuseAddress) {
        // The option has to be set before bind, because it is bind that consults it.
        s->socket_.set_option(boost::asio::socket_base::reuse_address(true), ec);
        if (ec) fail("Cannot switch address reuse on", ec);
    }
    const boost::asio::ip::udp::endpoint wildcard(
        s->v6_ ? Address(boost::asio::ip::address_v6::any()) : Address(boost::asio::ip::address_v4::any()),
        static_cast<uint16_t>(port));
    s->socket_.bind(wildcard, ec);
    // Tested ahead of the general failure so that callers can tell a taken port apart;
    // AddressInUse is still an IOException for those that do not.
    if (ec == boost::asio::error::address_in_use) throw AddressInUse("Address already in use (Bind failed)");
    if (ec) fail("Cannot bind to port " + std::to_string(port), ec);
    // Read back from the system because a requested port 0 has been replaced by a real one. The
    // port is used only if the error check that follows passes.
    s->localPort_ = s->socket_.local_endpoint(ec).port();
    if (ec) fail("Cannot read the bound port", ec);
    return s;
}

MulticastSocket::~MulticastSocket() {
    boost::system::error_code ignored;
    // The overload with an error_code keeps close from throwing out of the destructor.
    socket_.close(ignored);
}

// The group must be multicast and of the socket's own family. Both mismatches are reported as
// IOException, so a joiner that loops over interfaces can treat them like any system failure.
void MulticastSocket::joinGroup(const Address& group, const NetworkInterface& iface) {
    if (!group.is_multicast()) throw platform::IOException("Not a multicast address: " + group.to_string());
    if (group.is_v4() && !v6_) {
        // By index, so that an interface is named exactly, whatever its addresses.
        ip_mreqn request{};
        request.imr_multiaddr.s_addr = htonl(group.to_v4().to_uint());
        request.imr_ifindex = static_cast<int>(iface.index);
        if (::setsockopt(socket_.native_handle(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0) {
            failErrno("Cannot join " + group.to_string() + " on " + iface.name);
        }
        return;
    }
    if (group.is_v6() && v6_) {
        boost::system::error_code ec;
        socket_.set_option(boost::asio::ip::multicast::join_group(group.to_v6(), iface.index), ec);
        if (ec) fail("Cannot join " + group.to_string() + " on " + iface.name, ec);
        return;
    }
    throw platform::IOException("The group's family differs from the socket's: " + group.to_string());
}

void MulticastSocket::joinGroup(const Address& group) {
    boost::system::error_code ec;
    if (!group.is_multicast()) throw platform::IOException("Not a multicast address: " + group.to_string());
    // With no interface given, the system chooses the one to join on.
    socket_.set_option(boost::asio::ip::multicast::join_group(group), ec);
    if (ec) fail("Cannot join " + group.to_string(), ec);
}

void MulticastSocket::setOutgoingInterface(const NetworkInterface& iface) {
    if (v6_) {
        boost::system::error_code ec;
        // IPv6 names the outgoing interface by its index alone, so no address is looked up here.
        socket_.set_option(boost::asio::ip::multicast::outbound_interface(iface.index), ec);
        if (ec) fail("Cannot send by " + iface.name, ec);
        return;
    }
    // By the interface's address where it has one: the system then also takes
    // that address as the datagrams' source (an index alone lets it pick the
    // address of another interface).
    ip_mreqn request{};
    request.imr_address = firstV4(iface);
    if (request.imr_address.s_addr == 0) request.imr_ifindex = static_cast<int>(iface.index);
    if (::setsockopt(socket_.native_handle(), IPPROTO_IP, IP_MULTICAST_IF, &request, sizeof request) != 0) {
        failErrno("Cannot send by " + iface.name);
    }
}

void MulticastSocket::setTimeToLive(int32_t ttl) {
    boost::system::error_code ec;
    // The hops option takes values from 0 to 255; for others its constructor throws
    // std::out_of_range before the socket is touched.
    socket_.set_option(boost::asio::ip::multicast::hops(ttl), ec);
    if (ec) fail("Cannot set the time-to-live", ec);
}

int32_t MulticastSocket::getTimeToLive() const {
    boost::asio::ip::multicast::hops hops;
    boost::system::error_code ec;
    socket_.get_option(hops, ec);
    if (ec) fail("Cannot read the time-to-live", ec);
    return hops.value();
}

void MulticastSocket::send(const uint8_t* data, size_t length, const Address& to, uint16_t port) {
    boost::system::error_code ec;
    Address target = to;
    if (v6_ && to.is_v4()) target = boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, to.to_v4());
    socket_.send_to(boost::asio::buffer(data, length), boost::asio::ip::udp::endpoint(target, port), 0, ec);
    if (ec) fail("Cannot send to " + to.to_string() + ":" + std::to_string(port), ec);
}

// The flag is read both before and after the blocking call: the first check spares a needless
// system call, the second catches a shutdown that arrived during the wait. An empty datagram
// returns 0, which differs from the -1 of a shut-down socket. The sender arguments are written
// only when a datagram is returned.
int32_t MulticastSocket::receive(uint8_t* buffer, size_t capacity, Address& from, uint16_t& fromPort) {
    if (shutdown_.load()) return -1;
    boost::asio::ip::udp::endpoint sender;
    boost::system::error_code ec;
    const size_t n = socket_.receive_from(boost::asio::buffer(buffer, capacity), sender, 0, ec);
    // A shut-down socket answers every receive at once; what it says then is
    // of no interest.
    if (shutdown_.load()) return -1;
    if (ec) fail("Receive failed", ec);
    from = sender.address();
    // Undoes the mapping that send applies, so callers see an IPv4 peer as plain IPv4 whichever
    // family the socket has.
    if (from.is_v6() && from.to_v6().is_v4_mapped()) {
        from = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, from.to_v6());
    }
    fromPort = sender.port();
    return static_cast<int32_t>(n);
}

void MulticastSocket::shutdown() noexcept {
    // The flag must be set before the system call: a receiver woken by that call checks it at
    // once, and would otherwise report the wake-up as a datagram or a failure.
    shutdown_.store(true);
    // On an unconnected UDP socket the system reports "not connected" but still
    // wakes every thread blocked in a receive on it, which is all we want.
    ::shutdown(socket_.native_handle(), SHUT_RDWR);
}

std::string MulticastSocket::toString() const {
    return std::string("MulticastSocket[") + (v6_ ? "[::]" : "0.0.0.0") + ":" + std::to_string(localPort_) + "]";
}

}  // namespace net
