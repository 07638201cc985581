/*
 * Runs HttpTunnel inside a real HttpServer and checks that bytes, and the end of either side, pass
 * through it. A test's client sends CONNECT with the port of an EchoTarget; TunnelHandler connects
 * to that port, commits a 200 response and then stays in the tunnel's run() until the tunnel ends.
 * The target answers in upper case, so a reply shows that the bytes went out and came back. The
 * handler's counter and the target's end flag change on other threads, so tests poll them where
 * they may lag. The last test calls HttpTunnel::connect alone, with no server.
 */
#include "httpserver/HttpTunnel.h"

#include "RawClient.h"
#include "TlsClient.h"
#include "httpserver/AbstractHttpHandler.h"
#include "httpserver/HttpConnection.h"
#include "httpserver/HttpContext.h"
#include "httpserver/HttpRequest.h"
#include "httpserver/HttpResponse.h"
#include "httpserver/HttpServer.h"
#include "httpserver/SslListener.h"
#include "platform/Exception.h"
#include "support/Eventually.h"
#include "support/TempDir.h"
#include "support/TestOrigin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

using httpserver::HttpRequest;
using httpserver::HttpResponse;
using httpserver::HttpTunnel;
using httpservertest::RawClient;

namespace {

boost::asio::ip::address loopback() { return boost::asio::ip::make_address("127.0.0.1"); }

// A loopback target that takes one connection and answers every byte with
// its upper-case form until the tunnel ends its side, or closes first when
// told to.
class EchoTarget {
public:
    // Port 0 is left in the address, so the kernel picks a free port and getsockname reads it
    // back. The thread starts last because serve() uses listen_ at once.
    EchoTarget() {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_, reinterpret_cast<sockaddr*>(&in), sizeof in);
        ::listen(listen_, 4);
        socklen_t len = sizeof in;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&in), &len);
        port_ = ntohs(in.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // Shutting down the listening socket wakes an accept4 that never got a client, and closeNow()
    // wakes a blocked recv; without both, join() could wait for ever. listen_ is closed only after
    // the join, when no thread can still be using its number.
    ~EchoTarget() {
        ::shutdown(listen_, SHUT_RDWR);
        closeNow();
        thread_.join();
        ::close(listen_);
    }
    int port() const { return port_; }
    // Ends the target's connection, as an origin that is done.
    void closeNow() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
        // Stays set for a connection that is accepted later: serve() sees it under the same lock
        // and shuts that connection down itself, so closeNow() works before and after the accept.
        closing_ = true;
    }
    bool sawEnd() const { return sawEnd_.load(); }
    int64_t received() const { return received_.load(); }

private:
    void serve() {
        int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            conn_ = c;
            if (closing_) ::shutdown(conn_, SHUT_RDWR);
        }
        char buf[8192];
        ssize_t n;
        while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) {
            received_ += n;
            for (ssize_t i = 0; i < n; ++i) buf[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(buf[i])));
            ssize_t done = 0;
            while (done < n) {
                ssize_t w = ::send(c, buf + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
                if (w <= 0) break;
                done += w;
            }
        }
        sawEnd_ = true;
        std::lock_guard<std::mutex> lock(mutex_);
        ::close(conn_);
        // Cleared in the same locked step as the close, so closeNow() cannot shut down a
        // descriptor number that has since been given to something else.
        conn_ = -1;
    }

    int listen_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    int conn_ = -1;
    bool closing_ = false;
    std::atomic<bool> sawEnd_{false};
    std::atomic<int64_t> received_{0};
};

// Answers CONNECT by tunnelling to the target port named in the request.
class TunnelHandler : public httpserver::AbstractHttpHandler {
public:
    explicit TunnelHandler(int32_t timeoutMillis) : timeout_(timeoutMillis) {}
    void handle(const std::string&, const std::string&, HttpRequest& request, HttpResponse& response) override {
        if (request.getMethod() != "CONNECT") return;
        // The connect comes before the response is committed: it throws on a refused target, and
        // the client has then not yet been told 200.
        int fd = HttpTunnel::connect(loopback(), request.getPort(), 5000);
        response.setStatus(200);
        response.setContentLength(0);
        response.commit();
        request.setHandled(true);
        HttpTunnel tunnel(*request.getConnection(), fd, timeout_);
        tunnel.run();
        // Reached only when run() returns, so a tunnel that hangs or throws leaves the count as it
        // was.
        ++tunnelsEnded;
    }
    std::atomic<int> tunnelsEnded{0};

private:
    int32_t timeout_;
};

struct TunnelFixture : ::testing::Test {
    httpserver::HttpServer server;
    std::shared_ptr<TunnelHandler> handler = std::make_shared<TunnelHandler>(5);
    int port = 0;

    // The plain listener is added first and so has index 0, which port reads; a TLS listener gets
    // index 1. The port is read after start(), since 0 was asked for and the real number is chosen
    // by the system.
    void startServer(const httpserver::SslListener* tls = nullptr) {
        server.addListener(loopback(), 0);
        if (tls) server.addListener(*tls);
        auto root = std::make_shared<httpserver::HttpContext>("/");
        root->addHandler(handler);
        server.addContext(root);
        server.start();
        port = server.getListenerPort(0);
    }
    // Runs after the test body's locals are gone, so the target and the client have already closed
    // their sockets.
    void TearDown() override { server.stop(); }
};

