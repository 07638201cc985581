#pragma once
// An HTTP/1.1 server: listeners on an address and port each, contexts by
// path prefix with ordered handler chains, and an optional request log.
//
// Each accepted connection gets its own worker thread, which serves that
// connection's requests one after the other (keep-alive, pipelining) until
// it closes. A handler may therefore hold its worker as long as it needs
// (a download streams to its last byte); the number of workers grows with
// the connections up to the server's maximum (the system property
// MAX_THREADS_PROPERTY, default 512), beyond which new connections wait in
// the listen queue until a worker ends. A worker whose connection ended
// accepts the next one itself (for at most the idle time, then it ends), so
// a new connection is read by the thread that took it. Reads and writes
// wait at most the idle time (30 s by default) and end at once when the
// server stops.
//
// Listeners set SO_REUSEADDR (a restart can bind while old connections
// linger in TIME_WAIT) and never SO_REUSEPORT, so a second server on a port
// in use fails to bind instead of sharing it. bind() and start() are
// separate: an owner can claim its ports first, prepare what the handlers
// need, and only then accept requests (connections made in between wait in
// the listen queue).
//
// Requests in absolute form (proxy requests) and authority form (CONNECT)
// go to the root context "/"; the other contexts serve paths of this
// server only, so no proxied URL's path can reach them.

#include "platform/Monitor.h"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace httpserver {

class HttpConnection;
class HttpContext;
class RequestLog;
class SslListener;

class HttpServer {
public:
    using Address = boost::asio::ip::address;

    static constexpr const char* MAX_THREADS_PROPERTY = "tandrix.httpserver.maxThreads";
    static constexpr int32_t DEFAULT_MAX_THREADS = 512;
    static constexpr int32_t DEFAULT_MAX_IDLE_MILLIS = 30000;
    // Longest request head accepted; longer heads are answered 431.
    static constexpr uint32_t HEADER_LIMIT = 65536;

    HttpServer();
    // Stops the server.
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // A listener on the address and port (0: any free port); returns its
    // index. Before bind.
    size_t addListener(const Address& address, int32_t port);
    // A TLS listener: its connections do the handshake on their worker
    // (a client that never finishes it holds only its own worker, for at
    // most the idle time) and then speak HTTP inside the session.
    size_t addListener(const SslListener& listener);
    size_t getListenerCount() const;
    // "https" for a TLS listener, else "http".
    std::string getListenerScheme(size_t index) const;
    const Address& getListenerAddress(size_t index) const;
    // The bound port (after bind), else the configured one.
    int32_t getListenerPort(size_t index) const;

    void addContext(const std::shared_ptr<HttpContext>& context);
    std::vector<std::shared_ptr<HttpContext>> getContexts() const;
    // The context with exactly this path, or null.
    std::shared_ptr<HttpContext> getContext(const std::string& contextPath) const;

    void setRequestLog(const std::shared_ptr<RequestLog>& log);
    std::shared_ptr<RequestLog> getRequestLog() const;
    void setMaxThreads(int32_t maxThreads);
    int32_t getMaxThreads() const;
    void setMaxIdleTime(int32_t millis);
    int32_t getMaxIdleTime() const;

    // Opens, binds and listens on every listener. Fails with BindException (an IOException)
    // naming the address and the reason ("Address already in use"), having
    // closed whatever it opened. Repeating it does nothing.
    void bind();
    // Binds when needed, starts the handlers and begins accepting.
    void start();
    // Stops accepting, ends every connection's reads and writes, and waits
    // (at most a few seconds) for the workers. Later calls do nothing; a
    // stopped server does not start again.
    void stop();
    bool isStarted() const;

    // The server's monitor, held by owners that stop it.
    platform::Monitor& getMonitor() { return monitor_; }
    // Connections being served now.
    int32_t getConnectionCount() const;

    // Serves the requests of one connection until it closes; what each
    // worker runs. Public so tests and the fuzz target can drive the
    // request path over a socket pair.
    void serveConnection(HttpConnection& connection);
    // The server's stop signal for connections made by hand.
    int getWakeFd() const;

    struct State;

private:
    std::shared_ptr<State> state_;
    platform::Monitor monitor_;
};

}  // namespace httpserver
