#pragma once
// Discovery over the loopback interface for tests: a joiner that joins only
// "lo", a free UDP port, and whether multicast datagrams come back on "lo"
// here at all (containers often lack the route; tests skip then).
// Header-only: only tests that link the network layer include it.

#include "micp/MicpCommunicator.h"
#include "net/ModernMulticastJoiner.h"
#include "net/MulticastSocket.h"
#include "net/NetworkInterface.h"
#include "platform/Exception.h"
#include "platform/Thread.h"

#include <atomic>
#include <memory>
#include <vector>

namespace testsupport {

inline std::shared_ptr<net::MulticastJoiner> loopbackOnly() {
    return std::make_shared<net::ModernMulticastJoiner>(
        [] { return std::vector<net::NetworkInterface>{net::NetworkInterface::getByName("lo")}; });
}

inline int32_t freeUdpPort() {
    return net::MulticastSocket::open(0, false, boost::asio::ip::address_v4::any())->getLocalPort();
}

// Whether a datagram sent to the discovery group by the loopback interface
// comes back to a socket joined there.
inline bool multicastOverLoopbackWorks() {
    const int32_t port = freeUdpPort();
    auto sockets = loopbackOnly()->join(boost::asio::ip::make_address(micp::MicpCommunicator::GROUP), port);
    if (sockets.empty()) return false;
    std::atomic<bool> got{false};
    auto receiver = platform::Thread::create([&] {
        uint8_t buffer[16];
        net::MulticastSocket::Address from;
        uint16_t fromPort;
        got = sockets[0]->receive(buffer, sizeof buffer, from, fromPort) == 5;
    });
    receiver->start();
    try {
        sockets[0]->send(reinterpret_cast<const uint8_t*>("probe"), 5,
                         boost::asio::ip::make_address(micp::MicpCommunicator::GROUP), static_cast<uint16_t>(port));
    } catch (const platform::IOException&) {
    }
    receiver->join(3000);
    sockets[0]->shutdown();
    receiver->join();
    return got;
}

}  // namespace testsupport
