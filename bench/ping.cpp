// The local API's ping script (GET /protected/api/js/ping.js) as the main
// server answers it (the "protected" context's access gate, then the API
// handler), beside nginx serving the same bytes from a file (the peer
// configuration in shared/bench-peers, its origin server), in the same run:
// wrk -t4 -c32 on keep-alive connections, in alternating rounds; medians of
// requests/s and of the 99th percentile latency, and the ratio engine / nginx.
//
//   bench_ping [--seconds S] [--rounds N]
//
// nginx and wrk come from scripts/setup --bench-tools; without them nothing
// is measured. The peer configuration is read from $TANDRIX_BENCH_PEERS
// (default /work/shared/bench-peers); its ports are moved to free ones.

#include "BenchCommand.h"
#include "PeerProcess.h"
#include "BenchEnvironment.h"

#include "httpcache/HttpCacheParameters.h"
#include "httpcache/ProtectedAccessHandler.h"
#include "httpserver/HttpContext.h"
#include "httpserver/HttpServer.h"
#include "httpserver/NotFoundHandler.h"
#include "platform/Logging.h"
#include "support/FreePort.h"
#include "tandrix/TandrixApiHandler.h"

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

// One wrk run's result, in requests/s and milliseconds. The zero defaults double as the failure
// value, so a caller sees a failed run as 0 req/s.
struct Figures {
    double requestsPerSecond = 0;
    double p99Millis = 0;
};

// Brings wrk's latency figure to milliseconds, since wrk picks the unit by size: 850us becomes
// 0.85, 1.2s becomes 1200, and ms passes through unchanged.
double millis(const std::string& value, const std::string& unit) {
    double v = std::atof(value.c_str());
    if (unit == "us") return v / 1000;
    if (unit == "s") return v * 1000;
    return v;
}

// wrk -t4 -c32 with its latency distribution; zeros when it did not run or
// an answer was not 2xx.
Figures wrk(const std::string& url, double seconds) {
    std::string out;
    Figures f;
    // wrk is given whole seconds here, so the duration is rounded to the nearest: 2.5 runs as 3s.
    if (run({"wrk", "-t4", "-c32", "--latency", "-d" + std::to_string(static_cast<int>(seconds + 0.5)) + "s", url},
            &out) != 0)
        return f;
    // wrk exits with 0 even when the server answered with errors, and prints this line only if
    // some did. The exit code alone would let fast error pages count as throughput.
    if (out.find("Non-2xx") != std::string::npos) {
        std::fprintf(stderr, "errors from %s:\n%s\n", url.c_str(), out.c_str());
        return f;
    }
    std::smatch m;
    if (std::regex_search(out, m, std::regex("Requests/sec:\\s*([0-9.]+)"))) f.requestsPerSecond = std::atof(m[1].str().c_str());
    if (std::regex_search(out, m, std::regex("99%\\s+([0-9.]+)(us|ms|s)"))) f.p99Millis = millis(m[1].str(), m[2].str());
    return f;
}

