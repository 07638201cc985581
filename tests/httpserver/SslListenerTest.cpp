/*
 * Checks SslListener by running it in an HttpServer, in most tests next to a plain listener, and
 * talking to it over loopback. The fixture makes a self-signed certificate, keystore() turns it
 * into a PEM file, and startServer() adds the plain listener first and the TLS one second, so
 * index 0 is http and index 1 is https. SchemeHandler answers with the scheme of the connection,
 * which shows which listener a request came through. Bad keystores are tried without a running
 * server, because the listener's constructor itself has to throw.
 */
#include "httpserver/SslListener.h"

#include "RawClient.h"
#include "TlsClient.h"
#include "httpserver/AbstractHttpHandler.h"
#include "httpserver/HttpConnection.h"
#include "httpserver/HttpContext.h"
#include "httpserver/HttpRequest.h"
#include "httpserver/HttpResponse.h"
#include "httpserver/HttpServer.h"
#include "httpserver/ResourceHandler.h"
#include "platform/FileURLConnection.h"
#include "platform/Exception.h"
#include "support/Eventually.h"
#include "support/TempDir.h"
#include "support/TestOrigin.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using httpserver::HttpRequest;
using httpserver::HttpResponse;
using httpserver::SslListener;
using httpservertest::RawClient;
using httpservertest::TlsClient;

namespace {

boost::asio::ip::address loopback() { return boost::asio::ip::make_address("127.0.0.1"); }

// Answers with the connection's scheme, or a large body for /big.
class SchemeHandler : public httpserver::AbstractHttpHandler {
public:
    // Content-Length is set before the body is written; TlsClient::readResponse() needs it to find
    // where a kept-alive answer ends.
    void handle(const std::string& path, const std::string&, HttpRequest& request, HttpResponse& response) override {
        std::string body = path == "/big" ? big() : std::string(request.getConnection()->getScheme()) + " " + path;
        response.setContentLength(static_cast<int64_t>(body.size()));
        response.getOutputStream().write(body);
        request.setHandled(true);
    }
    // Static so that a test can build the expected bytes again. Neighbours are seven letters apart
    // and every 4093 bytes the sequence shifts by one, so index 4093 holds a where z would have
    // come; a lost or repeated block then fails the comparison.
    static std::string big() {
        std::string text(1 << 20, '\0');
        for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
        return text;
    }
};

struct TlsFixture : ::testing::Test {
    testsupport::TempDir dir{"tls-listener"};
    testsupport::TestCertificate certificate = testsupport::TestCertificate::selfSigned({"127.0.0.1"});
    httpserver::HttpServer server;
    int plainPort = 0;
    int tlsPort = 0;

    // Puts the certificate and its key into one file and returns the file's path. The key is
    // encrypted only if the password is not empty, and the caller must then give SslListener the
    // same password.
    std::string keystore(const std::string& password) const {
        return dir.write("keystore.pem", certificate.certificatePem +
                                             (password.empty() ? certificate.privateKeyPem
                                                               : httpservertest::encryptedKeyPem(certificate.privateKeyPem, password)))
            .string();
    }
    void startServer(const SslListener& listener) {
        server.addListener(loopback(), 0);
        server.addListener(listener);
        auto root = std::make_shared<httpserver::HttpContext>("/");
        root->addHandler(std::make_shared<SchemeHandler>());
        server.addContext(root);
        server.start();
        plainPort = server.getListenerPort(0);
        tlsPort = server.getListenerPort(1);
    }
    // Runs for every test of the fixture, also where no server was started, so stop() has to cope
    // with that.
    void TearDown() override { server.stop(); }
};

}  // namespace