// Neighbouring bytes are five letters apart (31 % 26): a, f, k. Every 8191 bytes the sequence
// slips by one letter, so index 8191 holds g where f would have come, and buffer-sized blocks that
// are dropped or swapped show up in the comparison.
std::string pattern(size_t size) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 31 + i / 8191) % 26);
    return text;
}

std::string upper(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

TEST_F(TunnelFixture, RelaysBothWaysThroughIdleTimeOutsUntilTheTargetEnds) {
    startServer();
    EchoTarget target;
    RawClient client(port);
    // Bytes right behind the head travel first.
    client.send("CONNECT 127.0.0.1:" + std::to_string(target.port()) + " HTTP/1.1\r\n\r\nhello");
    std::string head = client.readResponse();
    EXPECT_EQ(head.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(client.readExactly(5), "HELLO");
    // Quiet far longer than the tunnel's read time-out: both copiers time
    // out many times and go on.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A megabyte each way at once, byte for byte.
    const std::string big = pattern(1 << 20);
    // The client writes from a second thread because the echo comes back while it is still
    // sending. With one thread the unread echo could fill the socket buffers until target, tunnel
    // and client all wait on a write.
    std::thread sender([&] { client.send(big); });
    std::string back = client.readExactly(big.size());
    sender.join();
    // Compared as a bool so that a mismatch prints the size received and not two megabytes of
    // text.
    EXPECT_TRUE(back == upper(big)) << back.size();
    // The target's end ends the client's side too.
    target.closeNow();
    EXPECT_TRUE(client.closedWithin(10000));
    EXPECT_TRUE(testsupport::eventually([&] { return handler->tunnelsEnded.load() == 1; }));
    EXPECT_TRUE(testsupport::eventually([&] { return server.getConnectionCount() == 0; }));
}

TEST_F(TunnelFixture, TheClientsEndEndsTheTargetsSide) {
    startServer();
    EchoTarget target;
    RawClient client(port);
    client.send("CONNECT 127.0.0.1:" + std::to_string(target.port()) + " HTTP/1.1\r\n\r\n");
    client.readResponse();
    client.send("abc");
    EXPECT_EQ(client.readExactly(3), "ABC");
    client.shutdownWrite();
    EXPECT_TRUE(testsupport::eventually([&] { return target.sawEnd(); }));
    EXPECT_TRUE(testsupport::eventually([&] { return handler->tunnelsEnded.load() == 1; }));
}

TEST_F(TunnelFixture, ServerStopEndsAnOpenTunnel) {
    startServer();
    EchoTarget target;
    RawClient client(port);
    client.send("CONNECT 127.0.0.1:" + std::to_string(target.port()) + " HTTP/1.1\r\n\r\nx");
    client.readResponse();
    EXPECT_EQ(client.readExactly(1), "X");
    server.stop();
    EXPECT_TRUE(testsupport::eventually([&] { return target.sawEnd(); }));
    EXPECT_TRUE(client.closedWithin(10000));
    EXPECT_EQ(handler->tunnelsEnded.load(), 1);
}

TEST_F(TunnelFixture, ATlsClientTunnelsWithBothCopiersInItsSession) {
    testsupport::TempDir dir("tunnel-tls");
    const auto certificate = testsupport::TestCertificate::selfSigned({"127.0.0.1"});
    const auto keystore = dir.write("keystore.pem", certificate.certificatePem + certificate.privateKeyPem);
    httpserver::SslListener tls(loopback(), 0, keystore.string(), std::nullopt);
    startServer(&tls);
    EchoTarget target;
    httpservertest::TlsClient client(server.getListenerPort(1), certificate.certificatePem);
    client.send("CONNECT 127.0.0.1:" + std::to_string(target.port()) + " HTTP/1.1\r\n\r\n");
    std::string head = client.readUntil("\r\n\r\n");
    EXPECT_EQ(head.substr(0, 15), "HTTP/1.1 200 OK");
    // readUntil() returns all that it has buffered, so a byte sent after the head would make the
    // sizes differ.
    EXPECT_EQ(head.size(), head.find("\r\n\r\n") + 4);
    const std::string big = pattern(256 * 1024);
    // The client's writes and reads interleave, so the server's session is
    // read and written by its two copiers at the same time.
    std::string back;
    // 256 KiB is exactly 16 blocks of 16384, so readExactly() is never asked for more than was
    // sent. One thread does both, since an OpenSSL session must not be used by two threads at
    // once.
    for (size_t at = 0; at < big.size(); at += 16384) {
        client.send(big.substr(at, 16384));
        back += client.readExactly(16384);
    }
    EXPECT_TRUE(back == upper(big)) << back.size();
    target.closeNow();
    EXPECT_TRUE(testsupport::eventually([&] { return handler->tunnelsEnded.load() == 1; }));
}

TEST(HttpTunnel, ConnectNamesARefusedTarget) {
    // The port is taken with bind, noted and released without a listen, so a connect to it is
    // refused.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in);
    socklen_t len = sizeof in;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len);
    const int closedPort = ntohs(in.sin_port);
    ::close(fd);
    try {
        ::close(HttpTunnel::connect(loopback(), closedPort, 5000));
        ADD_FAILURE() << "connected";
    } catch (const platform::IOException& e) {
        EXPECT_EQ(std::string(e.what()), "Connection refused: 127.0.0.1:" + std::to_string(closedPort));
    }
}
