#pragma once
// A UDP socket over Asio as the discovery layer uses it: bound to the
// wildcard address and a port, optionally joined to multicast groups, sending
// and receiving whole datagrams. Used for the unicast socket too.
//
// Sends and receives may come from different threads at once (each is one
// system call on the descriptor). shutdown() may be called from any thread:
// it wakes a thread blocked in receive(), which then returns -1, as does every
// later receive().

#include "net/NetworkInterface.h"
#include "platform/Exception.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace net {

class MulticastSocket {
public:
    using Address = boost::asio::ip::address;

    // The port is in use by another socket.
    class AddressInUse : public platform::IOException {
    public:
        using platform::IOException::IOException;
        const char* kind() const noexcept override { return "BindException"; }
    };

    // A socket of the family of `family` (IPv4 or IPv6) bound to the wildcard
    // address and port (0: any free port), with address reuse when asked.
    // Fails with AddressInUse when the port is taken, with
    // platform::IllegalArgumentException "port out of range:<port>" outside
    // 0-65535, and with platform::IOException otherwise.
    static std::unique_ptr<MulticastSocket> open(int32_t port, bool reuseAddress, const Address& family);

    ~MulticastSocket();
    MulticastSocket(const MulticastSocket&) = delete;
    MulticastSocket& operator=(const MulticastSocket&) = delete;

    // Joins the group on the interface, or on the system's default interface.
    // platform::IOException on failure (a group that is not multicast too).
    void joinGroup(const Address& group, const NetworkInterface& iface);
    void joinGroup(const Address& group);
    // Multicast datagrams sent through this socket leave by that interface.
    void setOutgoingInterface(const NetworkInterface& iface);
    void setTimeToLive(int32_t ttl);
    int32_t getTimeToLive() const;

    // One datagram; platform::IOException on failure.
    void send(const uint8_t* data, size_t length, const Address& to, uint16_t port);
    // Waits for one datagram and copies at most `capacity` bytes of it (the
    // rest of a longer one is lost). Returns the bytes copied, or -1 once the
    // socket is shut down. platform::IOException on failure.
    int32_t receive(uint8_t* buffer, size_t capacity, Address& from, uint16_t& fromPort);

    void shutdown() noexcept;
    bool isShutdown() const noexcept { return shutdown_.load(); }

    uint16_t getLocalPort() const noexcept { return localPort_; }
    // "MulticastSocket[0.0.0.0:3131]"
    std::string toString() const;

private:
    MulticastSocket() = default;

    boost::asio::io_context context_;
    boost::asio::ip::udp::socket socket_{context_};
    uint16_t localPort_ = 0;
    bool v6_ = false;
    std::atomic<bool> shutdown_{false};
};

}  // namespace net
