#pragma once
// A plain TCP client for server tests: sends bytes as given and reads
// answers, each read bounded by a time-out, so a server that never answers
// fails the test instead of hanging it.

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace httpservertest {

class RawClient {
public:
    explicit RawClient(int port, const char* address = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, address, &in.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0)
            throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    }
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void send(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            done += static_cast<size_t>(n);
        }
    }
    void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
    // The client's own address and port ("127.0.0.1:40000"), as the server
    // should see them.
    std::string localEndpoint() const {
        sockaddr_in in{};
        socklen_t len = sizeof in;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&in), &len);
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(in.sin_port));
    }

    // Everything until the server closes (or the time-out passes).
    std::string readAll(int timeoutMillis = 10000) {
        std::string out;
        out.swap(buffer_);
        while (readMore(out, timeoutMillis) > 0) {
        }
        return out;
    }
    // One response: the head and then Content-Length bytes, or chunks up to
    // the last one.
    std::string readResponse(int timeoutMillis = 10000) {
        while (true) {
            size_t end = buffer_.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::string head = buffer_.substr(0, end + 4);
                std::string lowerHead = head;
                for (auto& c : lowerHead) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                size_t cl = lowerHead.find("content-length:");
                if (cl != std::string::npos) {
                    size_t len = std::stoul(head.substr(cl + 15));
                    while (buffer_.size() < end + 4 + len)
                        if (readMore(buffer_, timeoutMillis) <= 0) throw std::runtime_error("short body");
                    std::string r = buffer_.substr(0, end + 4 + len);
                    buffer_.erase(0, end + 4 + len);
                    return r;
                }
                if (lowerHead.find("transfer-encoding: chunked") != std::string::npos) {
                    size_t last;
                    while ((last = buffer_.find("\r\n0\r\n\r\n", end)) == std::string::npos &&
                           buffer_.compare(end + 4, 5, "0\r\n\r\n") != 0)
                        if (readMore(buffer_, timeoutMillis) <= 0) throw std::runtime_error("short chunks");
                    size_t stop = last == std::string::npos ? end + 9 : last + 7;
                    std::string r = buffer_.substr(0, stop);
                    buffer_.erase(0, stop);
                    return r;
                }
                // No body (HEAD, 304) or close-delimited.
                if (lowerHead.find("connection: close") != std::string::npos) {
                    while (readMore(buffer_, timeoutMillis) > 0) {
                    }
                    std::string r;
                    r.swap(buffer_);
                    return r;
                }
                std::string r = buffer_.substr(0, end + 4);
                buffer_.erase(0, end + 4);
                return r;
            }
            if (readMore(buffer_, timeoutMillis) <= 0) {
                std::string r;
                r.swap(buffer_);
                return r;
            }
        }
    }
    // The next n bytes (fewer when the stream ends or the time-out passes).
    std::string readExactly(size_t n, int timeoutMillis = 10000) {
        while (buffer_.size() < n)
            if (readMore(buffer_, timeoutMillis) <= 0) break;
        std::string r = buffer_.substr(0, std::min(n, buffer_.size()));
        buffer_.erase(0, r.size());
        return r;
    }
    // Whether the server closed the connection within the time-out.
    bool closedWithin(int timeoutMillis) {
        std::string ignored;
        return readMore(ignored, timeoutMillis) == 0;
    }

private:
    // Bytes read, 0 at the end, -1 on time-out.
    ssize_t readMore(std::string& out, int timeoutMillis) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMillis) <= 0) return -1;
        char buf[65536];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n > 0) out.append(buf, static_cast<size_t>(n));
        return n < 0 ? 0 : n;
    }

    int fd_ = -1;
    std::string buffer_;
};

}  // namespace httpservertest
