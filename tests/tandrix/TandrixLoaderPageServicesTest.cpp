// The page services through the started engine, as a browser reaches them
// through the proxy port: the proxy API, the multi-source links and the
// services host (cross-domain policy, video seek, bit-rate selection), with
// loopback origins allowed as targets.

#include "tandrix/TandrixLoader.h"

#include "../httpserver/RawClient.h"
#include "EngineProgram.h"
#include "httpserver/HttpContext.h"
#include "httpserver/HttpServer.h"
#include "platform/FileURLConnection.h"
#include "platform/InputStream.h"
#include "platform/Runtime.h"
#include "platform/SystemProperties.h"
#include "platform/URL.h"
#include "platform/URLConnection.h"
#include "support/Eventually.h"
#include "support/FlvFiles.h"
#include "support/FreePort.h"
#include "support/TempDir.h"
#include "support/TestOrigin.h"
#include "tandrix/ConfigLoader.h"
#include "tandrix/LazyConfigLoader.h"
#include "tandrix/TandrixProxyApiHandler.h"
#include "tandrix/util/TandrixUtil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using tandrix::TandrixLoader;

namespace {

using testsupport::freePort;

using enginetest::readResource;

std::string encoded(const std::string& url) {
    std::string out;
    for (unsigned char c : url) {
        if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
            out += static_cast<char>(c);
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

// Bytes that do not repeat with a short period.
std::string content(size_t size) {
    std::string data(size, '\0');
    uint32_t x = 2463534242u;
    for (char& c : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return data;
}

// Content that a later request may take from the cache.
testsupport::OriginResource cacheable(const std::string& data) {
    auto resource = testsupport::OriginResource::of(data);
    resource.lastModified = "Mon, 07 Dec 2026 10:00:00 GMT";
    resource.etag = "\"v1\"";
    resource.headers.push_back({"Cache-Control", "max-age=3600"});
    return resource;
}

struct Answer {
    int status = -1;
    std::string reason;
    std::string head;
    std::string body;

    std::optional<std::string> header(const std::string& name) const {
        std::smatch m;
        if (!std::regex_search(head, m, std::regex("(^|\r\n)" + name + ": *([^\r\n]*)", std::regex::icase)))
            return std::nullopt;
        return m[2].str();
    }
};

// A loader started as far as its main server, over a static directory of
// its own: the built-in script and policy, request rules that hand the
// cache every URL with "/cached/" in it, and policy documents at a loopback
// origin.
class PageServicesThroughTheEngine : public ::testing::Test {
protected:
    void SetUp() override {
        policies.putContent("/gateway.xml", "<gatewayPolicy/>", "text/xml");
        policies.putContent("/mirror.xml", "<domainPolicy/>", "text/xml");
        policies.putContent("/strategy.xml", "<acceleratorPolicy/>", "text/xml");
        const std::string base = policies.url("");
        home.write("static/tandrix.properties", "tandrix.supplementalMirrorConfiguration=" + base + "mirror.xml\n" +
                                                    "tandrix.gatewayConfiguration=" + base + "gateway.xml\n" +
                                                    "tandrix.strategyConfiguration=" + base + "strategy.xml\n");
        home.write("static/gateway.properties", "");
        home.write("static/proxy.properties", "handle.url.white.1=/cached/\n");
        home.write("static/proxy.pac", readResource("resource:/static/proxy.pac"));
        home.write("static/crossdomain.xml", readResource("resource:/static/crossdomain.xml"));
        staticUrl.emplace(TandrixLoader::STATIC_URL_PROPERTY,
                          platform::FileURLConnection::toUrlText(home.path() / "static", true));
        userHome.emplace("user.home", home.path().string());
        loader = std::make_unique<TandrixLoader>();
        loader->HttpCacheLoader::start({"-p", std::to_string(freePort()), "-X", "pageApi.privateTargets=true"}, false);
        port = loader->getServer()->getListenerPort(0);
        // Downloads choose their sources by the policies: all loaded first.
        ASSERT_TRUE(testsupport::eventually([&] {
            return loader->getGatewayPolicyLoader()->getConfig() && loader->getMirrorPolicyLoader()->getConfig() &&
                   loader->getStrategyPolicyLoader()->getConfig();
        }));
        domain = tandrix::util::TandrixUtil::getDomain();
    }
    void TearDown() override {
        loader->getServer()->stop();
        platform::Runtime::removeShutdownHook(httpcache::HttpCacheLoader::SHUTDOWN_HOOK_NAME);
    }

    // One request through the proxy port; extra holds further header
    // lines, each ending in CR LF.
    Answer ask(const std::string& method, const std::string& uri, const std::string& extra = "") const {
        httpservertest::RawClient client(port);
        client.send(method + " " + uri + " HTTP/1.0\r\nConnection: close\r\n" + extra + "\r\n");
        const std::string raw = client.readAll(30000);
        Answer a;
        const size_t end = raw.find("\r\n\r\n");
        if (end == std::string::npos || raw.size() < 12) return a;
        a.status = std::stoi(raw.substr(9, 3));
        const size_t lineEnd = raw.find("\r\n");
        a.reason = lineEnd > 13 ? raw.substr(13, lineEnd - 13) : "";
        a.head = raw.substr(lineEnd + 2, end - lineEnd - 2);
        a.body = raw.substr(end + 4);
        return a;
    }
    std::string api(const std::string& pathAndQuery) const { return "http://proxyapi." + domain + pathAndQuery; }
    std::string services(const std::string& pathAndQuery) const {
        return "http://services." + domain + pathAndQuery;
    }

    testsupport::TempDir home;
    testsupport::TestOrigin policies;
    testsupport::TestOrigin origin;
    std::optional<platform::ScopedSystemProperty> staticUrl;
    std::optional<platform::ScopedSystemProperty> userHome;
    platform::ScopedSystemProperty privateTargets{"tandrix.pageApi.privateTargets", std::nullopt};
    std::unique_ptr<TandrixLoader> loader;
    int port = 0;
    std::string domain;
};

}  // namespace

TEST_F(PageServicesThroughTheEngine, TheProxyApi) {
    EXPECT_EQ(ask("GET", api("/api/js/prefetch.js")).body, "success=false\r\n");
    Answer missing = ask("GET", api("/api/status"));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.reason, "api funciton not found");

    // A prefetch of a URL the rules hand to the cache: the cache's download
    // fetches the file (over one connection or in ranges over several, as
    // the scheduler decides) and reads it to the end.
    const std::string data = content(3 * 1024 * 1024);
    origin.putContent("/cached/clip.bin", data);
    EXPECT_EQ(ask("GET", api("/api/js/prefetch.js?uri=" + encoded(origin.url("/cached/clip.bin")))).body,
              "success=true\r\n");
    auto pageApi = loader->getServer()->getContext("/")->getHandler<tandrix::TandrixProxyApiHandler>();
    ASSERT_TRUE(pageApi);
    EXPECT_TRUE(testsupport::eventually([&] { return pageApi->getPrefetchReaderCount() == 0; }, std::chrono::seconds(30)));
    bool fetched = false;
    for (const auto& r : origin.requests())
        if (r.path == "/cached/clip.bin" && r.method == "GET") fetched = true;
    EXPECT_TRUE(fetched);

    // A rate measurement of a 2 MiB file straight from the origin, which
    // answers at loopback speed.
    origin.putContent("/direct/two.bin", content(2 * 1024 * 1024));
    Answer rate = ask("GET", api("/api/js/ratemeasure.js?uri=" + encoded(origin.url("/direct/two.bin"))));
    EXPECT_EQ(rate.status, 200);
    EXPECT_TRUE(std::regex_match(rate.body, std::regex("success=true;\n\nrate=[0-9]+\\.[0-9]+(E-?[0-9]+)?\r\n")))
        << rate.body;
}

TEST_F(PageServicesThroughTheEngine, APrefetchedFileIsWholeInTheCacheOnceItsDownloadEnds) {
    // About 3 s at the origin's rate: longer than the cache keeps a download
    // whose readers have all left.
    const std::string data = content(6 * 1024 * 1024);
    origin.put("/cached/long.bin", cacheable(data));
    origin.setServerRate(2 * 1024 * 1024);
    const std::string target = origin.url("/cached/long.bin");
    ASSERT_EQ(ask("GET", api("/api/js/prefetch.js?uri=" + encoded(target))).body, "success=true\r\n");
    // The prefetch has nothing left to read.
    auto pageApi = loader->getServer()->getContext("/")->getHandler<tandrix::TandrixProxyApiHandler>();
    ASSERT_TRUE(pageApi);
    ASSERT_TRUE(testsupport::eventually([&] { return pageApi->getPrefetchReaderCount() == 0; },
                                        std::chrono::seconds(60)));
    origin.setServerRate(0);
    origin.clearLog();
    Answer again = ask("GET", target);
    EXPECT_EQ(again.status, 200);
    EXPECT_TRUE(again.body == data) << again.body.size() << " bytes";
    for (const auto& r : origin.requests()) EXPECT_FALSE(r.header("Range")) << *r.header("Range");
}

TEST_F(PageServicesThroughTheEngine, MultiSourceLinks) {
    const std::string authority = "origin.test:" + std::to_string(origin.port());
    Answer link = ask("GET", "http://" + domain + "/vrell/http://" + authority + "/f.txt");
    EXPECT_EQ(link.status, 302);
    EXPECT_EQ(link.header("Location"), "http://vrell." + authority + "/f.txt");
    Answer post = ask("POST", "http://" + domain + "/vrell/http://" + authority + "/f.txt", "Content-Length: 0\r\n");
    EXPECT_EQ(post.status, 302);
    EXPECT_EQ(post.header("Location"), "http://" + authority + "/f.txt");
    Answer bare = ask("GET", "http://" + domain + "/vrell/");
    EXPECT_EQ(bare.status, 400);
    EXPECT_EQ(bare.reason, "Missing authority URI");
}

TEST_F(PageServicesThroughTheEngine, TheServicesHost) {
    Answer policy = ask("GET", services("/crossdomain.xml"));
    EXPECT_EQ(policy.status, 200);
    EXPECT_FALSE(policy.header("Content-Type")) << policy.head;
    EXPECT_EQ(policy.body, readResource("resource:/static/crossdomain.xml"));
    Answer slash = ask("GET", services("/crossdomain.xml/"));
    EXPECT_EQ(slash.status, 404);
    EXPECT_EQ(slash.reason, "Service not found");

    // A file of 1000000 bytes whose header and metadata take 1200 bytes;
    // its index puts 15000 ms at byte 800000.
    testsupport::FlvFile flv;
    flv.meta(std::string(1200 - 9 - 15, 'm')).fillTo(1000000);
    const std::string file = flv.bytes();
    origin.putContent("/cached/v.flv", file, "video/x-flv");
    origin.putContent("/cached/v.flm",
                      testsupport::flmIndex(20000, 1200, {{1200, 0}, {400000, 7500}, {800000, 15000}}, file.size()));
    Answer seek = ask("GET", services("/flvseekms=15000/" + origin.url("/cached/v.flv")));
    EXPECT_EQ(seek.status, 200);
    EXPECT_EQ(seek.header("Content-Length"), "201200");
    EXPECT_TRUE(seek.body == file.substr(0, 1200) + file.substr(800000)) << seek.body.size() << " bytes";
    // The cache was asked for the file from the seek point on: its first
    // request to the origin starts there.
    bool fromTheSeekPoint = false;
    for (const auto& r : origin.requests())
        if (r.path == "/cached/v.flv" && r.header("Range") && r.header("Range")->rfind("bytes=800000-", 0) == 0)
            fromTheSeekPoint = true;
    EXPECT_TRUE(fromTheSeekPoint);

    Answer canSeek = ask("GET", services("/flvcanseek/" + origin.url("/cached/v.flv")));
    EXPECT_EQ(canSeek.body, "canSeek=true\r\n");
    EXPECT_EQ(canSeek.header("Content-Length"), "14");
    EXPECT_EQ(ask("GET", services("/flvseekpct=100.5/" + origin.url("/cached/v.flv"))).status, 400);

    const std::string pairs = "bitrate0=300&url0=" + encoded("http://a.example/A") + "&bitrate1=700&url1=" +
                              encoded("http://a.example/B") + "&redirect=false";
    EXPECT_EQ(ask("GET", services("/bitrateselect?" + pairs)).body, "target=http://a.example/A\r\n");
    EXPECT_EQ(ask("GET", services("/bitrateselect?" + pairs + "&initialBitrate=1200")).body,
              "target=http://a.example/B\r\n");
}
