#include "httpserver/HttpServer.h"

#include "httpserver/HttpConnection.h"
#include "httpserver/HttpContext.h"
#include "httpserver/HttpRequest.h"
#include "httpserver/HttpResponse.h"
#include "httpserver/RequestLog.h"
#include "httpserver/SslListener.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/SystemProperties.h"
#include "platform/Thread.h"
#include "platform/URLConnection.h"

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace httpserver {

namespace http = boost::beast::http;

namespace {

// A reference: no count taken on the shared logger for each message.
const log4cxx::LoggerPtr& logger() {
    static const log4cxx::LoggerPtr l = platform::Logging::getLogger("com.ravazivadazizod.httpserver.HttpServer");
    return l;
}

int64_t nowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The request parser. The head's lines go straight into the fields the
// request keeps (no second store of each line, one heap block apiece, only
// to be copied out and freed), and the body into the room its reader
// offers, as a buffer body would.
class Parser : public http::basic_parser<true> {
public:
    using string_view = boost::beast::string_view;
    using error_code = boost::beast::error_code;

    std::string method;
    std::string target;
    int version = 11;
    HttpFields fields;
    // Where the next body bytes go and how many fit there; no room (a null
    // place) pauses the body with need_buffer.
    uint8_t* bodyData = nullptr;
    size_t bodySize = 0;

private:
    void on_request_impl(http::verb, string_view methodText, string_view targetText, int httpVersion,
                         error_code&) override {
        method.assign(methodText.data(), methodText.size());
        target.assign(targetText.data(), targetText.size());
        version = httpVersion;
    }
    void on_response_impl(int, string_view, int, error_code&) override {}
    void on_field_impl(http::field, string_view name, string_view value, error_code&) override {
        // A chunked body's trailer lines come after the request was made
        // from the head: they are not kept.
        if (headerDone_) return;
        // The value comes without the blanks around it (the parser cuts
        // them, also around the lines of a folded value).
        fields.addGrouped(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
    }
    void on_header_impl(error_code&) override { headerDone_ = true; }
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    size_t on_body_impl(string_view body, error_code& ec) override { return take(body, ec); }
    void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
    size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override { return take(body, ec); }
    void on_finish_impl(error_code&) override {}

    size_t take(string_view body, error_code& ec) {
        if (!bodyData) {
            ec = http::error::need_buffer;
            return 0;
        }
        const size_t n = std::min(bodySize, body.size());
        if (n > 0) std::memcpy(bodyData, body.data(), n);
        bodyData += n;
        bodySize -= n;
        if (n != body.size()) ec = http::error::need_buffer;
        return n;
    }

    bool headerDone_ = false;
};

HttpConnection::Address toAddress(const sockaddr_storage& ss, int32_t& port) {
    if (ss.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
        port = ntohs(in.sin_port);
        return boost::asio::ip::address_v4(ntohl(in.sin_addr.s_addr));
    }
    if (ss.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
        port = ntohs(in6.sin6_port);
        boost::asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), in6.sin6_addr.s6_addr, 16);
        return boost::asio::ip::address_v6(bytes, in6.sin6_scope_id);
    }
    port = -1;
    return {};
}

// Reads a request body through the parser, taking bytes the head left in
// the connection's pending buffer first.
class BodyStream : public platform::InputStream {
public:
    BodyStream(HttpConnection& c, Parser& parser, bool sendContinue)
        : c_(c), parser_(parser), sendContinue_(sendContinue) {}

    using InputStream::read;
    int32_t read(uint8_t* buf, int32_t off, int32_t len) override {
        if (len <= 0) return 0;
        if (parser_.is_done()) return -1;
        if (sendContinue_) {
            sendContinue_ = false;
            static const char* cont = "HTTP/1.1 100 Continue\r\n\r\n";
            c_.writeAll(reinterpret_cast<const uint8_t*>(cont), std::strlen(cont));
        }
        auto& pending = c_.pending();
        while (true) {
            parser_.bodyData = buf + off;
            parser_.bodySize = static_cast<size_t>(len);
            size_t consumed = 0;
            if (!pending.empty()) {
                boost::beast::error_code ec;
                consumed = parser_.put(boost::asio::buffer(pending.data(), pending.size()), ec);
                pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(consumed));
                if (ec == http::error::need_buffer || ec == http::error::need_more) ec = {};
                if (ec) throw platform::IOException("Bad request body: " + ec.message());
            }
            size_t got = static_cast<size_t>(len) - parser_.bodySize;
            parser_.bodyData = nullptr;
            parser_.bodySize = 0;
            if (got > 0) return static_cast<int32_t>(got);
            if (parser_.is_done()) return -1;
            if (consumed > 0 && !pending.empty()) continue;
            uint8_t more[16384];
            size_t n = c_.readSome(more, sizeof more);
            if (n == 0) {
                boost::beast::error_code ec;
                parser_.put_eof(ec);
                if (ec || !parser_.is_done()) throw platform::EOFException("Unexpected end of request body");
                return -1;
            }
            pending.insert(pending.end(), more, more + n);
        }
    }

private:
    HttpConnection& c_;
    Parser& parser_;
    bool sendContinue_;
};

