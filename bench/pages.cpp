// The services that web pages drive, through the engine's proxy port (the
// loader's main server, started as far as the base start), beside nginx in
// the same run (the peer configuration in shared/bench-peers, its origin
// server, which is also the engine's origin):
//  - video seek: with the file cached, "/flvseekms=15000/" + URL on the
//    services host against nginx answering "Range: bytes=800000-" for the
//    same file; the same client (curl, one connection) for both: MB/s and
//    the first byte, medians of alternating rounds;
//  - bit-rate selection and the prefetch script (of the cached file): wrk
//    -t4 -c32 on keep-alive connections through the proxy port against
//    nginx serving a static answer of the same size: requests/s.
// Prints the figures and engine / nginx.
//
//   bench_pages [--seconds S] [--rounds N] [--seek-rounds N] [--mib M]
//
// The seek takes --seek-rounds rounds (default 15; a round is a fraction of
// a second), the side that goes first changing from round to round, so that
// a slow moment of the shared machine falls on both sides alike; the wrk
// figures take --rounds rounds (default 5).
//
// nginx, wrk and curl come from scripts/setup --bench-tools; without them
// nothing is measured. The peer configuration is read from
// $TANDRIX_BENCH_PEERS (default /work/shared/bench-peers); its ports are
// moved to free ones.

#include "BenchCommand.h"
#include "BenchEnvironment.h"
#include "PeerProcess.h"

#include "httpserver/HttpServer.h"
#include "platform/FileURLConnection.h"
#include "platform/Logging.h"
#include "platform/Runtime.h"
#include "platform/SystemProperties.h"
#include "support/FlvFiles.h"
#include "support/FreePort.h"
#include "tandrix/TandrixLoader.h"
#include "tandrix/util/TandrixUtil.h"

#include <log4cxx/level.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using bench::have;
using bench::PeerProcess;
using bench::run;
using testsupport::freePort;

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Transfer {
    double mbPerSecond = 0;
    double firstByteMillis = 0;
    double bytes = 0;
};

// One GET with curl, the body thrown away; proxy empty for none.
Transfer curl(const std::string& url, const std::string& proxy, const std::string& header = "") {
    std::vector<std::string> args{"curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{size_download} %{time_starttransfer} %{time_total}"};
    if (!proxy.empty()) args.insert(args.end(), {"-x", proxy});
    if (!header.empty()) args.insert(args.end(), {"-H", header});
    args.push_back(url);
    std::string out;
    Transfer t;
    if (run(args, &out) != 0) return t;
    int code = 0;
    double size = 0, first = 0, total = 0;
    if (std::sscanf(out.c_str(), "%d %lf %lf %lf", &code, &size, &first, &total) != 4 || code / 100 != 2) {
        std::fprintf(stderr, "curl %s: %s\n", url.c_str(), out.c_str());
        return t;
    }
    t.bytes = size;
    t.firstByteMillis = first * 1000;
    t.mbPerSecond = total > 0 ? size / total / 1e6 : 0;
    return t;
}

// wrk -t4 -c32; target is the request line's URI when given (absolute
// form, as a browser sends to its proxy). 0 when it did not run or an
// answer was not 2xx.
double wrk(const std::string& url, const std::string& target, const std::string& script, double seconds) {
    std::vector<std::string> args{"env", "TARGET=" + target, "wrk", "-t4", "-c32",
                                  "-d" + std::to_string(static_cast<int>(seconds + 0.5)) + "s"};
    if (!target.empty()) args.insert(args.end(), {"-s", script});
    args.push_back(url);
    std::string out;
    if (run(args, &out) != 0) return 0;
    if (out.find("Non-2xx") != std::string::npos || out.find("Socket errors") != std::string::npos) {
        std::fprintf(stderr, "errors from %s %s:\n%s\n", url.c_str(), target.c_str(), out.c_str());
        if (out.find("Non-2xx") != std::string::npos) return 0;
    }
    std::smatch m;
    if (std::regex_search(out, m, std::regex("Requests/sec:\\s*([0-9.]+)"))) return std::atof(m[1].str().c_str());
    return 0;
}

