#include "httpserver/HttpConnection.h"

#include "platform/Exception.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace httpserver {

class HttpConnection::RawInput : public platform::InputStream {
public:
    explicit RawInput(HttpConnection& c) : c_(c) {}
    using InputStream::read;
    int32_t read(uint8_t* buf, int32_t off, int32_t len) override {
        if (len <= 0) return 0;
        auto& p = c_.pending();
        if (!p.empty()) {
            size_t n = std::min(p.size(), static_cast<size_t>(len));
            std::copy_n(p.begin(), n, buf + off);
            p.erase(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(n));
            return static_cast<int32_t>(n);
        }
        size_t n = c_.readSome(buf + off, static_cast<size_t>(len));
        return n == 0 ? -1 : static_cast<int32_t>(n);
    }

private:
    HttpConnection& c_;
};

class HttpConnection::RawOutput : public platform::OutputStream {
public:
    explicit RawOutput(HttpConnection& c) : c_(c) {}
    using OutputStream::write;
    void write(const uint8_t* buf, int32_t off, int32_t len) override {
        if (len > 0) c_.writeAll(buf + off, static_cast<size_t>(len));
    }

private:
    HttpConnection& c_;
};

HttpConnection::HttpConnection(int fd, Address remote, int32_t remotePort, Address local, int32_t localPort,
                               int wakeFd, int32_t idleMillis)
    : fd_(fd),
      remote_(std::move(remote)),
      remotePort_(remotePort),
      local_(std::move(local)),
      localPort_(localPort),
      wakeFd_(wakeFd),
      idleMillis_(idleMillis) {}

HttpConnection::~HttpConnection() {
    if (fd_ >= 0) ::close(fd_);
}

platform::InputStream& HttpConnection::getRawInputStream() {
    tunnel_ = true;
    if (!rawIn_) rawIn_ = std::make_unique<RawInput>(*this);
    return *rawIn_;
}

platform::OutputStream& HttpConnection::getRawOutputStream() {
    tunnel_ = true;
    if (!rawOut_) rawOut_ = std::make_unique<RawOutput>(*this);
    return *rawOut_;
}

void HttpConnection::abort() { ::shutdown(fd_, SHUT_RDWR); }

size_t HttpConnection::readSome(uint8_t* buf, size_t len, int32_t waitMillis) {
    if (len == 0) return 0;
    const int timeout = waitMillis >= 0 ? waitMillis : idleMillis_;
    while (true) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        int r = ::poll(fds, 2, timeout);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw platform::IOException(std::string("poll: ") + std::strerror(errno));
        }
        if (r == 0) throw platform::SocketTimeoutException("Read timed out");
        if (fds[1].revents != 0) throw platform::IOException("Server stopped");
        ssize_t n = ::recv(fd_, buf, len, 0);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EINTR || errno == EAGAIN) continue;
        throw platform::IOException(std::string("Connection reset: ") + std::strerror(errno));
    }
}

void HttpConnection::writeAll(const uint8_t* buf, size_t len) {
    while (len > 0) {
        pollfd fds[2] = {{fd_, POLLOUT, 0}, {wakeFd_, POLLIN, 0}};
        int r = ::poll(fds, 2, idleMillis_);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw platform::IOException(std::string("poll: ") + std::strerror(errno));
        }
        if (r == 0) throw platform::SocketTimeoutException("Write timed out");
        if (fds[1].revents != 0) throw platform::IOException("Server stopped");
        ssize_t n = ::send(fd_, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            throw platform::IOException(std::string("Broken pipe: ") + std::strerror(errno));
        }
        buf += n;
        len -= static_cast<size_t>(n);
    }
}

}  // namespace httpserver