// The raw output of the connection, for the response's framing.
class ConnectionSink : public platform::OutputStream {
public:
    explicit ConnectionSink(HttpConnection& c) : c_(c) {}
    using OutputStream::write;
    void write(const uint8_t* buf, int32_t off, int32_t len) override {
        if (len > 0) c_.writeAll(buf + off, static_cast<size_t>(len));
    }

private:
    HttpConnection& c_;
};

void writeSimple(HttpConnection& c, int code) {
    std::string reason = HttpResponse::defaultReason(code);
    std::string text = "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\nDate: " +
                       platform::URLConnection::formatHttpDate(nowMillis()) +
                       "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    try {
        c.writeAll(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    } catch (const std::exception&) {
    }
}

}  // namespace

struct HttpServer::State {
    struct Listener {
        Address address;
        int32_t port;
        int fd = -1;
        std::shared_ptr<platform::Thread> thread;
        // Set for a TLS listener.
        std::shared_ptr<ssl_ctx_st> tls;
    };

    // A connection taken from a listening socket, before it becomes an
    // HttpConnection; fd < 0 when none was taken.
    struct Taken {
        int fd = -1;
        sockaddr_storage address{};
        size_t listener = 0;
    };

    mutable std::mutex mutex;
    // Workers, threads, accepting, idleThreads or listenerPolling changed,
    // or the server stopped: what the listener threads and stop() wait for.
    std::condition_variable changed;
    std::vector<Listener> listeners;
    std::vector<std::shared_ptr<HttpContext>> contexts;
    std::shared_ptr<RequestLog> requestLog;
    int32_t maxThreads = DEFAULT_MAX_THREADS;
    int32_t maxIdle = DEFAULT_MAX_IDLE_MILLIS;
    bool bound = false;
    bool started = false;
    bool stopped = false;
    int32_t workers = 0;
    // Worker threads alive, and those of them waiting for a connection.
    // Waiting workers accept new connections themselves, so a connection is
    // read by the thread that took it: connections that come and go
    // (players, page scripts) neither wait for a thread to be made nor for
    // one to be woken. One of them (the leader) polls the listening sockets;
    // the others wait on idleReady for their turn. A listener thread accepts
    // only while no worker waits, and starts a worker for each connection;
    // one of them at a time polls every listening socket, so a connection
    // to any listener finds it while the others wait.
    int32_t threads = 0;
    int32_t idleThreads = 0;
    bool leading = false;
    bool listenerPolling = false;
    // The polling listener thread's own wake-up: a worker that falls idle
    // meanwhile tells it to step back, so that the two do not both wake for
    // the next connection.
    int kick = -1;
    bool kicked = false;
    // Threads polling the listening sockets (the leader and listener
    // threads); each holds a place below maxThreads for the connection it
    // may take, so the bound holds however many of them poll.
    int32_t accepting = 0;
    std::condition_variable idleReady;
    // What the acceptors poll: every listening socket, then the stop signal;
    // with each listener's TLS context (none for plain HTTP). Set in start()
    // before any thread reads them, unchanged afterwards.
    std::vector<pollfd> acceptSet;
    std::vector<std::shared_ptr<ssl_ctx_st>> acceptTls;
    std::list<HttpConnection*> connections;
    int wake[2] = {-1, -1};
    std::atomic<int64_t> workerNumber{0};