class Nginx {
public:
    Nginx(const std::filesystem::path& dir, const std::string& peers) : dir_(dir) {
        std::ifstream in(peers + "/nginx.conf");
        if (!in) return;
        std::stringstream text;
        text << in.rdbuf();
        std::string conf = std::regex_replace(text.str(), std::regex("\\$ANCHORS"), dir.string());
        // The video says how long it stays fresh, as a cachable video on the
        // web does: nginx answers the seek's peer from its own disk without
        // asking anyone, and the engine keeps its cached copy by the
        // origin's word. Without it every seek's cache connection is a
        // revalidation with the origin.
        conf = std::regex_replace(conf, std::regex("(listen 127\\.0\\.0\\.1:18080; root [^;]+;)"),
                                  "$1 location /cached/ { expires 1h; }");
        for (int port = 18080; port <= 18099; ++port) {
            const int moved = freePort();
            if (port == 18080) originPort_ = moved;
            conf = std::regex_replace(conf, std::regex(":" + std::to_string(port) + "\\b"), ":" + std::to_string(moved));
        }
        for (const char* sub : {"logs", "tmp", "www", "cache", "cache2"}) std::filesystem::create_directories(dir / sub);
        std::ofstream(dir / "nginx.conf") << conf;
        process_ = PeerProcess::start(
            {"nginx", "-c", (dir / "nginx.conf").string(), "-p", dir.string() + "/", "-g", "daemon off;"},
            (dir / "logs" / "stderr.log").string());
        started_ = process_->waitForPort(originPort_);
    }
    bool started() const { return started_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(originPort_) + path; }
    void put(const std::string& path, const std::string& bytes) const {
        const auto file = dir_ / "www" / path.substr(1);
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << bytes;
    }

private:
    std::filesystem::path dir_;
    int originPort_ = 0;
    std::unique_ptr<PeerProcess> process_;
    bool started_ = false;
};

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

void row(const char* name, double engine, double nginx, const char* unit) {
    std::printf("  %-34s %12.2f %12.2f %8.2fx  %s\n", name, engine, nginx, nginx > 0 ? engine / nginx : 0.0, unit);
}

}  // namespace

