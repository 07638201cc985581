/*
 * Moves bytes between one non-blocking client socket and its handlers, in plain form or through an
 * OpenSSL session. Operations try the socket or the session and use poll to wait for readiness,
 * watching the server's wake descriptor alongside, so a stop interrupts them. startTls installs
 * the session, after which readSome, writeAll and sendFile take their TLS branch; the raw tunnel
 * streams are thin wrappers over the first two. Under TLS the socket is reached through a custom
 * BIO, whose retry flags become the WANT_READ and WANT_WRITE results the loops wait on.
 */
#include "httpserver/HttpConnection.h"

#include "platform/Exception.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>
#include <csignal>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

namespace httpserver {

class HttpConnection::RawInput : public platform::InputStream {
public:
    explicit RawInput(HttpConnection& c) : c_(c) {}
    using InputStream::read;
    // May return fewer bytes than asked. Bytes left over from the request parser are handed out
    // before the socket is touched, or a tunnel would lose what the client sent early.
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
        // readSome reports the end of the stream as 0, while this stream reports it as -1; 0 is
        // kept for an empty request.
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

struct HttpConnection::Tls {
    SSL* ssl = nullptr;
    // The session is not safe for two threads at once; each call into it is
    // short (the socket does not block), so readers and writers take turns.
    std::mutex mutex;
    ~Tls() {
        // Frees the BIO along with the session, but not the descriptor, which the connection
        // closes itself.
        if (ssl) SSL_free(ssl);
    }
};

namespace {

// Callers clear errno and the error queue before the OpenSSL call, so what is found here belongs
// to that call. The loop empties the queue, which is kept per thread and would otherwise colour
// the next failure.
std::string tlsFailure(const char* what, int error) {
    std::string text = what;
    if (error == SSL_ERROR_SYSCALL) text += errno != 0 ? std::string(": ") + std::strerror(errno) : ": end of stream";
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        text += std::string(": ") + buf;
    }
    return text;
}

// The session's socket: send with MSG_NOSIGNAL, so a client that went away
// is a failed write and not a SIGPIPE that ends the process (OpenSSL's own
// socket BIO uses write()).
int bioWrite(BIO* bio, const char* data, int len) {
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
    BIO_clear_retry_flags(bio);
    ssize_t n = ::send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
        // The retry flag makes SSL_get_error answer WANT_WRITE instead of a fatal error, and the
        // caller then polls and repeats the call.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
        return -1;
    }
    return static_cast<int>(n);
}

// A result of 0, the client's end of stream, passes through without a retry flag, so the session
// does not mistake it for a wait.
int bioRead(BIO* bio, char* data, int len) {
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
    BIO_clear_retry_flags(bio);
    ssize_t n = ::recv(fd, data, static_cast<size_t>(len), MSG_DONTWAIT);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(bio);
        return -1;
    }
    return static_cast<int>(n);
}

// The handshake flushes its BIO and takes anything but success as a failure. Nothing is buffered
// here, so the flush has no work to do.
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* bio) {
    // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
    BIO_set_init(bio, 1);
    return 1;
}

// Leaves the descriptor open: the BIO only borrows it from the connection.
int bioDestroy(BIO*) { return 1; }

BIO_METHOD* socketMethod() {
    // Made once for the process and kept: connections of every server share it.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "httpserver socket");
        BIO_meth_set_write(m, bioWrite);
        BIO_meth_set_read(m, bioRead);
        BIO_meth_set_ctrl(m, bioCtrl);
        BIO_meth_set_create(m, bioCreate);
        BIO_meth_set_destroy(m, bioDestroy);
        return m;
    }();
    return method;
}

// Whether the process ignores SIGPIPE (the engine runner does at start):
// then a send to a closed client simply fails, and sendfile needs no guard.
bool pipeSignalIgnored() {
    struct sigaction current {};
    return ::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

HttpConnection::HttpConnection(int fd, Address remote, int32_t remotePort, Address local, int32_t localPort,
                               int wakeFd, int32_t idleMillis)
    : fd_(fd),
      remote_(std::move(remote)),
      remoteText_(remote_.to_string()),
      remotePort_(remotePort),
      local_(std::move(local)),
      localPort_(localPort),
      wakeFd_(wakeFd),
      idleMillis_(idleMillis),
      pipeSignalIgnored_(pipeSignalIgnored()) {}

HttpConnection::~HttpConnection() {
    if (tls_ && tls_->ssl) {
        // A polite close_notify when the socket takes it at once; a client
        // that went away gets none.
        SSL_shutdown(tls_->ssl);
        // Worker threads go on to other connections, so an error left in this thread's queue must
        // not outlive the session.
        ERR_clear_error();
    }
    // The session goes before the descriptor is closed, as its BIO still holds that number.
    tls_.reset();
    if (fd_ >= 0) ::close(fd_);
}

void HttpConnection::await(short events, int timeoutMillis, const char* timeoutText) {
    while (true) {
        // Any event on either descriptor ends the wait. An error or hang-up on the socket also
        // counts as ready, and the caller's next attempt reports it.
        pollfd fds[2] = {{fd_, events, 0}, {wakeFd_, POLLIN, 0}};
        int r = ::poll(fds, 2, timeoutMillis);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw platform::IOException(std::string("poll: ") + std::strerror(errno));
        }
        if (r == 0) throw platform::SocketTimeoutException(timeoutText);
        // Tested before returning, so a stop wins even when the socket is ready too.
        if (fds[1].revents != 0) throw platform::IOException("Server stopped");
        return;
    }
}

