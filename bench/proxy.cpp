// The browser-facing proxy beside Squid and nginx, all in the same run and
// over the same origin (nginx serving files), on loopback:
//
//   direct    proxied GETs the cache does not handle (wrk, absolute-form
//             request line and the origin's Host, as a browser sends to a
//             forward proxy), 1 KiB and 1 MiB bodies: the engine's proxy
//             handler beside Squid with "cache deny all" and nginx
//             forwarding $http_host$request_uri; requests/s, MB/s, p99.
//   connect   one bulk download through a CONNECT tunnel (curl -p), engine
//             beside Squid; MB/s, best of alternating rounds.
//   hits      cached 1 MiB hits: the engine's cache path beside nginx's
//             proxy_cache (warm), wrk; MB/s, p99 (medians of alternating
//             rounds).
//   load      the others' latency while one slow download runs: 1 KiB
//             direct GETs (wrk) with and without a 1 GiB download from the
//             20 MB/s origin going through the same proxy; p99 loaded / idle
//             for the engine, Squid and nginx (medians of the rounds).
//
// Prints every figure and the ratios engine / peer. Ratios only: the
// machine is shared, absolute times say little.
//
//   bench_proxy [--seconds S] [--connections C] [--bulk-mib M] [--rounds R]
//               [--only direct|connect|hits|load]
//
// Squid, nginx, wrk and curl come from scripts/setup --bench-tools; a peer
// that is missing or does not start is reported and left out. The peer
// configurations are read from $TANDRIX_BENCH_PEERS (default
// /work/shared/bench-peers); their ports move to free ones.

#include "BenchCommand.h"
#include "PeerProcess.h"
#include "BenchEnvironment.h"

#include "durovoveziz/DurovoVezizContext.h"
#include "durovoveziz/HttpCacheRulesFactory.h"
#include "durovoveziz/KelvraFileStoreImpl.h"
#include "httpcache/HttpCacheParameters.h"
#include "httpserver/HttpContext.h"
#include "httpserver/HttpServer.h"
#include "platform/HttpURLConnection.h"
#include "platform/Logging.h"
#include "support/FreePort.h"
#include "support/TestCachePolicy.h"
#include "tandrix/NopThrottleFactory.h"
#include "tandrix/PropertiesTandrixProxyFilter.h"
#include "tandrix/TandrixProxyHandler.h"

#include <log4cxx/level.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using bench::have;
using bench::PeerProcess;
using bench::run;
using testsupport::freePort;

constexpr int64_t KIB = 1024;
constexpr int64_t MIB = 1024 * 1024;

// A CONNECT target must be on a port the proxy lets tunnels reach (8080 is
// one); a second loopback address keeps it clear of other programs' 8080.
bool portFree(const char* address, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &in.sin_addr);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0;
    ::close(fd);
    return ok;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

double unitBytes(const std::string& text) {
    double v = std::atof(text.c_str());
    if (text.find("GB") != std::string::npos) return v * 1024 * 1024 * 1024;
    if (text.find("MB") != std::string::npos) return v * 1024 * 1024;
    if (text.find("KB") != std::string::npos) return v * 1024;
    return v;
}

double unitMillis(const std::string& number, const std::string& unit) {
    double v = std::atof(number.c_str());
    if (unit == "us") return v / 1000;
    if (unit == "s") return v * 1000;
    if (unit == "m") return v * 60000;
    return v;
}

struct WrkResult {
    double requestsPerSecond = 0;
    double bytesPerSecond = 0;
    double p99Millis = 0;
    bool ok = false;
    std::string note;
};