int main(int argc, char** argv) {
    bench::BenchEnvironment::isolate();
    double seconds = 5;
    int rounds = 5;
    int seekRounds = 15;
    int mib = 128;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--seconds") seconds = std::atof(argv[i + 1]);
        else if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--seek-rounds") seekRounds = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--mib") mib = std::max(2, std::atoi(argv[i + 1]));
    }
    platform::Logging::configureConsole(log4cxx::Level::getWarn());
    if (!have("nginx") || !have("wrk") || !have("curl")) {
        std::printf("nginx, wrk or curl is not installed (scripts/setup --bench-tools): nothing measured\n");
        return 0;
    }
    const char* peersEnv = std::getenv("TANDRIX_BENCH_PEERS");
    const std::string peers = peersEnv ? peersEnv : "/work/shared/bench-peers";
    char pattern[] = "/tmp/bench-pages-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(pattern);
    // nginx's workers run as another user.
    const auto open = std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                      std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                      std::filesystem::perms::others_exec;
    std::filesystem::permissions(dir, open);
    const std::filesystem::path peerDir = dir / "nginx";
    std::filesystem::create_directories(peerDir);
    std::filesystem::permissions(peerDir, open);
    {
        Nginx nginx(peerDir, peers);
        if (!nginx.started()) {
            std::printf("nginx did not start with %s/nginx.conf: nothing measured\n", peers.c_str());
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
            return 0;
        }
        // The video: header and metadata of 1200 bytes, 15000 ms at byte
        // 800000, then the rest of the file.
        testsupport::FlvFile flv;
        flv.meta(std::string(1200 - 9 - 15, 'm')).fillTo(static_cast<size_t>(mib) << 20);
        const std::string video = flv.bytes();
        nginx.put("/cached/v.flv", video);
        nginx.put("/cached/v.flm", testsupport::flmIndex(20000, 1200, {{1200, 0}, {400000, 7500}, {800000, 15000}},
                                                         video.size()));
        nginx.put("/policy/gateway.xml", "<gatewayPolicy/>");
        nginx.put("/policy/mirror.xml", "<domainPolicy/>");
        nginx.put("/policy/strategy.xml", "<acceleratorPolicy/>");

        // The engine: its own home and static directory; the request rules
        // hand the cache every URL with "/cached/" in it.
        const std::filesystem::path home = dir / "home";
        const std::filesystem::path staticDir = home / "static";
        std::filesystem::create_directories(staticDir);
        auto write = [&](const char* name, const std::string& text) {
            std::ofstream(staticDir / name, std::ios::binary) << text;
        };
        write("tandrix.properties", "tandrix.supplementalMirrorConfiguration=" + nginx.url("/policy/mirror.xml") +
                                        "\ntandrix.gatewayConfiguration=" + nginx.url("/policy/gateway.xml") +
                                        "\ntandrix.strategyConfiguration=" + nginx.url("/policy/strategy.xml") + "\n");
        write("gateway.properties", "");
        write("proxy.properties", "handle.url.white.1=/cached/\n");
        write("proxy.pac", "function FindProxyForURL(u, h) { return \"DIRECT\"; }\n");
        write("crossdomain.xml", "<cross-domain-policy/>\n");
        platform::SystemProperties::setProperty("user.home", home.string());
        platform::SystemProperties::setProperty(tandrix::TandrixLoader::STATIC_URL_PROPERTY,
                                                platform::FileURLConnection::toUrlText(staticDir, true));
        tandrix::TandrixLoader loader;
        loader.HttpCacheLoader::start({"-p", std::to_string(freePort()), "-X", "pageApi.privateTargets=true"}, false);
        const std::string proxy = "127.0.0.1:" + std::to_string(loader.getServer()->getListenerPort(0));
        const std::string domain = tandrix::util::TandrixUtil::getDomain();

        // Warm: the whole file through the cache, then one seek (its index).
        const std::string file = nginx.url("/cached/v.flv");
        const std::string seek = "http://services." + domain + "/flvseekms=15000/" + file;
        Transfer whole = curl(file, proxy);
        Transfer warm = curl(seek, proxy);
        if (whole.bytes != static_cast<double>(video.size()) || warm.bytes != 1200.0 + video.size() - 800000) {
            std::printf("the engine did not serve the video (%.0f and %.0f bytes): nothing measured\n", whole.bytes,
                        warm.bytes);
        } else {
            std::vector<double> eRate, eFirst, nRate, nFirst;
            for (int r = 0; r < seekRounds; ++r) {
                Transfer e, n;
                if (r % 2 == 0) {
                    e = curl(seek, proxy);
                    n = curl(file, "", "Range: bytes=800000-");
                } else {
                    n = curl(file, "", "Range: bytes=800000-");
                    e = curl(seek, proxy);
                }
                eRate.push_back(e.mbPerSecond);
                eFirst.push_back(e.firstByteMillis);
                nRate.push_back(n.mbPerSecond);
                nFirst.push_back(n.firstByteMillis);
            }

            // Answers of the same size from nginx's origin.
            const std::string a = "http://a.example/A", b = "http://a.example/B";
            const std::string select = "http://services." + domain + "/bitrateselect?bitrate0=300&url0=" +
                                       encoded(a) + "&bitrate1=700&url1=" + encoded(b) + "&redirect=false";
            const std::string prefetch = "http://proxyapi." + domain + "/api/js/prefetch.js?uri=" + encoded(file);
            nginx.put("/static/select.txt", "target=" + a + "\r\n");
            nginx.put("/static/prefetch.js", "success=true\r\n");
            const std::string script = peers + "/abs.lua";
            const std::string engineUrl = "http://" + proxy + "/";
            std::vector<double> eSelect, nSelect, ePrefetch, nPrefetch;
            for (int r = 0; r < rounds; ++r) {
                eSelect.push_back(wrk(engineUrl, select, script, seconds));
                nSelect.push_back(wrk(nginx.url("/static/select.txt"), "", script, seconds));
                ePrefetch.push_back(wrk(engineUrl, prefetch, script, seconds));
                nPrefetch.push_back(wrk(nginx.url("/static/prefetch.js"), "", script, seconds));
            }

            std::printf("page services beside nginx, medians of %d seek rounds and %d wrk rounds (video %d MiB, wrk %.0f s)\n",
                        seekRounds, rounds, mib, seconds);
            std::printf("  %-34s %12s %12s %9s\n", "", "engine", "nginx", "ratio");
            row("flvseekms=15000 / Range 800000-", median(eRate), median(nRate), "MB/s (goal >= 0.8x)");
            row("  first byte", median(eFirst), median(nFirst), "ms (goal <= 3x)");
            row("bitrateselect", median(eSelect), median(nSelect), "requests/s (goal >= 0.8x)");
            row("prefetch.js of the cached file", median(ePrefetch), median(nPrefetch), "requests/s (goal >= 0.8x)");
        }
        loader.getServer()->stop();
        platform::Runtime::removeShutdownHook(httpcache::HttpCacheLoader::SHUTDOWN_HOOK_NAME);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    // _exit skips the scratch home's own removal.
    if (!bench::BenchEnvironment::isolate().empty()) std::filesystem::remove_all(bench::BenchEnvironment::isolate(), ec);
    // The engine's downloads and timers are not taken down one by one.
    std::fflush(stdout);
    ::_exit(0);
}