    State() {
        if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) throw platform::IOException("pipe: " + std::string(std::strerror(errno)));
        kick = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (kick < 0) {
            const int error = errno;
            ::close(wake[0]);
            ::close(wake[1]);
            throw platform::IOException("eventfd: " + std::string(std::strerror(error)));
        }
        maxThreads = platform::SystemProperties::getInteger(MAX_THREADS_PROPERTY, DEFAULT_MAX_THREADS);
        if (maxThreads < 1) maxThreads = DEFAULT_MAX_THREADS;
    }
    ~State() {
        for (auto& l : listeners)
            if (l.fd >= 0) ::close(l.fd);
        ::close(kick);
        ::close(wake[0]);
        ::close(wake[1]);
    }

    std::shared_ptr<HttpContext> contextFor(const HttpRequest& request) const {
        std::lock_guard<std::mutex> lock(mutex);
        std::shared_ptr<HttpContext> best;
        const bool rootOnly = request.isAbsoluteForm() || !request.getHost().empty() ||
                              request.getRequestURI().empty() || request.getRequestURI()[0] != '/';
        for (const auto& c : contexts) {
            if (rootOnly && !c->isRoot()) continue;
            if (!c->matches(request.getDecodedPath())) continue;
            if (!best || c->getContextPath().size() > best->getContextPath().size()) best = c;
        }
        return best;
    }

    using Handoff = std::pair<std::shared_ptr<HttpConnection>, std::shared_ptr<ssl_ctx_st>>;

    void serve(HttpConnection& c);
    bool serveOne(HttpConnection& c, bool first);
    void runConnection(const std::shared_ptr<HttpConnection>& connection, const std::shared_ptr<ssl_ctx_st>& tls);
    std::shared_ptr<HttpConnection> connectionFor(const Taken& taken, int32_t idle) const;
    Handoff nextConnection(std::shared_ptr<HttpConnection>& ended, std::vector<pollfd>& fds);
    enum class Polled { TAKEN, TIMED_OUT, KICKED, STOPPED, FAILED };
    Polled pollListeners(std::vector<pollfd>& fds, int kickFd, std::chrono::steady_clock::time_point deadline,
                         Taken& taken);
    void endIdle(std::unique_lock<std::mutex>& lock);
    void acceptLoop(const std::shared_ptr<State>& self);
};

bool HttpServer::State::serveOne(HttpConnection& c, bool first) {
    auto& pending = c.pending();
    Parser parser;
    parser.header_limit(HEADER_LIMIT);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.eager(false);
    bool sawByte = !pending.empty();
    while (!parser.is_header_done()) {
        if (!pending.empty()) {
            boost::beast::error_code ec;
            size_t consumed = parser.put(boost::asio::buffer(pending.data(), pending.size()), ec);
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(consumed));
            if (ec == http::error::header_limit) {
                writeSimple(c, 431);
                return false;
            }
            if (ec && ec != http::error::need_more) {
                writeSimple(c, 400);
                return false;
            }
            if (parser.is_header_done()) break;
        }
        uint8_t more[16384];
        size_t n;
        try {
            // A kept-alive connection may sit idle until the next request.
            n = c.readSome(more, sizeof more, sawByte || first ? -1 : maxIdle);
        } catch (const platform::IOException&) {
            return false;
        }
        if (n == 0) return false;
        sawByte = true;
        pending.insert(pending.end(), more, more + n);
    }

    const int version = parser.version;
    const bool expectContinue = version >= 11 && parser.fields.containsToken("Expect", "100-continue");
    // The body stream lives as long as the request it belongs to (it reads
    // through this frame's parser): the request holds it without a count.
    BodyStream bodyStream(c, parser, expectContinue);
    const std::shared_ptr<platform::InputStream> body(std::shared_ptr<void>(), &bodyStream);
    HttpRequest request(std::move(parser.method), std::move(parser.target), static_cast<int32_t>(version / 10),
                        static_cast<int32_t>(version % 10), std::move(parser.fields), &c, body);
    request.setTimeStamp(nowMillis());
    ConnectionSink sink(c);
    HttpResponse response(request, sink);
    bool keep = true;
    try {
        if (auto context = contextFor(request)) context->handle(request, response);
        if (!request.isHandled() && !response.isCommitted() && !c.isTunnel()) response.sendError(404);
        if (!c.isTunnel()) response.complete();
    } catch (const std::exception& e) {
        LOG4CXX_WARN(logger(), "Failed serving " << request.getRequestLine() << ": " << platform::describe(e));
        keep = false;
        if (!response.isCommitted() && !c.isTunnel()) {
            try {
                response.sendError(500);
                response.complete();
            } catch (const std::exception&) {
            }
        }
    }
    std::shared_ptr<RequestLog> log;
    {
        std::lock_guard<std::mutex> lock(mutex);
        log = requestLog;
    }
    if (log) {
        try {
            log->log(request, response);
        } catch (const std::exception&) {
        }
    }
    if (c.isTunnel() || !response.isPersistent() || !response.isComplete()) return false;
    // An unread body would be taken for the next request.
    return keep && parser.is_done();
}