// Takes a copy, so sorting leaves the caller's round order alone. An even count gives the upper of
// the two middle values. Rates of {100, 0, 90} sort to {0, 90, 100} and give 90, so one failed
// round out of three does not decide the result.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// An nginx instance living entirely under dir: the constructor rewrites the peer configuration,
// lays out the files, starts the process and waits for the origin port. Check started() before
// using url().
class Nginx {
public:
    Nginx(const std::filesystem::path& dir, const std::string& peers, const std::string& body) : dir_(dir) {
        std::ifstream in(peers + "/nginx.conf");
        // Without a readable configuration nothing is launched and started() stays false, which
        // main reports.
        if (!in) return;
        std::stringstream text;
        text << in.rdbuf();
        std::string conf = std::regex_replace(text.str(), std::regex("\\$ANCHORS"), dir.string());
        // Each fixed port is replaced wherever it appears after a colon, so a listen line and any
        // reference to that port move together. The word boundary keeps :18080 from matching the
        // start of a longer number. Only the port that replaces 18080, the origin server's, is
        // remembered.
        for (int port = 18080; port <= 18099; ++port) {
            const int moved = freePort();
            if (port == 18080) originPort_ = moved;
            conf = std::regex_replace(conf, std::regex(":" + std::to_string(port) + "\\b"), ":" + std::to_string(moved));
        }
        // These must exist before nginx starts; the www branch mirrors the path in url().
        for (const char* sub : {"logs", "tmp", "www/protected/api/js", "cache", "cache2"})
            std::filesystem::create_directories(dir / sub);
        // The temporary stream closes at the end of the statement, so the file is complete on disk
        // before nginx reads it. The same holds for the body below.
        std::ofstream(dir / "nginx.conf") << conf;
        std::ofstream(dir / "www" / "protected" / "api" / "js" / "ping.js", std::ios::binary) << body;
        // With "daemon off;" nginx stays in the foreground, so the process started here remains
        // the master instead of a parent that exits at once.
        process_ = PeerProcess::start(
            {"nginx", "-c", (dir / "nginx.conf").string(), "-p", dir.string() + "/", "-g", "daemon off;"},
            (dir / "logs" / "stderr.log").string());
        started_ = process_->waitForPort(originPort_);
    }
    bool started() const { return started_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(originPort_) + "/protected/api/js/ping.js"; }

private:
    std::filesystem::path dir_;
    int originPort_ = 0;
    std::unique_ptr<PeerProcess> process_;
    bool started_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    bench::BenchEnvironment::isolate();
    double seconds = 5;
    int rounds = 3;
    // Options are read as name and value pairs. An unknown name is skipped with its value, and a
    // last name without a value is ignored. Rounds are held to at least 1, so the medians have
    // something to work on.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--seconds") seconds = std::atof(argv[i + 1]);
        else if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    }
    platform::Logging::configureConsole(log4cxx::Level::getWarn());
    if (!have("nginx") || !have("wrk")) {
        std::printf("nginx or wrk is not installed (scripts/setup --bench-tools): nothing measured\n");
        return 0;
    }
    httpcache::HttpCacheParameters params;
    params.setVersionString(std::string("Korvane 4.2.0"));
    auto api = std::make_shared<tandrix::TandrixApiHandler>(params);
    // What nginx will serve, written out by hand. It repeats the version string set above, so
    // change both together or the two servers no longer send the same bytes.
    const std::string body = "pong=true;\r\ntandrixVersion=\"Korvane 4.2.0\"\r\n";

    httpserver::HttpServer server;
    // Port 0 lets the system choose a free port; the real one is asked for after start().
    server.addListener(boost::asio::ip::make_address("127.0.0.1"), 0);
    auto context = std::make_shared<httpserver::HttpContext>("protected");
    // The order matters: the access gate comes ahead of the API handler, and the not-found handler
    // goes last as the fallback.
    context->addHandler(std::make_shared<httpcache::ProtectedAccessHandler>(true, "localhost"));
    context->addHandler(api);
    context->addHandler(std::make_shared<httpserver::NotFoundHandler>());
    server.addContext(context);
    server.start();
    const std::string engineUrl =
        "http://127.0.0.1:" + std::to_string(server.getListenerPort(0)) + "/protected/api/js/ping.js";

    const char* peersEnv = std::getenv("TANDRIX_BENCH_PEERS");
    const std::string peers = peersEnv ? peersEnv : "/work/shared/bench-peers";
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/bench-ping-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(pattern);
    // nginx's workers run as another user.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                          std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                          std::filesystem::perms::others_exec);
    {
        // The inner block destroys the Nginx object, and the process handle it owns, before its
        // directory is removed below.
        Nginx nginx(dir, peers, body);
        if (!nginx.started()) {
            std::printf("nginx did not start with %s/nginx.conf: nothing measured\n", peers.c_str());
        } else {
            std::vector<double> engineRps, engineP99, nginxRps, nginxP99;
            for (int r = 0; r < rounds; ++r) {
                // The two take turns within each round, so a drift in the machine's load falls on
                // both rather than on one.
                Figures e = wrk(engineUrl, seconds);
                Figures n = wrk(nginx.url(), seconds);
                engineRps.push_back(e.requestsPerSecond);
                engineP99.push_back(e.p99Millis);
                nginxRps.push_back(n.requestsPerSecond);
                nginxP99.push_back(n.p99Millis);
                std::printf("round %d: engine %.0f req/s p99 %.3f ms; nginx %.0f req/s p99 %.3f ms\n", r + 1,
                            e.requestsPerSecond, e.p99Millis, n.requestsPerSecond, n.p99Millis);
            }
            const double e = median(engineRps), n = median(nginxRps);
            std::printf("ping.js, wrk -t4 -c32, medians of %d rounds of %.0f s\n", rounds, seconds);
            std::printf("  engine  %10.0f req/s  p99 %.3f ms\n", e, median(engineP99));
            std::printf("  nginx   %10.0f req/s  p99 %.3f ms\n", n, median(nginxP99));
            // 90000 against 60000 req/s prints 1.50x. A zero nginx median prints 0.00x instead of
            // dividing by zero.
            std::printf("  engine / nginx: %.2fx requests/s\n", n > 0 ? e / n : 0.0);
        }
    }
    // The error_code form does not throw for a file that cannot be deleted, so cleanup trouble
    // does not spoil a finished run.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    server.stop();
    return 0;
}