TEST_F(TlsFixture, ServesKeptAliveRequestsInsideTheSessionWithTheConfiguredCertificate) {
    startServer(SslListener(loopback(), 0, keystore("s3cret pass"), std::string("s3cret pass")));
    EXPECT_EQ(server.getListenerScheme(0), "http");
    EXPECT_EQ(server.getListenerScheme(1), "https");

    // The client trusts only the configured certificate and checks it is for 127.0.0.1.
    TlsClient client(tlsPort, certificate.certificatePem);
    client.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string first = client.readResponse();
    EXPECT_EQ(first.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(first.substr(first.find("\r\n\r\n") + 4), "https /a");
    // A megabyte crosses many records and partial writes, byte for byte.
    client.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string second = client.readResponse();
    EXPECT_TRUE(second.substr(second.find("\r\n\r\n") + 4) == SchemeHandler::big());
    // Asking for a close makes the server end the session after this answer, which lets readAll()
    // return before its time-out.
    client.send("GET /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string third = client.readAll();
    EXPECT_EQ(third.substr(third.find("\r\n\r\n") + 4), "https /c");

    RawClient plain(plainPort);
    plain.send("GET /p HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string p = plain.readAll();
    EXPECT_EQ(p.substr(p.find("\r\n\r\n") + 4), "http /p");
}

TEST_F(TlsFixture, AWorkerWaitingForConnectionsServesEachListenerWithItsOwnScheme) {
    startServer(SslListener(loopback(), 0, keystore(""), std::string()));
    // One connection at a time: each is taken by the worker the previous
    // one left waiting, whichever listener it came to.
    for (int round = 0; round < 3; ++round) {
        const std::string n = std::to_string(round);
        RawClient plain(plainPort);
        plain.send("GET /p" + n + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        std::string p = plain.readAll();
        EXPECT_EQ(p.substr(p.find("\r\n\r\n") + 4), "http /p" + n);
        // Waits until the server has let go of the connection, so the next one cannot overlap it.
        // This is an ASSERT because later rounds would prove nothing with a connection left over.
        ASSERT_TRUE(testsupport::eventually([&] { return server.getConnectionCount() == 0; }));

        TlsClient client(tlsPort, certificate.certificatePem);
        client.send("GET /t" + n + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        std::string t = client.readAll();
        EXPECT_EQ(t.substr(t.find("\r\n\r\n") + 4), "https /t" + n);
        ASSERT_TRUE(testsupport::eventually([&] { return server.getConnectionCount() == 0; }));
    }
}

TEST_F(TlsFixture, APkcs12KeystoreOpensWithItsPasswordOnly) {
    const std::string p12 =
        httpservertest::pkcs12Keystore(certificate.certificatePem, certificate.privateKeyPem, "store pass");
    const auto file = dir.write("keystore.p12", p12).string();
    // A wrong password and no password at all must both throw from the constructor, with the
    // file's path in the message. The same file then has to open and serve with the right one.
    for (const std::optional<std::string>& wrong : {std::optional<std::string>("wrong"), std::optional<std::string>()}) {
        try {
            SslListener listener(loopback(), 0, file, wrong);
            ADD_FAILURE() << "opened with " << wrong.value_or("<none>");
        } catch (const platform::IOException& e) {
            EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
        }
    }
    startServer(SslListener(loopback(), 0, file, std::string("store pass")));
    TlsClient client(tlsPort, certificate.certificatePem);
    client.send("GET /p12 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string answer = client.readAll();
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "https /p12");
}

TEST_F(TlsFixture, PlainAndSilentClientsOnTheTlsPortDoNotStopIt) {
    startServer(SslListener(loopback(), 0, keystore(""), std::nullopt));
    // One client holds a connection without a handshake; the handshake runs
    // on its own worker, so it blocks nobody.
    RawClient silent(tlsPort);
    {
        RawClient plain(tlsPort);
        plain.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        std::string answer = plain.readAll();
        // Plain HTTP is no valid handshake, so the server may just close or may send a TLS alert
        // first; the check only rules out an HTTP answer.
        EXPECT_EQ(answer.find("HTTP/1.1"), std::string::npos);
    }
    // The silent client is still connected here. If its pending handshake held up the others, this
    // constructor would throw once the 10 second socket time-out had passed.
    TlsClient client(tlsPort, certificate.certificatePem);
    client.send("GET /after HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string r = client.readResponse();
    EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), "https /after");
}

TEST_F(TlsFixture, KeystoresThatCannotServeFailWhenTheListenerIsMade) {
    // A valid pair of its own, so that its key can be read but does not match the fixture's
    // certificate.
    const auto other = testsupport::TestCertificate::selfSigned({"127.0.0.1"});
    struct Case {
        const char* name;
        std::string content;
        std::optional<std::string> password;
    };
    const std::string encrypted = httpservertest::encryptedKeyPem(certificate.privateKeyPem, "right");
    const Case cases[] = {
        {"wrong password", certificate.certificatePem + encrypted, std::string("wrong")},
        // Without a password the load fails; it never asks on the terminal.
        {"no password for an encrypted key", certificate.certificatePem + encrypted, std::nullopt},
        {"key of another certificate", certificate.certificatePem + other.privateKeyPem, std::nullopt},
        {"certificate without its key", certificate.certificatePem, std::nullopt},
        {"key without a certificate", certificate.privateKeyPem, std::nullopt},
        {"not PEM at all", "hello", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = dir.write("bad.pem", c.content).string();
        try {
            SslListener listener(loopback(), 0, file, c.password);
            ADD_FAILURE() << "accepted";
        } catch (const platform::IOException& e) {
            EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
        }
    }
    // A path with no file behind it fails with the same exception type; here the message is not
    // checked.
    EXPECT_THROW(SslListener(loopback(), 0, (dir / "missing.pem").string(), std::nullopt), platform::IOException);
    EXPECT_THROW(SslListener(loopback(), 0, "", std::nullopt), platform::IOException);
}

TEST_F(TlsFixture, LargeFilesAreReadAndWrittenInsideTheSession) {
    std::string file(300000, '\0');
    // The bytes run through all 256 values, since 11 is odd, so the file also holds zeros and line
    // ends. Every 4099 bytes add one more: index 1 is 11, and index 4099 is 34 (45089 + 1, modulo
    // 256).
    for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i * 11 + i / 4099);
    dir.write("site/file.bin", file);
    // Only the TLS listener is added, so it has index 0 below, unlike in the tests that use
    // startServer().
    server.addListener(SslListener(loopback(), 0, keystore(""), std::nullopt));
    auto root = std::make_shared<httpserver::HttpContext>("/");
    root->setResourceBase(platform::FileURLConnection::toUrlText(dir.path() / "site", true));
    root->addHandler(std::make_shared<httpserver::ResourceHandler>());
    server.addContext(root);
    server.start();
    TlsClient client(server.getListenerPort(0), certificate.certificatePem);
    client.send("GET /file.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string r = client.readResponse();
    // At 16384 bytes a record at most, 300000 bytes take at least 19 TLS records. The first blank
    // line found is the head's, whatever the file itself holds.
    EXPECT_TRUE(r.substr(r.find("\r\n\r\n") + 4) == file);
}