void HttpServer::State::serve(HttpConnection& c) {
    bool first = true;
    while (serveOne(c, first)) first = false;
}

namespace {

// One connection from a listening socket that polled ready: its socket, or
// -1 when there was none to take (another thread took it, the client left,
// or the process is out of descriptors), or -2 when accepting fails for a
// reason that will not pass.
int acceptConnection(int fd, sockaddr_storage& address) {
    socklen_t len = sizeof address;
    int cfd = ::accept4(fd, reinterpret_cast<sockaddr*>(&address), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (cfd >= 0) {
        // Answers are written whole; small ones must not wait for an ACK.
        int one = 1;
        ::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return cfd;
    }
    const int error = errno;
    switch (error) {
    case EINTR:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ECONNABORTED:
    // A network error already pending on the new connection: that
    // connection is lost, the listening socket is fine.
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
        return -1;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        // Out of descriptors or memory: give the running connections a moment to end.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return -1;
    default:
        LOG4CXX_ERROR(logger(), "accept failed: " << std::strerror(error));
        return -2;
    }
}

}  // namespace

std::shared_ptr<HttpConnection> HttpServer::State::connectionFor(const Taken& taken, int32_t idle) const {
    int32_t remotePort = -1;
    Address remote = toAddress(taken.address, remotePort);
    sockaddr_storage ls{};
    socklen_t llen = sizeof ls;
    ::getsockname(taken.fd, reinterpret_cast<sockaddr*>(&ls), &llen);
    int32_t localPort = -1;
    Address local = toAddress(ls, localPort);
    return std::make_shared<HttpConnection>(taken.fd, remote, remotePort, local, localPort, wake[0], idle);
}

void HttpServer::State::acceptLoop(const std::shared_ptr<State>& self) {
    std::vector<pollfd> fds;
    while (true) {
        {
            // Wait until no worker is there to accept, no other listener
            // thread polls, and one more worker may be started; the stop
            // signal ends the wait.
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] {
                return stopped || (idleThreads == 0 && !listenerPolling && workers + accepting < maxThreads);
            });
            if (stopped) return;
            ++accepting;
            listenerPolling = true;
        }
        Taken taken;
        const Polled polled = pollListeners(fds, kick, std::chrono::steady_clock::time_point::max(), taken);
        int32_t idle;
        {
            std::lock_guard<std::mutex> lock(mutex);
            --accepting;
            listenerPolling = false;
            if (kicked) {
                kicked = false;
                uint64_t count;
                [[maybe_unused]] auto n = ::read(kick, &count, sizeof count);
            }
            // The place this thread held may be the one a waiting worker
            // needs; another listener thread may poll in its stead.
            idleReady.notify_one();
            changed.notify_all();
            if (stopped || polled == Polled::STOPPED || polled == Polled::FAILED) {
                if (taken.fd >= 0) ::close(taken.fd);
                return;
            }
            if (polled != Polled::TAKEN) continue;
            ++workers;
            ++threads;
            idle = maxIdle;
        }
        auto tls = acceptTls[taken.listener];
        auto connection = connectionFor(taken, idle);
        auto worker = platform::Thread::create(
            [self, first = std::move(connection), tls]() mutable {
                Handoff next{std::move(first), tls};
                std::vector<pollfd> pollSet;
                while (next.first) {
                    self->runConnection(next.first, next.second);
                    next = self->nextConnection(next.first, pollSet);
                }
                std::lock_guard<std::mutex> lock(self->mutex);
                --self->threads;
                self->changed.notify_all();
            },
            "HttpServer Worker #" + std::to_string(++workerNumber));
        worker->setDaemon(true);
        try {
            worker->start();
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(logger(), "Unable to start a worker: " << platform::describe(e));
            std::lock_guard<std::mutex> lock(mutex);
            --workers;
            --threads;
            changed.notify_all();
        }
    }
}

