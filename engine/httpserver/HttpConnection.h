#pragma once
// One accepted client connection of an HttpServer, served by one worker
// thread from its first request to its close. Handlers reach it through
// HttpRequest::getConnection, for the addresses and for tunnels: after a
// handler has answered a CONNECT it may take the raw byte streams (bytes
// the client sent after the request head come first) and relay them; the
// connection then closes when the handler returns.
//
// Every read and write waits at most the server's idle time and ends early
// when the server stops; both then fail with IOException.
//
// A connection taken by a TLS listener speaks TLS after startTls; its reads
// and writes go through the TLS session, and one reader and one writer may
// run at once (a tunnel's two copiers), the session's calls taking turns.

#include "platform/InputStream.h"
#include "platform/OutputStream.h"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct ssl_ctx_st;

namespace httpserver {

class HttpConnection {
public:
    using Address = boost::asio::ip::address;

    // Takes the socket; wakeFd is the server's stop signal (readable once
    // the server stops).
    HttpConnection(int fd, Address remote, int32_t remotePort, Address local, int32_t localPort, int wakeFd,
                   int32_t idleMillis);
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    const Address& getRemoteAddress() const { return remote_; }
    // The remote address as text, made once: proxied requests pass it on.
    const std::string& getRemoteAddressText() const { return remoteText_; }
    int32_t getRemotePort() const { return remotePort_; }
    const Address& getLocalAddress() const { return local_; }
    int32_t getLocalPort() const { return localPort_; }

    // The TLS handshake as the server side, bounded by the idle time; fails
    // with IOException. Before the first read.
    void startTls(ssl_ctx_st* context);
    bool isSecure() const { return tls_ != nullptr; }
    // "https" after startTls, else "http".
    const char* getScheme() const { return tls_ ? "https" : "http"; }

    // The raw streams for a tunnel; the connection is not reused afterwards.
    platform::InputStream& getRawInputStream();
    platform::OutputStream& getRawOutputStream();
    bool isTunnel() const { return tunnel_; }

    // Low level: up to len bytes, waiting at most the idle time; 0 at the
    // end of the stream. firstByteMillis replaces the idle time for this
    // call (the wait for a next request on a kept-alive connection).
    size_t readSome(uint8_t* buf, size_t len, int32_t waitMillis = -1);
    // more: further bytes follow at once (the kernel may hold these back
    // to send them together).
    void writeAll(const uint8_t* buf, size_t len, bool more = false);
    // length bytes of the open file from offset, from the page cache
    // straight to the socket (a plain connection), else read and written.
    // A client gone away is an IOException, never a SIGPIPE; a file that
    // ends early is an EOFException.
    void sendFile(int fileFd, int64_t offset, int64_t length);
    // While corked, a plain connection sends full segments only, and what
    // is left goes at once when the cork comes off: a head and the file
    // after it leave as one stream. Never fails (a socket that cannot cork
    // sends as before).
    void setCorked(bool corked) noexcept;
    // Whether the socket holds partial segments back now (tests and
    // diagnostics).
    bool isCorked() const;
    // Bytes received but not yet consumed by the request parser; the raw
    // input stream returns them first.
    std::vector<uint8_t>& pending() { return pending_; }
    int32_t getIdleMillis() const { return idleMillis_; }
    // Ends both directions at once (server stop); safe from any thread.
    void abort();

private:
    class RawInput;
    class RawOutput;
    struct Tls;

    // Waits until the socket is ready for events (POLLIN/POLLOUT) or the
    // time passes (SocketTimeoutException) or the server stops.
    void await(short events, int timeoutMillis, const char* timeoutText);

    int fd_;
    Address remote_;
    std::string remoteText_;
    int32_t remotePort_;
    Address local_;
    int32_t localPort_;
    int wakeFd_;
    int32_t idleMillis_;
    // SIGPIPE's disposition when the connection was made: ignored, a
    // sendfile to a closed client fails without a signal to hold back.
    bool pipeSignalIgnored_;
    bool tunnel_ = false;
    std::vector<uint8_t> pending_;
    std::unique_ptr<RawInput> rawIn_;
    std::unique_ptr<RawOutput> rawOut_;
    std::unique_ptr<Tls> tls_;
};

}  // namespace httpserver