void HttpConnection::startTls(ssl_ctx_st* context) {
    if (tls_) throw platform::IllegalStateException("TLS already started");
    auto tls = std::make_unique<Tls>();
    tls->ssl = SSL_new(context);
    BIO* bio = tls->ssl ? BIO_new(socketMethod()) : nullptr;
    if (!bio) throw platform::IOException(tlsFailure("TLS set-up failed", 0));
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd_)));
    // The one BIO serves both directions, and the session owns it from here on.
    SSL_set_bio(tls->ssl, bio, bio);
    while (true) {
        ERR_clear_error();
        errno = 0;
        int r = SSL_accept(tls->ssl);
        if (r == 1) break;
        int error = SSL_get_error(tls->ssl, r);
        // A handshake step may need to read or to write, whichever the session says; the same call
        // is then repeated.
        if (error == SSL_ERROR_WANT_READ) {
            await(POLLIN, idleMillis_, "TLS handshake timed out");
        } else if (error == SSL_ERROR_WANT_WRITE) {
            await(POLLOUT, idleMillis_, "TLS handshake timed out");
        } else {
            throw platform::IOException(tlsFailure("TLS handshake failed", error));
        }
    }
    // Installed only after success. If the handshake fails, the local pointer frees the session,
    // isSecure stays false and the destructor sends no close_notify.
    tls_ = std::move(tls);
}

platform::InputStream& HttpConnection::getRawInputStream() {
    // Merely asking for a raw stream marks the connection as a tunnel, even if no byte is moved.
    // Later calls return the same stream.
    tunnel_ = true;
    if (!rawIn_) rawIn_ = std::make_unique<RawInput>(*this);
    return *rawIn_;
}

platform::OutputStream& HttpConnection::getRawOutputStream() {
    tunnel_ = true;
    if (!rawOut_) rawOut_ = std::make_unique<RawOutput>(*this);
    return *rawOut_;
}

// Shuts the socket down but does not close it: the worker may still be using the descriptor, and a
// closed number could be reused by another connection. A waiting poll wakes up.
void HttpConnection::abort() { ::shutdown(fd_, SHUT_RDWR); }

size_t HttpConnection::readSome(uint8_t* buf, size_t len, int32_t waitMillis) {
    if (len == 0) return 0;
    const int timeout = waitMillis >= 0 ? waitMillis : idleMillis_;
    if (tls_) {
        // SSL_read takes an int, so larger requests are capped; the caller simply gets a shorter
        // read.
        const int ask = static_cast<int>(std::min<size_t>(len, INT_MAX));
        while (true) {
            int n, error;
            {
                // The lock covers the call and SSL_get_error, which depends on the state that call
                // left behind. It is released before await, or a waiting reader would block the
                // tunnel's writer.
                std::lock_guard<std::mutex> lock(tls_->mutex);
                ERR_clear_error();
                errno = 0;
                // Tried before any poll, because the session may hold decrypted bytes that the
                // socket no longer shows as readable.
                n = SSL_read(tls_->ssl, buf, ask);
                error = n > 0 ? SSL_ERROR_NONE : SSL_get_error(tls_->ssl, n);
            }
            if (n > 0) return static_cast<size_t>(n);
            // The client closed the session properly with close_notify. An end of stream without
            // one takes the failure path below.
            if (error == SSL_ERROR_ZERO_RETURN) return 0;
            if (error == SSL_ERROR_WANT_READ) {
                await(POLLIN, timeout, "Read timed out");
            } else if (error == SSL_ERROR_WANT_WRITE) {
                // Reading can require a write, for instance when the session has to answer a key
                // update.
                await(POLLOUT, timeout, "Read timed out");
            } else {
                throw platform::IOException(tlsFailure("Connection reset", error));
            }
        }
    }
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
        // Readiness is only a hint: if the data is not there after all, the loop polls again.
        if (errno == EINTR || errno == EAGAIN) continue;
        throw platform::IOException(std::string("Connection reset: ") + std::strerror(errno));
    }
}

