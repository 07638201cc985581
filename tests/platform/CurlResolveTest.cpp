// Names pinned to addresses by the process's "http.resolve" setting reach
// local origins without touching /etc/hosts.

#include "platform/CurlHttpURLConnection.h"

#include "platform/InputStream.h"
#include "platform/SystemProperties.h"
#include "platform/URL.h"
#include "support/TestOrigin.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Fetches one URL and returns its status with the whole body. The loop ends on any count of zero
// or less, so both end of stream and an empty read stop it, and only the n bytes just read are
// appended.
std::pair<int32_t, std::string> get(const std::string& url) {
    auto c = std::dynamic_pointer_cast<platform::HttpURLConnection>(platform::URL(url).openConnection());
    c->connect();
    const int32_t code = c->getResponseCode();
    std::string body;
    auto in = c->getInputStream();
    uint8_t buf[4096];
    for (int32_t n; (n = in->read(buf, 0, sizeof buf)) > 0;) body.append(reinterpret_cast<char*>(buf), n);
    in->close();
    c->disconnect();
    return {code, body};
}

}  // namespace

TEST(CurlResolve, PinnedNamesReachTheirOwnOriginsAndTheHostHeaderKeepsTheName) {
    testsupport::TestOrigin first;
    testsupport::TestOrigin::Options second2;
    // The origins use different loopback addresses, so each pinned entry has to carry its own
    // address through.
    second2.address = "127.0.0.2";
    testsupport::TestOrigin second(second2);
    first.putContent("/f", "first");
    second.putContent("/f", "second");
    // This name and port pair serves as URL authority, start of the property entry and expected
    // Host value. With port 8080 the entry would read first.test:8080:127.0.0.1.
    const std::string a = "first.test:" + std::to_string(first.port());
    const std::string b = "second.test:" + std::to_string(second.port());
    // Both separators, and a blank at the end.
    platform::ScopedSystemProperty resolve(platform::CurlHttpURLConnection::RESOLVE_PROPERTY,
                                           a + ":127.0.0.1; " + b + ":127.0.0.2 ");
    EXPECT_EQ(get("http://" + a + "/f"), (std::pair<int32_t, std::string>{200, "first"}));
    EXPECT_EQ(get("http://" + b + "/f"), (std::pair<int32_t, std::string>{200, "second"}));
    // Stops the test here if either origin saw no request, since both results are dereferenced
    // below.
    ASSERT_TRUE(first.lastRequest() && second.lastRequest());
    EXPECT_EQ(first.lastRequest()->header("Host").value_or(""), a);
    EXPECT_EQ(second.lastRequest()->header("Host").value_or(""), b);
}
