#pragma once
// The byte relay of an answered CONNECT: the client connection on one side,
// a TCP socket to the target on the other. The calling worker copies client
// to target, a thread of the tunnel's own copies target to client, both in
// BUFFER_SIZE reads. A read that waits longer than the read time-out is no
// failure: the copy goes on. When either direction reaches its end or
// fails, both end: the client connection and the target socket are shut
// both ways (what was written goes out first), and the other copier sees
// its end at once. The server's stop
// ends the tunnel the same way.
//
// Bytes the client sent right behind the CONNECT head go to the target
// first. The client connection is not reused afterwards.

#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <cstdint>

namespace httpserver {

class HttpConnection;

class HttpTunnel {
public:
    using Address = boost::asio::ip::address;

    // Large enough that a bulk transfer costs few system calls per MiB.
    static constexpr int32_t BUFFER_SIZE = 65536;

    // Takes the target socket (connected); readTimeoutMillis <= 0 reads
    // without a time-out of the tunnel's own (the connection's idle time
    // still bounds a client read).
    HttpTunnel(HttpConnection& client, int targetFd, int32_t readTimeoutMillis);
    // Closes the target socket.
    ~HttpTunnel();
    HttpTunnel(const HttpTunnel&) = delete;
    HttpTunnel& operator=(const HttpTunnel&) = delete;

    // Relays until one side ends; returns when both copiers have stopped.
    void run();

    int64_t getBytesToTarget() const { return toTarget_.load(); }
    int64_t getBytesToClient() const { return toClient_.load(); }

    // A blocking TCP connect to the address and port, waiting at most
    // connectTimeoutMillis (<= 0: the system's own limit). Returns the
    // socket; fails with IOException ("Connection refused: <address>:<port>",
    // "Connect timed out: ...").
    static int connect(const Address& address, int32_t port, int32_t connectTimeoutMillis);

private:
    void clientToTarget();
    void targetToClient();
    // Ends both directions; safe from either copier.
    void end();
    // Waits until the target socket is ready for events; false once the
    // tunnel ended, or when the time-out passed (timedOut set).
    bool awaitTarget(short events, int timeoutMillis, bool& timedOut);

    HttpConnection& client_;
    int targetFd_;
    int32_t readTimeoutMillis_;
    std::atomic<bool> ended_{false};
    std::atomic<int64_t> toTarget_{0};
    std::atomic<int64_t> toClient_{0};
};

}  // namespace httpserver
