/*
 * Relays bytes between an HTTP client connection and a TCP socket, and opens such sockets.
 * connect() returns a non-blocking descriptor that the constructor can take over and the
 * destructor closes. run() drives two copy loops at once, one on the calling thread and one on a
 * thread it starts, and calls end() after each. The loops share the atomic ended_ flag, tested on
 * every round, and end() also shuts the sockets so that a loop asleep in poll wakes up.
 */
#include "httpserver/HttpTunnel.h"

#include "httpserver/HttpConnection.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/Thread.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace httpserver {

namespace {

log4cxx::LoggerPtr logger() {
    static auto l = platform::Logging::getLogger("com.ravazivadazizod.httpserver.HttpTunnel");
    return l;
}

}  // namespace

HttpTunnel::HttpTunnel(HttpConnection& client, int targetFd, int32_t readTimeoutMillis)
    : client_(client), targetFd_(targetFd), readTimeoutMillis_(readTimeoutMillis) {
    if (targetFd < 0) throw platform::IllegalArgumentException("No target socket");
    // The target's reads and writes wait in poll, so the socket must not block.
    int flags = ::fcntl(targetFd_, F_GETFL);
    if (flags >= 0) ::fcntl(targetFd_, F_SETFL, flags | O_NONBLOCK);
    // Marks the client connection as a tunnel: it is closed after the handler.
    client_.getRawInputStream();
}

HttpTunnel::~HttpTunnel() { ::close(targetFd_); }

void HttpTunnel::end() {
    // The exchange lets one caller through, so the shutdown happens once although both threads
    // arrive here. The descriptor is shut but not closed: the other copier may still be polling
    // it, and a closed number could be reused for an unrelated socket.
    if (ended_.exchange(true)) return;
    // Both ways on both sides: a copier blocked writing to a client that
    // reads nothing ends too. What was already written still goes out.
    client_.abort();
    ::shutdown(targetFd_, SHUT_RDWR);
}

// True means poll reported something, which includes an error or hang-up; the caller's next recv
// or send finds out which. On false, timedOut tells a quiet socket from an ended tunnel. A signal
// restarts the wait with the full time-out.
bool HttpTunnel::awaitTarget(short events, int timeoutMillis, bool& timedOut) {
    timedOut = false;
    while (!ended_.load()) {
        pollfd fd{targetFd_, events, 0};
        int r = ::poll(&fd, 1, timeoutMillis);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) throw platform::IOException(std::string("poll: ") + std::strerror(errno));
        if (r == 0) {
            timedOut = true;
            return false;
        }
        return true;
    }
    return false;
}

void HttpTunnel::clientToTarget() {
    std::vector<uint8_t> storage(BUFFER_SIZE);
    uint8_t* const buf = storage.data();
    const size_t size = storage.size();
    const int32_t wait = readTimeoutMillis_ > 0 ? readTimeoutMillis_ : client_.getIdleMillis();
    while (!ended_.load()) {
        size_t n;
        auto& pending = client_.pending();
        // Bytes already taken from the client must go first to keep the stream in order. With
        // 70000 pending, the first round sends 65536 and the second 4464 before the connection is
        // read.
        if (!pending.empty()) {
            n = std::min(pending.size(), size);
            std::copy_n(pending.begin(), n, buf);
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
        } else {
            try {
                n = client_.readSome(buf, size, wait);
            } catch (const platform::SocketTimeoutException&) {
                continue;
            }
        }
        if (n == 0) return;
        size_t done = 0;
        // send may take part of the chunk: of 65536 bytes it might accept 40000, and the next pass
        // offers the other 25536 from buf + 40000. The time-out applies to each wait, so a slow
        // target that keeps accepting bytes does not run into it.
        while (done < n) {
            bool timedOut;
            if (!awaitTarget(POLLOUT, client_.getIdleMillis(), timedOut)) {
                if (timedOut) throw platform::SocketTimeoutException("Write timed out");
                return;
            }
            ssize_t w = ::send(targetFd_, buf + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w < 0) {
                if (errno == EAGAIN || errno == EINTR) continue;
                throw platform::IOException(std::string("Broken pipe: ") + std::strerror(errno));
            }
            done += static_cast<size_t>(w);
        }
        toTarget_ += static_cast<int64_t>(n);
    }
}