// wrk through a proxy: the absolute-form request line and the origin's Host.
WrkResult wrk(const std::filesystem::path& dir, const std::string& proxy, const std::string& target,
              const std::string& host, int connections, double seconds) {
    const auto script = dir / "abs-host.lua";
    if (!std::filesystem::exists(script)) {
        std::ofstream(script) << "-- forward-proxy request line: absolute URI, and the origin's Host\n"
                                 "wrk.path = os.getenv(\"TARGET\")\n"
                                 "wrk.headers[\"Host\"] = os.getenv(\"TARGET_HOST\")\n";
    }
    std::string out;
    const std::string c = std::to_string(connections);
    const std::string t = std::to_string(std::min(connections, 4));
    WrkResult r;
    const int rc = run({"wrk", "-t" + t, "-c" + c, "-d" + std::to_string(static_cast<int>(seconds + 0.5)) + "s",
                        "--latency", "-s", script.string(), proxy},
                       &out, {"TARGET='" + target + "'", "TARGET_HOST='" + host + "'"});
    std::smatch m;
    if (rc != 0 || !std::regex_search(out, m, std::regex("Requests/sec:\\s*([0-9.]+)"))) {
        r.note = "wrk failed: " + out.substr(0, 300);
        return r;
    }
    r.requestsPerSecond = std::atof(m[1].str().c_str());
    if (std::regex_search(out, m, std::regex("Transfer/sec:\\s*([0-9.]+[KMG]?B)"))) r.bytesPerSecond = unitBytes(m[1].str());
    if (std::regex_search(out, m, std::regex("99%\\s+([0-9.]+)(us|ms|s|m)"))) r.p99Millis = unitMillis(m[1].str(), m[2].str());
    if (out.find("Non-2xx") != std::string::npos || out.find("Socket errors") != std::string::npos) {
        std::smatch e;
        if (std::regex_search(out, e, std::regex("(Non-2xx[^\\n]*|Socket errors[^\\n]*)"))) r.note = e[1].str();
    }
    r.ok = out.find("Non-2xx") == std::string::npos;
    return r;
}

// curl's download speed through a CONNECT tunnel, bytes per second.
double connectBulk(const std::string& proxy, const std::string& url, int64_t expected) {
    std::string out;
    if (run({"curl", "-s", "-p", "-x", proxy, "-o", "/dev/null", "-w", "%{size_download} %{speed_download}", url},
            &out) != 0)
        return 0;
    std::istringstream in(out);
    double size = 0, speed = 0;
    in >> size >> speed;
    if (static_cast<int64_t>(size) != expected) return 0;
    return speed;
}