void HttpServer::State::runConnection(const std::shared_ptr<HttpConnection>& connection,
                                      const std::shared_ptr<ssl_ctx_st>& tls) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        connections.push_back(connection.get());
    }
    bool ready = true;
    if (tls) {
        try {
            connection->startTls(tls.get());
        } catch (const std::exception& e) {
            // Scanners and plain-HTTP clients on the TLS port: not worth a warning.
            LOG4CXX_DEBUG(logger(), "TLS handshake with " << connection->getRemoteAddress().to_string()
                                                          << " failed: " << platform::describe(e));
            ready = false;
        }
    }
    try {
        if (ready) serve(*connection);
    } catch (const std::exception& e) {
        LOG4CXX_WARN(logger(), "Connection failed: " << platform::describe(e));
    } catch (...) {
    }
}

// Ends the worker's connection and waits for the next: one it accepts
// itself, or none once the server stops or none came within the idle time.
// The connection's socket is closed first; the worker then counts as
// waiting from the moment its connection is counted out, so a listener
// thread never starts a worker for a connection that this one could take.
HttpServer::State::Handoff HttpServer::State::nextConnection(std::shared_ptr<HttpConnection>& ended,
                                                             std::vector<pollfd>& fds) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        connections.remove(ended.get());
    }
    ended.reset();
    std::unique_lock<std::mutex> lock(mutex);
    --workers;
    changed.notify_all();
    if (stopped) return {};
    ++idleThreads;
    if (listenerPolling && !kicked) {
        const uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(kick, &one, sizeof one);
        kicked = true;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxIdle);
    while (!stopped) {
        if (!leading && workers + accepting < maxThreads) {
            leading = true;
            ++accepting;
            lock.unlock();
            Taken taken;
            const Polled polled = pollListeners(fds, -1, deadline, taken);
            lock.lock();
            leading = false;
            --accepting;
            if (polled == Polled::TAKEN && !stopped) {
                ++workers;
                const int32_t idle = maxIdle;
                --idleThreads;
                const bool lastIdle = idleThreads == 0;
                lock.unlock();
                // The next waiting worker leads; with none left, the
                // listener threads accept again.
                idleReady.notify_one();
                if (lastIdle) changed.notify_all();
                return {connectionFor(taken, idle), acceptTls[taken.listener]};
            }
            if (taken.fd >= 0) ::close(taken.fd);
            if (polled != Polled::TAKEN) break;
            continue;
        }
        if (idleReady.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
    endIdle(lock);
    return {};
}

// A waiting worker ends: it passes its turn on and, when it was the last,
// lets the listener threads accept again.
void HttpServer::State::endIdle(std::unique_lock<std::mutex>& lock) {
    --idleThreads;
    const bool lastIdle = idleThreads == 0;
    lock.unlock();
    idleReady.notify_one();
    if (lastIdle) changed.notify_all();
}

// Polls every listening socket until a connection is taken (TAKEN,
// taken.fd set), the deadline passes, kickFd (none when negative) is
// signalled, the server stops, or accepting fails.
HttpServer::State::Polled HttpServer::State::pollListeners(std::vector<pollfd>& fds, int kickFd,
                                                           std::chrono::steady_clock::time_point deadline,
                                                           Taken& taken) {
    const size_t count = acceptSet.size() - 1;
    if (count == 0) return Polled::FAILED;
    const bool forever = deadline == std::chrono::steady_clock::time_point::max();
    size_t from = 0;
    while (true) {
        int timeout = -1;
        if (!forever) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) return Polled::TIMED_OUT;
            // Rounded up: a poll that ends before the deadline would spin.
            const auto millis = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            timeout = static_cast<int>(std::min<int64_t>(millis, 1 << 30));
        }
        fds.assign(acceptSet.begin(), acceptSet.end());
        fds.push_back({kickFd, POLLIN, 0});
        int r = ::poll(fds.data(), fds.size(), timeout);
        if (r < 0) {
            if (errno == EINTR) continue;
            LOG4CXX_ERROR(logger(), "poll failed on listeners: " << std::strerror(errno));
            return Polled::FAILED;
        }
        if (fds[count].revents != 0) return Polled::STOPPED;
        // A worker that fell idle takes the connection instead.
        if (fds[count + 1].revents != 0) return Polled::KICKED;
        if (r == 0) continue;
        // Listeners in turn, so a busy one does not starve the others.
        for (size_t k = 0; k < count; ++k) {
            const size_t i = (from + k) % count;
            if (fds[i].revents == 0) continue;
            int cfd = acceptConnection(fds[i].fd, taken.address);
            if (cfd == -2) return Polled::FAILED;
            if (cfd >= 0) {
                taken.fd = cfd;
                taken.listener = i;
                return Polled::TAKEN;
            }
        }
        from = (from + 1) % count;
    }
}

