#include "tandrix/TandrixLoader.h"

#include "../httpserver/TlsClient.h"
#include "httpserver/HttpServer.h"
#include "platform/Runtime.h"
#include "support/ChildProcess.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/TestOrigin.h"

#include <gtest/gtest.h>
#include <log4cxx/level.h>

using tandrix::TandrixLoader;

namespace {

// A reverse-mode configuration whose TLS listener takes any free port.
std::string writeReverseConfig(const testsupport::TempDir& dir, const std::string& keystore,
                               const std::string& password) {
    // Returns the path of the written file, ready to be the value of -r.
    return dir.write("reverse.properties",
                     "belmoor.httpcache.reverse.https.usingHttps=TRUE\n"
                     "belmoor.httpcache.reverse.https.listenPort=0\n"
                     "belmoor.httpcache.reverse.https.keystoreFile=" + keystore + "\n" +
                         "belmoor.httpcache.reverse.https.keystorePassword=" + password + "\n")
        .string();
}

}  // namespace

TEST(TandrixLoaderTls, ReverseModeOpensTheTlsListenerFromItsKeystoreBehindTheGate) {
    testsupport::TempDir dir("loader-tls");
    // Being self-signed, the certificate is its own issuer, so the client below can be given the
    // same PEM to verify the server with.
    const auto certificate = testsupport::TestCertificate::selfSigned({"127.0.0.1"});
    // The certificate is stored in clear and only the key is encrypted, so the password in the
    // configuration has to be the one used here.
    const auto keystore =
        dir.write("keystore.pem", certificate.certificatePem +
                                      httpservertest::encryptedKeyPem(certificate.privateKeyPem, "changeit"))
            .string();
    TandrixLoader loader;
    loader.parseCommandLine({"-p", "0", "-r", writeReverseConfig(dir, keystore, "changeit")});
    auto server = loader.createHttpServer(nullptr);
    // Index 0 is the plain listener and index 1 the TLS one.
    ASSERT_EQ(server->getListenerCount(), 2u);
    EXPECT_EQ(server->getListenerScheme(1), "https");
    EXPECT_EQ(server->getListenerAddress(1).to_string(), "0.0.0.0");
    server->start();
    {
        // Past the access gate (a loopback client) to the end of the chain.
        httpservertest::TlsClient client(server->getListenerPort(1), certificate.certificatePem);
        client.send("GET /nothing-here HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
        // A 404 can only come from beyond the gate, which would have answered 403.
        EXPECT_EQ(client.readAll().substr(0, 12), "HTTP/1.1 404");
    }
    // The block above has closed the client, so no connection of this test is open when the server
    // stops.
    server->stop();
}

TEST(TandrixLoaderTls, AKeystoreThatCannotServeLeavesThePlainListenerAlone) {
    testsupport::TempDir dir("loader-tls");
    const auto certificate = testsupport::TestCertificate::selfSigned({"127.0.0.1"});
    const auto keystore =
        dir.write("keystore.pem", certificate.certificatePem +
                                      httpservertest::encryptedKeyPem(certificate.privateKeyPem, "changeit"))
            .string();
    testsupport::LogCapture log("com.ravazivadazizod.httpcache.HttpCacheLoader", log4cxx::Level::ERROR_INT);
    TandrixLoader loader;
    // Not a word that OpenSSL's own reasons use ("wrong tag" is one of
    // them), so that finding it in the line means the password leaked.
    const std::string password = "Pw-7qXz-kV3";
    loader.parseCommandLine({"-p", "0", "-r", writeReverseConfig(dir, keystore, password)});
    auto server = loader.createHttpServer(nullptr);
    EXPECT_EQ(server->getListenerCount(), 1u);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("Unable to create the TLS listener on port 0"), std::string::npos) << log.lines()[0];
    // The password is never written out.
    EXPECT_EQ(log.lines()[0].find(password), std::string::npos) << log.lines()[0];
}

TEST(TandrixLoaderTls, CreatingTheListenerNamesItsPortOnTheStandardOutput) {
    testsupport::TempDir dir("loader-tls");
    const auto certificate = testsupport::TestCertificate::selfSigned({"127.0.0.1"});
    // The key is in clear here, which is why no keystore password is set on the parameters.
    const auto keystore = dir.write("keystore.pem", certificate.certificatePem + certificate.privateKeyPem).string();
    // The port is announced on the standard output of the process, so a child runs the call and
    // the test reads what it printed. "made" after the announcement shows that a listener really
    // came back.
    auto r = testsupport::ChildProcess::run([&] {
        httpcache::HttpCacheParameters params;
        params.setSslPort(0);
        params.setKeystoreFile(keystore);
        auto listener = httpcache::HttpCacheLoader::createSSLListener(params);
        std::fputs(listener ? "made\n" : "none\n", stdout);
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Creating listener on port : 0\nmade\n");
}