void HttpTunnel::targetToClient() {
    std::vector<uint8_t> buf(BUFFER_SIZE);
    // -1 makes poll wait without limit; the shutdown in end() is what wakes it then.
    const int wait = readTimeoutMillis_ > 0 ? readTimeoutMillis_ : -1;
    while (!ended_.load()) {
        // While bytes keep coming a read finds them at once; only an empty
        // socket is waited for.
        ssize_t n = ::recv(targetFd_, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                throw platform::IOException(std::string("Connection reset: ") + std::strerror(errno));
            bool timedOut;
            if (!awaitTarget(POLLIN, wait, timedOut) && !timedOut) return;
            continue;
        }
        if (n == 0) return;
        client_.writeAll(buf.data(), static_cast<size_t>(n));
        toClient_ += n;
    }
}

void HttpTunnel::run() {
    auto copier = platform::Thread::create(
        [this] {
            try {
                targetToClient();
            } catch (const std::exception& e) {
                LOG4CXX_DEBUG(logger(), "Tunnel to the client ended: " << platform::describe(e));
            }
            end();
        },
        "HttpTunnel copier");
    copier->setDaemon(true);
    copier->start();
    try {
        clientToTarget();
    } catch (const std::exception& e) {
        LOG4CXX_DEBUG(logger(), "Tunnel to the target ended: " << platform::describe(e));
    }
    // Must come before join(): the copier may be waiting without limit for the target, and this
    // shutdown releases it. The join in turn keeps the object from being destroyed while the
    // lambda still uses it.
    end();
    copier->join();
}

int HttpTunnel::connect(const Address& address, int32_t port, int32_t connectTimeoutMillis) {
    if (port < 0 || port > 65535) throw platform::IllegalArgumentException("Illegal port: " + std::to_string(port));
    const std::string where = address.to_string() + ":" + std::to_string(port);
    sockaddr_storage ss{};
    socklen_t len;
    if (address.is_v4()) {
        auto& in = reinterpret_cast<sockaddr_in&>(ss);
        in.sin_family = AF_INET;
        in.sin_port = htons(static_cast<uint16_t>(port));
        in.sin_addr.s_addr = htonl(address.to_v4().to_uint());
        len = sizeof in;
    } else {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(static_cast<uint16_t>(port));
        auto bytes = address.to_v6().to_bytes();
        std::memcpy(in6.sin6_addr.s6_addr, bytes.data(), 16);
        in6.sin6_scope_id = static_cast<uint32_t>(address.to_v6().scope_id());
        len = sizeof in6;
    }
    int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw platform::IOException(std::string("socket: ") + std::strerror(errno));
    int r = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
    if (r != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int w;
        do {
            w = ::poll(&p, 1, connectTimeoutMillis > 0 ? connectTimeoutMillis : -1);
        } while (w < 0 && errno == EINTR);
        if (w == 0) {
            ::close(fd);
            throw platform::SocketTimeoutException("Connect timed out: " + where);
        }
        // Writability says that the attempt is over, not that it succeeded; SO_ERROR holds the
        // outcome. Storing it in errno lets the failure branch below serve immediate and delayed
        // errors alike.
        int error = 0;
        socklen_t elen = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &elen);
        errno = error;
        r = error == 0 ? 0 : -1;
    }
    if (r != 0) {
        // The text is taken before close(), which may overwrite errno.
        const std::string reason = errno == ECONNREFUSED ? "Connection refused" : std::strerror(errno);
        ::close(fd);
        throw platform::IOException(reason + ": " + where);
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

}  // namespace httpserver