HttpServer::HttpServer() : state_(std::make_shared<State>()) {}

HttpServer::~HttpServer() {
    try {
        stop();
    } catch (...) {
    }
}

size_t HttpServer::addListener(const Address& address, int32_t port) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->bound) throw platform::IllegalStateException("Already bound");
    if (port < 0 || port > 65535) throw platform::IllegalArgumentException("Illegal port: " + std::to_string(port));
    State::Listener listener;
    listener.address = address;
    listener.port = port;
    state_->listeners.push_back(listener);
    return state_->listeners.size() - 1;
}

size_t HttpServer::addListener(const SslListener& tlsListener) {
    size_t index = addListener(tlsListener.getAddress(), tlsListener.getPort());
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->listeners[index].tls = tlsListener.getNativeContext();
    return index;
}

std::string HttpServer::getListenerScheme(size_t index) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->listeners.at(index).tls ? SslListener::SCHEME : "http";
}

size_t HttpServer::getListenerCount() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->listeners.size();
}

const HttpServer::Address& HttpServer::getListenerAddress(size_t index) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->listeners.at(index).address;
}

int32_t HttpServer::getListenerPort(size_t index) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->listeners.at(index).port;
}

void HttpServer::addContext(const std::shared_ptr<HttpContext>& context) {
    if (!context) throw platform::NullPointerException("context");
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->contexts.push_back(context);
}

std::vector<std::shared_ptr<HttpContext>> HttpServer::getContexts() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->contexts;
}

std::shared_ptr<HttpContext> HttpServer::getContext(const std::string& contextPath) const {
    HttpContext probe(contextPath);
    std::lock_guard<std::mutex> lock(state_->mutex);
    for (const auto& c : state_->contexts)
        if (c->getContextPath() == probe.getContextPath()) return c;
    return nullptr;
}

void HttpServer::setRequestLog(const std::shared_ptr<RequestLog>& log) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->requestLog = log;
}

std::shared_ptr<RequestLog> HttpServer::getRequestLog() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->requestLog;
}

void HttpServer::setMaxThreads(int32_t maxThreads) {
    if (maxThreads < 1) throw platform::IllegalArgumentException("maxThreads must be positive");
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->maxThreads = maxThreads;
    state_->changed.notify_all();
    state_->idleReady.notify_all();
}

int32_t HttpServer::getMaxThreads() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->maxThreads;
}

void HttpServer::setMaxIdleTime(int32_t millis) {
    if (millis < 1) throw platform::IllegalArgumentException("maxIdleTime must be positive");
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->maxIdle = millis;
}

int32_t HttpServer::getMaxIdleTime() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->maxIdle;
}