void HttpConnection::writeAll(const uint8_t* buf, size_t len, bool more) {
    if (tls_) {
        while (len > 0) {
            // After a WANT result, SSL_write must be repeated with the same buffer and length. buf
            // and len change only on success, so ask comes out the same on the next round.
            const int ask = static_cast<int>(std::min<size_t>(len, INT_MAX));
            int n, error;
            {
                std::lock_guard<std::mutex> lock(tls_->mutex);
                ERR_clear_error();
                errno = 0;
                n = SSL_write(tls_->ssl, buf, ask);
                error = n > 0 ? SSL_ERROR_NONE : SSL_get_error(tls_->ssl, n);
            }
            if (n > 0) {
                buf += n;
                len -= static_cast<size_t>(n);
            } else if (error == SSL_ERROR_WANT_WRITE) {
                await(POLLOUT, idleMillis_, "Write timed out");
            } else if (error == SSL_ERROR_WANT_READ) {
                await(POLLIN, idleMillis_, "Write timed out");
            } else {
                throw platform::IOException(tlsFailure("Broken pipe", error));
            }
        }
        return;
    }
    // The socket does not block: the send is tried first, and the wait comes
    // only when the socket's buffer is full (most answers fit at once). A
    // stopping server shuts its connections down, which fails the send.
    bool wait = false;
    while (len > 0) {
        if (wait) {
            pollfd fds[2] = {{fd_, POLLOUT, 0}, {wakeFd_, POLLIN, 0}};
            int r = ::poll(fds, 2, idleMillis_);
            if (r < 0) {
                if (errno == EINTR) continue;
                throw platform::IOException(std::string("poll: ") + std::strerror(errno));
            }
            if (r == 0) throw platform::SocketTimeoutException("Write timed out");
            if (fds[1].revents != 0) throw platform::IOException("Server stopped");
        }
        // MSG_MORE lets the kernel hold a partial segment for the bytes that follow. The TLS
        // branch ignores the hint.
        ssize_t n = ::send(fd_, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                // From here each retry waits for room first; a send that gets through clears the
                // flag, and the next is tried at once again.
                wait = true;
                continue;
            }
            throw platform::IOException(std::string("Broken pipe: ") + std::strerror(errno));
        }
        buf += n;
        len -= static_cast<size_t>(n);
        wait = false;
    }
}

namespace {

// Holds SIGPIPE back on this thread while sendfile runs (it has no
// MSG_NOSIGNAL); one raised by a closed client is taken off again.
class PipeSignalGuard {
public:
    PipeSignalGuard() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        // Noted before the signal is blocked: a SIGPIPE already pending is not this guard's to
        // remove.
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~PipeSignalGuard() {
        // Takes the signal off while it is still blocked. Restoring the mask first would deliver
        // it and, by default, end the process. The zero timeout keeps this from waiting.
        if (raised_ && !wasPending_) {
            timespec none{0, 0};
            while (sigtimedwait(&pipe_, nullptr, &none) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    void raised() { raised_ = true; }

private:
    sigset_t pipe_;
    sigset_t old_;
    bool wasPending_ = false;
    bool raised_ = false;
};

}  // namespace

void HttpConnection::setCorked(bool corked) noexcept {
    // TLS connections are never corked, and isCorked answers false for them.
    if (tls_) return;
    const int on = corked ? 1 : 0;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
}

bool HttpConnection::isCorked() const {
    int on = 0;
    socklen_t size = sizeof on;
    return !tls_ && ::getsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, &size) == 0 && on != 0;
}

void HttpConnection::sendFile(int fileFd, int64_t offset, int64_t length) {
    if (length <= 0) return;
    if (tls_) {
        // The session encrypts in user space: read and write.
        std::vector<uint8_t> buf(static_cast<size_t>(std::min<int64_t>(length, 65536)));
        while (length > 0) {
            // pread takes its own offset and leaves the file's position alone. A length of 100000
            // goes out as 65536 and then 34464 bytes, if the reads come back full.
            ssize_t n = ::pread(fileFd, buf.data(), static_cast<size_t>(std::min<int64_t>(length, buf.size())), offset);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw platform::IOException(std::string("read: ") + std::strerror(errno));
            // The file is shorter than the length asked for. Bytes already sent cannot be
            // recalled, so the caller learns of it by exception.
            if (n == 0) throw platform::EOFException("File ended early");
            writeAll(buf.data(), static_cast<size_t>(n));
            offset += n;
            length -= n;
        }
        return;
    }
    // Without the signal ignored, the thread holds it back while sendfile
    // runs (three signal mask calls a file).
    std::optional<PipeSignalGuard> guard;
    if (!pipeSignalIgnored_) guard.emplace();
    off_t at = static_cast<off_t>(offset);
    while (length > 0) {
        // sendfile advances at by what it sent, so only length is adjusted here. The cap of 1 GiB
        // a call keeps the count below the kernel's limit; 3 GiB takes at least three rounds.
        ssize_t n = ::sendfile(fd_, fileFd, &at, static_cast<size_t>(std::min<int64_t>(length, 1 << 30)));
        if (n > 0) {
            length -= n;
            continue;
        }
        if (n == 0) throw platform::EOFException("File ended early");
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
            // If this throws, on a timeout or a stop, the guard's destructor still restores the
            // signal mask.
            await(POLLOUT, idleMillis_, "Write timed out");
            continue;
        }
        // Tells the guard that this failure raised a SIGPIPE; its destructor removes the signal as
        // the exception leaves the function.
        if (errno == EPIPE && guard) guard->raised();
        throw platform::IOException(std::string("Broken pipe: ") + std::strerror(errno));
    }
}

}  // namespace httpserver