// A program running beside the measurement, its output thrown away; ended
// and reaped when this goes.
class Background {
public:
    explicit Background(const std::vector<std::string>& args) {
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        ::posix_spawn_file_actions_destroy(&actions);
    }
    ~Background() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    bool running() {
        if (pid_ <= 0) return false;
        if (::waitpid(pid_, nullptr, WNOHANG) == 0) return true;
        pid_ = -1;
        return false;
    }

private:
    pid_t pid_ = -1;
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

class Nginx {
public:
    Nginx(const std::filesystem::path& dir, const std::string& peers, int connectOriginPort) : dir_(dir) {
        std::string conf = readFile(peers + "/nginx.conf");
        if (conf.empty()) return;
        conf = std::regex_replace(conf, std::regex("\\$ANCHORS"), dir.string());
        // The cached object says how long it stays fresh, as a cachable
        // resource on the web does: nginx keeps its copy for an hour by its
        // own setting (proxy_cache_valid), the engine by the origin's word.
        // Without it every engine hit is a revalidation with the origin.
        conf = std::regex_replace(conf, std::regex("(listen 127\\.0\\.0\\.1:18080; root [^;]+;)"),
                                  "$1 location /cached/ { expires 1h; }");
        for (int port = 18080; port <= 18099; ++port) {
            const int moved = freePort();
            if (port == 18080) originPort_ = moved;
            if (port == 18081) throttledPort_ = moved;
            if (port == 18082) cachePort_ = moved;
            conf = std::regex_replace(conf, std::regex(":" + std::to_string(port) + "\\b"), ":" + std::to_string(moved));
        }
        forwardPort_ = freePort();
        // The forwarding proxy of the comparison, and the CONNECT target.
        const std::string extra =
            "  server {\n    listen 127.0.0.1:" + std::to_string(forwardPort_) +
            ";\n    location / {\n      proxy_pass http://$http_host$request_uri;\n"
            "      proxy_http_version 1.1; proxy_set_header Connection \"\";\n    }\n  }\n"
            "  server { listen 127.0.0.9:" +
            std::to_string(connectOriginPort) + "; root " + (dir / "www").string() + "; }\n";
        const size_t last = conf.rfind('}');
        conf.insert(last, extra);
        for (const char* sub : {"logs", "tmp", "www", "cache", "cache2"}) std::filesystem::create_directories(dir / sub);
        std::ofstream(dir / "nginx.conf") << conf;
        process_ = PeerProcess::start(
            {"nginx", "-c", (dir / "nginx.conf").string(), "-p", dir.string() + "/", "-g", "daemon off;"},
            (dir / "logs" / "stderr.log").string());
        started_ = process_->waitForPort(originPort_);
    }
    void put(const std::string& name, const std::string& bytes) {
        std::ofstream(dir_ / "www" / name, std::ios::binary) << bytes;
    }
    bool started() const { return started_; }
    int originPort() const { return originPort_; }
    // The same files at 20 MB/s per connection.
    int throttledPort() const { return throttledPort_; }
    int cachePort() const { return cachePort_; }
    // A file of the size that reads as zeros and takes no disk space.
    void putSparse(const std::string& name, int64_t size) {
        std::ofstream(dir_ / "www" / name, std::ios::binary);
        std::filesystem::resize_file(dir_ / "www" / name, static_cast<uintmax_t>(size));
    }
    int forwardPort() const { return forwardPort_; }

private:
    std::filesystem::path dir_;
    int originPort_ = 0, throttledPort_ = 0, cachePort_ = 0, forwardPort_ = 0;
    std::unique_ptr<PeerProcess> process_;
    bool started_ = false;
};

class Squid {
public:
    Squid(const std::filesystem::path& dir, const std::string& peers) : dir_(dir) {
        std::string conf = readFile(peers + "/squid.conf");
        if (conf.empty()) return;
        conf = std::regex_replace(conf, std::regex("\\$ANCHORS"), dir.string());
        port_ = freePort();
        conf = std::regex_replace(conf, std::regex(":13128\\b"), ":" + std::to_string(port_));
        // The direct path: nothing is cached; no cache directory either.
        conf = std::regex_replace(conf, std::regex("\\ncache_dir [^\\n]*"), "");
        conf += "\ncache deny all\n";
        std::filesystem::create_directories(dir / "squid" / "cache");
        std::ofstream(dir / "squid.conf") << conf;
        conf_ = (dir / "squid.conf").string();
        // In the foreground (-N); SIGINT ends it at once, where SIGTERM
        // would let it wait for its clients' shutdown lifetime.
        const std::string output = (dir / "squid" / "stderr.log").string();
        process_ = PeerProcess::start({"squid", "-N", "-f", conf_}, output, SIGINT);
        // Up once it answers.
        for (int i = 0; i < 200 && !started_ && process_->running(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            started_ = run({"curl", "-s", "-o", "/dev/null", "--max-time", "1", "http://127.0.0.1:" +
                                                                               std::to_string(port_) + "/"}) == 0;
        }
        if (!started_)
            note_ = (readFile(output) + readFile((dir / "squid" / "cache.log").string())).substr(0, 500);
    }
    bool started() const { return started_; }
    int port() const { return port_; }
    const std::string& note() const { return note_; }

private:
    std::filesystem::path dir_;
    std::string conf_;
    std::string note_;
    std::unique_ptr<PeerProcess> process_;
    int port_ = 0;
    bool started_ = false;
};

// The engine's browser-facing proxy: the handler over a cache with the
// test request policy; "/cached/" URLs go through the cache, the rest to
// the network.
class Engine {
public:
    explicit Engine(const std::filesystem::path& dir) {
        platform::HttpURLConnection::setFollowRedirects(false);
        context_ = std::make_shared<durovoveziz::DurovoVezizContext>();
        context_->setBaseDir(dir);
        context_->setNumConnections(4);
        policy_.installOn(*context_);
        context_->setCacheRulesFactory(std::make_shared<durovoveziz::HttpCacheRulesFactory>());
        context_->init();
        filter_.load(tandrix::PropertiesTandrixProxyFilter::Table{{"handle.url.white.1", "/cached/"}});
        params_.setVersionString("Korvane 4.2.0");
        auto handler = std::make_shared<tandrix::TandrixProxyHandler>(context_, params_, filter_);
        server_.addListener(boost::asio::ip::make_address("127.0.0.1"), 0);
        auto root = std::make_shared<httpserver::HttpContext>("/");
        root->addHandler(handler);
        server_.addContext(root);
        server_.start();
        port_ = server_.getListenerPort(0);
    }
    ~Engine() {
        server_.stop();
        auto store = std::dynamic_pointer_cast<durovoveziz::KelvraFileStoreImpl>(context_->getFileStore());
        for (int i = 0; store && i < 1000 && store->getLifeCycleCount() != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        context_->shutdown();
    }
    int port() const { return port_; }

private:
    std::shared_ptr<durovoveziz::DurovoVezizContext> context_;
    testsupport::TestCachePolicy policy_;
    tandrix::PropertiesTandrixProxyFilter filter_;
    httpcache::HttpCacheParameters params_;
    httpserver::HttpServer server_;
    int port_ = 0;
};

// Each figure's median over the rounds; failed only when a round failed.
WrkResult medianOf(const std::vector<WrkResult>& rounds) {
    WrkResult m;
    std::vector<double> rps, bps, p99;
    m.ok = true;
    for (const auto& r : rounds) {
        rps.push_back(r.requestsPerSecond);
        bps.push_back(r.bytesPerSecond);
        p99.push_back(r.p99Millis);
        m.ok = m.ok && r.ok;
        if (m.note.empty()) m.note = r.note;
    }
    m.requestsPerSecond = median(rps);
    m.bytesPerSecond = median(bps);
    m.p99Millis = median(p99);
    return m;
}

std::string bytes(int64_t size, int seed) {
    std::string data(static_cast<size_t>(size), '\0');
    uint32_t x = 2463534242u + static_cast<uint32_t>(seed);
    for (char& c : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return data;
}

std::string proxyUrl(int port) { return "http://127.0.0.1:" + std::to_string(port); }

void printRow(const char* what, const char* who, const WrkResult& r) {
    std::printf("  %-18s %-22s %10.0f req/s %9.1f MB/s  p99 %8.3f ms %s\n", what, who, r.requestsPerSecond,
                r.bytesPerSecond / 1e6, r.p99Millis, r.note.c_str());
}

void printRatio(const char* what, const char* peer, const WrkResult& engine, const WrkResult& other) {
    if (other.requestsPerSecond <= 0 || engine.requestsPerSecond <= 0) return;
    std::printf("  %-18s engine / %-13s req/s %.2fx  MB/s %.2fx  p99 %.2fx\n", what, peer,
                engine.requestsPerSecond / other.requestsPerSecond,
                other.bytesPerSecond > 0 ? engine.bytesPerSecond / other.bytesPerSecond : 0,
                other.p99Millis > 0 ? engine.p99Millis / other.p99Millis : 0);
}

}  // namespace

int main(int argc, char** argv) {
    bench::BenchEnvironment::isolate();
    double seconds = 5;
    int connections = 32;
    int64_t bulkMib = 256;
    int rounds = 3;
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
        if (std::strcmp(argv[i], "--connections") == 0) connections = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--bulk-mib") == 0) bulkMib = std::atoll(argv[i + 1]);
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
    }
    ::signal(SIGPIPE, SIG_IGN);
    platform::Logging::configureConsole(log4cxx::Level::getWarn());
    if (!have("wrk") || !have("nginx") || !have("curl")) {
        std::printf("wrk, nginx or curl missing (scripts/setup --bench-tools): nothing to compare with\n");
        return 0;
    }
    char scratch[] = "/tmp/bench-proxy-XXXXXX";
    if (!::mkdtemp(scratch)) return 1;
    const std::filesystem::path dir(scratch);
    // The peers' workers may run as another user: they must reach its files.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                          std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                          std::filesystem::perms::others_exec);
    const char* peersEnv = std::getenv("TANDRIX_BENCH_PEERS");
    const std::string peers = peersEnv ? peersEnv : "/work/shared/bench-peers";

