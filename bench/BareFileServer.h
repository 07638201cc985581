#pragma once

// A loopback HTTP/1.1 server with no work of its own: every request on a
// kept-alive connection is answered with one fixed head and the whole file,
// by the same system calls the engine makes for a stored file (poll, recv,
// cork, send with MSG_MORE, sendfile, uncork). Beside a peer, its figure
// shows what any server reaches on this machine in the same run: the part
// of a ratio the kernel and the client set, not the server.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace bench {

class BareFileServer {
public:
    explicit BareFileServer(const std::filesystem::path& file) {
        fileFd_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fileFd_ < 0 || ::fstat(fileFd_, &st) != 0) throw std::runtime_error("cannot open " + file.string());
        size_ = st.st_size;
        head_ = "HTTP/1.1 200 OK\r\nDate: Tue, 29 Dec 2026 10:00:00 GMT\r\nContent-Type: application/octet-stream\r\n"
                "Content-Length: " + std::to_string(size_) +
                "\r\nCache-Control: max-age=3600\r\nLast-Modified: Tue, 29 Dec 2026 09:00:00 GMT\r\n"
                "ETag: \"0123456789abcdef\"\r\nAccept-Ranges: bytes\r\nVia: 1.1 bare\r\n\r\n";
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof in;
        if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 || ::listen(listenFd_, 128) != 0 ||
            ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&in), &len) != 0) {
            ::close(listenFd_);
            ::close(fileFd_);
            throw std::runtime_error("cannot listen on loopback");
        }
        port_ = ntohs(in.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    ~BareFileServer() {
        stop_ = true;
        acceptor_.join();
        std::lock_guard<std::mutex> g(lock_);
        for (auto& t : connections_) t.join();
        ::close(listenFd_);
        ::close(fileFd_);
    }
    BareFileServer(const BareFileServer&) = delete;
    BareFileServer& operator=(const BareFileServer&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/object"; }

private:
    // Short poll timeouts, so that the destructor's stop is seen soon.
    static constexpr int POLL_MILLIS = 100;

    void acceptLoop() {
        while (!stop_) {
            pollfd p{listenFd_, POLLIN, 0};
            if (::poll(&p, 1, POLL_MILLIS) <= 0) continue;
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) continue;
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::lock_guard<std::mutex> g(lock_);
            connections_.emplace_back([this, fd] { serve(fd); });
        }
    }

    bool awaitReady(int fd, short events) const {
        while (!stop_) {
            pollfd p{fd, events, 0};
            const int n = ::poll(&p, 1, POLL_MILLIS);
            if (n > 0) return (p.revents & (POLLERR | POLLNVAL)) == 0 || (p.revents & events) != 0;
            if (n < 0 && errno != EINTR) return false;
        }
        return false;
    }

    bool answer(int fd) const {
        const int on = 1, off = 0;
        ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
        size_t sent = 0;
        while (sent < head_.size()) {
            const ssize_t n = ::send(fd, head_.data() + sent, head_.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL | MSG_MORE);
            if (n > 0) {
                sent += static_cast<size_t>(n);
            } else if (n < 0 && errno == EAGAIN) {
                if (!awaitReady(fd, POLLOUT)) return false;
            } else if (n < 0 && errno != EINTR) {
                return false;
            }
        }
        off_t at = 0;
        while (at < size_) {
            const ssize_t n = ::sendfile(fd, fileFd_, &at, static_cast<size_t>(size_ - at));
            if (n > 0) continue;
            if (n == 0) return false;
            if (errno == EAGAIN) {
                if (!awaitReady(fd, POLLOUT)) return false;
            } else if (errno != EINTR) {
                return false;
            }
        }
        ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
        return true;
    }

    // Answers each request head as it completes; a request body is not
    // expected (the clients send GETs only).
    void serve(int fd) const {
        std::string pending;
        char buf[16384];
        for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n == 0) break;
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN || !awaitReady(fd, POLLIN)) break;
                continue;
            }
            pending.append(buf, static_cast<size_t>(n));
            bool ok = true;
            for (size_t end; ok && (end = pending.find("\r\n\r\n")) != std::string::npos;) {
                pending.erase(0, end + 4);
                ok = answer(fd);
            }
            if (!ok) break;
        }
        ::close(fd);
    }

    int fileFd_ = -1;
    int listenFd_ = -1;
    int port_ = 0;
    off_t size_ = 0;
    std::string head_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

}  // namespace bench