void HttpServer::bind() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->bound) return;
    if (state_->stopped) throw platform::IllegalStateException("Stopped");
    for (auto& l : state_->listeners) {
        const std::string where = l.address.to_string() + ":" + std::to_string(l.port);
        sockaddr_storage ss{};
        socklen_t len;
        if (l.address.is_v4()) {
            auto& in = reinterpret_cast<sockaddr_in&>(ss);
            in.sin_family = AF_INET;
            in.sin_port = htons(static_cast<uint16_t>(l.port));
            in.sin_addr.s_addr = htonl(l.address.to_v4().to_uint());
            len = sizeof in;
        } else {
            auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
            in6.sin6_family = AF_INET6;
            in6.sin6_port = htons(static_cast<uint16_t>(l.port));
            auto bytes = l.address.to_v6().to_bytes();
            std::memcpy(in6.sin6_addr.s6_addr, bytes.data(), 16);
            len = sizeof in6;
        }
        int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        int one = 1;
        std::string failure;
        if (fd < 0) {
            failure = std::strerror(errno);
        } else if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
                   ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 128) != 0) {
            failure = std::strerror(errno);
            ::close(fd);
        }
        if (!failure.empty()) {
            for (auto& other : state_->listeners) {
                if (other.fd >= 0) ::close(other.fd);
                other.fd = -1;
            }
            throw platform::BindException(failure + ": " + where);
        }
        l.fd = fd;
        sockaddr_storage bound{};
        socklen_t blen = sizeof bound;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen) == 0) {
            int32_t port = l.port;
            toAddress(bound, port);
            l.port = port;
        }
    }
    state_->bound = true;
}

void HttpServer::start() {
    bind();
    std::vector<std::shared_ptr<HttpContext>> contexts;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->started) return;
        state_->started = true;
        contexts = state_->contexts;
    }
    for (const auto& c : contexts) c->start();
    std::lock_guard<std::mutex> lock(state_->mutex);
    for (auto& l : state_->listeners) {
        state_->acceptSet.push_back({l.fd, POLLIN, 0});
        state_->acceptTls.push_back(l.tls);
    }
    state_->acceptSet.push_back({state_->wake[0], POLLIN, 0});
    for (size_t i = 0; i < state_->listeners.size(); ++i) {
        auto self = state_;
        auto& l = state_->listeners[i];
        l.thread = platform::Thread::create([self] { self->acceptLoop(self); },
                                            "HttpServer Listener " + l.address.to_string() + ":" + std::to_string(l.port));
        l.thread->setDaemon(true);
        l.thread->start();
    }
}

void HttpServer::stop() {
    std::vector<std::shared_ptr<platform::Thread>> threads;
    std::vector<std::shared_ptr<HttpContext>> contexts;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->stopped) return;
        state_->stopped = true;
        const char byte = 1;
        [[maybe_unused]] auto n = ::write(state_->wake[1], &byte, 1);
        for (auto* c : state_->connections) c->abort();
        for (auto& l : state_->listeners)
            if (l.thread) threads.push_back(l.thread);
        contexts = state_->started ? state_->contexts : std::vector<std::shared_ptr<HttpContext>>{};
        state_->changed.notify_all();
        state_->idleReady.notify_all();
    }
    for (auto& t : threads) t->join();
    {
        // Workers see the stop signal in their next read or write; one busy
        // elsewhere in a handler keeps the shared state alive and ends later.
        std::unique_lock<std::mutex> lock(state_->mutex);
        state_->changed.wait_for(lock, std::chrono::seconds(5),
                                 [&] { return state_->workers == 0 && state_->threads == 0; });
        for (auto& l : state_->listeners) {
            if (l.fd >= 0) ::close(l.fd);
            l.fd = -1;
            // The thread's body holds the state; dropping it ends the cycle.
            l.thread.reset();
        }
    }
    for (const auto& c : contexts) {
        try {
            c->stop();
        } catch (const std::exception& e) {
            LOG4CXX_WARN(logger(), "Stopping a context failed: " << platform::describe(e));
        }
    }
}

bool HttpServer::isStarted() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->started && !state_->stopped;
}

int32_t HttpServer::getConnectionCount() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->workers;
}

void HttpServer::serveConnection(HttpConnection& connection) { state_->serve(connection); }

int HttpServer::getWakeFd() const { return state_->wake[0]; }

}  // namespace httpserver
