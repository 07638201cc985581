/*
 * Checks who is accepted over HTTPS once the set-up has run: an origin with an unknown self-signed
 * certificate is refused, then the certificates of two origins go into one CA file, after which
 * the first is accepted and the second, certified for another name, is still refused. The CA file
 * is named through a system property that is set only for the rest of the test, so the order of
 * the requests matters.
 */
#include "kelvra/https/KelvraHttps.h"

#include "platform/CurlHttpURLConnection.h"
#include "platform/Exception.h"
#include "platform/SystemProperties.h"
#include "support/TempDir.h"
#include "support/TestOrigin.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

using platform::HttpURLConnection;

TEST(KelvraHttpsTest, AfterSetUpOnlyTrustedNamedServersAreAccepted) {
    testing::internal::CaptureStderr();
    kelvra::https::KelvraHttps first;
    kelvra::https::KelvraHttps second;  // the set-up runs once
    std::string err = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (size_t p = 0; (p = err.find("Time to init SSL: ", p)) != std::string::npos; ++p) ++lines;
    EXPECT_LE(lines, 1u);  // none when an earlier test of this process ran it
    ASSERT_FALSE(platform::CurlHttpURLConnection::getHttpsUnavailableReason()) << err;

    testsupport::TempDir dir;
    testsupport::TestOrigin::Options good;
    good.tls = true;
    testsupport::TestOrigin origin(good);
    origin.putContent("/r", "range bytes");
    testsupport::TestOrigin::Options wrongName = good;
    wrongName.certificateNames = {"elsewhere.example"};
    testsupport::TestOrigin other(wrongName);
    other.putContent("/r", "range bytes");

    auto get = [](const std::string& url) {
        auto c = std::dynamic_pointer_cast<HttpURLConnection>(platform::URL(url).openConnection());
        // Asking for a part makes the good answer 206, which shows that the request header got
        // through as well.
        c->setRequestProperty("Range", "bytes=0-4");
        return c->getResponseCode();
    };
    EXPECT_THROW(get(origin.url("/r")), platform::SSLException);  // self-signed, not trusted
    origin.writeCertificate(dir / "a.pem");
    std::ifstream a(dir / "a.pem");
    std::string both((std::istreambuf_iterator<char>(a)), std::istreambuf_iterator<char>());
    // With both certificates in the file, the name is the only ground left for refusing the second
    // origin.
    both += other.certificatePem();
    dir.write("both.pem", both);
    platform::ScopedSystemProperty trust(HttpURLConnection::HTTPS_CA_FILE_PROPERTY, (dir / "both.pem").string());
    EXPECT_EQ(get(origin.url("/r")), 206);
    EXPECT_THROW(get(other.url("/r")), platform::SSLException);  // trusted, but not for this host
}