    int connectPort = 0;
    for (int candidate : {8080, 8000, 8888}) {
        if (portFree("127.0.0.9", candidate)) {
            connectPort = candidate;
            break;
        }
    }
    const int64_t bulkSize = bulkMib * MIB;
    {
        Nginx nginx(dir / "nginx", peers, connectPort ? connectPort : 8080);
        nginx.put("small", bytes(KIB, 1));
        nginx.put("large", bytes(MIB, 2));
        std::filesystem::create_directories(dir / "nginx" / "www" / "cached");
        nginx.put("cached/large", bytes(MIB, 3));
        nginx.put("bulk", bytes(bulkSize, 4));
        nginx.putSparse("huge", 1024 * MIB);
        if (!nginx.started()) {
            std::printf("nginx did not start from %s/nginx.conf\n", peers.c_str());
            return 1;
        }
        Squid squid(dir / "squid", peers);
        if (!squid.started()) std::printf("Squid did not start: %s\n", squid.note().c_str());
        Engine engine(dir / "engine");
        const std::string origin = "127.0.0.1:" + std::to_string(nginx.originPort());

        std::printf("proxy benchmark: %d connections, %.0f s per figure, peers in the same run\n", connections, seconds);
        auto part = [&](const char* name) { return only.empty() || only == name; };
        if (part("direct")) std::printf("direct path (not cached)\n");
        struct Body {
            const char* name;
            const char* path;
        } bodies[] = {{"1 KiB", "/small"}, {"1 MiB", "/large"}};
        for (const auto& b : bodies) {
            if (!part("direct")) break;
            const std::string target = "http://" + origin + b.path;
            WrkResult e = wrk(dir, proxyUrl(engine.port()), target, origin, connections, seconds);
            WrkResult s = squid.started() ? wrk(dir, proxyUrl(squid.port()), target, origin, connections, seconds)
                                          : WrkResult{};
            WrkResult n = wrk(dir, proxyUrl(nginx.forwardPort()), target, origin, connections, seconds);
            printRow(b.name, "engine", e);
            if (squid.started()) printRow(b.name, "Squid (cache deny all)", s);
            printRow(b.name, "nginx forwarding", n);
            printRatio(b.name, "Squid", e, s);
            printRatio(b.name, "nginx", e, n);
        }

        if (part("connect"))
            std::printf("CONNECT bulk, %lld MiB, curl -p, best of %d alternating rounds\n",
                        static_cast<long long>(bulkMib), rounds);
        if (!part("connect")) {
        } else if (!connectPort) {
            std::printf("  no free port among 8080, 8000, 8888 on 127.0.0.9: left out\n");
        } else {
            const std::string url = "http://127.0.0.9:" + std::to_string(connectPort) + "/bulk";
            double bestEngine = 0, bestSquid = 0;
            for (int r = 0; r < rounds; ++r) {
                bestEngine = std::max(bestEngine, connectBulk(proxyUrl(engine.port()), url, bulkSize));
                if (squid.started()) bestSquid = std::max(bestSquid, connectBulk(proxyUrl(squid.port()), url, bulkSize));
            }
            std::printf("  engine %9.1f MB/s   Squid %9.1f MB/s", bestEngine / 1e6, bestSquid / 1e6);
            if (bestSquid > 0 && bestEngine > 0) std::printf("   engine / Squid %.2fx", bestEngine / bestSquid);
            std::printf("\n");
        }

        if (part("hits")) {
            std::printf("cached 1 MiB hits (warm), medians of %d alternating rounds\n", rounds);
            const std::string target = "http://" + origin + "/cached/large";
            run({"curl", "-s", "-o", "/dev/null", "-x", proxyUrl(engine.port()), target});
            // The first answer streams while the download runs; the next ones are hits.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            run({"curl", "-s", "-o", "/dev/null", "-x", proxyUrl(engine.port()), target});
            const std::string nginxCache = "http://127.0.0.1:" + std::to_string(nginx.cachePort()) + "/cached/large";
            run({"curl", "-s", "-o", "/dev/null", nginxCache});
            run({"curl", "-s", "-o", "/dev/null", nginxCache});
            // On a shared machine one pair of runs mostly measures how the
            // load drifted between them: the two take turns.
            std::vector<WrkResult> engineRounds, nginxRounds;
            for (int r = 0; r < std::max(1, rounds); ++r) {
                engineRounds.push_back(wrk(dir, proxyUrl(engine.port()), target, origin, connections, seconds));
                nginxRounds.push_back(wrk(dir, proxyUrl(nginx.cachePort()), target, origin, connections, seconds));
            }
            const WrkResult e = medianOf(engineRounds);
            const WrkResult n = medianOf(nginxRounds);
            printRow("1 MiB hit", "engine cache", e);
            printRow("1 MiB hit", "nginx proxy_cache", n);
            printRatio("1 MiB hit", "nginx", e, n);
        }

        if (part("load")) {
            std::printf("1 KiB direct GETs beside one slow 1 GiB download (20 MB/s origin) through the same proxy,\n"
                        "p99 medians of %d alternating rounds (idle, loaded)\n", rounds);
            const std::string target = "http://" + origin + "/small";
            const std::string slowUrl = "http://127.0.0.1:" + std::to_string(nginx.throttledPort()) + "/huge";
            struct Proxy {
                const char* name;
                int port;
            } proxies[] = {{"engine", engine.port()}, {"Squid (cache deny all)", squid.started() ? squid.port() : 0},
                           {"nginx forwarding", nginx.forwardPort()}};
            for (const auto& p : proxies) {
                if (p.port == 0) continue;
                std::vector<double> idle, loaded, idleRate, loadedRate;
                bool covered = true;
                for (int r = 0; r < rounds; ++r) {
                    WrkResult i = wrk(dir, proxyUrl(p.port), target, origin, connections, seconds);
                    WrkResult l;
                    {
                        Background slow({"curl", "-s", "-o", "/dev/null", "--max-time", "600", "-x", proxyUrl(p.port),
                                         slowUrl});
                        // Let the download reach its full rate first.
                        std::this_thread::sleep_for(std::chrono::milliseconds(500));
                        l = wrk(dir, proxyUrl(p.port), target, origin, connections, seconds);
                        // 1 GiB at 20 MB/s outlasts every round: a download that
                        // ended early did not load the whole measurement.
                        covered = covered && slow.running();
                    }
                    if (!i.ok || !l.ok) {
                        std::printf("  %-22s %s %s\n", p.name, i.note.c_str(), l.note.c_str());
                        covered = false;
                    }
                    idle.push_back(i.p99Millis);
                    loaded.push_back(l.p99Millis);
                    idleRate.push_back(i.requestsPerSecond);
                    loadedRate.push_back(l.requestsPerSecond);
                }
                const double pi = median(idle), pl = median(loaded);
                std::printf("  %-22s idle p99 %8.3f ms %9.0f req/s   loaded p99 %8.3f ms %9.0f req/s   "
                            "loaded / idle p99 %.2fx%s\n",
                            p.name, pi, median(idleRate), pl, median(loadedRate), pi > 0 ? pl / pi : 0.0,
                            covered ? "" : "  (the download did not run throughout)");
            }
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
